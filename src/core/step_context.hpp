#pragma once
// What every stage of one step runs on.

#include <cstdint>
#include <memory>

#include "core/solve_report.hpp"
#include "core/solver_observer.hpp"

namespace quoril {

class StateLayout;
class World;
struct StepBase;

struct StepContext {
    StateLayout* state = nullptr;  // x and fixed_mask; predictors write, integrators read
    StepBase* step_base = nullptr; // predictors whose velocity update starts off x write it (may be null)
    World* world = nullptr;
    double dt = 0.0;
    std::int32_t step_index = 0;  // steps this simulator completed before this one
    bool quasi_static = false;
    // A copy taken when the step began: removing the world's observer during
    // the step does not cut off the rest of its solver callbacks.
    std::shared_ptr<SolverObserver> observer;
    SolveReport report;  // filled by the "nonlinear_solve" stage
};

}  // namespace quoril
