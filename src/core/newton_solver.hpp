#pragma once
// Newton's method with a bisecting line search over the sum of all energy
// terms of a simulator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/energy_term.hpp"
#include "core/linear_system.hpp"
#include "core/nonlinear_solver.hpp"
#include "core/step_base.hpp"
#include "core/step_checkpoint.hpp"
#include "core/zero_masked.hpp"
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
    bool last_solve_uncertified() const override { return start_uncertified_; }
    void start_uncertified() override { start_uncertified_ = true; }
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
    // Whether a direction of measure `residual` that passed converged() also
    // passes the rate test after a step the line search shortened: `theta`
    // is the slower of the last two contractions (a direction over the step
    // taken before it, in the same measure), negative where there is no
    // such step to judge.
    bool contracted(double residual, double theta) const;
    double total_energy(const Eigen::VectorXd& x, TermEnergies* term_energies);
    void line_search(Eigen::VectorXd& x, IterReport& report, SolverObserver* observer);
    // At a state that passed its convergence test: under a velocity
    // criterion, moves x along the direction as far as every term's step
    // bound admits (the remaining motion that direction measured); under
    // GradientInfNorm leaves x as it is.
    void apply_converged_direction(Eigen::VectorXd& x);
    // Every term retakes its lagged quantities at x, where a pass converged
    // or (converged false) ran out of iterations; true when any term lags
    // anything (its function may have changed).
    bool refresh_lagged(const Eigen::VectorXd& x, bool converged);
    // refresh_lagged for the terms whose unmet_at_converged is not empty at x.
    bool refresh_unmet(const Eigen::VectorXd& x);
    // With the gradient at x in g, whether the Newton direction on the last
    // iteration's matrix passes the convergence test (residual set), the
    // chord iteration it begins closing in fast enough for that; empty where
    // the linear system kept nothing to solve with again. Passed, chord_x_
    // holds the state that direction reaches, the terms updated there.
    std::optional<bool> lag_settled_on_last_matrix(const Eigen::VectorXd& x, std::int32_t num_dofs, double& residual);
    // What the velocity criteria's measure of a step rounds to at x.
    double velocity_rounding(const Eigen::VectorXd& x) const;
    // At a state x of a static solve that passed its convergence test, with
    // that iteration's matrix still held by the linear system: seeks a
    // direction along which the energy curves down (a saddle, which the
    // projected matrices hide) and, where the energy falls along it beyond
    // its rounding, moves x there (prev_x_ keeping where it was) and returns
    // true (it records the step).
    bool leave_saddle(Eigen::VectorXd& x, IterReport& it);

    // Lanczos steps of leave_saddle: the dimension of the Krylov space of
    // the exact Hessian over the Newton matrix in which a direction of
    // negative curvature is sought. Where that matrix differs from the exact
    // Hessian only in the parts projected, the sought directions are the
    // outliers of the pencil's spectrum, which such a space finds first.
    static constexpr std::int32_t saddle_probe_steps = 12;

    // In a static solve, after the Newton direction on the projected matrix
    // (held factorised): conjugate gradients on the exact Hessian's products,
    // started from that direction and preconditioned by that matrix, for at
    // most saddle_probe_steps iterations, until its residual meets the
    // forcing term or the curvature stops being positive. True when dx_
    // changed (to a descent direction).
    bool refine_on_exact_hessian(const Eigen::VectorXd& x);

    // Retries of one iteration's factorisation after terms stiffened
    // (EnergyTerm::stiffen_after_indefinite).
    static constexpr std::int32_t max_indefinite_retries = 6;

    // The state the last allowed iteration of a pass reaches is tested (one
    // more Newton system, no step) where that iteration started within this
    // many tolerances of convergence; farther out a last step rarely lands
    // within the tolerance.
    static constexpr double last_state_test_residual = 100.0;

    // How far past the full step (a factor of its length, >= 1) the line
    // search may take a step whose matrix was projected after an indefinite
    // one, while the energy keeps falling (see line_search_impl).
    static constexpr double max_step_extension = 2.0;

    // Times a term reshaped its function within the running (or last) solve.
    std::int32_t function_refreshes() const { return function_refreshes_; }

    const std::vector<std::unique_ptr<EnergyTerm>>& terms() const { return terms_; }
    LinearSystem& linear_system() { return *system_; }
    const NewtonConfig& config() const { return config_; }
    double timestep() const { return timestep_; }
    const Eigen::VectorXd& gradient_vector() const { return g_; }
    const Eigen::VectorXd& direction() const { return dx_; }
    const Eigen::VectorXd& dof_scale() const { return dof_scale_; }
    // Where the step's predictors say over what step each DOF's velocity is
    // updated (BDF2: 2/3 h); the velocity criteria measure in that velocity.
    void set_step_base(const StepBase* base) { step_base_ = base; }
    const NewtonPhaseTimes& phase_times() const { return times_; }
    void reset_phase_times() { times_ = {}; }

private:
    void rebuild_dof_scale();
    // The exact Hessian at x times v (g_ the gradient at x): a forward
    // difference of the gradient at the step that balances its truncation
    // against the gradient's rounding, relative to the state. False where
    // that is not finite; the terms are left at the displaced state.
    bool hessian_times(const Eigen::VectorXd& x, const Eigen::VectorXd& v, Eigen::VectorXd& out);
    // That step's length for a direction of unit infinity norm at x.
    static double difference_step(const Eigen::VectorXd& x);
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
    // After a term reshaped its function at x: back to prev_x_ where the
    // reshaped energy is lower there.
    void take_back_if_uphill(Eigen::VectorXd& x);
    // With check_start, a start energy that is not finite returns false before
    // any trial, x untouched.
    bool line_search_impl(Eigen::VectorXd& x, IterReport& report, SolverObserver* observer, bool check_start);
    // Whether a trial whose energy did not drop below e0 is still accepted:
    // the change is within the energy's round-off and the gradient shrank.
    // What summing the terms' energies can round off (see line_search.cpp).
    double energy_sum_roundoff(double magnitude0) const;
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
    Eigen::VectorXd g_;
    Eigen::VectorXd dx_;
    Eigen::VectorXd x0_;
    Eigen::VectorXd rhs_;
    Eigen::VectorXd chord_x_, chord_g_, chord_dx_;  // the lag test's second chord step
    Eigen::VectorXd dof_scale_;
    // dof_scale_ times h over each DOF's velocity step, for this solve.
    Eigen::VectorXd velocity_scale_;
    const StepBase* step_base_ = nullptr;
    Eigen::VectorXd x_start_;   // the state the running solve started from
    Eigen::VectorXd g_trial_;   // gradient at a line-search trial, when needed
    Eigen::VectorXd probe_;     // a state next to the line-search start
    // leave_saddle's Krylov basis, its Newton-matrix images and exact-Hessian
    // images, and work vectors.
    std::vector<Eigen::VectorXd> krylov_q_, krylov_z_, krylov_hq_;
    Eigen::VectorXd saddle_x_, saddle_dx_;
    // Where a static solve passed, and its gradient there, while the saddle
    // question is asked at the state the converged direction reaches.
    Eigen::VectorXd saddle_from_, saddle_g_;
    // refine_on_exact_hessian's iterate, residual, preconditioned residual,
    // search direction and its exact-Hessian image; the gradient's squared
    // norm in the inverse matrix where the pass started (0: not yet known).
    Eigen::VectorXd refine_p_, refine_r_, refine_z_, refine_d_, refine_hd_;
    double refine_gmg0_ = 0.0;
    // The direction along which that step met non-positive curvature, and
    // the curvature (its exact-Hessian product with itself; 0: none met at
    // this iteration). Where the iteration passes, the saddle question asks
    // along it first: the Newton model had no minimiser there, so the
    // step's smallness certified nothing.
    Eigen::VectorXd refine_down_;
    double refine_down_curvature_ = 0.0;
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
    // The last solve ended without its Newton test passing (at its cap, or
    // where its line search found no descent): the state it left is where
    // the next solve starts, and no step there has measured its rate yet.
    bool start_uncertified_ = false;
    bool saved_start_uncertified_ = false;
    bool large_direct_noted_ = false;
    // Set at the start of each solve; counts refresh_within_solve calls that
    // changed a term's function.
    std::int32_t function_refreshes_ = 0;
    // The terms whose lagged quantities had not settled when the last solve
    // ran out of passes (for its warning).
    std::vector<std::string> unsettled_terms_;
    // A term's condition the last converged state failed (unmet_at_converged).
    std::string unmet_;
    // The last solve's final iteration stepped off a saddle where its test
    // had passed (for its warning).
    bool saddle_at_cap_ = false;
    // Set by compute_direction when a term changed its function after a
    // failed factorisation (the energy known from the line search is stale).
    bool function_changed_ = false;
    // The state the last line search started from, within the running pass:
    // where a term then reshapes its function (refresh_within_solve) and the
    // reshaped function puts the accepted step uphill, the state goes back.
    Eigen::VectorXd prev_x_;
    bool have_prev_ = false;
    // Set by compute_direction when the iteration's matrix is the projected
    // one because the exact one was not positive definite: the energy may
    // bend down along the direction, where the matrix does not.
    bool projected_after_indefinite_ = false;
    // The last accepted step lowered the energy by no more than its rounding.
    bool step_in_roundoff_ = false;
    NewtonPhaseTimes times_;
};

}  // namespace quoril
