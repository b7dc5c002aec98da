/*
 * Evaluates the energy, gradient and Hessian of a Lite body as functions of the grid node
 * positions in the state vector. All three rebuild a cell's deformation gradient from its eight
 * nodes with the stencil that the last particle-to-grid transfer left in the grid, so they must
 * run after that transfer. The results go to the nodes: forces are scattered serially, while
 * Hessian blocks are written in parallel into slots reserved beforehand. The factory at the end
 * builds the term only for the one material it can represent.
 */
#include "mpm/center_elastic_term.hpp"

#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/accumulator_access.hpp"
#include "core/state_layout.hpp"
#include "fem/elastic_group.hpp"
#include "geometry/isotropic_hessian.hpp"
#include "geometry/mat3_kernels.hpp"
#include "geometry/rotation_variant_svd.hpp"
#include "mpm/mpm_parallel.hpp"
#include "mpm/stencil_kernels.hpp"

namespace quoril {
namespace {

using Range = tbb::blocked_range<std::int32_t>;
inline std::size_t sz(std::int64_t i) { return static_cast<std::size_t>(i); }

// The cells' usable count: the stencils belong to the last transfer.
std::int32_t usable_cells(const MpmGrid& g) {
    // With fewer stencils than cells, no transfer has filled them for this grid yet; a count of 0
    // makes the term contribute nothing instead of reading past the end.
    return g.center_stencils.size() >= sz(g.cell_count) ? g.cell_count : 0;
}

// The transfer has already taken the undeformed nodes' share out of f_base, so nodes that have not
// moved give back the cell's transferred F.
Mat3 cell_F(const CenterStencil& st, const std::int32_t* nodes, const double* xs) {
    return mpm_detail::stencil_deformation(st.slot_vectors, st.f_base, nodes, xs);
}

// Second derivative of lam / 2 (J - 1)^2 with respect to the nine entries of F, before the volume
// factor.
Mat9 density_hessian(const Mat3& F, double lam, bool project) {
    if (project) {
        const RotationVariantSvd svd = rotation_variant_svd(F);
        InvariantDerivatives d;
        // I3 plays the part of J, so the slope is lam (J - 1) and the curvature is lam.
        d.dpsi[2] = lam * (svd.I3 - 1.0);
        d.d2psi[8] = lam;
        return project_isotropic_hessian_spd(svd, d);
    }
    const double J = det3(F);
    const Mat3 cof = cofactor3(F);
    const Eigen::Map<const Vec9> c(cof.data());
    // Product rule on lam (J - 1) cof(F). The first term can be indefinite and vanishes at J = 1;
    // the second is positive semidefinite for lam >= 0.
    return lam * (J - 1.0) * det_hessian3(F) + lam * c * c.transpose();
}

}  // namespace

double MpmCenterElasticTerm::energy(const Eigen::VectorXd& x) {
    const MpmGrid& g = *grid_;
    const double* xs = x.data() + offset_;
    return mpm_detail::chunked_sum(usable_cells(g), 256, [&](std::int32_t c) {
        const CenterStencil& st = g.center_stencils[sz(c)];
        const double J = det3(cell_F(st, g.cell_nodes.data() + 8 * sz(c), xs));
        // For example lam = 1000, J = 0.9 and volume 0.001 give 0.5 * 1000 * 0.01 * 0.001 = 0.005.
        return 0.5 * st.lam * (J - 1.0) * (J - 1.0) * st.volume;
    });
}

void MpmCenterElasticTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) {
    const MpmGrid& g = *grid_;
    const std::int32_t C = usable_cells(g);
    const double* xs = x.data() + offset_;
    double* gs = grad.data() + offset_;
    // Neighbouring cells share nodes: one thread, cells in index order.
    for (std::int32_t c = 0; c < C; ++c) {
        const CenterStencil& st = g.center_stencils[sz(c)];
        const std::int32_t* nodes = g.cell_nodes.data() + 8 * sz(c);
        const Mat3 F = cell_F(st, nodes, xs);
        // The derivative of det F is its cofactor matrix, so this is volume times dpsi/dF; it
        // pushes nodes apart when J < 1.
        const Mat3 P = (st.volume * st.lam * (det3(F) - 1.0)) * cofactor3(F);
        mpm_detail::scatter_stencil_gradient(P, st.slot_vectors, nodes, 8, gs);
    }
}

void MpmCenterElasticTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    MpmGrid& g = *grid_;
    const std::int32_t C = usable_cells(g);
    if (C == 0) return;
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, "mpm.center_elastic", true);
    // Eight nodes paired with eight give 64 blocks per cell. Cell c owns the slots from first + 64
    // c, so cell 3 starts at first + 192 and parallel tasks never write the same slot.
    const std::int64_t first = acc.reserve_hessian_blocks(64 * static_cast<std::int64_t>(C));
    // The offset counts scalars while the blocks are indexed by node, three scalars each.
    const std::int32_t base = offset_ / 3;
    const double* xs = x.data() + offset_;
    const bool project = project_;
    tbb::parallel_for(Range(0, C, 1), [&](const Range& range) {
        for (std::int32_t c = range.begin(); c < range.end(); ++c) {
            const CenterStencil& st = g.center_stencils[sz(c)];
            const std::int32_t* nodes = g.cell_nodes.data() + 8 * sz(c);
            const Mat9 H = st.volume * density_hessian(cell_F(st, nodes, xs), st.lam, project);
            mpm_detail::write_stencil_hessian_blocks(H, st.slot_vectors, nodes, 8, base, acc,
                                                     first + 64 * static_cast<std::int64_t>(c));
        }
    });
}

std::unique_ptr<EnergyTerm> make_center_elastic_term(MaterialModel model, bool project, MpmGrid* grid,
                                                     std::int32_t offset) {
    // Through the unsigned cast a negative value becomes huge, so the single comparison below
    // refuses both ends of the range.
    const auto m = static_cast<std::uint32_t>(static_cast<std::int32_t>(model));
    if (m > 5u) throw std::runtime_error("constitutive: unknown MaterialModel");
    if (model != MaterialModel::QuadraticVolume)
        throw std::runtime_error(
            "the MPM Lite scheme supports only the QuadraticVolume (fluid) material model, not " +
            std::string(material_model_name_word(static_cast<std::int32_t>(model))) +
            "; use MpmScheme.Cdpi for an elastic solid");
    return std::make_unique<MpmCenterElasticTerm>(offset, grid, project);
}

}  // namespace quoril
