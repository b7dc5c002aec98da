#pragma once
// The simulator a world steps: modules, their state layout, shared data,
// stages and the Newton solver, built once at the world's first step.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/dof_constraint_requests.hpp"
#include "core/nonlinear_solve_stage.hpp"
#include "core/registry.hpp"
#include "core/sim_data_registry.hpp"
#include "core/sim_module.hpp"
#include "core/solve_report.hpp"
#include "core/solver_observer.hpp"
#include "core/stage.hpp"
#include "core/step_checkpoint.hpp"
#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"
#include "core/world_config.hpp"

namespace quoril {

class ImplicitSimulator final : public Simulator {
public:
    // config's backend must already be resolved; the modules are moved in.
    ImplicitSimulator(WorldConfig config, std::vector<std::unique_ptr<SimModule>> modules, Registry& registry);
    ~ImplicitSimulator() override;

    ImplicitSimulator(const ImplicitSimulator&) = delete;
    ImplicitSimulator& operator=(const ImplicitSimulator&) = delete;

    void step(World& world) override;
    Backend backend() const override { return config_.backend; }
    const SolveReport& last_report() const override { return last_step_report_; }
    void set_observer(std::shared_ptr<SolverObserver> observer) override { observer_ = std::move(observer); }
    SimDataRegistry& published_data() override { return published_; }
    std::string state_a_rebuild_loses() const override;
    bool last_solve_uncertified() const override;
    void continue_after(std::uint64_t steps, bool uncertified) override;

    const WorldConfig& config() const { return config_; }
    const std::vector<std::unique_ptr<SimModule>>& modules() const { return modules_; }
    StateLayout& state() { return state_; }
    const StateLayout& state() const { return state_; }
    // In pipeline order.
    const std::vector<std::unique_ptr<Stage>>& stages() const { return stages_; }
    NonlinearSolveStage* nonlinear_stage() { return nonlinear_stage_; }
    std::int32_t step_count() const { return step_count_; }
    std::uint64_t baked_stamp() const { return baked_stamp_; }

private:
    // The state vector and mask, then every module and the solver that keep
    // a checkpoint: save_step_state after the sync-in stages, and
    // restore_step_state when a later stage raised.
    void save_step_state();
    void restore_step_state();

    // Destroyed in reverse: observer, stages (with the solver, its terms and
    // linear system), the published lists and table, the state, the modules.
    WorldConfig config_;
    std::vector<std::unique_ptr<SimModule>> modules_;
    StateLayout state_;
    SimDataRegistry published_;
    SurfaceRegistry surfaces_;
    DofConstraintRequests eliminations_;
    StepBase step_base_;
    std::vector<std::unique_ptr<Stage>> stages_;
    NonlinearSolveStage* nonlinear_stage_ = nullptr;
    SolveReport last_step_report_;
    std::shared_ptr<SolverObserver> observer_;
    std::int32_t step_count_ = 0;
    std::uint64_t baked_stamp_ = 0;
    std::size_t sync_in_stages_ = 0;  // the leading stages, run before the checkpoint
    std::vector<StepCheckpoint*> checkpoints_;  // modules in module order, then the solver
    Eigen::VectorXd saved_x_;
    std::vector<std::uint8_t> saved_fixed_mask_;
};

}  // namespace quoril
