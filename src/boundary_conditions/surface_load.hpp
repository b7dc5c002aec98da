#pragma once
// Surface loads: a dead traction field (Pa, world frame) on chosen triangles
// of a body's boundary surface. Each triangle's force is its traction times
// its rest area, split equally over its three corners and fixed for the
// solve, so the term's energy is -f . p over the loaded vertices and it has
// no Hessian.
//
// A load is a child entity (ParentBody, SurfaceLoad). The module gathers the
// loads into a LoadBake when the simulator is built and resolves them
// against the published contact surfaces in make_energy_terms.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "boundary_conditions/bc_components.hpp"
#include "core/energy_term.hpp"
#include "core/registry.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/lift.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::boundary_conditions {

// Every load of the world, oldest first; tractions are refreshed in place
// by the sync-in stage and read by the term through pointers.
struct LoadBake {
    std::vector<Entity> entities;
    std::vector<Entity> bodies;
    std::vector<std::vector<std::int32_t>> faces;
    std::vector<RowMatX3d> tractions;
};

// One load matched to its body's surface.
struct ResolvedLoad {
    const ContactSurface* surface = nullptr;
    std::vector<std::int32_t> faces;
    const RowMatX3d* tractions = nullptr;  // the bake's tractions of the load
};

struct LoadTriangle {
    std::int32_t a = 0, b = 0, c = 0;  // stacked point indices
    double third_area = 0.0;           // a third of the rest area
};

struct LoadGroup {
    std::vector<LoadTriangle> triangles;   // one per load face, in face order
    const RowMatX3d* tractions = nullptr;  // row k acts on triangles[k]
};

// What make_surface_load_term prepares: one Lift copy per distinct surface
// (its block set to the surface's parent block), the groups, and the total
// number of stacked points.
struct SurfaceLoadSetup {
    std::vector<Lift> lifts;
    std::vector<LoadGroup> groups;
    std::int32_t num_points = 0;
};

// "boundary_conditions.surface_load".
class SurfaceLoadTerm final : public EnergyTerm {
public:
    explicit SurfaceLoadTerm(SurfaceLoadSetup setup);

    std::string_view name() const override { return "boundary_conditions.surface_load"; }
    // Recomputes the dead-load force of every stacked point from the
    // current tractions.
    void begin_solve(const Eigen::VectorXd& x) override;
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 0; }
    void hessian(const Eigen::VectorXd& /*x*/, Assembler& /*assembler*/) override {}

    const StackedLift& lift() const { return *lift_; }
    const std::vector<LoadGroup>& groups() const { return groups_; }
    // 3 doubles per stacked point.
    const Eigen::VectorXd& forces() const { return forces_; }

private:
    std::shared_ptr<StackedLift> lift_;
    std::vector<LoadGroup> groups_;
    Eigen::VectorXd forces_;
    Eigen::VectorXd neg_forces_;  // -forces, the point gradient
    Eigen::VectorXd positions_;   // scratch: 3 doubles per stacked point
};


// ---- world functions --------------------------------------------------------

// Creates a load entity on body: one traction row per face, every traction
// finite. A negative face, or one past the body's triangles where its
// boundary surface is known before the first step (rest_surface.hpp), is
// refused here; other bodies' faces are checked against their surface at the
// first step.
Entity attach_surface_load(World& world, Entity body, std::vector<std::int32_t> load_faces,
                           const RowMatX3d& tractions);
void set_tractions(World& world, Entity load, const RowMatX3d& tractions);
const RowMatX3d& tractions(const World& world, Entity load);
std::int32_t num_loaded_faces(const World& world, Entity load);

// ---- simulation side --------------------------------------------------------

LoadBake gather_surface_loads(const Registry& registry);
// Matches each load to the first surface its body owns and checks its faces.
std::vector<ResolvedLoad> resolve_surface_loads(const LoadBake& bake, const SurfaceRegistry& surfaces);
SurfaceLoadSetup make_surface_load_term(const std::vector<ResolvedLoad>& loads);
std::unique_ptr<SurfaceLoadTerm> build_surface_load_term(SurfaceLoadSetup setup);

// Sync-in rule: copies each load's tractions into the bake in place.
void refresh_surface_loads(const Registry& registry, LoadBake& bake);

}  // namespace quoril::boundary_conditions
