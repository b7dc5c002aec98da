#pragma once
// The "embedded" simulation module. Embedded bodies are FEM hex bodies: their
// nodes live in "fem_displacement" and the fem module simulates them. While
// the simulator is built this module gives every embedded body its voxel
// point prolongation, bakes a copy of every weak pin, hands the hanging nodes
// of adaptive bodies to the simulator as DOF eliminations, publishes each
// body's input surface as its contact surface and makes one weak-pin term per
// pinned body. At the start of every step it refreshes its pin copies from
// the bodies' pin components, which is how moved targets and detached pins
// reach the next solve (and never the middle of one).

#include <memory>
#include <string_view>
#include <vector>

#include "core/entity.hpp"
#include "core/sim_module.hpp"
#include "core/stage.hpp"
#include "embedded/embedded_components.hpp"
#include "fem/solid_data.hpp"

namespace quoril::embedded {

// A weak-pinned body as baked: pointers into the world's component storages
// (valid while the world's structure is the one the simulator was built for)
// and a copy of its FEM body record.
struct PinnedBody {
    const EmbeddedSurface* surface = nullptr;
    const NitscheConfig* config = nullptr;
    FemBodyRange solid;
};

// The module's copies of the weak pins, published under their own key. The
// three lists are parallel, filled once in initialize and never resized
// afterwards: the terms keep the addresses of their rows of pins.
struct EmbeddedPinCopies {
    std::vector<PinnedBody> pinned;
    std::vector<NitschePin> pins;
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

    // One weak-pin term per pinned body, in the order of the pins; none when
    // no fem::SolidData was published. Made under every time stepping.
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout,
                                                               SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    const EmbeddedPinCopies& pins() const { return pins_; }

private:
    EmbeddedPinCopies pins_;
};

}  // namespace quoril::embedded
