#pragma once
// The "contact" simulation module: no DOFs and no stages. initialize gathers
// the world's contact settings into ContactWorldData and publishes it;
// make_energy_terms, which runs after every producer module has published its
// surfaces, builds the one IPC contact term from them.

#include <memory>
#include <string_view>
#include <vector>

#include "contact/contact_config.hpp"
#include "contact/contact_observer.hpp"
#include "contact/contact_world_data.hpp"
#include "core/registry.hpp"
#include "core/sim_module.hpp"

namespace quoril::contact {

class ContactModule final : public SimModule {
public:
    std::string_view name() const override { return "contact"; }

    // Gathers whether or not contact is enabled. On failure (a second
    // publication of ContactWorldData) the module keeps what it held.
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;

    std::unique_ptr<Stage> make_predictor_stage() override { return nullptr; }
    std::unique_ptr<Stage> make_integrate_stage() override { return nullptr; }

    // No term while contact is disabled; otherwise exactly the IPC contact term.
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    bool contact_enabled() const { return contact_enabled_; }
    const Config& config() const { return config_; }
    // Null until initialize runs.
    const ContactWorldData* world_data() const { return world_data_.get(); }
    const std::shared_ptr<ContactObserver>& observer() const { return observer_; }

private:
    bool contact_enabled_ = false;
    Config config_;
    std::unique_ptr<ContactWorldData> world_data_;
    std::shared_ptr<ContactObserver> observer_;
};

// Everything contact needs from the registry, in the order the term reads it.
ContactWorldData gather_contact_world_data(const Registry& registry);

}  // namespace quoril::contact
