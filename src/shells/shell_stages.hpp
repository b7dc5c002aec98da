#pragma once
// Time integration of the shell bodies: the predictor before the Newton
// solve, the integrator after it, and the write-back into the bodies'
// components. The stages write the host in place: x_hat, alpha_hat and
// inertia_dt keep the addresses the inertia terms hold.

#include <string_view>

#include "core/stage.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {

// x_start = x, x_hat = x + h v, inertia_dt = h; under BDF2 with history
// x_start = 4/3 x - 1/3 x_prev, x_hat = x_start + (2h/3)(4/3 v - 1/3 v_prev)
// and inertia_dt = 2h/3. Directors alike.
class ShellPredictorStage final : public Stage {
public:
    explicit ShellPredictorStage(ShellHost* host) : host_(host) {}
    std::string_view name() const override { return "shell_predictor"; }
    void run(StepContext& context) override;

private:
    ShellHost* host_;
};

// v = (x_new - x_start) / inertia_dt, x = x_new, keeping one step of history;
// zero velocities under QuasiStatic.
class ShellIntegrateStage final : public Stage {
public:
    explicit ShellIntegrateStage(ShellHost* host) : host_(host) {}
    std::string_view name() const override { return "shell_integrate"; }
    void run(StepContext& context) override;

private:
    ShellHost* host_;
};

// Each body's rows of x and v into its ShellPositions and ShellVelocities.
class ShellSyncOutStage final : public Stage {
public:
    explicit ShellSyncOutStage(ShellHost* host) : host_(host) {}
    std::string_view name() const override { return "shells.sync_out"; }
    void run(StepContext& context) override;

private:
    ShellHost* host_;
};

}  // namespace quoril::shells
