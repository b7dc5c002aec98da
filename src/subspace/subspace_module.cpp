/*
 * Gathers the world's subspace bodies, lays out their reduced coordinates and builds the runtimes
 * that stages and energy terms work on. declare_state fixes the body order, each body's path and
 * the state blocks; initialize then resolves offsets from the layout, builds the runtimes and
 * publishes the data; make_energy_terms relies on both. Per-body arrays run parallel to bodies_,
 * so index i means the same body in all of them. Stages receive a pointer to data_ and terms a
 * reference to a runtime, so the module must outlive them.
 */
#include "subspace/subspace_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/registry.hpp"
#include "core/sim_data_registry.hpp"
#include "core/world.hpp"
#include "fem/extraction.hpp"
#include "fem/solid_components.hpp"
#include "core/surface_registry.hpp"
#include "subspace/subspace_contact_surface.hpp"
#include "subspace/subspace_elastic_term.hpp"
#include "subspace/subspace_gravity_term.hpp"
#include "subspace/subspace_inertia_term.hpp"
#include "subspace/subspace_muscle_term.hpp"
#include "subspace/subspace_muscles.hpp"
#include "subspace/subspace_point_prolongation.hpp"
#include "subspace/subspace_stages.hpp"

namespace quoril {

namespace subspace {

// Sorting by creation order makes body indices, and with them the state layout, independent of the
// order in which the pool holds its entities. An empty result is an error, so later code can count
// on at least one body.
std::vector<SubspaceBodyEntry> gather_subspace_bodies(const Registry& registry) {
    std::vector<std::pair<std::uint64_t, Entity>> order;
    if (const Storage<SubspaceBody>* pool = registry.find_storage<SubspaceBody>()) {
        for (Entity e : pool->packed()) order.emplace_back(component_or_throw<CreationOrder>(registry, e).value, e);
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SubspaceBodyEntry> bodies;
    bodies.reserve(order.size());
    for (const auto& [ordinal, e] : order) bodies.push_back({e, registry.get<SubspaceBody>(e)});
    if (bodies.empty())
        throw std::invalid_argument(
            "SubspaceModule: no world entities carry a SubspaceBody component. Add a body with "
            "`subspace::add_hex_body` / `subspace::add_tet_body` before constructing the simulator.");
    return bodies;
}

// A body that declares handles must pass the structure check; a failure throws and does not fall
// back to the generic path. With force_scalar all bodies stay generic, handles bases included, and
// the check is skipped.
void select_subspace_paths(const std::vector<const Basis*>& bases, bool force_scalar, SubspaceModuleData& data) {
    data.path.assign(bases.size(), SubspacePath::Generic);
    if (force_scalar) return;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        const Basis& b = *bases[i];
        if (declares_handles(b)) {
            check_handles_basis(b.B);
            data.path[i] = SubspacePath::Handles;
        }
    }
}

// Requires each 3 x 3 piece of the basis, for node i, handle k and j from 0 to 3, to be a multiple
// of the identity. The handles path depends on this, because it reads one row per node and takes
// it to stand for all three axes.
void check_handles_basis(const Eigen::MatrixXd& B, const std::string& scope) {
    const Eigen::Index R = B.rows();
    const Eigen::Index C = B.cols();
    if (R % 3 != 0 || C % 12 != 0)
        throw std::invalid_argument(scope + ": a handles basis must be 3N x 12K, got " + std::to_string(R) + " x " +
                                    std::to_string(C));
    const Eigen::Index N = R / 3;
    const Eigen::Index K = C / 12;
    for (Eigen::Index i = 0; i < N; ++i) {
        for (Eigen::Index k = 0; k < K; ++k) {
            bool ok = true;
            for (int j = 0; j < 4 && ok; ++j) {
                // The piece starts at row 3i and column 12k + 3j: node 2, handle 1 and j = 3 cover
                // rows 6 to 8 and columns 21 to 23.
                const Eigen::Index c0 = 12 * k + 3 * j;
                const double d = B(3 * i, c0);
                if (std::isnan(d)) ok = false;
                // The break below leaves only the loop over b; testing ok in the loop conditions
                // ends the outer two.
                for (int a = 0; a < 3 && ok; ++a) {
                    for (int b = 0; b < 3; ++b) {
                        const double v = B(3 * i + a, c0 + b);
                        // The comparison is exact, so an off-axis 1e-18 is refused while -0.0
                        // passes. Writing it as !(v == d) makes a NaN count as a mismatch.
                        if (a == b ? !(v == d) : !(v == 0.0)) {
                            ok = false;
                            break;
                        }
                    }
                }
            }
            if (!ok)
                throw std::invalid_argument(
                    scope + ": handles basis is not group-major B[3i+c, 12k+3j+c] = w_k(i) * aug_j(i) (node " +
                    std::to_string(i) + ", handle " + std::to_string(k) + ")");
        }
    }
}

// Puts all handles bodies into one block of 12-DOF nodes, one node per handle. handle_base counts
// handles and not DOFs, with -1 for generic bodies: a body with 2 handles, a generic one and a
// body with 3 handles give 0, -1, 2 and a total of 5.
void declare_affine_subspace_block(const std::vector<const Basis*>& bases, StateLayout& layout,
                                   SubspaceModuleData& data) {
    const std::size_t n = bases.size();
    data.handle_base.assign(n, -1);
    std::int64_t s = 0;
    std::int32_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (data.path[i] != SubspacePath::Handles) continue;
        // The cast cannot overflow, since s passed the limit test at the end of the previous
        // handles body.
        data.handle_base[i] = static_cast<std::int32_t>(s);
        s += bases[i]->num_handles;
        // 12 DOFs per handle must stay addressable by 32-bit indices.
        if (12 * s > std::numeric_limits<std::int32_t>::max())
            throw std::runtime_error("SubspaceModule: the handles bodies hold " + std::to_string(s) +
                                     " handles, more than 32-bit DOF indices allow");
        ++c;
    }
    data.total_handles = static_cast<std::int32_t>(s);
    data.handles_body_count = c;
    // Without handles bodies no block is added, so affine_block must not be used unless
    // handles_body_count is positive.
    if (c == 0) return;
    data.affine_block_name = "affine_subspace";
    data.affine_block =
        layout.add_block(StateBlock{data.affine_block_name, data.total_handles, 12, BlockKind::Nodal, 1.0});
}

// Bodies of equal r share a block, with groups in order of first appearance. Generic bodies with r
// = 20, 12, 20 form two groups: group_of is 0, 1, 0 and index_in_group is 0, 0, 1. Handles bodies
// keep -1 in both.
void declare_subspace_r_blocks(const std::vector<const Basis*>& bases, StateLayout& layout,
                               SubspaceModuleData& data) {
    const std::size_t n = bases.size();
    data.group_of.assign(n, -1);
    data.index_in_group.assign(n, -1);
    data.groups.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (data.path[i] != SubspacePath::Generic) continue;
        const std::int32_t r = bases[i]->reduced_size();
        if (r < 1)
            throw std::runtime_error("SubspaceModule: body " + std::to_string(i) + " has reduced_size() = " +
                                     std::to_string(r) + "; basis must have at least one column");
        auto it = std::find_if(data.groups.begin(), data.groups.end(),
                               [r](const ReducedBlockGroup& g) { return g.r == r; });
        if (it == data.groups.end()) {
            data.groups.push_back(ReducedBlockGroup{r, -1, {}, 0, {}});
            // push_back may move the storage, so the iterator has to be taken again.
            it = data.groups.end() - 1;
        }
        data.group_of[i] = static_cast<std::int32_t>(it - data.groups.begin());
        data.index_in_group[i] = static_cast<std::int32_t>(it->members.size());
        it->members.push_back(static_cast<std::int32_t>(i));
    }
    // Blocks are added in a second loop because the name depends on the final number of groups and
    // the block's size on the final member count. A single group is called "subspace"; with
    // several, r = 20 becomes "subspace_r20".
    for (ReducedBlockGroup& g : data.groups) {
        g.name = data.groups.size() == 1 ? std::string("subspace") : "subspace_r" + std::to_string(g.r);
        g.block = layout.add_block(
            StateBlock{g.name, static_cast<std::int32_t>(g.members.size()), g.r, BlockKind::Reduced, 1.0});
    }
}

// dof_offset must already have one entry per body, which declare_state sees to. With the block at
// offset 60, a body with handle_base 2 starts at 60 + 24 = 84.
void resolve_affine_subspace_offsets(const StateLayout& layout, SubspaceModuleData& data) {
    if (data.handles_body_count <= 0) return;
    data.affine_offset = layout.block_offset_at(data.affine_block);
    for (std::size_t i = 0; i < data.path.size(); ++i)
        if (data.path[i] == SubspacePath::Handles) data.dof_offset[i] = data.affine_offset + 12 * data.handle_base[i];
}

// Members of a group lie one after another, r coordinates each: in a group at offset 60 with r =
// 20, the member with index 1 starts at 80. The group offsets must be set before the loop over
// bodies reads them.
void resolve_subspace_r_offsets(const StateLayout& layout, SubspaceModuleData& data) {
    for (ReducedBlockGroup& g : data.groups) g.offset = layout.block_offset_at(g.block);
    for (std::size_t i = 0; i < data.path.size(); ++i) {
        if (data.path[i] != SubspacePath::Generic) continue;
        const ReducedBlockGroup& g = data.groups[static_cast<std::size_t>(data.group_of[i])];
        data.dof_offset[i] = g.offset + g.r * data.index_in_group[i];
    }
}

void refuse_resizing_blocks_before_reduced(const StateLayout& layout, const SubspaceModuleData& data) {
    // Handles bodies are in no group, so a world that has only those passes here.
    if (data.groups.empty()) return;
    // The particle grid is a Nodal block that changes size before every step,
    // which moves every Reduced block behind it; the lifts, contact surfaces
    // and boundary conditions of a generic body keep the offset they were
    // built with, so the combination is refused.
    if (layout.has_block(mpm_grid_block_name))
        throw std::runtime_error(
            "SubspaceModule: subspace bodies on the generic (reduced-block) path cannot share a world with MPM "
            "particles: the particle grid is resized before every step, which moves the reduced coordinates that "
            "their contact surfaces, lifts and boundary conditions address. Simulate them in separate worlds, or "
            "give the subspace bodies a handles basis (basis_kind \"handles\").");
}

std::unique_ptr<SimModule> make_subspace_module(const WorldConfig& /*config*/) {
    return std::make_unique<SubspaceModule>();
}

}  // namespace subspace

namespace {

// The pointers refer into bodies and are valid only while that vector is left unchanged.
std::vector<const Basis*> basis_list(const std::vector<SubspaceBodyEntry>& bodies) {
    std::vector<const Basis*> out;
    out.reserve(bodies.size());
    for (const SubspaceBodyEntry& b : bodies) out.push_back(&b.body.basis);
    return out;
}

// One body's runtime from its FEM solid, extracted alone.
std::unique_ptr<SubspaceBodyRuntime> build_runtime(const Registry& registry, const WorldConfig& config, Entity e,
                                                   const Basis& b) {
    // The filter lets through this entity alone, so the node numbers in solid are local to the
    // body and match the basis rows.
    fem::SolidData solid = fem::extract_solids(registry, [e](Entity other) { return other == e; });
    if (solid.bodies.size() != 1)
        throw std::runtime_error("subspace: " + entity_to_string(e) + " is not a fem solid in this world");
    const std::int32_t nodes = solid.node_count();
    if (nodes != b.num_nodes)
        throw std::runtime_error("SubspaceModule: body " + entity_to_string(e) + " basis num_nodes (" +
                                 std::to_string(b.num_nodes) + ") does not match world body num_nodes (" +
                                 std::to_string(nodes) + ")");
    // The adders refused any other shape; a record edited since is refused here.
    const std::int32_t r = b.reduced_size();
    // The products below rely on these sizes; Eigen itself checks them only by assertion.
    if (b.B.rows() != 3 * static_cast<Eigen::Index>(nodes) || b.B.cols() != r)
        throw std::runtime_error("SubspaceModule: body " + entity_to_string(e) + " basis B is " +
                                 std::to_string(b.B.rows()) + " x " + std::to_string(b.B.cols()) + ", not " +
                                 std::to_string(3 * static_cast<std::int64_t>(nodes)) + " x " + std::to_string(r));

    auto rt = std::make_unique<SubspaceBodyRuntime>();
    // The runtime owns its copy of the basis. Its x0 is then overwritten with the rest positions
    // of the solid, so the lift starts from the world's geometry.
    rt->basis = b;
    rt->h = config.timestep;
    rt->dt = config.timestep;
    rt->gravity = config.gravity;
    rt->time_stepping = config.time_stepping;

    const Eigen::Index n3 = 3 * static_cast<Eigen::Index>(nodes);
    rt->basis.x0.resize(n3);
    Eigen::VectorXd m(n3);
    Eigen::VectorXd g(n3);
    // Each node's lumped mass is repeated for its three axes, which lets m scale the rows of B
    // directly.
    for (Eigen::Index j = 0; j < nodes; ++j) {
        for (int c = 0; c < 3; ++c) {
            rt->basis.x0[3 * j + c] = solid.rest_positions(j, c);
            m[3 * j + c] = solid.lumped_mass[j];
            g[3 * j + c] = config.gravity[static_cast<std::size_t>(c)];
        }
    }
    const Eigen::MatrixXd& B = rt->basis.B;
    // Forms B^T diag(m) B by scaling the rows of B first, so no 3N x 3N mass matrix is built and
    // the result is a dense r x r matrix.
    const Eigen::MatrixXd mB = m.asDiagonal() * B;
    rt->reduced_mass.noalias() = B.transpose() * mB;
    rt->reduced_gravity = subspace::subspace_reduced_gravity(B, m, g);

    // Zero coordinates mean the rest shape, since x = x0 + B z. All the vectors get size r here,
    // and later code relies on that size.
    rt->z = Eigen::VectorXd::Zero(r);
    rt->z_prev = rt->z;
    rt->v = rt->z;
    rt->v_prev = rt->z;
    rt->z_tilde = rt->z;
    rt->z_hat = rt->z;
    rt->has_history = false;
    // Moved out last, as solid is not read again.
    rt->elastic_group = std::move(solid.elastic_groups.front());
    return rt;
}

}  // namespace

// Starts from fresh data, so a repeated call leaves nothing of an earlier layout behind. The zeros
// in dof_offset only give it its size; the real offsets need the complete layout and come in
// initialize. The paths must be chosen before the two block declarations, which each pick out
// their own bodies by path.
void SubspaceModule::declare_state(StateLayout& layout, Registry& registry, const WorldConfig& /*config*/) {
    bodies_ = subspace::gather_subspace_bodies(registry);
    data_ = SubspaceModuleData{};
    data_.dof_offset.assign(bodies_.size(), 0);
    // Only the presence of the variable counts; setting it to an empty value or to 0 also forces
    // the generic path.
    const bool force_scalar = std::getenv(force_scalar_env) != nullptr;
    const std::vector<const Basis*> bases = basis_list(bodies_);
    subspace::select_subspace_paths(bases, force_scalar, data_);
    subspace::declare_affine_subspace_block(bases, layout, data_);
    subspace::declare_subspace_r_blocks(bases, layout, data_);
}

// The layout check and the offsets come first, then all runtimes, then the registry components,
// then the state vector. Everything that can refuse a body while its runtime is built therefore
// throws before any component is replaced.
void SubspaceModule::initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                                SimDataRegistry& published) {
    subspace::refuse_resizing_blocks_before_reduced(layout, data_);
    subspace::resolve_affine_subspace_offsets(layout, data_);
    subspace::resolve_subspace_r_offsets(layout, data_);
    data_.runtimes.clear();
    data_.entities.clear();
    data_.runtimes.reserve(bodies_.size());
    data_.entities.reserve(bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        const Entity e = bodies_[i].entity;
        data_.runtimes.push_back(build_runtime(registry, config, e, bodies_[i].body.basis));
        data_.entities.push_back(e);
    }
    // Takes the whole list of runtimes, so it waits until the last one is built.
    subspace::build_subspace_muscles(registry, data_.runtimes);
    // Components change only once every body passed.
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        const Entity e = bodies_[i].entity;
        const bool handles = data_.path[i] == SubspacePath::Handles;
        // A handles body covers one block node per handle, a generic body exactly one node of size
        // r. With handle_base 2 and 3 handles the body holds nodes 2 to 4.
        const BodyDofLocation location =
            handles ? BodyDofLocation{data_.affine_block, data_.handle_base[i], bodies_[i].body.basis.num_handles}
                    : BodyDofLocation{data_.groups[static_cast<std::size_t>(data_.group_of[i])].block,
                                      data_.index_in_group[i], 1};
        registry.emplace_or_replace<BodyDofLocation>(e, location);
        subspace::register_subspace_prolongation(registry, data_, e, static_cast<std::int32_t>(i));
    }
    // Matches the zero z of the new runtimes. It has to come before kept steps are restored, as it
    // would wipe them from x.
    if (data_.handles_body_count > 0) layout.block_values(data_.affine_block_name).setZero();
    for (const ReducedBlockGroup& g : data_.groups) layout.block_values(g.name).setZero();
    // After the world has stepped, each body goes on from its last accepted
    // step (a simulator is built anew when the structure changed after a step
    // that failed to factor).
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        SubspaceBodyRuntime& rt = *data_.runtimes[i];
        const ReducedStepState* kept = registry.try_get<ReducedStepState>(bodies_[i].entity);
        // A kept state is used only if both vectors have the size of the present basis; otherwise
        // the body starts from its rest shape. A basis changed from 24 to 36 columns, for example,
        // does not take over the old z.
        if (kept == nullptr || kept->z.size() != rt.z.size() || kept->v.size() != rt.z.size()) continue;
        rt.z = kept->z;
        rt.v = kept->v;
        // Only z and v are taken from the kept state, so the vectors derived from them are set as
        // if the body had just arrived there. has_history stays false from build_runtime.
        rt.z_prev = rt.z;
        rt.v_prev = rt.v;
        rt.z_tilde = rt.z;
        rt.z_hat = rt.z;
        // The runtime and the state vector both hold z and must agree before the first step.
        layout.x.segment(data_.dof_offset[i], rt.z.size()) = rt.z;
    }
    published.publish<SubspaceModuleData>(&data_);
    // Surfaces are published only if the world has a registry for them, and last, when offsets,
    // runtimes and restored coordinates are in place.
    if (SurfaceRegistry* surfaces = published.find<SurfaceRegistry>()) {
        subspace::publish_handles_contact_surfaces(data_, *surfaces);
        subspace::publish_generic_contact_surfaces(data_, layout, *surfaces);
    }
}

std::unique_ptr<Stage> SubspaceModule::make_sync_in_stage() {
    return std::make_unique<subspace::SubspaceSyncInStage>(&data_);
}
std::unique_ptr<Stage> SubspaceModule::make_predictor_stage() {
    return std::make_unique<subspace::SubspacePredictorStage>(&data_);
}
std::unique_ptr<Stage> SubspaceModule::make_integrate_stage() {
    return std::make_unique<subspace::SubspaceIntegrateStage>(&data_);
}
std::unique_ptr<Stage> SubspaceModule::make_sync_out_stage() {
    return std::make_unique<subspace::SubspaceSyncOutStage>(&data_);
}

std::vector<std::unique_ptr<EnergyTerm>> SubspaceModule::make_energy_terms(const StateLayout& /*layout*/,
                                                                           SimDataRegistry& /*published*/,
                                                                           const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    // At most four terms per body: inertia, gravity, elastic and muscle.
    terms.reserve(4 * data_.runtimes.size());
    for (std::size_t i = 0; i < data_.runtimes.size(); ++i) {
        SubspaceBodyRuntime& rt = *data_.runtimes[i];
        const std::int32_t offset = data_.dof_offset[i];
        // A static solve has no inertia, so those bodies get no term that pulls toward z_tilde.
        if (config.time_stepping != TimeStepping::Static) {
            if (data_.path[i] == SubspacePath::Handles) {
                terms.push_back(subspace::make_subspace_handles_inertia_term(rt, offset));
            } else {
                terms.push_back(subspace::make_subspace_inertia_term(rt, offset));
            }
        }
        terms.push_back(subspace::make_subspace_gravity_term(rt, offset));
        // Each body's own projection flag, not the Newton settings'.
        const bool project = bodies_[i].body.project_positive_definite;
        // The term's class must follow the body's path: the handles classes push 12 x 12 blocks at
        // a block index, the generic ones scalar entries at a DOF offset.
        if (data_.path[i] == SubspacePath::Handles) {
            terms.push_back(subspace::make_subspace_handles_elastic_term(rt, project, offset));
        } else {
            terms.push_back(subspace::make_subspace_elastic_term(rt, project, offset));
        }
        // Depends on build_subspace_muscles having run in initialize; a body without muscles gets
        // no term for them.
        if (!rt.muscles.empty()) {
            if (data_.path[i] == SubspacePath::Handles) {
                terms.push_back(subspace::make_subspace_handles_muscle_term(rt, offset));
            } else {
                terms.push_back(subspace::make_subspace_muscle_term(rt, offset));
            }
        }
    }
    return terms;
}

// What a step changes, each beside its kept copy.
template <class Copy>
void SubspaceModule::copy_step_fields(Copy copy) {
    // Saving and restoring share this one list, and the functor sets the direction. A field added
    // here is therefore handled by both. z_tilde and z_hat are not in the list, so a restore
    // leaves them as they are.
    for (std::size_t b = 0; b < data_.runtimes.size(); ++b) {
        SubspaceBodyRuntime& rt = *data_.runtimes[b];
        Saved& s = saved_[b];
        copy(rt.z, s.z);
        copy(rt.z_prev, s.z_prev);
        copy(rt.v, s.v);
        copy(rt.v_prev, s.v_prev);
        copy(rt.has_history, s.has_history);
    }
}

void SubspaceModule::save_step_state() {
    // Gives each runtime a slot before copy_step_fields indexes saved_ by body.
    saved_.resize(data_.runtimes.size());
    copy_step_fields(keep_copy);
}

void SubspaceModule::restore_step_state() {
    // Nothing kept yet: no step has been saved.
    if (saved_.size() == data_.runtimes.size()) copy_step_fields(put_back);
}

}  // namespace quoril
