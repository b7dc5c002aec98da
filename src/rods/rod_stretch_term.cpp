/*
 * Evaluates the energy, gradient and Hessian of a spring along each rod edge, driven by the strain
 * s = l / L - 1. All three read edges and rest data through pointers into the host, and positions
 * from the solver vector at a fixed offset. Forces are first written per edge and then summed per
 * vertex, while Hessian blocks go straight into slots reserved in the assembler.
 */
#include "rods/rod_stretch_term.hpp"

#include <algorithm>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "rods/rod_element_loops.hpp"

namespace quoril::rods {

RodStretchTerm::RodStretchTerm(const RodHost& host, std::int32_t position_offset, bool project)
    : position_offset_(position_offset),
      vertex_count_(host.vertex_count()),
      edges_(&host.edges),
      elements_(&host.stretch_elements),
      project_(project) {
    // The incidence table and the force buffer are built once from the current edges, so the edge
    // list has to keep its size and connectivity while the term is in use.
    incidence_.build(host.edges.data(), host.edge_count(), 2, vertex_count_);
    forces_.assign(static_cast<std::size_t>(6 * host.edge_count()), 0.0);
}

double RodStretchTerm::energy(const Eigen::VectorXd& x) {
    const double* p = x.data() + position_offset_;
    const RowMatX2i& edges = *edges_;
    const RodStretchElement* el = elements_->data();
    return detail::chunked_sum(static_cast<std::int32_t>(edges.rows()), partial_, [&](std::int32_t g) {
        const Eigen::Map<const Eigen::Vector3d> xa(p + 3 * std::int64_t(edges(g, 0)));
        const Eigen::Map<const Eigen::Vector3d> xb(p + 3 * std::int64_t(edges(g, 1)));
        const double l = (xb - xa).norm();
        const double L = el[g].rest_length, k = el[g].stiffness;
        const double s = l / L - 1.0;
        // With k = 10, L = 2 and l = 2.2 the strain is 0.1 and the energy 0.5 * 10 * 0.01 * 2 =
        // 0.1.
        return s * (k * 0.5 * s) * L;
    });
}

void RodStretchTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double* p = x.data() + position_offset_;
    const RowMatX2i& edges = *edges_;
    const RodStretchElement* el = elements_->data();
    double* forces = forces_.data();
    detail::for_each_element(static_cast<std::int32_t>(edges.rows()), [&](std::int32_t e) {
        const Eigen::Map<const Eigen::Vector3d> xa(p + 3 * std::int64_t(edges(e, 0)));
        const Eigen::Map<const Eigen::Vector3d> xb(p + 3 * std::int64_t(edges(e, 1)));
        const Eigen::Vector3d d = xb - xa;
        const double l = d.norm();
        const double s = l / el[e].rest_length - 1.0;
        // dE/dl is k * s, because the factor L of the energy cancels the 1 / L of ds/dl; the
        // numbers in energy() give a pull of 1 along the edge.
        const Eigen::Vector3d f = el[e].stiffness * s * (d / l);
        // An edge writes to its own six doubles, so edges that share a vertex do not collide;
        // incidence_ does the summing afterwards.
        double* out = forces + 6 * std::int64_t(e);
        for (int c = 0; c < 3; ++c) {
            out[c] = -f[c];
            out[3 + c] = f[c];
        }
    });
    incidence_.add_to(forces, g.data() + position_offset_);
}

void RodStretchTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator3& acc = accumulator3_or_throw(assembler, name_, true);
    const RowMatX2i& edges = *edges_;
    const std::int32_t E = static_cast<std::int32_t>(edges.rows());
    const std::int64_t s0 = acc.reserve_hessian_blocks(4 * std::int64_t(E));
    if (E == 0) return;
    const double* p = x.data() + position_offset_;
    const RodStretchElement* el = elements_->data();
    HessianBlock3* blocks = acc.blocks.data() + s0;
    // Blocks are addressed by node rather than by scalar, so the position offset has to be a
    // multiple of 3.
    const std::int32_t nbase = position_offset_ / 3;
    const bool project = project_;
    detail::for_each_element(E, [&](std::int32_t e) {
        const std::int32_t a = edges(e, 0), b = edges(e, 1);
        const Eigen::Map<const Eigen::Vector3d> xa(p + 3 * std::int64_t(a));
        const Eigen::Map<const Eigen::Vector3d> xb(p + 3 * std::int64_t(b));
        const Eigen::Vector3d d = xb - xa;
        const double l = d.norm();
        const Eigen::Vector3d t = d / l;
        const double L = el[e].rest_length, k = el[e].stiffness;
        const double c = k / L;
        // Stiffness across the edge, which turns negative under compression: k = 10, L = 2, l =
        // 1.8 gives -1 / 1.8, about -0.56. Clamping it to zero leaves c * tt, which is positive
        // semidefinite for positive k and L, and so is the signed 2x2 block pattern built from it.
        double m = k * (l / L - 1.0) / l;
        if (project) m = std::max(m, 0.0);
        const Eigen::Matrix3d tt = t * t.transpose();
        const Eigen::Matrix3d H = m * (Eigen::Matrix3d::Identity() - tt) + c * tt;
        const std::int32_t rows[4] = {a, a, b, b};
        const std::int32_t cols[4] = {a, b, a, b};
        // The energy depends on xb - xa alone, hence +H for equal vertices and -H for mixed ones.
        const double sign[4] = {1.0, -1.0, -1.0, 1.0};
        for (int q = 0; q < 4; ++q) {
            HessianBlock3& blk = blocks[4 * std::int64_t(e) + q];
            blk.row = nbase + rows[q];
            blk.col = nbase + cols[q];
            for (int r = 0; r < 3; ++r)
                for (int s = 0; s < 3; ++s) blk.values[static_cast<std::size_t>(3 * r + s)] = sign[q] * H(r, s);
        }
    });
}

std::unique_ptr<EnergyTerm> make_rod_stretch_term(const RodHost& host, std::int32_t position_offset, bool project) {
    return std::make_unique<RodStretchTerm>(host, position_offset, project);
}

}  // namespace quoril::rods
