#pragma once
// The ten stencil sub-terms of the IPC contact term: one barrier sub-term
// (IpcContactStencilTerm) and one lagged-friction sub-term
// (IpcFrictionStencilTerm) per stencil kind (vertex-vertex, edge-vertex,
// edge-edge, face-vertex, plane-vertex).
//
// A sub-term works in the space of the stacked contact surface: the vectors
// it is handed hold three doubles per surface point from entry `offset` on,
// and its Hessian blocks are indexed by surface point (offset / 3 + v). Its
// stencils and their records live in the contact term, which refills them;
// the sub-term only points at them and owns the parallel drivers. The
// per-stencil kernels are those of barrier_stencils.hpp and
// friction_kernels.hpp; the drivers are the deterministic sums of
// stencil_sums.hpp, so energy, gradient and Hessian blocks come out the same
// for any number of threads.

#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "contact/barrier_stencils.hpp"
#include "contact/friction_kernels.hpp"
#include "contact/stencil_sums.hpp"
#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/energy_term.hpp"

namespace quoril::contact {

// The drivers shared by both families. Kind is a kernel bundle with
// points, Params, Gradient, Hessian, energy, gradient and hessian.
template <class Kind>
class StencilSubTerm : public EnergyTerm {
public:
    using Params = typename Kind::Params;
    static constexpr int points = Kind::points;
    static constexpr int blocks_per_stencil = points * points;

    // stencils: `points` point indices per stencil, rows one after another;
    // params: one record per row. Neither is owned; both must outlive the
    // sub-term and must not change while one of its operations runs.
    StencilSubTerm(std::string name, std::int32_t offset, std::int32_t point_count,
                   const std::vector<std::int32_t>* stencils, const std::vector<Params>* params,
                   bool project_positive_definite)
        : offset(offset),
          name_(std::move(name)),
          point_count(point_count),
          stencils(stencils),
          params(params),
          project_positive_definite(project_positive_definite) {}

    std::string_view name() const override { return name_; }

    // Rows of the stencil array; the contact term keeps one record per row.
    std::int64_t stencil_count() const {
        if (stencils == nullptr || params == nullptr) return 0;
        const auto rows = static_cast<std::int64_t>(stencils->size()) / points;
        assert(static_cast<std::int64_t>(params->size()) >= rows);
        return rows;
    }

    // Sum of the stencil energies at the positions in x; +infinity when a
    // barrier stencil is not separated.
    double energy(const Eigen::VectorXd& x) override {
        const std::int64_t n = stencil_count();
        if (n <= 0) return 0.0;
        return stencil_energy<Kind>(x.data() + offset, index_span(n), param_span(n));
    }

    // Adds the stencil gradients into g[offset, offset + 3 point_count).
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const std::int64_t n = stencil_count();
        if (n <= 0) return;
        add_stencil_gradient<Kind>(x.data() + offset, index_span(n), param_span(n), g.data() + offset,
                                   gradient_scratch_, gradient_touched_);
    }

    std::int64_t hessian_nnz_estimate() const override { return stencil_count() * blocks_per_stencil; }

    // Reserves points^2 blocks per stencil in the assembler's own 3x3
    // accumulator and fills them: stencil i at first + points^2 i + points p
    // + q, row offset / 3 + v_p, column offset / 3 + v_q.
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        BlockAccumulator3& acc = accumulator3_or_throw(assembler, name_, true);
        const std::int64_t n = stencil_count();
        if (n <= 0) return;
        const std::int64_t first = acc.reserve_hessian_blocks(n * blocks_per_stencil);
        write_stencil_hessian<Kind>(x.data() + offset, index_span(n), param_span(n), project_positive_definite, acc,
                                    first, offset / 3);
    }

    std::int32_t capability_flag() const override { return 1; }

    // Where the points start in the vectors handed to the operations, in
    // doubles.
    std::int32_t offset = 0;

private:
    std::string name_;

public:
    std::int32_t point_count = 0;  // surface points of the contact term
    const std::vector<std::int32_t>* stencils = nullptr;
    const std::vector<Params>* params = nullptr;
    bool project_positive_definite = false;

protected:
    std::span<const std::int32_t> index_span(std::int64_t n) const {
        return {stencils->data(), static_cast<std::size_t>(n * points)};
    }
    std::span<const Params> param_span(std::int64_t n) const { return {params->data(), static_cast<std::size_t>(n)}; }

    // Per-stencil gradient scratch, kept between calls.
    std::vector<double> gradient_scratch_;
    std::vector<unsigned char> gradient_touched_;
};

// Barrier sub-terms: the energy of the currently active stencils.
template <class Kind>
class IpcContactStencilTerm final : public StencilSubTerm<Kind> {
public:
    using StencilSubTerm<Kind>::StencilSubTerm;
};

// Lagged-friction sub-terms: the stencils fixed at the start of the solve.
template <class Kind>
class IpcFrictionStencilTerm final : public StencilSubTerm<Kind> {
public:
    using StencilSubTerm<Kind>::StencilSubTerm;
};

using IpcContactVV = IpcContactStencilTerm<VertexVertexBarrier>;
using IpcContactEV = IpcContactStencilTerm<EdgeVertexBarrier>;
using IpcContactEE = IpcContactStencilTerm<EdgeEdgeBarrier>;
using IpcContactFV = IpcContactStencilTerm<FaceVertexBarrier>;
using IpcContactPV = IpcContactStencilTerm<PlaneVertexBarrier>;
using IpcFrictionVV = IpcFrictionStencilTerm<VertexVertexFriction>;
using IpcFrictionEV = IpcFrictionStencilTerm<EdgeVertexFriction>;
using IpcFrictionEE = IpcFrictionStencilTerm<EdgeEdgeFriction>;
using IpcFrictionFV = IpcFrictionStencilTerm<FaceVertexFriction>;
using IpcFrictionPV = IpcFrictionStencilTerm<PlaneVertexFriction>;

extern template class StencilSubTerm<VertexVertexBarrier>;
extern template class StencilSubTerm<EdgeVertexBarrier>;
extern template class StencilSubTerm<EdgeEdgeBarrier>;
extern template class StencilSubTerm<FaceVertexBarrier>;
extern template class StencilSubTerm<PlaneVertexBarrier>;
extern template class StencilSubTerm<VertexVertexFriction>;
extern template class StencilSubTerm<EdgeVertexFriction>;
extern template class StencilSubTerm<EdgeEdgeFriction>;
extern template class StencilSubTerm<FaceVertexFriction>;
extern template class StencilSubTerm<PlaneVertexFriction>;

}  // namespace quoril::contact
