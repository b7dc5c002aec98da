#pragma once
// The four per-step stages of the rods module. Each holds a plain pointer to
// the module's host and writes it in place (the inertia terms hold pointers
// to its predictions and step size).

#include <string_view>

#include "core/stage.hpp"
#include "rods/rod_host.hpp"

namespace quoril::rods {

// Copies every muscle's activation from the world into the host.
class RodSyncInStage final : public Stage {
public:
    explicit RodSyncInStage(RodHost* host) : host_(host) {}
    std::string_view name() const override { return "rods.sync_in"; }
    void run(StepContext& context) override;

private:
    RodHost* host_;
};

// Step base, inertia targets and the inertia time step (2/3 h under BDF2 once
// a step of history exists).
class RodPredictorStage final : public Stage {
public:
    explicit RodPredictorStage(RodHost* host) : host_(host) {}
    std::string_view name() const override { return "rods.predictor"; }
    void run(StepContext& context) override;

private:
    RodHost* host_;
};

// Takes the solved blocks back, derives velocities, shifts the history and
// refreshes the edge tangents the twist term transports from.
class RodIntegrateStage final : public Stage {
public:
    explicit RodIntegrateStage(RodHost* host) : host_(host) {}
    std::string_view name() const override { return "rods.integrate"; }
    void run(StepContext& context) override;

private:
    RodHost* host_;
};

// Writes positions, velocities and muscle length and tension into the world.
class RodSyncOutStage final : public Stage {
public:
    explicit RodSyncOutStage(RodHost* host) : host_(host) {}
    std::string_view name() const override { return "rods.sync_out"; }
    void run(StepContext& context) override;

private:
    RodHost* host_;
};

}  // namespace quoril::rods
