#pragma once
// The interface of a simulation module: it owns the DOFs of its bodies,
// publishes shared data, contributes energy terms and pipeline stages.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"
#include "core/registry.hpp"
#include "core/stage.hpp"
#include "core/world_config.hpp"

namespace quoril {

class StateLayout;
class SimDataRegistry;

class SimModule {
public:
    virtual ~SimModule() = default;

    // The same text as the module's ModuleSpec name.
    virtual std::string_view name() const = 0;

    // First of all, in module order: add the module's blocks. The layout's x
    // and fixed_mask do not exist yet.
    virtual void declare_state(StateLayout& /*layout*/, Registry& /*registry*/, const WorldConfig& /*config*/) {}

    // Before every step, for every block: a count >= 0 that differs from the
    // block's makes the simulator resize it; -1 leaves the block alone.
    virtual std::int32_t query_block_size(std::string_view /*block_name*/) { return -1; }

    // Once, after every block exists and the simulator published its own
    // entries: fill the module's slices of x and fixed_mask, publish data.
    virtual void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                            SimDataRegistry& published) = 0;

    // Each called once while the stage list is built; empty adds no stage.
    virtual std::unique_ptr<Stage> make_predictor_stage() = 0;
    virtual std::unique_ptr<Stage> make_integrate_stage() = 0;
    virtual std::unique_ptr<Stage> make_sync_in_stage() { return nullptr; }
    virtual std::unique_ptr<Stage> make_sync_out_stage() { return nullptr; }

    // What a simulator built anew from the registry after some steps would
    // not carry over of this module's bodies, as a phrase ("the rods'
    // twists"), or null if its sync-out leaves in the registry all that its
    // initialize reads back. History that only a two-step integrator reads
    // (BDF2's previous step) does not count: the first step after a rebuild
    // is a backward Euler step, as every first step is.
    virtual const char* state_a_rebuild_loses() const { return nullptr; }

    // Once, after every module's initialize.
    virtual std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& /*layout*/,
                                                                       SimDataRegistry& /*published*/,
                                                                       const WorldConfig& /*config*/) {
        return {};
    }
};

}  // namespace quoril
