#pragma once
// The "subspace" simulation module: every subspace body of a world, each on
// the generic path (its r reduced coordinates as one node of a Reduced block
// shared by the bodies of the same r) or on the handles path (12 coordinates
// per affine handle in the shared 12-DOF block "affine_subspace").

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity.hpp"
#include "core/sim_module.hpp"
#include "core/step_checkpoint.hpp"
#include "core/state_layout.hpp"
#include "subspace/subspace_components.hpp"
#include "subspace/subspace_runtime.hpp"

namespace quoril {

enum class SubspacePath : std::int32_t { Generic = 0, Handles = 1 };

struct ReducedBlockGroup {
    std::int32_t r = 0;
    BlockId block = -1;
    std::string name;
    std::int32_t offset = 0;
    std::vector<std::int32_t> members;  // body indices, in body order
};

struct SubspaceBodyEntry {
    Entity entity = null_entity;
    SubspaceBody body;
};

// What the stages and terms reach; owned by the module, never moved.
struct SubspaceModuleData {
    std::vector<std::unique_ptr<SubspaceBodyRuntime>> runtimes;
    std::vector<Entity> entities;
    std::vector<std::int32_t> dof_offset;  // first reduced coordinate of each body in x
    std::vector<SubspacePath> path;
    std::vector<ReducedBlockGroup> groups;
    std::vector<std::int32_t> group_of;        // -1 for handles bodies
    std::vector<std::int32_t> index_in_group;  // -1 for handles bodies
    BlockId affine_block = -1;
    std::string affine_block_name;
    std::int32_t affine_offset = 0;
    std::int32_t total_handles = 0;
    std::int32_t handles_body_count = 0;
    std::vector<std::int32_t> handle_base;  // -1 for generic bodies
};

class SubspaceModule final : public SimModule, public StepCheckpoint {
public:
    std::string_view name() const override { return "subspace"; }
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig& config) override;
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;
    std::unique_ptr<Stage> make_predictor_stage() override;
    std::unique_ptr<Stage> make_integrate_stage() override;
    std::unique_ptr<Stage> make_sync_in_stage() override;
    std::unique_ptr<Stage> make_sync_out_stage() override;
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    // Every body's reduced coordinates, velocities and their history.
    void save_step_state() override;
    void restore_step_state() override;

    const std::vector<SubspaceBodyEntry>& bodies() const { return bodies_; }
    SubspaceModuleData& data() { return data_; }
    const SubspaceModuleData& data() const { return data_; }

private:
    std::vector<SubspaceBodyEntry> bodies_;
    SubspaceModuleData data_;
    template <class Copy>
    void copy_step_fields(Copy copy);
    struct Saved {
        Eigen::VectorXd z, z_prev, v, v_prev;
        bool has_history = false;
    };
    std::vector<Saved> saved_;
};

namespace subspace {

// The SubspaceBody entities in creation order, each with a copy of its record;
// std::invalid_argument when there is none.
std::vector<SubspaceBodyEntry> gather_subspace_bodies(const Registry& registry);

void select_subspace_paths(const std::vector<const Basis*>& bases, bool force_scalar, SubspaceModuleData& data);

// Throws std::invalid_argument unless B is 3N x 12K and every 3 x 3 block of
// every (node, handle) pair is a multiple of the identity.
// scope opens the message.
void check_handles_basis(const Eigen::MatrixXd& B, const std::string& scope = "subspace");

void declare_affine_subspace_block(const std::vector<const Basis*>& bases, StateLayout& layout,
                                   SubspaceModuleData& data);
void declare_subspace_r_blocks(const std::vector<const Basis*>& bases, StateLayout& layout, SubspaceModuleData& data);

void resolve_affine_subspace_offsets(const StateLayout& layout, SubspaceModuleData& data);
void resolve_subspace_r_offsets(const StateLayout& layout, SubspaceModuleData& data);

// The block of MPM grid nodes, resized before every step.
inline constexpr const char* mpm_grid_block_name = "mpm_grid";

// Throws std::runtime_error when generic-path bodies share the layout with a
// block that is resized before every step (the MPM grid).
void refuse_resizing_blocks_before_reduced(const StateLayout& layout, const SubspaceModuleData& data);

std::unique_ptr<SimModule> make_subspace_module(const WorldConfig& config);

}  // namespace subspace
}  // namespace quoril
