#pragma once
// The interface of every contribution to a step's incremental potential.
// The Newton solver knows nothing about physics: it only calls these
// operations on every term, in a fixed order.

#include <cstdint>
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

    // For a solve about to end at x_end after its last Newton model at x: how
    // far, relative to their size, the quantities this term lags into the
    // next solve at x_end differ from what that model predicts for them
    // (0 for a term that lags nothing). The solve goes on while it is large.
    virtual double lagged_change(const Eigen::VectorXd& /*x*/, const Eigen::VectorXd& /*x_end*/) { return 0.0; }

    // For a solve about to end at x_end after its last Newton model at x: the
    // largest share, over the bodies, by which the forces this term lags into
    // the next solve at x_end exceed the ones that model balances there (0
    // for a term that lags nothing).
    virtual double lagged_excess(const Eigen::VectorXd& /*x*/, const Eigen::VectorXd& /*x_end*/) { return 0.0; }

    // A solve has converged at x: a term whose lagged quantities at x are far
    // from the ones it solved with may take them anew there and return true;
    // the solve then goes on with the changed function.
    virtual bool refresh_lagged(const Eigen::VectorXd& /*x*/) { return false; }

    // A solve has converged at x with no room left to retake its lagged
    // quantities: a term whose function at x feeds energy it must only take
    // may take off what feeds (a change that is cheap to settle) and return
    // true; the solve then goes on with the changed function.
    virtual bool shed_feeding(const Eigen::VectorXd& /*x*/) { return false; }

    // A solve in which this term retook its lagged quantities (its last
    // refresh_lagged returned true) ran out of iterations before settling the
    // changed function. A term that can put back the function it had before
    // that retake, under which the state of the retake had converged, says
    // so here; undo_lagged_refresh then puts it back, and the solver returns
    // to that state and updates the terms there.
    virtual bool can_undo_lagged_refresh() const { return false; }
    virtual void undo_lagged_refresh() {}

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

    // Whether a muscle this term drives is actuated below zero, which pulls
    // it into compression and makes its Hessian indefinite whatever the
    // projection; read only to word a failed factorisation.
    virtual bool has_negative_actuation() const { return false; }

    // Blocks changed size: re-read offsets and sizes from the layout.
    virtual void on_dofs_resized(const StateLayout& /*layout*/) {}
};

}  // namespace quoril
