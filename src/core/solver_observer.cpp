/*
 * Formats the solver's per-iteration and end-of-step reports as info lines of the shared logger; a
 * step that did not converge is logged at the same level as one that did.
 */
#include "core/solver_observer.hpp"

#include <spdlog/spdlog.h>

#include "core/logger.hpp"

namespace quoril {

LoggingObserver::LoggingObserver() { set_log_level(2); }

void LoggingObserver::on_iteration(const IterReport& r) {
    logger()->info("iter {:3d}  E={:.4e}  res={:.3e}  step={:.3e}", r.iter, r.energy, r.residual, r.step_size);
}

void LoggingObserver::on_step_end(const SolveReport& r) {
    logger()->info("{} in {} Newton iters, final residual {:.3e}", r.converged ? "converged" : "did NOT converge",
                   r.iterations, r.final_residual);
}

}  // namespace quoril
