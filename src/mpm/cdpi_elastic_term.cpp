/*
 * Elastic energy of particles that move with a grid: energy, gradient and Hessian each evaluate a
 * material function of the particle's deformation matrix F, scaled by its volume. particle_F
 * gathers F from the stencil nodes in x, starting at offset_; density, stress and density_hessian
 * give the function and its first two derivatives in F, which the stencil helpers carry back to
 * the nodes. Stencils, sizes and block offsets come from the shared MpmGrid and must be current
 * before a call. make_elastic_term chooses the template instance.
 */
#include "mpm/cdpi_elastic_term.hpp"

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

Mat3 particle_F(const CdpiStencil& st, const std::int32_t* nodes, const double* xs) {
    return mpm_detail::stencil_deformation(st.slot_vectors, st.f_base, nodes, xs);
}

template <MaterialModel M>
double density(const Mat3& F, double mu, double lam) {
    const double J = det3(F);
    if constexpr (M == MaterialModel::StableNeoHookean) {
        return 0.5 * mu * (F.squaredNorm() - 3.0) - mu * (J - 1.0) + 0.5 * (lam + mu) * (J - 1.0) * (J - 1.0);
    } else {
        return 0.5 * lam * (J - 1.0) * (J - 1.0);
    }
}

template <MaterialModel M>
Mat3 stress(const Mat3& F, double mu, double lam) {
    const double J = det3(F);
    if constexpr (M == MaterialModel::StableNeoHookean) {
        return mu * F + ((lam + mu) * (J - 1.0) - mu) * cofactor3(F);
    } else {
        return lam * (J - 1.0) * cofactor3(F);
    }
}

template <MaterialModel M>
Mat9 density_hessian(const Mat3& F, double mu, double lam, bool project) {
    if (project) {
        // The projected path describes the density by invariants: dpsi[1] belongs to I2, dpsi[2]
        // to I3 and d2psi[8] to I3 twice. Entries not assigned here, such as those of I1, have to
        // start at zero in InvariantDerivatives.
        const RotationVariantSvd svd = rotation_variant_svd(F);
        InvariantDerivatives d;
        if constexpr (M == MaterialModel::StableNeoHookean) {
            d.dpsi[1] = 0.5 * mu;
            d.dpsi[2] = (lam + mu) * (svd.I3 - 1.0) - mu;
            d.d2psi[8] = lam + mu;
        } else {
            d.dpsi[2] = lam * (svd.I3 - 1.0);
            d.d2psi[8] = lam;
        }
        return project_isotropic_hessian_spd(svd, d);
    }
    const double J = det3(F);
    const Mat3 cof = cofactor3(F);
    // g views the storage of cof without copying, so cof has to outlive it.
    const Eigen::Map<const Vec9> g(cof.data());
    Mat9 H;
    if constexpr (M == MaterialModel::StableNeoHookean) {
        // The chain rule through J gives its first derivative times the Hessian of the determinant
        // plus its second derivative times g * g^T. The determinant's Hessian is indefinite, so
        // this unprojected result can be too.
        H = mu * Mat9::Identity() + ((lam + mu) * (J - 1.0) - mu) * det_hessian3(F) + (lam + mu) * g * g.transpose();
    } else {
        H = lam * (J - 1.0) * det_hessian3(F) + lam * g * g.transpose();
    }
    return H;
}

}  // namespace

template <MaterialModel M>
double MpmCdpiElasticTerm<M>::energy(const Eigen::VectorXd& x) {
    const MpmGrid& g = *grid_;
    const std::int32_t P = g.particle_count;
    // Without particles, or with fewer stencils than particles, the term contributes nothing;
    // gradient makes the same test so that the two agree.
    if (P == 0 || g.stencils.size() < sz(P)) return 0.0;
    const double* xs = x.data() + offset_;
    return mpm_detail::chunked_sum(P, 256, [&](std::int32_t p) {
        const CdpiStencil& st = g.stencils[sz(p)];
        const Mat3 F = particle_F(st, g.stencil_nodes.data() + 27 * sz(p), xs);
        return st.volume * density<M>(F, st.mu, st.lam);
    });
}

template <MaterialModel M>
void MpmCdpiElasticTerm<M>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) {
    const MpmGrid& g = *grid_;
    const std::int32_t P = g.particle_count;
    if (P == 0 || g.stencils.size() < sz(P)) return;
    const double* xs = x.data() + offset_;
    // Parallel writes through gs would collide wherever two stencils share a node.
    double* gs = grad.data() + offset_;
    // One thread, particles in index order: the summation order is fixed.
    for (std::int32_t p = 0; p < P; ++p) {
        const std::int32_t s = g.stencil_sizes[sz(p)];
        if (s <= 0) continue;
        const CdpiStencil& st = g.stencils[sz(p)];
        // Each particle has a fixed stride of 27 slots in stencil_nodes, so particle 2 starts at
        // slot 54.
        const std::int32_t* nodes = g.stencil_nodes.data() + 27 * sz(p);
        const Mat3 Pk = st.volume * stress<M>(particle_F(st, nodes, xs), st.mu, st.lam);
        mpm_detail::scatter_stencil_gradient(Pk, st.slot_vectors, nodes, s, gs);
    }
}

template <MaterialModel M>
void MpmCdpiElasticTerm<M>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    MpmGrid& g = *grid_;
    const std::int32_t P = g.particle_count;
    if (P == 0 || g.stencil_block_total == 0) return;
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, "mpm.cdpi_elastic", true);
    // Room for all particles is reserved before the parallel loop. Each particle then writes from
    // first plus its own precomputed offset, so block positions do not depend on scheduling; the
    // offsets must give disjoint ranges.
    const std::int64_t first = acc.reserve_hessian_blocks(g.stencil_block_total);
    // offset_ counts scalars but blocks count nodes of three, so it has to be a multiple of 3:
    // offset 30 is node 10.
    const std::int32_t base = offset_ / 3;
    const double* xs = x.data() + offset_;
    const bool project = project_;
    tbb::parallel_for(Range(0, P, 1), [&](const Range& range) {
        for (std::int32_t p = range.begin(); p < range.end(); ++p) {
            const std::int32_t s = g.stencil_sizes[sz(p)];
            if (s <= 0) continue;
            const CdpiStencil& st = g.stencils[sz(p)];
            const std::int32_t* nodes = g.stencil_nodes.data() + 27 * sz(p);
            const Mat3 F = particle_F(st, nodes, xs);
            const Mat9 H = st.volume * density_hessian<M>(F, st.mu, st.lam, project);
            mpm_detail::write_stencil_hessian_blocks(H, st.slot_vectors, nodes, s, base, acc,
                                                     first + g.stencil_block_offsets[sz(p)]);
        }
    });
}

// A further model needs an instantiation here, a case in make_elastic_term and its own branches in
// the three material functions, whose else branches would otherwise treat it as QuadraticVolume.
template class MpmCdpiElasticTerm<MaterialModel::StableNeoHookean>;
template class MpmCdpiElasticTerm<MaterialModel::QuadraticVolume>;

namespace mpm {

std::unique_ptr<EnergyTerm> make_elastic_term(MaterialModel model, bool project, MpmGrid* grid,
                                              std::int32_t offset) {
    // As unsigned, a negative value becomes huge, -1 turning into 4294967295, so one comparison
    // rejects both ends of the range.
    const auto m = static_cast<std::uint32_t>(static_cast<std::int32_t>(model));
    if (m > 5u) throw std::runtime_error("constitutive: unknown MaterialModel");
    std::unique_ptr<EnergyTerm> term;
    if (model == MaterialModel::StableNeoHookean) {
        term = std::make_unique<MpmCdpiElasticTerm<MaterialModel::StableNeoHookean>>(offset, grid, project);
    } else if (model == MaterialModel::QuadraticVolume) {
        term = std::make_unique<MpmCdpiElasticTerm<MaterialModel::QuadraticVolume>>(offset, grid, project);
    } else {
        throw std::runtime_error("mpm::make_elastic_term: MPM does not support the " +
                                 std::string(material_model_name_word(static_cast<std::int32_t>(model))) +
                                 " material model");
    }
    // Set only once a term exists; both throws above leave the grid unmarked.
    grid->has_elastic_term = true;
    return term;
}

}  // namespace mpm
}  // namespace quoril
