/*
 * Turns the length L of each cable into energy: tension times L in Tension mode, half the
 * stiffness times the squared stretch in Length mode. One CableTerm serves the cables of one mode.
 * Its evaluate lifts the DOF vector to world points in positions_, the polyline functions work on
 * each cable's slice, and gradient and Hessian go back to the DOFs through the same lift.
 * Set-points and stiffnesses are read from the shared bake at each call, and end_solve stores
 * lengths, tensions and points there.
 */
#include "boundary_conditions/cable_terms.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/lift_hessian_push.hpp"
#include "geometry/lifted_point_gather.hpp"

namespace quoril::boundary_conditions {

namespace {

// Returns a view, not a copy, so the array must outlive it. The index is widened before it is
// multiplied, which keeps 3 * i from overflowing 32 bits.
Eigen::Map<const Eigen::Vector3d> point(const double* points, std::int32_t i) {
    return Eigen::Map<const Eigen::Vector3d>(points + 3 * static_cast<std::ptrdiff_t>(i));
}

// Unit direction of segment s (zero for a degenerate one) and its floored length.
void segment(const double* points, std::int32_t s, Eigen::Vector3d& u, double& ls) {
    const Eigen::Vector3d d = point(points, s + 1) - point(points, s);
    // The floor prevents a division by zero. Below it u is shorter than a unit vector: a segment
    // of half the floor length gives |u| = 0.5, so the direction fades to zero instead of jumping.
    ls = std::max(d.norm(), kCableSegmentFloor);
    u = d / ls;
}

// (I - u u^T) / ls of segment s.
Eigen::Matrix3d curvature_block(const double* points, std::int32_t s) {
    Eigen::Vector3d u;
    double ls = 0.0;
    segment(points, s, u, ls);
    // For u = (1,0,0) and ls = 0.5 this is diag(0, 2, 2): no curvature along the segment, and more
    // across it the shorter it is.
    return (Eigen::Matrix3d::Identity() - u * u.transpose()) / ls;
}

}  // namespace

// Sums the true norms without the floor, so coincident points add nothing, and fewer than two
// points give 0.
double polyline_length(const double* points, std::int32_t n) {
    double L = 0.0;
    for (std::int32_t s = 0; s + 1 < n; ++s) L += (point(points, s + 1) - point(points, s)).norm();
    return L;
}

// Overwrites the buffer, whatever it held. Each segment pulls its two ends apart, so on a straight
// line of three points along x the middle one cancels to zero and the ends get -1 and +1 in x.
void polyline_length_gradient(const double* points, std::int32_t n, double* gradient) {
    Eigen::Map<Eigen::VectorXd> g(gradient, 3 * static_cast<Eigen::Index>(n));
    g.setZero();
    Eigen::Vector3d u;
    double ls = 0.0;
    for (std::int32_t s = 0; s + 1 < n; ++s) {
        segment(points, s, u, ls);
        g.segment<3>(3 * s) -= u;
        g.segment<3>(3 * (s + 1)) += u;
    }
}

// Point i moves only segments i - 1 and i, and an end point has just one of them. With n = 3 the
// row i = 1 holds -C0, C0 + C1, -C1, which sums to zero because shifting the whole cable leaves
// its length unchanged.
Eigen::Matrix3d polyline_length_hessian_block(const double* points, std::int32_t n, std::int32_t i,
                                              std::int32_t j) {
    Eigen::Matrix3d C = Eigen::Matrix3d::Zero();
    if (i == j) {
        if (i >= 1) C += curvature_block(points, i - 1);
        if (i <= n - 2) C += curvature_block(points, i);
    } else if (j == i + 1) {
        C = -curvature_block(points, i);
    } else if (j == i - 1) {
        C = -curvature_block(points, j);
    }
    return C;
}

// Clamping j to the valid range drops the missing neighbours of the end points: n = 3 gives 2 + 3
// + 2 = 7 pairs.
void build_adjacent_pairs(std::int32_t n, std::vector<std::int32_t>& rows, std::vector<std::int32_t>& cols) {
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = std::max(i - 1, 0); j <= std::min(i + 1, n - 1); ++j) {
            rows.push_back(i);
            cols.push_back(j);
        }
    }
}

// The rank-one part of a Length cable couples each point with all the others, so n = 3 needs 9
// pairs.
void build_all_pairs(std::int32_t n, std::vector<std::int32_t>& rows, std::vector<std::int32_t>& cols) {
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j < n; ++j) {
            rows.push_back(i);
            cols.push_back(j);
        }
    }
}

// Entry t of lifts must belong to entry t of cable_indices. The term counts points over its own
// cables only, unlike the bake: with point counts 3, 4, 2 and cables 0 and 2 in this term, its
// offsets are 0, 3, 5 while the bake has 0, 3, 7, 9.
CableTerm::CableTerm(CableMode mode, std::vector<Lift> lifts, std::vector<std::int32_t> cable_indices,
                     CableBake* bake)
    : mode_(mode), lift_(std::move(lifts)), cable_indices_(std::move(cable_indices)), bake_(bake) {
    point_offsets_.push_back(0);
    pair_offsets_.push_back(0);
    for (std::size_t t = 0; t < cable_indices_.size(); ++t) {
        const auto c = static_cast<std::size_t>(cable_indices_[t]);
        const std::int32_t n = bake_->point_offsets[c + 1] - bake_->point_offsets[c];
        point_offsets_.push_back(point_offsets_.back() + n);
        if (mode_ == CableMode::Tension) {
            build_adjacent_pairs(n, pair_row_, pair_col_);
        } else {
            build_all_pairs(n, pair_row_, pair_col_);
        }
        // resize fills only the newly added entries with t, so pairs of earlier cables keep their
        // own index.
        pair_cable_.resize(pair_row_.size(), static_cast<std::int32_t>(t));
        pair_offsets_.push_back(static_cast<std::int32_t>(pair_row_.size()));
    }
}

std::int32_t CableTerm::cable_point_count(std::size_t t) const {
    return point_offsets_[t + 1] - point_offsets_[t];
}

const double* CableTerm::cable_positions(std::size_t t) const {
    return positions_.data() + 3 * static_cast<std::ptrdiff_t>(point_offsets_[t]);
}

// Refreshes positions_, which the helpers below read without checking whether it matches the
// caller's x.
void CableTerm::evaluate(const Eigen::VectorXd& x) {
    const Eigen::Index size = 3 * static_cast<Eigen::Index>(lift_.num_points);
    if (positions_.size() != size) positions_.resize(size);
    gather_lifted_points(lift_, x, positions_);
}

// The derivative of the energy by L. With stiffness 100 and set-point 2 a Length cable pulls with
// 50 at L = 2.5 and with 0 at L = 2 or less, while a Tension cable pulls with its set-point at any
// length.
double CableTerm::force(std::size_t t, double L) const {
    const auto c = static_cast<std::size_t>(cable_indices_[t]);
    const double setpoint = bake_->setpoints[c];
    if (mode_ == CableMode::Tension) return setpoint;
    return L > setpoint ? bake_->stiffnesses[c] * (L - setpoint) : 0.0;
}

double CableTerm::energy(const Eigen::VectorXd& x) {
    evaluate(x);
    double E = 0.0;
    for (std::size_t t = 0; t < cable_indices_.size(); ++t) {
        const auto c = static_cast<std::size_t>(cable_indices_[t]);
        const double L = polyline_length(cable_positions(t), cable_point_count(t));
        const double setpoint = bake_->setpoints[c];
        if (mode_ == CableMode::Tension) {
            E += setpoint * L;
        } else if (L > setpoint) {
            // Stretch 0.5 at stiffness 100 gives 0.5 * (0.5 * 100 * 0.5) = 12.5.
            E += (L - setpoint) * (0.5 * bake_->stiffnesses[c] * (L - setpoint));
        }
    }
    return E;
}

void CableTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    evaluate(x);
    if (point_gradients_.size() != positions_.size()) point_gradients_.resize(positions_.size());
    for (std::size_t t = 0; t < cable_indices_.size(); ++t) {
        const std::int32_t n = cable_point_count(t);
        const double* p = cable_positions(t);
        double* G = point_gradients_.data() + 3 * static_cast<std::ptrdiff_t>(point_offsets_[t]);
        polyline_length_gradient(p, n, G);
        const double f = force(t, polyline_length(p, n));
        // By the chain rule the energy gradient is the force times the length gradient; a slack
        // cable is scaled to zero here.
        Eigen::Map<Eigen::VectorXd>(G, 3 * static_cast<Eigen::Index>(n)) *= f;
    }
    scatter_point_gradient(lift_, point_gradients_, g);
}

std::int64_t CableTerm::hessian_nnz_estimate() const {
    const std::int64_t r = lift_.max_entries_per_point;
    // Each point pair spreads over at most r entries on either side, so 7 pairs with r = 4 give
    // 112. Working in 64 bits keeps the product from overflowing.
    return static_cast<std::int64_t>(pair_row_.size()) * r * r;
}

void CableTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    evaluate(x);
    if (point_gradients_.size() != positions_.size()) point_gradients_.resize(positions_.size());
    blocks_.reset();
    blocks_.reserve_hessian_blocks(static_cast<std::int64_t>(pair_row_.size()));
    for (std::size_t t = 0; t < cable_indices_.size(); ++t) {
        const auto c = static_cast<std::size_t>(cable_indices_[t]);
        const std::int32_t n = cable_point_count(t);
        const double* p = cable_positions(t);
        const double L = polyline_length(p, n);
        const double f = force(t, L);
        // The rank-one part k g g^T of a taut Length cable.
        const bool taut = mode_ == CableMode::Length && f != 0.0;
        const double k = taut ? bake_->stiffnesses[c] : 0.0;
        double* G = point_gradients_.data() + 3 * static_cast<std::ptrdiff_t>(point_offsets_[t]);
        // Computed anew, since gradient() leaves this buffer scaled by the force and the rank-one
        // part needs the plain length gradient.
        if (taut) polyline_length_gradient(p, n, G);
        const std::int32_t first = point_offsets_[t];
        // Block q belongs to pair q. A slack cable still writes its rows and columns, with zero
        // values, so the block pattern does not change as cables go taut or slack.
        for (std::int32_t q = pair_offsets_[t]; q < pair_offsets_[t + 1]; ++q) {
            const std::int32_t i = pair_row_[static_cast<std::size_t>(q)];
            const std::int32_t j = pair_col_[static_cast<std::size_t>(q)];
            Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
            if (mode_ == CableMode::Tension || taut) {
                // Points further apart than one segment share no curvature of the length, so their
                // pairs keep only the rank-one part.
                if (std::abs(i - j) <= 1) H = f * polyline_length_hessian_block(p, n, i, j);
                if (taut) {
                    H += k * Eigen::Map<const Eigen::Vector3d>(G + 3 * i) *
                         Eigen::Map<const Eigen::Vector3d>(G + 3 * j).transpose();
                }
            }
            HessianBlock3& b = blocks_.blocks[static_cast<std::size_t>(q)];
            b.row = first + i;
            b.col = first + j;
            for (int r = 0; r < 3; ++r)
                for (int s = 0; s < 3; ++s) b.values[static_cast<std::size_t>(3 * r + s)] = H(r, s);
        }
    }
    lift_hessian_push(lift_, blocks_, assembler, name());
}

// Shortens a step that would drive a pulling segment through itself, and returns alpha unchanged
// if none does. The trial points are taken at the full x + alpha * dx.
double CableTerm::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) {
    // A Length cable's force falls to nought with its stretch and its rank-one
    // part curves the energy along the cable: its steps stop by themselves.
    if (mode_ != CableMode::Tension || !(alpha > 0.0)) return alpha;
    evaluate(x);
    trial_x_ = x;
    trial_x_.noalias() += alpha * dx;
    if (trial_positions_.size() != positions_.size()) trial_positions_.resize(positions_.size());
    gather_lifted_points(lift_, trial_x_, trial_positions_);
    double bound = alpha;
    for (std::size_t t = 0; t < cable_indices_.size(); ++t) {
        const std::int32_t n = cable_point_count(t);
        const double* p = cable_positions(t);
        if (force(t, polyline_length(p, n)) == 0.0) continue;  // pulls nothing
        const double* q = trial_positions_.data() + 3 * static_cast<std::ptrdiff_t>(point_offsets_[t]);
        for (std::int32_t s = 0; s + 1 < n; ++s) {
            const Eigen::Vector3d d = point(p, s + 1) - point(p, s);
            const Eigen::Vector3d e = (point(q, s + 1) - point(q, s)) - d;  // its change over the step
            // Only a step that carries the segment's end back past its start
            // turns it through itself; shortest at the fraction -d.e / |e|^2.
            if (!(d.dot(d + e) < 0.0)) continue;
            // For d = (1,0,0) and e = (-3,0,0) the fraction is 3 / 9, so the step is cut to a
            // third, where the segment has shrunk to a point. The test above guarantees that e is
            // not zero and that the fraction lies between 0 and 1.
            bound = std::min(bound, alpha * (-d.dot(e) / e.squaredNorm()));
        }
    }
    return bound;
}

// Reports the hardest-pulled cable that has a segment at or below the floor length, judged at the
// positions of the last evaluate, and returns an empty cause when no such cable pulls.
EnergyTerm::IndefiniteCause CableTerm::indefinite_cause(bool /*static_steps*/) const {
    double worst = 0.0;
    std::size_t cable = 0;
    for (std::size_t t = 0; t < cable_indices_.size(); ++t) {
        const std::int32_t n = cable_point_count(t);
        const double* p = cable_positions(t);
        // Before the first evaluate positions_ is too short to read, so the search stops.
        if (positions_.size() < 3 * static_cast<Eigen::Index>(point_offsets_[t] + n)) break;  // not evaluated yet
        const double f = force(t, polyline_length(p, n));
        for (std::int32_t s = 0; s + 1 < n; ++s) {
            if ((point(p, s + 1) - point(p, s)).norm() > kCableSegmentFloor) continue;
            if (f > worst) {
                worst = f;
                cable = t;
            }
        }
    }
    if (!(worst > 0.0)) return {};
    return {fmt::format("a cable pulled to zero length ({} at {:.4g} N, whose segment resists sideways motion with "
                        "{:.4g} N/m there)",
                        entity_to_string(bake_->entities[static_cast<std::size_t>(cable_indices_[cable])]), worst,
                        worst / kCableSegmentFloor),
            "lower the cable's tension"};
}

// Evaluates at the final x first, because positions_ may still hold a trial point of the solve.
void CableTerm::end_solve(const Eigen::VectorXd& x) {
    evaluate(x);
    for (std::size_t t = 0; t < cable_indices_.size(); ++t) {
        const auto c = static_cast<std::size_t>(cable_indices_[t]);
        const std::int32_t n = cable_point_count(t);
        const double* p = cable_positions(t);
        const double L = polyline_length(p, n);
        bake_->lengths[c] = L;
        bake_->tensions[c] = force(t, L);
        // The row comes from the bake's offsets, which count all cables; the term's own offsets
        // would hit the rows of another cable.
        const Eigen::Index row = bake_->point_offsets[c];
        for (std::int32_t i = 0; i < n; ++i) bake_->world_points.row(row + i) = point(p, i).transpose();
    }
}

// Makes at most one term per mode, Tension first, and none for a mode without cables. The terms
// keep the address of bake, so it must stay in place as long as they live.
std::vector<std::unique_ptr<EnergyTerm>> make_cable_terms(const std::vector<Lift>& cable_lifts, CableBake& bake) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    for (const CableMode mode : {CableMode::Tension, CableMode::Length}) {
        std::vector<std::int32_t> group;
        std::vector<Lift> lifts;
        for (std::size_t c = 0; c < bake.modes.size(); ++c) {
            if (bake.modes[c] != static_cast<std::int32_t>(mode)) continue;
            // Both lists grow in the same pass, which keeps each lift matched to its cable's
            // position in the bake.
            group.push_back(static_cast<std::int32_t>(c));
            lifts.push_back(cable_lifts[c]);
        }
        if (group.empty()) continue;
        if (mode == CableMode::Tension) {
            terms.push_back(std::make_unique<CableTensionTerm>(std::move(lifts), std::move(group), &bake));
        } else {
            terms.push_back(std::make_unique<CableLengthTerm>(std::move(lifts), std::move(group), &bake));
        }
    }
    return terms;
}

}  // namespace quoril::boundary_conditions
