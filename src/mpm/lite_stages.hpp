#pragma once
// The per-step stages of the Lite scheme. Each holds a plain pointer to the
// module's grid.

#include <string_view>

#include "core/stage.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

// Particle-to-cell-to-node transfer, cell stencils, and the starting iterate
// and fixed flags of "mpm_grid".
class MpmLitePredictorStage final : public Stage {
public:
    explicit MpmLitePredictorStage(MpmGrid* grid) : grid_(grid) {}
    std::string_view name() const override { return "mpm.lite_predictor"; }
    void run(StepContext& context) override;

private:
    MpmGrid* grid_;
};

// Takes the solved nodes back and moves the particles through the cells.
class MpmLiteIntegrateStage final : public Stage {
public:
    explicit MpmLiteIntegrateStage(MpmGrid* grid) : grid_(grid) {}
    std::string_view name() const override { return "mpm.lite_integrate"; }
    void run(StepContext& context) override;

private:
    MpmGrid* grid_;
};

}  // namespace quoril
