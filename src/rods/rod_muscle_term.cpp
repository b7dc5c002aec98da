/*
 * Adds muscle forces as the gradient of an energy that depends only on path length. hill_law turns
 * a length into energy, tension and stiffness, each the derivative of the one before; the term
 * then applies the chain rule through the unit vectors of the path segments. It runs serially and
 * reads the muscles through the host pointer at every call, so a changed activation takes effect
 * at once. Path sizes must stay fixed, since the number of Hessian blocks is counted at
 * construction.
 */
#include "rods/rod_muscle_term.hpp"

#include <algorithm>
#include <cmath>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"

namespace quoril::rods {
namespace {

constexpr double passive_divisor = 53.598150033144236;  // e^4 - 1
constexpr double passive_rate = 6.666666666666667;      // 4 / 0.6

struct Segment {
    Eigen::Vector3d w;  // unit vector, zero for a degenerate segment
    double s;           // length floored at 1e-9
};

// Coincident points give w = 0 and the floored length, so no division by zero occurs and the
// segment exerts no force.
Segment segment(const double* p, std::int32_t a, std::int32_t b) {
    const Eigen::Map<const Eigen::Vector3d> pa(p + 3 * std::int64_t(a)), pb(p + 3 * std::int64_t(b));
    const Eigen::Vector3d d = pb - pa;
    const double s = std::max(d.norm(), 1e-9);
    return {d / s, s};
}

}  // namespace

// Bell curve with its peak of 1 at l = 1; at l = 1.45 it has dropped to exp(-0.5), about 0.61.
double hill_active_force_length(double l) {
    const double z = (l - 1.0) / 0.45;
    return std::exp(-0.5 * z * z);
}

// Zero up to the optimal length, then exponential: at l = 1.6 the exponent is 4 and the result is
// 1.
double hill_passive_force_length(double l) {
    if (l <= 1.0) return 0.0;
    return (std::exp(4.0 * (l - 1.0) / 0.6) - 1.0) / passive_divisor;
}

// The tendon counts as having a fixed length, so the rest of the path belongs to the fibre. L =
// 0.3 with slack 0.2, l_opt 0.1 and cos_pennation 1 gives l = 1. l_opt and cos_pennation must be
// nonzero.
double hill_normalised_length(const RodHostMuscle& m, double L) {
    return (L - m.l_tendon_slack) / (m.l_opt * m.cos_pennation);
}

HillState hill_law(const RodHostMuscle& m, double L) {
    const double a = m.activation;
    const double l = hill_normalised_length(m, L);
    const double F = m.f_max * m.cos_pennation;
    const double fl = hill_active_force_length(l);
    const double fp = hill_passive_force_length(l);
    HillState h;
    h.tension = F * (a * fl + fp);
    // P is the integral of the passive curve from l = 1, which makes it continuous there with
    // value zero.
    const double P = l <= 1.0 ? 0.0
                              : ((std::exp(passive_rate * (l - 1.0)) - 1.0) / passive_rate - (l - 1.0)) /
                                    passive_divisor;
    // The erf term integrates the active bell curve. The factor l_opt * cos_pennation is dL/dl, so
    // differentiating the energy by L gives the tension exactly; changing either curve means
    // changing its integral and its slope as well.
    h.energy = F * m.l_opt * m.cos_pennation *
               (P + a * 0.5639913617919751 * std::erf((l - 1.0) / 0.6363961030678928));
    const double dfl = -((l - 1.0) / 0.2025) * fl;
    const double dfp = l <= 1.0 ? 0.0 : passive_rate * std::exp(passive_rate * (l - 1.0)) / passive_divisor;
    // This can be negative just above the optimal length: at l = 1.1 with full activation, dfp is
    // about 0.24 and dfl about -0.48.
    h.stiffness = F * (dfp + a * dfl) / (m.l_opt * m.cos_pennation);
    return h;
}

// A path of fewer than two vertices has length zero.
double muscle_path_length(const double* p, const std::vector<std::int32_t>& path) {
    double L = 0.0;
    for (std::size_t k = 1; k < path.size(); ++k) {
        const Eigen::Map<const Eigen::Vector3d> a(p + 3 * std::int64_t(path[k - 1])), b(p + 3 * std::int64_t(path[k]));
        L += (b - a).norm();
    }
    return L;
}

RodMuscleTerm::RodMuscleTerm(const RodHost& host, std::int32_t position_offset, bool project)
    : position_offset_(position_offset), host_(&host), project_(project), hessian_block_count_(0) {
    // One block per ordered pair of path positions: a path of 4 vertices needs 16.
    for (const RodHostMuscle& m : host.muscles) hessian_block_count_ += std::int64_t(m.path.size()) * m.path.size();
}

double RodMuscleTerm::energy(const Eigen::VectorXd& x) {
    const double* p = x.data() + position_offset_;
    double total = 0.0;
    for (const RodHostMuscle& m : host_->muscles) total += hill_law(m, muscle_path_length(p, m.path)).energy;
    return total;
}

void RodMuscleTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double* p = x.data() + position_offset_;
    double* out = g.data() + position_offset_;
    for (const RodHostMuscle& m : host_->muscles) {
        const double T = hill_law(m, muscle_path_length(p, m.path)).tension;
        if (T == 0.0) continue;
        const std::size_t n = m.path.size();
        for (std::size_t j = 0; j + 1 < n; ++j) {
            const Segment sg = segment(p, m.path[j], m.path[j + 1]);
            for (int c = 0; c < 3; ++c) {
                // A positive tension shortens the path: the energy falls when the two ends of a
                // segment move towards each other, so the gradient points outwards at both.
                out[3 * std::int64_t(m.path[j]) + c] -= T * sg.w[c];
                out[3 * std::int64_t(m.path[j + 1]) + c] += T * sg.w[c];
            }
        }
    }
}

// The Hessian is k dL dL^T plus T times the second derivative of the length. The first part
// couples all pairs of path positions, the second only equal or neighbouring ones.
void RodMuscleTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator3& acc = accumulator3_or_throw(assembler, "rod_muscle", true);
    std::int64_t next = acc.reserve_hessian_blocks(hessian_block_count_);
    const double* p = x.data() + position_offset_;
    const std::int32_t nbase = position_offset_ / 3;
    std::vector<Eigen::Vector3d> dL;      // dL/dp_i per path vertex
    std::vector<Segment> segs;
    for (const RodHostMuscle& m : host_->muscles) {
        const std::size_t n = m.path.size();
        const HillState h = hill_law(m, muscle_path_length(p, m.path));
        const double T = h.tension;
        double k = h.stiffness;
        // Clamping k makes the first part positive semidefinite. The second part already is for T
        // >= 0, because each Q is a scaled projector for a unit w.
        if (project_) k = std::max(k, 0.0);
        segs.clear();
        for (std::size_t j = 0; j + 1 < n; ++j) segs.push_back(segment(p, m.path[j], m.path[j + 1]));
        dL.assign(n, Eigen::Vector3d::Zero());
        for (std::size_t j = 0; j + 1 < n; ++j) {
            dL[j] -= segs[j].w;
            dL[j + 1] += segs[j].w;
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < n; ++c) {
                Eigen::Matrix3d B = Eigen::Matrix3d::Zero();
                // Segment j couples path positions j and j + 1.
                auto add_segment = [&](std::size_t j, double sign) {
                    const Eigen::Matrix3d Q =
                        (Eigen::Matrix3d::Identity() - segs[j].w * segs[j].w.transpose()) / segs[j].s;
                    B += (sign * T) * Q;
                };
                if (T != 0.0) {
                    // A position inside the path belongs to two segments and an end to one;
                    // neighbours share one segment, with the opposite sign.
                    if (i == c) {
                        if (i > 0) add_segment(i - 1, 1.0);
                        if (i + 1 < n) add_segment(i, 1.0);
                    } else if (c == i + 1) {
                        add_segment(i, -1.0);
                    } else if (i == c + 1) {
                        add_segment(c, -1.0);
                    }
                }
                if (k != 0.0) B += k * dL[i] * dL[c].transpose();
                // A block is written even when it is zero, so that next ends exactly at the
                // reserved count. A vertex repeated in the path yields several blocks with the
                // same row and column, whose values add up.
                HessianBlock3& blk = acc.blocks[static_cast<std::size_t>(next++)];
                blk.row = nbase + m.path[i];
                blk.col = nbase + m.path[c];
                for (int r = 0; r < 3; ++r)
                    for (int s = 0; s < 3; ++s) blk.values[static_cast<std::size_t>(3 * r + s)] = B(r, s);
            }
    }
}

// Negative activation can turn the tension negative, a case the clamp on k does not cover; callers
// can test for it here.
bool RodMuscleTerm::has_negative_actuation() const {
    for (const RodHostMuscle& m : host_->muscles)
        if (m.activation < 0.0) return true;
    return false;
}

std::unique_ptr<EnergyTerm> make_rod_muscle_term(const RodHost& host, std::int32_t position_offset, bool project) {
    // Without muscles there is no term at all, so the caller has to accept a null pointer.
    if (host.muscles.empty()) return nullptr;
    return std::make_unique<RodMuscleTerm>(host, position_offset, project);
}

}  // namespace quoril::rods
