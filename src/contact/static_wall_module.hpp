#pragma once
// The "static_wall" simulation module: turns every wall into a static contact
// surface (points that follow no DOF) in the surface registry, next to the
// surfaces the body modules publish. No state, no stage, no term.

#include <cstdint>
#include <memory>
#include <string_view>

#include <Eigen/Core>

#include "contact/contact_components.hpp"
#include "core/registry.hpp"
#include "core/sim_module.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/lift.hpp"

namespace quoril::contact {

class StaticWallModule final : public SimModule {
public:
    std::string_view name() const override { return "static_wall"; }

    // Appends one surface per wall, most recently added wall first.
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;

    std::unique_ptr<Stage> make_predictor_stage() override { return nullptr; }
    std::unique_ptr<Stage> make_integrate_stage() override { return nullptr; }
};

// N points fixed at the rows of V: no DOF entry, no dense row, no evaluator.
Lift static_lift(const Eigen::Ref<const Eigen::Matrix<double, Eigen::Dynamic, 3>>& V, std::int32_t dof_offset);

// The static surface of one wall, owned by the wall's entity.
ContactSurface make_wall_surface(const ContactWall& wall, Entity owner);

}  // namespace quoril::contact
