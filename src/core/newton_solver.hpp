#pragma once
// Newton's method with a bisecting line search over the sum of all energy
// terms of a simulator.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/energy_term.hpp"
#include "core/linear_system.hpp"
#include "core/nonlinear_solver.hpp"
#include "core/step_checkpoint.hpp"
#include "core/world_config.hpp"

namespace quoril {

class DofConstraint;
class StateLayout;

using TermEnergies = std::vector<std::vector<std::pair<std::string, double>>>;

// Wall-clock seconds the solves spent in each phase since the last reset.
struct NewtonPhaseTimes {
    double gradient = 0.0;      // the terms' gradients
    double hessian = 0.0;       // the terms' Hessian pushes
    double assembly = 0.0;      // starting and finalizing the sparse matrix
    double linear_solve = 0.0;  // factorisation and solve
    double line_search = 0.0;   // energies, step bounds and updates along the direction
    double total = 0.0;         // whole solve() calls
};

class NewtonSolver final : public NonlinearSolver, public StepCheckpoint {
public:
    // layout is not owned and must outlive the solver; constraint may be null
    // and is copied.
    NewtonSolver(std::vector<std::unique_ptr<EnergyTerm>> terms, const WorldConfig& config, StateLayout* layout,
                 const DofConstraint* constraint);
    ~NewtonSolver() override;

    SolveReport solve(Eigen::VectorXd& x, std::int32_t num_dofs, const std::vector<std::uint8_t>& fixed_mask,
                      SolverObserver* observer) override;
    void on_layout_resized(const StateLayout& layout) override;
    // Warns when the step ended unconverged: every such step at first, then a
    // summary at 10, 20, 40, ... of them.
    void after_step_solve(const SolveReport& report, std::int32_t step_index) override;
    // Its unconverged-step counters, then every term that keeps a checkpoint,
    // in list order.
    void save_step_state() override;
    void restore_step_state() override;

    // The pieces of one iteration, in the order solve() runs them.
    void gradient(const Eigen::VectorXd& x, const std::vector<std::uint8_t>& fixed_mask, Eigen::VectorXd& g);
    void assemble_hessian(const Eigen::VectorXd& x, const std::vector<std::uint8_t>& fixed_mask,
                          LinearSystem& system);
    void compute_step(const Eigen::VectorXd& x, std::int32_t iter, const std::vector<std::uint8_t>& fixed_mask,
                      SolverObserver* observer);
    bool converged(std::int32_t num_dofs, double& residual);
    double total_energy(const Eigen::VectorXd& x, TermEnergies* term_energies);
    void line_search(Eigen::VectorXd& x, IterReport& report, SolverObserver* observer);
    // Moves x along the direction of an iteration that passed its convergence
    // test, as far as every term's step bound admits, and returns true;
    // returns false and leaves x as it is when a term's lagged quantities
    // would still differ from the model's by more than
    // lagged_change_tolerance there.
    // Under BDF2 with room for another iteration (room), also returns false
    // while a term's lagged forces would exceed the model's by more than
    // lagged_excess_tolerance there (lagged_balanced).
    bool apply_converged_direction(Eigen::VectorXd& x, bool room = false);
    // Whether the lagged quantities would stay within lagged_change_tolerance
    // along the converged direction dx_ (its bound kept in settled_step_, the
    // state it reaches in x0_); moves nothing.
    bool lagged_settled(const Eigen::VectorXd& x);
    // Whether, at the state lagged_settled found (x0_), every term's lagged
    // forces stay within lagged_excess_tolerance of the ones the model at x
    // balances; moves nothing.
    bool lagged_balanced(const Eigen::VectorXd& x);
    // Whether a term took its lagged quantities anew at the converged x.
    bool refresh_lagged(const Eigen::VectorXd& x);
    // Whether a term took off, at the converged x, what fed energy.
    bool shed_feeding(const Eigen::VectorXd& x);
    // Whether every term that retook at the last retake can put back its
    // function from before it; if so, puts them back.
    bool undo_lagged_refresh();
    // Solves in which friction's normal forces swing (impacts) would otherwise
    // retake them without end.
    static constexpr std::int32_t max_lagged_refreshes = 4;

    // Where no later convergence would leave room for a retake, feeding
    // friction is looked for at every iterate whose residual is below this
    // many tolerances, and shed there. At the convergence itself, the
    // knocked-over stack's impact steps shed at their 11th to 15th iteration
    // and ran out before settling (8 of its unconverged steps over 31 throw
    // speeds, 24 over 93 throws 1e-12 m/s apart); from 100 tolerances, 4 and
    // 12 (from 300, 3 and 9; from 30, 7 over 31). Looked for from the 7th
    // iteration whatever the room, 1 and 4, but a rolling icosphere's steps
    // then took 3.42 iterations against 3.37.
    static constexpr double early_shed_residual = 100.0;

    // The state the last allowed iteration reaches is tested (one more Newton
    // system, no step) where that iteration started below this many
    // tolerances. Farther out a last step rarely lands within the tolerance,
    // and the test would cost a Newton system a step to worlds that stop at a
    // small max_iters by design. The nu 0.49 weak-pin column's step 88 under
    // Pcg started its 20th iteration at 8.6 tolerances and ended it at 0.08.
    static constexpr double last_state_test_residual = 100.0;

    // Relative change of lagged quantities (the friction contacts' normal
    // forces) up to which a converged direction ends the solve.
    static constexpr double lagged_change_tolerance = 0.1;

    // Share of a body's friction contacts' normal forces by which the ones
    // lagged into the next solve may exceed the ones the converged model
    // balances (BDF2 solves with room for another iteration). The lag takes
    // the model's force at each contact but none below zero: a contact the
    // model pulls (a lightly loaded row near the barrier's edge that an
    // unconverged state left too deep, on its way out) hands on its pull to
    // the other contacts as extra load. At the default tolerance light FEM blocks near the
    // friction angle (60 degrees, mu 1.5, where the rate magnifies a friction
    // error 6.5 times) stopped with 2 to 7 % too much load and slid at 0.43 to
    // 0.97 of Coulomb's rate; at 1 % one row stayed at 0.965, at 0.3 % all
    // are within 1.2 %.
    static constexpr double lagged_excess_tolerance = 0.003;

    // Retries of one iteration's factorisation after terms stiffened
    // (EnergyTerm::stiffen_after_indefinite).
    static constexpr std::int32_t max_indefinite_retries = 6;

    // How far past the full step the line search may take a step whose
    // matrix was projected after an indefinite one (see line_search_impl):
    // one doubling. Four and more sent a weak-pinned nearly incompressible
    // column down a path that ended two steps unconverged instead of one.
    static constexpr double max_step_extension = 2.0;

    // A BDF2 solve still going at its late_extension_from-th iteration may
    // double a full step up to max_late_extension times its length (within
    // every term's bound) while the energy keeps falling, where the full
    // step showed the energy's curvature along the direction below
    // late_extension_curvature of the model's. Contact between stacked
    // cubes bends the energy down along their rocking, and the barrier's
    // projected matrix does not: a knocked-over stack's impact steps then
    // took full steps that moved every cube by the same 0.1 mm an iteration,
    // the residual stalling at 1e-2 (or falling by a fifth an iteration)
    // until the solve ran out. Measured alone over 31 throw speeds (9
    // unconverged steps without it), from the 10th or 12th iteration 6 to 9
    // ended unconverged depending on the ratio and the cap; from the 14th,
    // 7 with every ratio (0.25 to 1) and cap (4 to 64) tried.
    static constexpr std::int32_t late_extension_from = 14;
    static constexpr double late_extension_curvature = 0.5;
    static constexpr double max_late_extension = 16.0;

    // Times a term reshaped its function within the running (or last) solve.
    std::int32_t function_refreshes() const { return function_refreshes_; }

    const std::vector<std::unique_ptr<EnergyTerm>>& terms() const { return terms_; }
    LinearSystem& linear_system() { return *system_; }
    const NewtonConfig& config() const { return config_; }
    double timestep() const { return timestep_; }
    const Eigen::VectorXd& gradient_vector() const { return g_; }
    const Eigen::VectorXd& direction() const { return dx_; }
    const Eigen::VectorXd& dof_scale() const { return dof_scale_; }
    const NewtonPhaseTimes& phase_times() const { return times_; }
    void reset_phase_times() { times_ = {}; }

private:
    void rebuild_dof_scale();
    void update_terms(const Eigen::VectorXd& x);
    double reduced_gradient_inf_norm();
    // The gradient as the linear solve sees it: eliminated entries folded into
    // their anchors, fixed entries dropped; left in reduced_g_.
    void fold_reduced(const Eigen::VectorXd& g);
    // Euclidean norm of g as the linear solve sees it.
    double residual_norm(const Eigen::VectorXd& g);
    // The Hessian, the linear solve and the masking of one iteration, after
    // its gradient.
    void compute_direction(const Eigen::VectorXd& x, std::int32_t iter, const std::vector<std::uint8_t>& fixed_mask,
                           SolverObserver* observer);
    double chained_step_bound(const Eigen::VectorXd& x);
    // With check_start, a start energy that is not finite returns false before
    // any trial, x untouched.
    bool line_search_impl(Eigen::VectorXd& x, IterReport& report, SolverObserver* observer, bool check_start);
    // Whether a trial whose energy did not drop below e0 is still accepted:
    // the change is within the energy's round-off and the gradient shrank.
    bool accept_within_roundoff(Eigen::VectorXd& x, double e, double e0, double magnitude0, double alpha,
                                std::int32_t trial, double g0_norm);
    // Message naming every term whose energy or gradient is not finite at x.
    std::string non_finite_message(const Eigen::VectorXd& x, std::int32_t iter);
    // Message for a failed factorisation naming the causes that apply here.
    std::string factorization_message(const std::string& what) const;

    std::vector<std::unique_ptr<EnergyTerm>> terms_;
    std::vector<StepCheckpoint*> term_checkpoints_;  // the terms that keep one, in list order
    std::unique_ptr<LinearSystem> system_;
    StateLayout* layout_ = nullptr;
    double timestep_ = 0.0;
    NewtonConfig config_{};
    bool static_steps_ = false;  // no inertia term holds a free body
    bool bdf2_steps_ = false;
    std::int32_t iteration_ = 0;  // the running solve's Newton iteration, for its line search
    Eigen::VectorXd g_;
    Eigen::VectorXd dx_;
    Eigen::VectorXd x0_;
    Eigen::VectorXd rhs_;
    Eigen::VectorXd dof_scale_;
    Eigen::VectorXd x_start_;   // the state the running solve started from
    Eigen::VectorXd x_refresh_;  // the state of the running solve's last retake
    std::vector<std::uint8_t> retook_;  // per term: it retook at that state
    Eigen::VectorXd g_trial_;   // gradient at a line-search trial, when needed
    Eigen::VectorXd probe_;     // a state next to the line-search start
    double energy_magnitude_ = 0.0;  // sum of |term energy| of the last total_energy

    // Eliminated DOFs, kept to measure the gradient the linear solve sees.
    std::unique_ptr<DofConstraint> constraint_;
    Eigen::VectorXd reduced_g_;
    // Set by compute_step: the mask of the running solve, and whether the
    // linear solve reached its tolerance.
    const std::vector<std::uint8_t>* mask_ = nullptr;
    bool linear_solve_converged_ = true;
    // Whether a linear solve of the running (or last) solve stopped at the
    // conjugate-gradient cap.
    bool pcg_cap_reached_ = false;
    // Unconverged steps so far, and those among them whose linear solves hit the cap.
    std::int64_t unconverged_steps_ = 0;
    std::int64_t capped_steps_ = 0;
    std::int64_t saved_unconverged_steps_ = 0;
    std::int64_t saved_capped_steps_ = 0;
    bool large_direct_noted_ = false;
    // The lagged change that kept the last converged direction from ending
    // its solve; 0 once one ended it.
    double unsettled_change_ = 0.0;
    // The step bound at the current iterate when apply_converged_direction
    // already took it (< 0: not taken).
    double known_step_bound_ = -1.0;
    // The converged direction's step bound lagged_settled last took.
    double settled_step_ = 0.0;
    // Set at the start of each solve; counts refresh_within_solve calls that
    // changed a term's function.
    std::int32_t function_refreshes_ = 0;
    // Times the running (or last) solve retook a term's lagged quantities.
    std::int32_t lagged_refreshes_ = 0;
    // Set by compute_direction when a term changed its function after a
    // failed factorisation (the energy known from the line search is stale).
    bool function_changed_ = false;
    // Set by compute_direction when the iteration's matrix is the projected
    // one because the exact one was not positive definite: the energy may
    // bend down along the direction, where the matrix does not.
    bool projected_after_indefinite_ = false;
    NewtonPhaseTimes times_;
};

}  // namespace quoril
