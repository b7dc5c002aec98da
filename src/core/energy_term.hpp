#pragma once
// The interface of every contribution to a step's incremental potential.
// The Newton solver knows nothing about physics: it only calls these
// operations on every term, in a fixed order.

#include <cstdint>
#include <string>
#include <string_view>

#include <Eigen/Core>

namespace quoril {

class Assembler;
class StateLayout;

class EnergyTerm {
public:
    virtual ~EnergyTerm() = default;

    // Short identifier ("gravity", "ipc_contact"); valid for the term's life.
    virtual std::string_view name() const = 0;

    // The state moved to x: refresh whatever depends on the state alone.
    virtual void update(const Eigen::VectorXd& /*x*/) {}
    // Once per solve, after the start-of-solve update.
    virtual void begin_solve(const Eigen::VectorXd& /*x*/) {}

    virtual double energy(const Eigen::VectorXd& x) = 0;
    // Adds the gradient at x into g; never clears other entries.
    virtual void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) = 0;

    // Blocks the next hessian() call will push, in units of the accumulator
    // it uses, or a close bound on them: the assembler sets aside room for
    // the sum (it grows past it when needed). 64-bit so that sums over large
    // meshes cannot wrap.
    virtual std::int64_t hessian_nnz_estimate() const = 0;
    // Pushes the Hessian at x into an accumulator of the assembler.
    virtual void hessian(const Eigen::VectorXd& x, Assembler& assembler) = 0;

    // Once per solve, after the Newton loop, with the final state.
    virtual void end_solve(const Eigen::VectorXd& /*x*/) {}

    // A pass of the solve has converged at x under the quantities this term
    // froze for it (at begin_solve or at its last call here: friction's
    // normal forces and tangent bases, say). A term that lags anything takes
    // them anew at x and returns true; the solver then tests convergence
    // again with the changed function and, where it fails, runs another pass
    // from x. A term that lags nothing returns false.
    virtual bool refresh_lagged(const Eigen::VectorXd& /*x*/) { return false; }

    // A pass ran out of its iterations at x, short of convergence. A term
    // whose lagged quantities are sound at any state (friction's) takes them
    // anew there and returns true, and the next pass goes on from x; one
    // whose retake answers a converged state only returns false. Where no
    // term retakes, the step ends unconverged.
    virtual bool refresh_lagged_unconverged(const Eigen::VectorXd& /*x*/) { return false; }

    // The solve converged at x and its lag settled: what x fails of a
    // condition the term holds its own states to beyond the solver's
    // tolerance (a pin's hold), worded with its cure for the step's warning;
    // empty where x meets it. The step is then reported unconverged.
    virtual std::string unmet_at_converged(const Eigen::VectorXd& /*x*/) { return {}; }

    // Between two Newton iterations, at the iterate x the last line search
    // accepted: a term that shaped its function from the state at begin_solve
    // (a penalty set from the stiffness there) may reshape it once x has moved
    // far from that state, and then returns true; the solver then measures
    // everything afresh at x. It must change its function only finitely often
    // in a solve, so that the solve still ends on one function.
    virtual bool refresh_within_solve(const Eigen::VectorXd& /*x*/) { return false; }

    // The Newton matrix at x could not be factorised: a term whose matrix can
    // turn it indefinite through a penalty it sets itself (a weak pin too
    // soft for the state) may raise that penalty and return true; the solver
    // then measures the gradient afresh and factorises again. It must do so
    // only finitely often in a solve.
    virtual bool stiffen_after_indefinite(const Eigen::VectorXd& /*x*/) { return false; }

    // The Newton matrix at x is not positive definite (its factorisation
    // failed, or conjugate gradients met non-positive curvature): a term that
    // pushed an unprojected Hessian may push its projected one at x instead
    // and return true; the solver then assembles and solves again. The
    // function stays the same. Asked before stiffen_after_indefinite, once a
    // Newton iteration.
    virtual bool project_after_indefinite(const Eigen::VectorXd& /*x*/) { return false; }
    // Whether project_after_indefinite would project something now.
    virtual bool can_project_after_indefinite() const { return false; }

    // Largest admissible step along dx from x, at most alpha.
    virtual double max_step(const Eigen::VectorXd& /*x*/, const Eigen::VectorXd& /*dx*/, double alpha) {
        return alpha;
    }

    virtual std::int32_t capability_flag() const { return 0; }

    // Why this term may make the Newton matrix indefinite as it stands, and
    // what a user can do about it, for the message of a failed
    // factorisation; both empty when it cannot. static_steps: the world
    // steps without inertia.
    struct IndefiniteCause {
        std::string cause;
        std::string remedy;
    };
    virtual IndefiniteCause indefinite_cause(bool /*static_steps*/) const { return {}; }

    // Blocks changed size: re-read offsets and sizes from the layout.
    virtual void on_dofs_resized(const StateLayout& /*layout*/) {}
};

}  // namespace quoril
