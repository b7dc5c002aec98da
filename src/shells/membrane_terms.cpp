/*
 * Turns per-triangle membrane energy densities into a global energy, gradient and sparse Hessian
 * blocks. For each triangle, the current vertex positions and the rest data give a deformation
 * gradient, its singular values feed the chosen material model, and the result is scaled by area
 * times thickness. The gradient and the Hessian run triangles in parallel, each writing its own
 * output range, so the loops need no locks. A factory picks one of two models from the group's
 * model number.
 */
#include "shells/membrane_terms.hpp"

#include <algorithm>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/task_grain.hpp"
#include "shells/shell_chunked_sum.hpp"

namespace quoril::shells {
namespace {

constexpr std::int32_t kEnergyChunk = 64;  // fixed: the sum does not depend on the thread count

Mat32 deformation_gradient(const double* p, const Eigen::Vector3i& tri, const MembraneTriangleRest& r) {
    // The index is widened to 64 bits before the multiplication, so large meshes do not overflow
    // the offset.
    const Eigen::Map<const Eigen::Vector3d> x0(p + 3 * std::int64_t(tri[0]));
    const Eigen::Map<const Eigen::Vector3d> x1(p + 3 * std::int64_t(tri[1]));
    const Eigen::Map<const Eigen::Vector3d> x2(p + 3 * std::int64_t(tri[2]));
    const Eigen::Vector3d d1 = x1 - x0, d2 = x2 - x0;
    const auto& S = r.metric_inverse_sqrt;
    Mat32 F;
    // S is a 2x2 matrix stored row by row, and each row weights the two edge vectors to give one
    // column of F. With S = (1, 0, 0, 1) the columns are the edge vectors themselves.
    F.col(0) = S[0] * d1 + S[1] * d2;
    F.col(1) = S[2] * d1 + S[3] * d2;
    return F;
}

}  // namespace

// I2^2 - 2 I3^2 is s1^4 + s2^4, so the mu part equals mu/4 * ((s1^2 - 1)^2 + (s2^2 - 1)^2). For s1
// = 2 and s2 = 1 it is 9/4 mu, and the lambda part is 9/8 lambda. Both vanish at s1 = s2 = 1.
double KoiterMembraneModel::density(double s1, double s2, double mu, double lambda) {
    const double I2 = s1 * s1 + s2 * s2, I3 = s1 * s2;
    return mu / 4.0 * (I2 * I2 - 2.0 * I3 * I3 - 2.0 * I2 + 2.0) + lambda / 8.0 * (I2 - 2.0) * (I2 - 2.0);
}

// W does not use I1, so its derivatives stay zero. At s1 = s2 = 1, d2 is mu/2 and d3 is -mu, and
// the two cancel in the stress.
MembraneInvariantDerivatives KoiterMembraneModel::derivatives(double s1, double s2, double mu, double lambda) {
    const double I2 = s1 * s1 + s2 * s2, I3 = s1 * s2;
    MembraneInvariantDerivatives d;
    d.d2 = mu / 2.0 * (I2 - 1.0) + lambda / 4.0 * (I2 - 2.0);
    d.d3 = -mu * I3;
    d.d22 = mu / 2.0 + lambda / 4.0;
    d.d33 = -mu;
    return d;
}

// The 1 / I3^2 term is the squared thickness stretch of a volume-preserving sheet, so lambda plays
// no part. s1 * s2 must be nonzero; the energy grows without bound as the triangle collapses. At
// s1 = 2 and s2 = 0.5, I3 is 1 and the density is 1.125 mu.
double NeoHookeanMembraneModel::density(double s1, double s2, double mu, double /*lambda*/) {
    const double I3 = s1 * s2;
    return mu / 2.0 * (s1 * s1 + s2 * s2 + 1.0 / (I3 * I3) - 3.0);
}

MembraneInvariantDerivatives NeoHookeanMembraneModel::derivatives(double s1, double s2, double mu,
                                                                  double /*lambda*/) {
    const double I3 = s1 * s2;
    MembraneInvariantDerivatives d;
    d.d2 = mu / 2.0;
    d.d3 = -mu / (I3 * I3 * I3);
    d.d33 = 3.0 * mu / (I3 * I3 * I3 * I3);
    return d;
}

// Stores pointers to the group's triangles and rest records, not copies, so the group must outlive
// the term and stay at the same address.
template <class Model>
ShellMembraneTerm<Model>::ShellMembraneTerm(bool project_positive_definite, const ShellMembraneGroup& group,
                                            std::int32_t vertex_count, std::int32_t position_offset)
    : position_offset_(position_offset),
      name_(Model::name),
      vertex_count_(vertex_count),
      triangles_(&group.triangles),
      rest_(&group.rest),
      project_positive_definite_(project_positive_definite) {}

template <class Model>
double ShellMembraneTerm<Model>::energy(const Eigen::VectorXd& x) {
    const std::int32_t T = static_cast<std::int32_t>(triangles_->rows());
    if (T == 0) return 0.0;
    const double* p = x.data() + position_offset_;
    return detail::chunked_sum(T, kEnergyChunk, partial_, [&](std::int32_t t) {
        const MembraneTriangleRest& r = (*rest_)[std::size_t(t)];
        const MembraneSvd svd = thin_svd_3x2(deformation_gradient(p, triangles_->row(t).transpose(), r));
        return r.area * r.thickness * Model::density(svd.s1, svd.s2, r.mu, r.lambda);
    });
}

// Writes each triangle's nine gradient entries into forces_ and adds them to the global vector
// afterwards. forces_ is a member, so one term must not run two gradient calls at once.
template <class Model>
void ShellMembraneTerm<Model>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const std::int32_t T = static_cast<std::int32_t>(triangles_->rows());
    if (T == 0) return;
    // Built on the first call with triangles and then reused, which relies on the triangle indices
    // staying the same.
    if (!incidence_.built()) incidence_.build(triangles_->data(), T, 3, vertex_count_);
    const double* p = x.data() + position_offset_;
    forces_.resize(std::size_t(T) * 9);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, T, costly_grain(T)), [&](const tbb::blocked_range<std::int32_t>& rg) {
        for (std::int32_t t = rg.begin(); t != rg.end(); ++t) {
            const MembraneTriangleRest& r = (*rest_)[std::size_t(t)];
            const MembraneSvd svd = thin_svd_3x2(deformation_gradient(p, triangles_->row(t).transpose(), r));
            const Mat32 P = membrane_first_piola(svd, Model::derivatives(svd.s1, svd.s2, r.mu, r.lambda));
            const double c = r.area * r.thickness;
            const auto& S = r.metric_inverse_sqrt;
            // Chain rule through F: x1 enters column 0 with weight S[0] and column 1 with S[2],
            // and x2 with S[1] and S[3].
            const Eigen::Vector3d g1 = c * (S[0] * P.col(0) + S[2] * P.col(1));
            const Eigen::Vector3d g2 = c * (S[1] * P.col(0) + S[3] * P.col(1));
            double* f = forces_.data() + 9 * std::int64_t(t);
            for (int k = 0; k < 3; ++k) {
                // Both edge vectors start at corner 0, so its share is minus the sum of the others
                // and the three add to zero. The values are energy gradients, not negated forces.
                f[k] = -(g1[k] + g2[k]);
                f[3 + k] = g1[k];
                f[6 + k] = g2[k];
            }
        }
    });
    // Runs after the parallel loop, so the workers do not write to g.
    incidence_.add_to(forces_.data(), g.data() + position_offset_);
}

template <class Model>
void ShellMembraneTerm<Model>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator3& acc = accumulator3_or_throw(assembler, name_);
    const std::int32_t T = static_cast<std::int32_t>(triangles_->rows());
    if (T == 0) return;
    // Reserving all nine blocks per triangle up front fixes where each one goes. Triangle 2 with a
    // = 1 and bb = 2 writes to start + 18 + 3 + 2 = start + 23.
    const std::int64_t start = acc.reserve_hessian_blocks(9 * std::int64_t(T));
    const double* p = x.data() + position_offset_;
    // Block indices count nodes while position_offset counts scalars, so the offset must be a
    // multiple of 3.
    const std::int32_t node0 = position_offset_ / 3;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, T, costly_grain(T)), [&](const tbb::blocked_range<std::int32_t>& rg) {
        for (std::int32_t t = rg.begin(); t != rg.end(); ++t) {
            const MembraneTriangleRest& r = (*rest_)[std::size_t(t)];
            const auto tri = triangles_->row(t);
            const MembraneSvd svd = thin_svd_3x2(deformation_gradient(p, tri.transpose(), r));
            const Mat6 HF = (r.area * r.thickness) *
                            membrane_hessian_6x6(svd, Model::derivatives(svd.s1, svd.s2, r.mu, r.lambda),
                                                 project_positive_definite_);
            // vec(F) = B x: each 3x3 sub-block of B is a multiple of the identity.
            const auto& S = r.metric_inverse_sqrt;
            // b[i][a] is the weight of corner a in column i of F. Each row sums to zero, so a
            // translation costs no energy.
            const double b[2][3] = {{-(S[0] + S[1]), S[0], S[1]}, {-(S[2] + S[3]), S[2], S[3]}};
            for (int a = 0; a < 3; ++a)
                for (int bb = 0; bb < 3; ++bb) {
                    Eigen::Matrix3d blk = Eigen::Matrix3d::Zero();
                    // One 3x3 block of B^T HF B. This product keeps HF semidefinite when it was
                    // projected, so no second projection is needed.
                    for (int i = 0; i < 2; ++i)
                        for (int j = 0; j < 2; ++j) blk += (b[i][a] * b[j][bb]) * HF.block<3, 3>(3 * i, 3 * j);
                    auto& out = acc.blocks[std::size_t(start + 9 * std::int64_t(t) + 3 * a + bb)];
                    out.row = node0 + tri[a];
                    out.col = node0 + tri[bb];
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j) out.values[std::size_t(3 * i + j)] = blk(i, j);
                }
        }
    });
}

// The member definitions are in this source file, so each model has to be instantiated here; a new
// model also needs a case in the factory below.
template class ShellMembraneTerm<KoiterMembraneModel>;
template class ShellMembraneTerm<NeoHookeanMembraneModel>;

std::unique_ptr<EnergyTerm> make_shell_membrane_term(bool project_positive_definite, const ShellMembraneGroup& group,
                                                     std::int32_t vertex_count, std::int32_t position_offset) {
    switch (group.model) {
        case 0:
            return std::make_unique<ShellKoiterMembraneTerm>(project_positive_definite, group, vertex_count,
                                                             position_offset);
        case 1:
            return std::make_unique<ShellNeoHookeanMembraneTerm>(project_positive_definite, group, vertex_count,
                                                                 position_offset);
        // An unknown model number stops construction instead of falling back to one of the
        // materials.
        default:
            throw std::runtime_error("shells: unknown MembraneModel");
    }
}

}  // namespace quoril::shells
