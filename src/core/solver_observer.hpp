#pragma once
// Observers of the Newton solver.

#include "core/solve_report.hpp"

namespace quoril {

class SolverObserver {
public:
    virtual ~SolverObserver() = default;
    virtual void on_iteration(const IterReport&) {}
    virtual bool wants_linear_system() { return false; }
    virtual void on_linear_system(const LinearSystemReport&) {}
    virtual bool wants_term_energy() { return false; }
    virtual void on_step_end(const SolveReport&) {}
};

// Logs one info line per iteration and one per step; construction sets the
// library logger's level to info.
class LoggingObserver : public SolverObserver {
public:
    LoggingObserver();
    void on_iteration(const IterReport& r) override;
    void on_step_end(const SolveReport& r) override;
};

}  // namespace quoril
