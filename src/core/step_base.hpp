#pragma once
// Where the current step's velocity update starts, for terms that measure
// motion over the step (lagged friction). A predictor whose update starts
// elsewhere than at the solve's start x (BDF2 with history: 4/3 x - 1/3
// x_prev, over 2/3 h) writes its DOFs' lead x - x_base and effective step;
// every other DOF keeps lead 0 and the world's step. The simulator clears
// the record before every step.

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <Eigen/Core>

namespace quoril {

struct StepBase {
    Eigen::VectorXd lead;  // x - x_base per DOF
    Eigen::VectorXd dt;    // effective time step per DOF (s)
    bool active = false;   // some predictor wrote this step; else every DOF starts at x
    // A multistep integrator restarts with a one-step update in this step:
    // the last step held a discontinuity (a contact began), across which its
    // history does not extrapolate. A term sets restart_next during a step;
    // the simulator moves it to restart when the next step begins.
    bool restart = false;
    bool restart_next = false;

    // Clears what the predictors write; the restart flags carry over.
    void clear() { active = false; }

    // Writes lead x - x_base and step dt_eff for the n DOFs from offset of a
    // state of num_dofs; x and x_base are the predictor's arrays in the
    // block's DOF order, h the world's step. The step's first call sizes the
    // record: leads 0, steps h.
    void set(std::int64_t offset, const double* x, const double* x_base, std::int64_t n, double dt_eff, double h,
             std::int64_t num_dofs) {
        if (n <= 0) return;
        if (offset < 0 || offset + n > num_dofs)
            throw std::out_of_range("StepBase::set: DOFs past the end of the state");
        if (!active || lead.size() != num_dofs) {
            lead.setZero(num_dofs);
            dt.setConstant(num_dofs, h);
            active = true;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            lead[offset + i] = x[i] - x_base[i];
            dt[offset + i] = dt_eff;
        }
    }
};

struct StepContext;

// Whether this step's predictors take a one-step update whatever history
// their bodies hold (see StepBase::restart).
bool restart_requested(const StepContext& context);

// A predictor's call: writes the n DOFs of block (or from offset) into the
// context's step base, when it has one.
void write_step_base(StepContext& context, std::string_view block, const double* x, const double* x_base,
                     std::int64_t n, double dt_eff);
void write_step_base(StepContext& context, std::int64_t offset, const double* x, const double* x_base,
                     std::int64_t n, double dt_eff);

}  // namespace quoril
