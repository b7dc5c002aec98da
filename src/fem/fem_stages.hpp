#pragma once
// Time integration of the FEM solids: the predictor before the Newton solve,
// the integrator after it, and the write-back of positions and velocities
// into the bodies. The stages write the record in place (x_hat and dt keep
// their addresses, which the inertia terms hold).

#include <string_view>

#include "core/stage.hpp"
#include "fem/solid_data.hpp"

namespace quoril {

// x_hat = x + h v and dt = h; under BDF2 with history
// x_hat = (4/3 x - 1/3 x_prev) + (2/3 h)(4/3 v - 1/3 v_prev) and dt = 2/3 h.
class FemPredictorStage final : public Stage {
public:
    explicit FemPredictorStage(fem::SolidData* solid) : solid_(solid) {}
    std::string_view name() const override { return "predictor"; }
    void run(StepContext& context) override;

private:
    fem::SolidData* solid_;
};

// v = (q - x_base) / dt, x = q, keeping the previous x and v; zero velocities
// under QuasiStatic.
class FemIntegrateStage final : public Stage {
public:
    explicit FemIntegrateStage(fem::SolidData* solid) : solid_(solid) {}
    std::string_view name() const override { return "integrate"; }
    void run(StepContext& context) override;

private:
    fem::SolidData* solid_;
};

// Writes each body's rows of the solved block and of v into its Positions and
// Velocities.
class FemSyncOutStage final : public Stage {
public:
    explicit FemSyncOutStage(fem::SolidData* solid) : solid_(solid) {}
    std::string_view name() const override { return "fem.sync_out"; }
    void run(StepContext& context) override;

private:
    fem::SolidData* solid_;
};

}  // namespace quoril
