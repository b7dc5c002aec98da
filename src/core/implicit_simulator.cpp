/*
 * Turns a list of modules into one fixed pipeline and runs it once per step. The constructor takes
 * the modules through their hooks phase by phase, because later hooks use the state layout and
 * published data that earlier ones filled. step() first settles the block sizes, then runs the
 * sync-in stages, takes a checkpoint and runs the rest, the Newton solve included; an exception
 * there puts the checkpoint back. The stages share one StepContext, which points at state_ and
 * step_base_.
 */
#include "core/implicit_simulator.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/dof_constraint.hpp"
#include "core/newton_solver.hpp"
#include "core/step_context.hpp"

namespace quoril {

ImplicitSimulator::ImplicitSimulator(WorldConfig config, std::vector<std::unique_ptr<SimModule>> modules,
                                     Registry& registry)
    : config_(config), modules_(std::move(modules)) {
    if (modules_.empty()) throw std::runtime_error("ImplicitSimulator: at least one SimModule must be provided");

    for (auto& m : modules_) m->declare_state(state_, registry, config_);

    state_.allocate_state();

    // Published before any initialize(), so modules can look these up there. They are addresses of
    // members and hold only while this object lives.
    published_.publish(&surfaces_);
    published_.publish(&eliminations_);
    published_.publish(&state_);
    published_.publish(&step_base_);

    for (auto& m : modules_) m->initialize(registry, config_, state_, published_);

    // Looked up after the last initialize(): this constructor publishes no DofConstraint itself,
    // and null means there is none to check.
    if (const DofConstraint* c = published_.find<DofConstraint>(); c != nullptr && state_.x.size() > 0)
        c->check_state(state_.x);

    std::vector<std::unique_ptr<EnergyTerm>> terms;
    for (auto& m : modules_) {
        std::vector<std::unique_ptr<EnergyTerm>> own = m->make_energy_terms(state_, published_, config_);
        for (auto& t : own) terms.push_back(std::move(t));
    }

    // One pass over the modules per phase gives, for modules A and B, the order A in, B in, A
    // predict, B predict, solve, A integrate, B integrate, A out, B out. A null stage is left out.
    for (auto& m : modules_) {
        if (auto s = m->make_sync_in_stage()) stages_.push_back(std::move(s));
    }
    // Must be taken before the predictors are added: step() places its checkpoint at this index.
    sync_in_stages_ = stages_.size();
    for (auto& m : modules_) {
        if (auto s = m->make_predictor_stage()) stages_.push_back(std::move(s));
    }

    auto solver = std::make_unique<NewtonSolver>(std::move(terms), config_, &state_, published_.find<DofConstraint>());
    solver->set_step_base(&step_base_);
    auto solve_stage = std::make_unique<NonlinearSolveStage>(std::move(solver));
    // Taken before the move below; moving the unique_ptr leaves the stage at the same address.
    nonlinear_stage_ = solve_stage.get();
    for (auto& m : modules_)
        if (auto* c = dynamic_cast<StepCheckpoint*>(m.get())) checkpoints_.push_back(c);
    if (auto* c = dynamic_cast<StepCheckpoint*>(&nonlinear_stage_->solver())) checkpoints_.push_back(c);
    stages_.push_back(std::move(solve_stage));

    for (auto& m : modules_) {
        if (auto s = m->make_integrate_stage()) stages_.push_back(std::move(s));
    }
    for (auto& m : modules_) {
        if (auto s = m->make_sync_out_stage()) stages_.push_back(std::move(s));
    }

    // Read last: entities that modules created while initializing are part
    // of the structure the simulator was built for.
    baked_stamp_ = structure_stamp(registry);
}

bool ImplicitSimulator::last_solve_uncertified() const {
    return nonlinear_stage_ != nullptr && nonlinear_stage_->solver().last_solve_uncertified();
}

// With steps = 10 the next step runs as step_index 10. Passing uncertified = false leaves the
// solver's mark as it is.
void ImplicitSimulator::continue_after(std::uint64_t steps, bool uncertified) {
    step_count_ = static_cast<std::int32_t>(steps);
    if (uncertified && nonlinear_stage_ != nullptr) nonlinear_stage_->solver().start_uncertified();
}

ImplicitSimulator::~ImplicitSimulator() {
    observer_.reset();
    // Stages in pipeline order, before the data they may point into.
    for (auto& s : stages_) s.reset();
    stages_.clear();
    nonlinear_stage_ = nullptr;
}

void ImplicitSimulator::step(World& world) {
    if (structure_stamp(world.registry) != baked_stamp_)
        throw std::runtime_error(
            "ImplicitSimulator: the world was structurally edited after its first step. The DOF layout, terms, and "
            "per-body slices are baked then; build the world's structure before stepping it");

    bool resized = false;
    std::vector<std::pair<std::string, std::int32_t>> counts;
    // The counts are copied because relayout_state() may change state_.blocks under the loop, and
    // copied again per module so each sees the sizes set before it. For a count of 100, an answer
    // of -1 changes nothing and 120 lays the block out anew.
    for (auto& m : modules_) {
        counts.clear();
        for (const StateBlock& b : state_.blocks) counts.emplace_back(b.name, b.count);
        for (const auto& [name, count] : counts) {
            const std::int32_t n = m->query_block_size(name);
            if (n >= 0 && n != count) {
                state_.relayout_state(name, n);
                resized = true;
            }
        }
    }
    if (resized && nonlinear_stage_ != nullptr) nonlinear_stage_->solver().on_layout_resized(state_);

    step_base_.clear();
    step_base_.restart = step_base_.restart_next;
    // Lowered before any stage runs, so a restart requested during this step takes effect in the
    // next.
    step_base_.restart_next = false;
    StepContext context;
    context.state = &state_;
    context.step_base = &step_base_;
    context.world = &world;
    context.dt = config_.timestep;
    context.step_index = step_count_;
    context.quasi_static = config_.time_stepping == TimeStepping::QuasiStatic;
    context.observer = observer_;

    // The sync-in stages only copy the world's inputs, which the next step
    // copies again; from the predictors on, a stage that raises takes the
    // whole step back.
    for (std::size_t i = 0; i < sync_in_stages_; ++i) stages_[i]->run(context);
    save_step_state();
    try {
        for (std::size_t i = sync_in_stages_; i < stages_.size(); ++i) stages_[i]->run(context);
    } catch (...) {
        // step_count_ and last_step_report_ are still those of the last completed step, so a retry
        // gets the same step_index. A relayout made above is not undone.
        restore_step_state();
        // Taken back whole: the step tried again restarts as this one did.
        step_base_.restart_next = step_base_.restart;
        throw;
    }

    last_step_report_ = std::move(context.report);
    // The step stands from here: an observer that raises in on_step_end
    // raises after it.
    ++step_count_;
    // Held for the call: an observer that replaces itself from on_step_end
    // stays alive until it returns.
    if (std::shared_ptr<SolverObserver> obs = observer_) obs->on_step_end(last_step_report_);
}

std::string ImplicitSimulator::state_a_rebuild_loses() const {
    std::string lost;
    for (const auto& m : modules_)
        if (const char* what = m->state_a_rebuild_loses()) lost += (lost.empty() ? "" : ", ") + std::string(what);
    return lost;
}

void ImplicitSimulator::save_step_state() {
    saved_x_ = state_.x;  // same size every step: no allocation
    saved_fixed_mask_ = state_.fixed_mask;
    for (StepCheckpoint* c : checkpoints_) c->save_step_state();
}

void ImplicitSimulator::restore_step_state() {
    state_.x = saved_x_;
    state_.fixed_mask = saved_fixed_mask_;
    for (StepCheckpoint* c : checkpoints_) c->restore_step_state();
}

}  // namespace quoril
