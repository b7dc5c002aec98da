#pragma once
// The per-step stages of the CDPI scheme. Each holds a plain pointer to the
// module's grid.

#include <string_view>

#include "core/stage.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

// Particle-to-grid transfer, elastic stencils, and the starting iterate and
// fixed flags of "mpm_grid".
class MpmPredictorStage final : public Stage {
public:
    explicit MpmPredictorStage(MpmGrid* grid) : grid_(grid) {}
    std::string_view name() const override { return "mpm.predictor"; }
    void run(StepContext& context) override;

private:
    MpmGrid* grid_;
};

// Takes the solved nodes back and moves the particles.
class MpmIntegrateStage final : public Stage {
public:
    explicit MpmIntegrateStage(MpmGrid* grid) : grid_(grid) {}
    std::string_view name() const override { return "mpm.integrate"; }
    void run(StepContext& context) override;

private:
    MpmGrid* grid_;
};

// Writes positions, velocities and affine velocities back to the body.
class MpmSyncOutStage final : public Stage {
public:
    explicit MpmSyncOutStage(MpmGrid* grid) : grid_(grid) {}
    std::string_view name() const override { return "mpm.sync_out"; }
    void run(StepContext& context) override;

private:
    MpmGrid* grid_;
};

}  // namespace quoril
