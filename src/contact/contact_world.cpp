#include "contact/contact_world.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "core/overflow_bound.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::contact {

namespace {

// Negative and NaN coefficients keep their own message; +inf would make every
// sliding contact's force infinite.
void check_friction(const char* fn, double mu) {
    if (!(mu >= 0.0)) throw std::invalid_argument(std::string(fn) + ": friction_mu must be >= 0");
    if (!std::isfinite(mu)) throw std::invalid_argument(std::string(fn) + ": friction_mu must be finite");
    require_squarable_friction(fn, mu);
}

void check_positive(const char* name, double value) {
    if (!(std::isfinite(value) && value > 0.0))
        throw std::invalid_argument(std::string("contact::enable: config.") + name + " must be finite and > 0");
}

// A body is an alive entity with BodyTag; anything else gets the
// missing-component error.
void require_body(const World& world, Entity body) { (void)component_or_throw<BodyTag>(world.registry, body); }

void check_wall_mesh(const WallVertices& V, const WallTriangles& F) {
    if (V.cols() != 3) throw std::invalid_argument("contact::add_wall: V must have shape (N, 3)");
    if (F.cols() != 3) throw std::invalid_argument("contact::add_wall: F must have shape (M, 3)");
    const Eigen::Index n = V.rows();
    for (Eigen::Index j = 0; j < F.cols(); ++j)
        for (Eigen::Index i = 0; i < F.rows(); ++i)
            if (F(i, j) < 0 || F(i, j) >= n)
                throw std::invalid_argument("contact::add_wall: every entry of F must index a row of V, in [0, " +
                                            std::to_string(n) + ")");
    for (Eigen::Index i = 0; i < n; ++i)
        if (!V.row(i).allFinite())
            throw std::invalid_argument("contact::add_wall: V must be finite (row " + std::to_string(i) + ")");
    // Contact weighs each vertex of a triangle wall by the area of its
    // triangles (a wall of bare points has none at all).
    if (const std::int64_t v = F.rows() > 0 ? first_vertex_in_no_triangle(n, F) : -1; v >= 0)
        throw std::invalid_argument("contact::add_wall: vertex " + std::to_string(v) +
                                    " is in no triangle of F, so it has no area for contact; drop unreferenced "
                                    "vertices");
    // A triangle without area has no normal: every distance to it is NaN, so
    // the first contact check (or the first near approach) could never pass.
    // Its height must be more than round-off of its longest edge.
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::Vector3d a = V.row(F(t, 0)).transpose(), b = V.row(F(t, 1)).transpose(),
                              c = V.row(F(t, 2)).transpose();
        const double longest = std::max({(b - a).squaredNorm(), (c - b).squaredNorm(), (a - c).squaredNorm()});
        if (!((b - a).cross(c - a).norm() > 1e-12 * longest))
            throw std::invalid_argument("contact::add_wall: triangle " + std::to_string(t) +
                                        " of F has zero area (its corners are collinear or repeated)");
    }
}

}  // namespace

Entity add_plane(World& world, const Eigen::Vector3d& origin, const Eigen::Vector3d& normal, double friction_mu) {
    check_friction("contact::add_plane", friction_mu);
    if (!origin.allFinite()) throw std::invalid_argument("contact::add_plane: origin must be finite");
    if (!normal.allFinite()) throw std::invalid_argument("contact::add_plane: normal must be finite");
    // Every use divides by the squared length: it must neither vanish nor overflow.
    const double n2 = normal.squaredNorm();
    if (!(n2 > 0.0 && std::isfinite(n2)))
        throw std::invalid_argument("contact::add_plane: normal must have a non-zero, finite length");
    Registry& registry = world.registry;
    check_structure_open(world, "contact::add_plane");
    const Entity plane = registry.create();
    registry.emplace<ContactPlane>(plane, ContactPlane{origin, normal, friction_mu});
    return plane;
}

Entity add_wall(World& world, const std::string& name, const WallVertices& V, const WallTriangles& F,
                double friction_mu) {
    check_friction("contact::add_wall", friction_mu);
    check_wall_mesh(V, F);
    // Contact weighs every wall vertex by the area of its triangles, and MPM
    // wall no-slip samples only triangles: a wall of bare points serves
    // neither, and added before contact::enable it would bar contact for good.
    if (F.rows() == 0)
        throw std::invalid_argument(
            "contact::add_wall: a wall without triangles has no area for contact; give it triangles");
    ContactWall wall{name, V, F};
    Registry& registry = world.registry;
    check_structure_open(world, "contact::add_wall");
    const Entity e = registry.create();
    registry.emplace<ContactWall>(e, std::move(wall));
    registry.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
    return e;
}

void exclude_body_pair(World& world, Entity body_a, Entity body_b) {
    require_body(world, body_a);
    require_body(world, body_b);
    if (body_a == body_b)
        throw std::invalid_argument(
            "contact::exclude_body_pair: body_a and body_b are the same body. A pair bars contact between two "
            "bodies; use contact::set_self_contact to stop a body colliding with itself.");
    Registry& registry = world.registry;
    check_structure_open(world, "contact::exclude_body_pair");
    const Entity e = registry.create();
    registry.emplace<ParentBody>(e, ParentBody{body_a});
    registry.emplace<ExcludedBodyPairs>(e, ExcludedBodyPairs{body_a, body_b});
}

void set_self_contact(World& world, Entity body, bool enabled) {
    require_body(world, body);
    check_structure_open(world, "contact::set_self_contact");
    if (enabled) {
        world.registry.remove<NoSelfContact>(body);
    } else {
        world.registry.emplace_or_replace<NoSelfContact>(body);
    }
    bump_structure_stamp(world.registry);
}

void exclude_body_from_contact(World& world, Entity body) {
    require_body(world, body);
    check_structure_open(world, "contact::exclude_body_from_contact");
    world.registry.emplace_or_replace<ContactExcluded>(body);
    bump_structure_stamp(world.registry);
}

void set_body_friction(World& world, Entity body, double friction_mu) {
    require_body(world, body);
    check_friction("contact::set_body_friction", friction_mu);
    check_structure_open(world, "contact::set_body_friction");
    world.registry.emplace_or_replace<FrictionCoefficient>(body, FrictionCoefficient{friction_mu});
    bump_structure_stamp(world.registry);
}

void enable(World& world, const Config& config, std::shared_ptr<ContactObserver> observer) {
    check_positive("dhat", config.dhat);
    check_positive("kappa", config.kappa);
    check_positive("epsv", config.epsv);
    // The barrier works on squared distances and its values scale with their
    // square, dhat^4: a dhat where that underflows to zero switches the
    // barrier off, one where it overflows poisons it; a kappa whose square
    // overflows makes every contact energy and force overflow.
    const double xhat = config.dhat * config.dhat;
    const double scale = xhat * xhat;
    if (!(scale >= std::numeric_limits<double>::min() && std::isfinite(scale)))
        throw std::invalid_argument(fmt::format(
            "contact::enable: config.dhat {} gives a barrier scale dhat^4 = {} that underflows or overflows (dhat "
            "must lie in [{:.4g}, {:.4g}] m)",
            config.dhat, scale, std::sqrt(std::sqrt(std::numeric_limits<double>::min())),
            std::sqrt(largest_squarable())));
    if (!squarable(config.kappa))
        throw std::invalid_argument(fmt::format(
            "contact::enable: config.kappa {} gives barrier forces that overflow the energy (kappa must stay below "
            "{:.4g})",
            config.kappa, largest_squarable()));
    // The barrier's energy is kappa times b ~ dhat^4 (times a logarithm);
    // its force and Hessian, which the solver squares, scale with it.
    const double energy_scale = config.kappa * scale;
    if (!squarable(energy_scale))
        throw std::invalid_argument(fmt::format(
            "contact::enable: config.dhat {} with kappa {} gives a barrier energy scale kappa * dhat^4 = {} that "
            "overflows the energy (dhat must stay below {:.4g} m for this kappa)",
            config.dhat, config.kappa, energy_scale, std::sqrt(std::sqrt(largest_squarable() / config.kappa))));
    // contact::add_wall refuses a wall of bare points; one placed in the
    // registry by other means is refused here, as before.
    if (const Storage<ContactWall>* walls = world.registry.find_storage<ContactWall>())
        for (const Entity w : *walls)
            if (walls->get(w).F.rows() == 0)
                throw std::invalid_argument("contact::enable: wall " + entity_to_string(w) +
                                            " has no triangles, so it has no area for contact; give it triangles");
    if (const Storage<VertexWithoutArea>* stray = world.registry.find_storage<VertexWithoutArea>();
        stray && !stray->empty()) {
        const Entity b = *stray->begin();
        throw std::invalid_argument("contact::enable: body " + entity_to_string(b) + " has vertex " +
                                    std::to_string(stray->get(b).vertex) +
                                    " in no triangle, so it has no area for contact; drop unreferenced vertices");
    }
    check_structure_open(world, "contact::enable");
    ContextVariables& ctx = world.registry.ctx();
    ctx.emplace<ContactEnabled>();
    ctx.insert_or_assign<Config>(config);
    ctx.insert_or_assign<std::shared_ptr<ContactObserver>>(std::move(observer));
    bump_structure_stamp(world.registry);
}

}  // namespace quoril::contact
