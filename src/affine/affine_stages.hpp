#pragma once
// The per-step stages of the affine module: commands in, prediction
// (backward Euler, or BDF2 once a history exists), integration of velocities
// and history, and publication of the accepted state to the components.

#include <cstdint>
#include <string_view>
#include <vector>

#include "affine/affine_host.hpp"
#include "core/stage.hpp"

namespace quoril {
class Registry;
}

namespace quoril::affine {

class AffineSyncInStage final : public Stage {
public:
    explicit AffineSyncInStage(AffineHost* host) : host_(host) {}
    std::string_view name() const override { return "affine.sync_in"; }
    void run(StepContext& context) override;

private:
    AffineHost* host_;
};

class AffinePredictorStage final : public Stage {
public:
    explicit AffinePredictorStage(AffineHost* host) : host_(host) {}
    std::string_view name() const override { return "affine.predictor"; }
    void run(StepContext& context) override;

private:
    AffineHost* host_;
};

class AffineIntegrateStage final : public Stage {
public:
    explicit AffineIntegrateStage(AffineHost* host) : host_(host) {}
    std::string_view name() const override { return "affine.integrate"; }
    void run(StepContext& context) override;

private:
    AffineHost* host_;
};

class AffineSyncOutStage final : public Stage {
public:
    explicit AffineSyncOutStage(AffineHost* host) : host_(host) {}
    std::string_view name() const override { return "affine.sync_out"; }
    void run(StepContext& context) override;

private:
    AffineHost* host_;
};

// Applies every pending AffineVelocityCommand as a rigid motion (v of the
// centre, omega about it), rewriting velocity, previous_velocity and
// previous_state of the body, and clears pending. Returns the bodies whose
// command was applied, in body order.
std::vector<std::int32_t> apply_affine_velocity_commands(Registry& registry, AffineHost& host, double h);

// Writes AffineBodyTransform of every body from the host's state.
void publish_affine_body_transforms(Registry& registry, const AffineHost& host);

// Body transforms, then actuator values and muscle states.
void affine_publish_state(Registry& registry, AffineHost& host);

}  // namespace quoril::affine
