/*
 * Turns muscle components into compiled records, then gives the solver the energy, gradient,
 * Hessian and step bound of a tension acting along a polyline. A state vector becomes world
 * via-points, the points a path length, and the length a force, energy and stiffness through one
 * of two curve sets. The derivatives follow by the chain rule back to the 12 DOFs of the bodies
 * that carry the points. Compilation must run before the terms are built, because they keep
 * indices into the host's records and read those records at every evaluation. The Hessian pass
 * also records which muscle was worst conditioned, and the indefinite-matrix diagnosis later reads
 * that record.
 */
#include "affine/line_muscles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "core/accumulator_access.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"

namespace quoril::affine {

namespace {

constexpr double kHillPassiveScale = 53.598150033144236;  // e^4 - 1: unit passive force at stretch 0.6
constexpr double kHillPassiveRate = 6.666666666666667;    // 4 / 0.6

// Curve values at one normalised fibre length lm: active (A) and passive (P) force factors, their
// derivatives in lm, and their integrals from lm = 1. Energy, force and stiffness agree only while
// each Phi stays the exact integral of its f and each df the exact derivative.
struct Curves {
    double fA, dfA, fP, dfP, PhiA, PhiP;
};

// The active curve is a Gaussian of width 0.45, so 0.2025 is 0.45^2, 0.6364 is 0.45 sqrt(2) and
// 0.5640 is 0.45 sqrt(pi/2). At lm = 1.45, fA is exp(-0.5) = 0.607 and dfA is -1.348. The tail
// does not cut off: fA is still about 0.085 at lm = 0.
Curves hill_curves(double lm) {
    const double s = lm - 1.0;
    const double gauss = std::exp(-0.5 * (s / 0.45) * (s / 0.45));
    Curves c{};
    c.fA = gauss;
    c.dfA = (-s / 0.2025) * gauss;
    c.PhiA = 0.5639913617919751 * std::erf(s / 0.6363961030678928);
    // Below the optimum the passive values keep the zeros of the initialiser. The passive force is
    // continuous at lm = 1, but its slope jumps there from 0 to about 0.124.
    if (lm > 1.0) {
        c.fP = (std::exp(4.0 * s / 0.6) - 1.0) / kHillPassiveScale;
        c.dfP = std::exp(kHillPassiveRate * s) * kHillPassiveRate / kHillPassiveScale;
        c.PhiP = ((std::exp(kHillPassiveRate * s) - 1.0) / kHillPassiveRate - s) / kHillPassiveScale;
    }
    return c;
}

Curves polynomial_curves(double lm) {
    const double s = lm - 1.0;
    const double v = s / 0.7;
    Curves c{};
    // The active force lives only on 0.3 < lm < 1.7 and meets zero with zero slope at both ends.
    // At lm = 1.35, v is 0.5, fA is 0.75^2 = 0.5625 and dfA is -2.143.
    if (v * v < 1.0) {
        c.fA = (1.0 - v * v) * (1.0 - v * v);
        c.dfA = -4.0 * v * (1.0 - v * v) / 0.7;
    }
    // Clamping holds the integral at its end value outside the active range, where the force is
    // zero. Past lm = 1.7, PhiA stays at 0.7 * (1 - 2/3 + 1/5) = 0.373; without the clamp the
    // energy would keep changing with no force to match.
    const double m = std::clamp(v, -1.0, 1.0);
    c.PhiA = 0.7 * (m - 2.0 * m * m * m / 3.0 + m * m * m * m * m / 5.0);
    if (lm > 1.0) {
        c.fP = (s / 0.6) * (s / 0.6);
        c.dfP = 2.0 * s / 0.36;
        c.PhiP = s * s * s / (3.0 * 0.6 * 0.6);
    }
    return c;
}

// (u v^T) kron B added into the 12x12 block M with the given sign.
void add_kron(Matrix12d& M, const Eigen::Vector4d& u, const Eigen::Vector4d& v, const Eigen::Matrix3d& B) {
    // Index r picks the DOF triple 3r to 3r + 2, the same grouping lift_coefficients weights, so a
    // 3x3 point stiffness B lands on the affine DOFs as J_u^T B J_v.
    for (int r = 0; r < 4; ++r)
        for (int s = 0; s < 4; ++s) M.block<3, 3>(3 * r, 3 * s) += (u[r] * v[s]) * B;
}

// Weights of a body's four DOF triples (translation, then the three columns of its linear part) in
// the position of a point at offset X. They must match the layout muscle_path_points reads, or the
// derivatives stop belonging to the energy.
inline Eigen::Vector4d lift_coefficients(const Eigen::Vector3d& X) { return {1.0, X.x(), X.y(), X.z()}; }

// N/m: the scale of the Hessian a muscle adds at its via-points, the larger of
// its stiffness along the path (as pushed) and its tension over its shortest
// segment across it.
double path_stiffness(const MuscleResponse& r, bool project, double shortest) {
    // The same clamp as in hessian, so the diagnosis judges the stiffness that was really
    // assembled. With S = -300 N/m, 100 N and a shortest segment of 0.1 m, the result is 1000 N/m
    // whether or not S is projected.
    const double S = project && r.stiffness < 0.0 ? 0.0 : r.stiffness;
    return std::max(std::abs(S), std::abs(r.force) / shortest);
}

// Dimensionless, 1 / DBL_EPSILON: a stiffness this many times a diagonal's
// inertia leaves that inertia below the last bit of their sum.
constexpr double kRoundedAway = 1.0 / std::numeric_limits<double>::epsilon();

}  // namespace

// ---- compilation -----------------------------------------------------------

void compile_affine_line_muscles(Registry& registry, AffineHost& host) {
    std::vector<std::pair<std::uint64_t, Entity>> order;
    // With no muscle storage, order stays empty and the host's map is still replaced, by an empty
    // one.
    if (const Storage<AffineLineMuscle>* pool = registry.find_storage<AffineLineMuscle>()) {
        order.reserve(pool->size());
        for (Entity e : pool->packed()) order.emplace_back(component_or_throw<CreationOrder>(registry, e).value, e);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EntitySlotMap map;
    map.entities.reserve(order.size());
    for (const auto& [ordinal, e] : order) map.entities.push_back(e);
    map.rebuild();
    host.line_muscle_map = std::move(map);

    // Records are appended in map order and the terms use one index for both lists, so
    // line_muscles must be empty on entry. The host's bodies and centers_of_mass must already be
    // filled.
    for (Entity e : host.line_muscle_map.entities) {
        const AffineLineMuscle& m = registry.get<AffineLineMuscle>(e);
        // The component is public and may have been edited after creation.
        if (m.points.size() != m.bodies.size())
            throw std::runtime_error("affine line muscle: bodies and points differ in length");
        CompiledLineMuscle rec;
        const std::size_t n = m.bodies.size();
        rec.via_slots.reserve(n);
        rec.via_offsets.reserve(n);
        rec.via_locals.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t slot = resolve_affine_body(host.bodies, m.bodies[i], "affine line muscle via-point");
            rec.via_slots.push_back(slot);
            // Offsets are measured from the body's centre, so a via-point with zero offset sits
            // exactly at the body's translation DOFs.
            rec.via_offsets.push_back(m.points[i] - host.centers_of_mass[static_cast<std::size_t>(slot)]);
            // Bodies are numbered locally in order of first appearance. A path over slots 7, 3, 7
            // gives distinct_slots {7, 3} and via_locals {0, 1, 0}, so a body visited twice shares
            // one Hessian block.
            auto it = std::find(rec.distinct_slots.begin(), rec.distinct_slots.end(), slot);
            if (it == rec.distinct_slots.end()) {
                rec.distinct_slots.push_back(slot);
                // The push_back may have reallocated the vector, which invalidates the iterator,
                // so it is taken afresh.
                it = rec.distinct_slots.end() - 1;
            }
            rec.via_locals.push_back(static_cast<std::int32_t>(it - rec.distinct_slots.begin()));
        }
        // This also rejects empty and single-point paths, so every compiled muscle has at least
        // one segment.
        if (rec.distinct_slots.size() < 2)
            throw std::runtime_error("affine line muscle must span at least two distinct bodies");
        rec.f_max = m.f_max;
        rec.l_opt = m.l_opt;
        rec.l_tendon_slack = m.l_tendon_slack;
        rec.cos_pennation = std::cos(m.pennation);
        // The fibre length divides the stretch: a zero or negative one (a
        // pennation of pi/2 or more) would make every muscle value non-finite.
        if (!(m.l_opt * rec.cos_pennation > 1e-12))
            throw std::runtime_error("affine line muscle: l_opt * cos(pennation) must be positive");
        rec.model = m.model;
        // The terms read the activation from this record, so editing the component alone does not
        // change the tension of a compiled muscle.
        rec.activation = m.activation;
        host.line_muscles.push_back(std::move(rec));
    }
}

// ---- path and law ------------------------------------------------------

MuscleResponse muscle_response(const CompiledLineMuscle& muscle, MuscleModel model, double length) {
    const double cp = muscle.cos_pennation;
    const double fibre = muscle.l_opt * cp;
    // With lm = (L - slack) / fibre, differentiating the energy in L divides by l_opt * cp once
    // for the force and again for the stiffness. Take the polynomial law, activation 0, f_max 1000
    // N, l_opt 0.1 m, no pennation and slack 0.2 m. At L = 0.36 m, lm is 1.6, the force 1000 N,
    // the energy 20 J and the stiffness 33333 N/m.
    const double lm = (length - muscle.l_tendon_slack) / fibre;
    const Curves c = model == MuscleModel::Polynomial ? polynomial_curves(lm) : hill_curves(lm);
    const double a = muscle.activation;
    MuscleResponse r;
    r.force = muscle.f_max * cp * (a * c.fA + c.fP);
    r.energy = muscle.f_max * muscle.l_opt * cp * cp * (a * c.PhiA + c.PhiP);
    r.stiffness = muscle.f_max * cp * (a * c.dfA + c.dfP) / fibre;
    return r;
}

void muscle_path_points(const Eigen::Ref<const Eigen::VectorXd>& x, std::int32_t block_offset,
                        const CompiledLineMuscle& muscle, std::vector<Eigen::Vector3d>& points) {
    const std::size_t n = muscle.via_slots.size();
    points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The body in slot 2 starts 24 entries past block_offset. The linear part is stored by
        // columns, so the point is q[0..2] plus the offset's components times the triples at 3, 6
        // and 9.
        const double* q = x.data() + block_offset + 12 * std::int64_t(muscle.via_slots[i]);
        const Eigen::Vector3d& X = muscle.via_offsets[i];
        points[i] = Eigen::Map<const Eigen::Vector3d>(q) + X.x() * Eigen::Map<const Eigen::Vector3d>(q + 3) +
                    X.y() * Eigen::Map<const Eigen::Vector3d>(q + 6) + X.z() * Eigen::Map<const Eigen::Vector3d>(q + 9);
    }
}

// Lengths here are not floored, unlike those of segment_frames, so coincident points add exactly
// zero to the path.
double muscle_path_length(const std::vector<Eigen::Vector3d>& points) {
    double L = 0.0;
    for (std::size_t j = 1; j < points.size(); ++j) L += (points[j] - points[j - 1]).norm();
    return L;
}

// ---- terms -------------------------------------------------------------

AffineMuscleTerm::AffineMuscleTerm(std::int32_t block_offset, const AffineHost* host,
                                   std::vector<std::int32_t> muscle_indices, bool project, MuscleModel model)
    : block_offset_(block_offset),
      host_(host),
      muscle_indices_(std::move(muscle_indices)),
      project_(project),
      model_(model) {
    // A muscle over P distinct bodies owns P * P blocks, 9 for three bodies. hessian reserves this
    // total and fills exactly that many, so the records' distinct_slots must not change during the
    // term's life.
    for (std::int32_t i : muscle_indices_) {
        const auto P = static_cast<std::int32_t>(host_->line_muscles[static_cast<std::size_t>(i)].distinct_slots.size());
        block_count_ += P * P;
    }
}

double AffineMuscleTerm::energy(const Eigen::VectorXd& x) {
    double total = 0.0;
    for (std::int32_t i : muscle_indices_) {
        const CompiledLineMuscle& m = host_->line_muscles[static_cast<std::size_t>(i)];
        // points_ is a buffer that gradient, max_step and hessian also overwrite, so these calls
        // must not run at the same time on one term.
        muscle_path_points(x, block_offset_, m, points_);
        total += muscle_response(m, model_, muscle_path_length(points_)).energy;
    }
    return total;
}

namespace {

// Unit vectors and floored lengths of the segments, and dL/dp_i.
void segment_frames(const std::vector<Eigen::Vector3d>& p, std::vector<Eigen::Vector3d>& u,
                    std::vector<double>& l) {
    // The test keeps the unsigned subtraction from wrapping round on an empty path.
    const std::size_t segments = p.size() > 0 ? p.size() - 1 : 0;
    u.resize(segments);
    l.resize(segments);
    for (std::size_t j = 0; j < segments; ++j) {
        const Eigen::Vector3d d = p[j + 1] - p[j];
        // Coincident points give a zero direction instead of a division by zero, and a segment of
        // half the floor gives a vector of length 0.5.
        l[j] = std::max(d.norm(), kMuscleSegmentFloor);
        u[j] = d / l[j];
    }
}

// Point i ends segment i - 1 and starts segment i, hence u[i-1] - u[i]. The two cancel at an
// interior point of a straight path, and over the whole path the sum is zero, so a muscle exerts
// no net force.
inline Eigen::Vector3d path_gradient(const std::vector<Eigen::Vector3d>& u, std::size_t i) {
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    if (i > 0) g += u[i - 1];
    if (i < u.size()) g -= u[i];
    return g;
}

}  // namespace

void AffineMuscleTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    for (std::int32_t idx : muscle_indices_) {
        const CompiledLineMuscle& m = host_->line_muscles[static_cast<std::size_t>(idx)];
        muscle_path_points(x, block_offset_, m, points_);
        const double F = muscle_response(m, model_, muscle_path_length(points_)).force;
        segment_frames(points_, units_, lengths_);
        for (std::size_t i = 0; i < points_.size(); ++i) {
            const Eigen::Vector3d gi = F * path_gradient(units_, i);
            const Eigen::Vector4d c = lift_coefficients(m.via_offsets[i]);
            // The result is added to g, not assigned, so a body met several times along a path, or
            // by several muscles, collects all its contributions.
            double* out = g.data() + block_offset_ + 12 * std::int64_t(m.via_slots[i]);
            for (int r = 0; r < 4; ++r)
                for (int e = 0; e < 3; ++e) out[3 * r + e] += c[r] * gi[e];
        }
    }
}

double AffineMuscleTerm::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) {
    // A zero, negative or NaN step is handed back unchanged.
    if (!(alpha > 0.0)) return alpha;
    double bound = alpha;
    for (std::int32_t idx : muscle_indices_) {
        const CompiledLineMuscle& m = host_->line_muscles[static_cast<std::size_t>(idx)];
        muscle_path_points(x, block_offset_, m, points_);
        if (muscle_response(m, model_, muscle_path_length(points_)).force == 0.0) continue;  // pulls nothing
        // The via-points are linear in the state: dx moves them by its own lift.
        muscle_path_points(dx, block_offset_, m, moves_);
        for (std::size_t j = 0; j + 1 < points_.size(); ++j) {
            // When the test below passes, |e| exceeds |d|, so the divisor is not zero and the
            // fraction lies between 0 and 1. With alpha = 1, d = (0.1, 0, 0) and e = (-0.4, 0, 0),
            // d.(d + e) is -0.03 and the step is cut to 0.04 / 0.16 = 0.25, where the two points
            // meet. Segments that already have zero length do not limit the step.
            const Eigen::Vector3d d = points_[j + 1] - points_[j];
            const Eigen::Vector3d e = alpha * (moves_[j + 1] - moves_[j]);  // its change over the step
            // Only a step that carries the segment's end back past its start
            // turns it through itself; shortest at the fraction -d.e / |e|^2.
            if (!(d.dot(d + e) < 0.0)) continue;
            bound = std::min(bound, alpha * (-d.dot(e) / e.squaredNorm()));
        }
    }
    return bound;
}

EnergyTerm::IndefiniteCause AffineMuscleTerm::indefinite_cause(bool static_steps) const {
    // Causes are tried in a fixed order: negative activation, then a collapsed segment, then
    // excessive stiffness. The last two rest on what the latest hessian call recorded.
    if (has_negative_actuation()) return negative_actuation_cause();
    if (crushed_muscle_ < 0) return stiff_muscle_cause(static_steps);
    return {fmt::format("a line muscle pulled to zero length ({} at {:.4g} N, whose segment resists sideways motion "
                        "with {:.4g} N/m there)",
                        entity_to_string(host_->line_muscle_map.entities[static_cast<std::size_t>(crushed_muscle_)]),
                        crushed_force_, crushed_force_ / kMuscleSegmentFloor),
            "lower the muscle's activation with affine.set_muscle_activation"};
}

EnergyTerm::IndefiniteCause AffineMuscleTerm::stiff_muscle_cause(bool static_steps) const {
    // A static step has no inertia to weigh the muscle against.
    if (static_steps || stiffest_muscle_ < 0) return {};
    const double h = host_->effective_timestep;
    // Mass over the squared timestep is in N/m and so compares directly with a path stiffness. For
    // 1 kg and 0.01 s it is 1e4 N/m, and the muscle is blamed only above about 4.5e19 N/m.
    const double inertia = stiffest_mass_ / (h * h);
    if (!(stiffest_stiffness_ > kRoundedAway * inertia)) return {};
    // Activation scales only the active tension: whether the passive one
    // alone still outweighs the inertia decides the cure.
    CompiledLineMuscle passive = host_->line_muscles[static_cast<std::size_t>(stiffest_muscle_)];
    // Only the local copy is changed. The response is taken at the length and shortest segment
    // recorded with the matrix, so it differs from the recorded one through activation alone.
    passive.activation = 0.0;
    const bool passive_too =
        path_stiffness(muscle_response(passive, model_, stiffest_length_), project_, stiffest_shortest_) >
        kRoundedAway * inertia;
    return {fmt::format("a line muscle whose stiffness rounds its bodies' inertia away ({} at {:.4g} N, with a path "
                        "stiffness of {:.4g} N/m, {:.4g} times the {:.4g} N/m inertia of its lightest body ({:.4g} kg "
                        "over ({:.4g} s)^2), past the {:.4g} a double resolves)",
                        entity_to_string(host_->line_muscle_map.entities[static_cast<std::size_t>(stiffest_muscle_)]),
                        stiffest_force_, stiffest_stiffness_, stiffest_stiffness_ / inertia, inertia, stiffest_mass_, h,
                        kRoundedAway),
            passive_too ? "build the muscle with a lower f_max (its passive tension alone, at activation 0, still "
                          "outweighs that inertia)"
                        : "lower the muscle's activation with affine.set_muscle_activation or build it with a lower "
                          "f_max"};
}

// A negative activation reverses the active part. Where that outweighs the passive part the force
// is negative, and the sideways term of the Hessian, which scales with the force, turns negative
// too.
bool AffineMuscleTerm::has_negative_actuation() const {
    for (std::int32_t idx : muscle_indices_)
        if (host_->line_muscles[static_cast<std::size_t>(idx)].activation < 0.0) return true;
    return false;
}

void AffineMuscleTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, "affine_muscle", true);
    std::int64_t slot = acc.reserve_hessian_blocks(block_count_);
    // The indices mark whether a record exists. The other stiffest_ fields may hold values from an
    // earlier matrix and mean something only while stiffest_muscle_ is not -1.
    crushed_force_ = 0.0;
    crushed_muscle_ = -1;
    stiffest_muscle_ = -1;
    double stiffest_per_mass = 0.0;
    // Block rows count in units of 12 DOFs, so block_offset must be a multiple of 12.
    const std::int32_t r0 = block_offset_ / 12;
    for (std::int32_t idx : muscle_indices_) {
        const CompiledLineMuscle& m = host_->line_muscles[static_cast<std::size_t>(idx)];
        const std::size_t P = m.distinct_slots.size();
        muscle_path_points(x, block_offset_, m, points_);
        const double L = muscle_path_length(points_);
        const MuscleResponse resp = muscle_response(m, model_, L);
        const double F = resp.force;
        // Projection drops only a negative stiffness along the path. The sideways part needs no
        // clamp while F is not negative, and it is left as it is otherwise.
        const double S = project_ && resp.stiffness < 0.0 ? 0.0 : resp.stiffness;
        segment_frames(points_, units_, lengths_);

        const double shortest =
            lengths_.empty() ? kMuscleSegmentFloor : *std::min_element(lengths_.begin(), lengths_.end());
        const double K = path_stiffness(resp, project_, shortest);
        double lightest = std::numeric_limits<double>::infinity();
        for (std::int32_t body : m.distinct_slots)
            lightest = std::min(lightest, host_->mass_matrices[static_cast<std::size_t>(body)](0, 0));
        // Muscles are ranked by stiffness per mass, so 1000 N/m on a 0.1 kg body outranks 5000 N/m
        // on 1 kg. The strict comparison leaves out muscles with neither force nor stiffness.
        if (K / lightest > stiffest_per_mass) {
            stiffest_per_mass = K / lightest;
            stiffest_muscle_ = idx;
            stiffest_length_ = L;
            stiffest_shortest_ = shortest;
            stiffest_force_ = F;
            stiffest_stiffness_ = K;
            stiffest_mass_ = lightest;
        }

        // These hold dL/dq for each distinct body, without the factor F: the outer product below
        // scales them by S = dF/dL.
        body_gradients_.assign(P, Vector12d::Zero());
        for (std::size_t i = 0; i < points_.size(); ++i) {
            const Eigen::Vector3d gi = path_gradient(units_, i);
            const Eigen::Vector4d c = lift_coefficients(m.via_offsets[i]);
            Vector12d& G = body_gradients_[static_cast<std::size_t>(m.via_locals[i])];
            for (int r = 0; r < 4; ++r) G.segment<3>(3 * r) += c[r] * gi;
        }
        blocks_.assign(P * P, Matrix12d::Zero());
        for (std::size_t j = 0; j + 1 < points_.size(); ++j) {
            // Lengths are already floored, so a collapsed segment compares equal to the floor. The
            // strict test on F records pulling muscles only and keeps the largest tension.
            if (lengths_[j] <= kMuscleSegmentFloor && F > crushed_force_) {
                crushed_force_ = F;
                crushed_muscle_ = idx;
            }
            // The segment resists turning with F / l across its direction and adds nothing along
            // it: 100 N over 0.05 m gives 2000 N/m sideways.
            const Eigen::Matrix3d B =
                (F / lengths_[j]) * (Eigen::Matrix3d::Identity() - units_[j] * units_[j].transpose());
            const Eigen::Vector4d c = lift_coefficients(m.via_offsets[j]);
            const Eigen::Vector4d c2 = lift_coefficients(m.via_offsets[j + 1]);
            // When both ends lie on one body, k equals k2 and the four additions fall on the same
            // block, where they sum to the term for the difference of the two offsets.
            const auto k = static_cast<std::size_t>(m.via_locals[j]);
            const auto k2 = static_cast<std::size_t>(m.via_locals[j + 1]);
            add_kron(blocks_[k * P + k], c, c, B);
            add_kron(blocks_[k2 * P + k2], c2, c2, B);
            add_kron(blocks_[k * P + k2], c, c2, -B);
            add_kron(blocks_[k2 * P + k], c2, c, -B);
        }
        // Both (k, l) and (l, k) are written, and zero blocks as well, so the number of slots used
        // matches the reservation whatever the pose.
        for (std::size_t k = 0; k < P; ++k)
            for (std::size_t l = 0; l < P; ++l) {
                Matrix12d& H = blocks_[k * P + l];
                if (S != 0.0) H.noalias() += S * body_gradients_[k] * body_gradients_[l].transpose();
                HessianBlock12& b = acc.blocks[static_cast<std::size_t>(slot++)];
                b.row = r0 + m.distinct_slots[k];
                b.col = r0 + m.distinct_slots[l];
                // The accumulator's values are row-major, with entry (a, c) at 12a + c.
                for (int a = 0; a < 12; ++a)
                    for (int c = 0; c < 12; ++c) b.values[static_cast<std::size_t>(12 * a + c)] = H(a, c);
            }
    }
}

std::vector<std::unique_ptr<EnergyTerm>> make_affine_muscle_terms(const AffineHost& host, std::int32_t block_offset,
                                                                  bool project) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    // These are indices into host.line_muscles. The terms keep them with a pointer to the host, so
    // the host must outlive the terms and its records must keep their order.
    std::vector<std::int32_t> hill, polynomial;
    for (std::size_t i = 0; i < host.line_muscles.size(); ++i) {
        if (host.line_muscles[i].model == MuscleModel::Hill) hill.push_back(static_cast<std::int32_t>(i));
        if (host.line_muscles[i].model == MuscleModel::Polynomial) polynomial.push_back(static_cast<std::int32_t>(i));
    }
    // A law with no muscles gets no term, so a host without muscles returns an empty list.
    if (!hill.empty())
        terms.push_back(std::make_unique<AffineHillMuscleTerm>(block_offset, &host, std::move(hill), project));
    if (!polynomial.empty())
        terms.push_back(
            std::make_unique<AffinePolynomialMuscleTerm>(block_offset, &host, std::move(polynomial), project));
    return terms;
}

}  // namespace quoril::affine
