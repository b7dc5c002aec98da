#pragma once
// The "embedded" simulation module. Embedded bodies are FEM hex bodies: their
// nodes live in "fem_displacement" and the fem module simulates them. While
// the simulator is built this module gives every embedded body its voxel
// point prolongation, hands the hanging nodes of adaptive bodies to the
// simulator as DOF eliminations and publishes each body's input surface as
// its contact surface.

#include <memory>
#include <string_view>
#include <vector>

#include "core/entity.hpp"
#include "core/sim_module.hpp"
#include "core/stage.hpp"

namespace quoril::embedded {

// The module's copies of the weak pins it bakes, published under their own
// key; one row per pinned body.
struct EmbeddedPinCopies {
    std::vector<Entity> pinned_entities;
};

// "embedded.sync_in": refreshes the pin copies from the bodies each step.
class EmbeddedSyncInStage final : public Stage {
public:
    explicit EmbeddedSyncInStage(EmbeddedPinCopies* pins) : pins_(pins) {}
    std::string_view name() const override { return "embedded.sync_in"; }
    void run(StepContext& context) override;

private:
    EmbeddedPinCopies* pins_;
};

class EmbeddedModule final : public SimModule {
public:
    std::string_view name() const override { return "embedded"; }

    // In order: the point prolongations, the pin copies (published), the
    // hanging-node eliminations (when some body has hanging nodes), the
    // contact surfaces (when the surface registry is published).
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;

    std::unique_ptr<Stage> make_predictor_stage() override { return nullptr; }
    std::unique_ptr<Stage> make_integrate_stage() override { return nullptr; }
    std::unique_ptr<Stage> make_sync_in_stage() override;

    const EmbeddedPinCopies& pins() const { return pins_; }

private:
    EmbeddedPinCopies pins_;
};

}  // namespace quoril::embedded
