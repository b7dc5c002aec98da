/*
 * Translates the DOF of a failed pivot, and the DOFs coupled to it, back into bodies. It reaches
 * the linear system through the implicit simulator's Newton solver, then tests each located body's
 * DOF range against both.
 */
#include "core/failed_pivot_bodies.hpp"

#include <algorithm>

#include "core/implicit_simulator.hpp"
#include "core/linear_system.hpp"
#include "core/newton_solver.hpp"
#include "fem/solid_components.hpp"

namespace quoril {

FailedPivotBodies bodies_at_failed_pivot(Simulator& simulator, const Registry& registry) {
    FailedPivotBodies out;
    auto* implicit = dynamic_cast<ImplicitSimulator*>(&simulator);
    NonlinearSolveStage* stage = implicit != nullptr ? implicit->nonlinear_stage() : nullptr;
    auto* newton = stage != nullptr ? dynamic_cast<NewtonSolver*>(&stage->solver()) : nullptr;
    if (newton == nullptr) return out;
    const FailedPivot failed = newton->linear_system().failed_pivot();
    const Storage<BodyDofLocation>* located = registry.find_storage<BodyDofLocation>();
    if (failed.dof < 0 || located == nullptr) return out;
    const StateLayout& layout = implicit->state();
    for (const Entity e : located->packed()) {
        const BodyDofLocation& at = located->get(e);
        if (at.block < 0 || static_cast<std::size_t>(at.block) >= layout.blocks.size()) continue;
        const std::int64_t per_node = layout.blocks[static_cast<std::size_t>(at.block)].dofs_per_node;
        // The range is half-open: with a block offset of 0, 3 DOFs per node, first node 10 and 4
        // nodes it is [30, 42), so DOF 37 gives node 2.
        const std::int64_t first = layout.block_offset_at(at.block) + at.first_node * per_node;
        const std::int64_t end = first + at.node_count * per_node;
        if (failed.dof >= first && failed.dof < end) {
            out.body = e;
            out.node = static_cast<std::int32_t>((failed.dof - first) / per_node);
        }
        // Relies on coupled being sorted ascending; the first entry not below the range decides,
        // so a body is listed once however many of its DOFs are coupled.
        const auto it = std::lower_bound(failed.coupled.begin(), failed.coupled.end(), first);
        if (it != failed.coupled.end() && *it < end) out.coupled.push_back(e);
    }
    std::sort(out.coupled.begin(), out.coupled.end(), [&](Entity a, Entity b) {
        // Ties break on the entity's integer value, so the order does not depend on storage order.
        if ((a == out.body) != (b == out.body)) return a == out.body;
        return to_integral(a) < to_integral(b);
    });
    return out;
}

}  // namespace quoril
