#include "shells/shell_api.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/factorization_note.hpp"
#include "core/logger.hpp"
#include "core/overflow_bound.hpp"
#include "fem/solid_components.hpp"
#include "geometry/face_selection.hpp"
#include "geometry/mesh_topology.hpp"
#include "shells/shell_topology.hpp"

namespace quoril::shells {

double shell_plane_deviation(const RowMatX3d& P) {
    const Eigen::Index n = P.rows();
    if (n <= 3) return 0.0;
    const Eigen::RowVector3d c = P.colwise().mean();
    Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3d d = (P.row(i) - c).transpose();
        S += d * d.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(S);
    const Eigen::Vector3d normal = eig.eigenvectors().col(0);
    const double D = (P.colwise().maxCoeff() - P.colwise().minCoeff()).norm();
    if (!(D > 0.0)) return 0.0;
    double worst = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) worst = std::max(worst, std::abs((P.row(i) - c).dot(normal.transpose())));
    return worst / D;
}

namespace {

bool finite_positive(double v) { return v > 0.0 && std::isfinite(v); }

// Everything the energies divide by or take logarithms of: a value outside
// these ranges gives a non-finite or non-convex material at every step.
void check_config(const ShellConfig& c) {
    const char* scope = "shells::add_shell: ";
    if (!finite_positive(c.youngs_modulus))
        throw std::invalid_argument(std::string(scope) + "config.youngs_modulus must be finite and > 0");
    // The plane-stress pair E nu / (1 - nu^2), E / (2 (1 + nu)) is infinite at either end.
    if (!(c.poisson_ratio > -1.0 && c.poisson_ratio < 1.0))
        throw std::invalid_argument(std::string(scope) + "config.poisson_ratio must lie in (-1, 1)");
    if (!finite_positive(c.thickness))
        throw std::invalid_argument(std::string(scope) + "config.thickness must be finite and > 0");
    if (!finite_positive(c.density))
        throw std::invalid_argument(std::string(scope) + "config.density must be finite and > 0");
    // A finite modulus can still give a plane-stress stiffness whose square
    // overflows; every step would then hold the sheet still, unconverged.
    const double nu = c.poisson_ratio;
    const double derived[] = {c.youngs_modulus / (1.0 - nu * nu), c.youngs_modulus * nu / (1.0 - nu * nu),
                              c.youngs_modulus / (2.0 * (1.0 + nu))};
    for (const double v : derived)
        if (!squarable(v))
            throw std::invalid_argument(fmt::format(
                "{}config.youngs_modulus {} with poisson_ratio {} gives a stiffness of {} that overflows the energy "
                "(it must stay below {:.4g} Pa)",
                scope, c.youngs_modulus, nu, v, largest_squarable()));
    // The thickness scales the membrane stiffness and cubes into the bending
    // stiffness, which must stay squarable like the modulus; it also cubes
    // into the directors' mass (density t^3 / 72 per area), which must stay
    // finite.
    const double t = c.thickness;
    const double membrane = c.youngs_modulus * t / (1.0 - nu * nu);
    const double bending = c.youngs_modulus * t * t * t / (12.0 * (1.0 - nu * nu));
    const double director_mass = c.density * t * t * t / 72.0;
    auto refuse_thickness = [&](const char* what, double v, double bound) {
        throw std::invalid_argument(
            fmt::format("{}config.thickness {} gives {} of {} that overflows the energy (it must stay below {:.4g})",
                        scope, t, what, v, bound));
    };
    if (!squarable(membrane)) refuse_thickness("a membrane stiffness E t / (1 - nu^2)", membrane, largest_squarable());
    if (!squarable(bending))
        refuse_thickness("a bending stiffness E t^3 / (12 (1 - nu^2))", bending, largest_squarable());
    if (!std::isfinite(director_mass))
        refuse_thickness("a director mass density t^3 / 72", director_mass, std::numeric_limits<double>::max());
    if (c.membrane_model != MembraneModel::Koiter && c.membrane_model != MembraneModel::NeoHookean)
        throw std::invalid_argument(std::string(scope) + "config.membrane_model " +
                                    std::to_string(static_cast<std::int32_t>(c.membrane_model)) +
                                    " is not a MembraneModel");
    if (c.bending_model != BendingModel::Bac && c.bending_model != BendingModel::QuadraticLagrange)
        throw std::invalid_argument(std::string(scope) + "config.bending_model " +
                                    std::to_string(static_cast<std::int32_t>(c.bending_model)) +
                                    " is not a BendingModel");
    // At or below the onset the barrier would act on compression.
    if (c.strain_limit && !(c.strain_limit_ratio > 1.0 && std::isfinite(c.strain_limit_ratio)))
        throw std::invalid_argument(std::string(scope) +
                                    "config.strain_limit_ratio must be finite and > 1 when strain_limit is on");
}

void check_finite_rows(const RowMatX3d& X, const char* what) {
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        if (!X.row(i).allFinite())
            throw std::invalid_argument(std::string(what) + " must be finite (row " + std::to_string(i) + " is not)");
}

// 0.5 sum m_i |v_i|^2 with the lumped masses the simulator gives the vertices
// (a third of each rest triangle's mass), in long double so the test itself
// cannot overflow. The first step's inertia energy starts there.
void check_kinetic_energy(const Registry& reg, Entity body, const RowMatX3d& v) {
    const RowMatX3d& X = component_or_throw<RestPositions>(reg, body).value;
    const RowMatX3i& F = component_or_throw<ShellTriangles>(reg, body).value;
    const ShellConfig& c = component_or_throw<ShellConfig>(reg, body);
    long double energy = 0.0L;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::Vector3d e1 = (X.row(F(t, 1)) - X.row(F(t, 0))).transpose();
        const Eigen::Vector3d e2 = (X.row(F(t, 2)) - X.row(F(t, 0))).transpose();
        const long double third = c.density * c.thickness * 0.5 * e1.cross(e2).norm() / 3.0;
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d)
                energy += 0.5L * third * static_cast<long double>(v(F(t, k), d)) * v(F(t, k), d);
    }
    require_kinetic_energy_bounded("shells::set_velocity", "vertex", energy, v);
}

// A triangle of zero rest area has no rest metric to invert. "Zero" is
// relative to its longest edge, to the rounding of the cross product.
void check_rest_areas(const RowMatX3d& X, const RowMatX3i& F) {
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::RowVector3d a = X.row(F(t, 0)), b = X.row(F(t, 1)), c = X.row(F(t, 2));
        const Eigen::RowVector3d e1 = b - a, e2 = c - a, e3 = c - b;
        const double longest = std::max({e1.squaredNorm(), e2.squaredNorm(), e3.squaredNorm()});
        if (!(e1.cross(e2).norm() > 1e-12 * longest))
            throw std::invalid_argument("shells::add_shell: triangle " + std::to_string(t) + " has zero rest area");
    }
}

// The membrane energies read a triangle's area from its metric's determinant
// (2A)^2 and its deformation through the inverse square root of that metric,
// whose entries reach 1 / (s L) for s = 2A / L^2 (L its longest edge); the
// bending terms divide by the heights of their hinges as well. Measured on
// lone slivers in any orientation, from s = 1.5e-8 down most steps gave a
// NaN energy or failed to factor; slivers on the rim of a cloth failed every
// step up to s = 3e-9 even with every vertex pinned (a pin cannot cure
// them), and stepped from 1e-8 up. sqrt(eps) / 4 (3.7e-9) refuses those.
double smallest_triangle_shape_measure() {
    static const double bound = std::sqrt(std::numeric_limits<double>::epsilon()) / 4.0;
    return bound;
}

void check_shapes(const RowMatX3d& X, const RowMatX3i& F) {
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::RowVector3d a = X.row(F(t, 0)), b = X.row(F(t, 1)), d = X.row(F(t, 2));
        const Eigen::RowVector3d e1 = b - a, e2 = d - a, e3 = d - b;
        const double longest = std::max({e1.squaredNorm(), e2.squaredNorm(), e3.squaredNorm()});
        const double twice_area = e1.cross(e2).norm();
        const double measure = twice_area / longest;
        if (!(measure >= smallest_triangle_shape_measure()))
            throw std::invalid_argument(fmt::format(
                "shells::add_shell: triangle {} is degenerate (rest area {:.6g} m^2 against longest edge {:.6g} m: "
                "2 A / L^2 is {:.4g}, below {:.4g}, too flat for its membrane energy to be evaluated); drop it or "
                "merge it into its neighbours",
                t, 0.5 * twice_area, std::sqrt(longest), measure, smallest_triangle_shape_measure()));
    }
}

// Inertia against rounding, as for solids: a triangle's membrane stiffness k
// (its plane-stress modulus E t / (1 - nu^2) times the trace of its scalar
// stiffness, sum of squared edges over 4A, an upper bound of the largest
// eigenvalue) is rounded by about eps k on its nodes, which only their mass
// holds in the directions nothing else holds. Measured on free lone
// triangles of every shape from equilateral to slivers of 1e-8, 1e-10 m to
// 1 cm, dt 1e-3 to 1 s: from eps k dt^2 / m of about 0.2 up most fail every
// step. Pins hold what the mass cannot (sheets pinned on an edge converge far
// past it), so nothing is refused for it: a step that fails to factor names
// the worst triangle from half that onset up. m is the lumped mass of the
// triangle's nodes from every triangle around them.
constexpr double triangle_note_floor = 0.1;

// A pass over the triangles: worked out only when a step fails to factor.
FactorizationNote explain_thin_triangles(const Registry& reg, Entity body, const WorldConfig& world) {
    if (world.time_stepping == TimeStepping::Static) return {};
    const auto* rest = reg.try_get<RestPositions>(body);
    const auto* triangles = reg.try_get<ShellTriangles>(body);
    const auto* config = reg.try_get<ShellConfig>(body);
    if (!rest || !triangles || !config) return {};
    const RowMatX3d& X = rest->value;
    const RowMatX3i& F = triangles->value;
    const Eigen::Index count = F.rows();
    const auto twice_area = [&](Eigen::Index t) {
        const Eigen::Vector3d e1 = (X.row(F(t, 1)) - X.row(F(t, 0))).transpose();
        const Eigen::Vector3d e2 = (X.row(F(t, 2)) - X.row(F(t, 0))).transpose();
        return e1.cross(e2).norm();
    };
    std::vector<double> mass(static_cast<std::size_t>(X.rows()), 0.0);
    for (Eigen::Index t = 0; t < count; ++t) {
        const double third = config->density * config->thickness * 0.5 * twice_area(t) / 3.0;
        for (int k = 0; k < 3; ++k) mass[static_cast<std::size_t>(F(t, k))] += third;
    }
    const double dt = world.timestep;
    const double modulus =
        config->youngs_modulus * config->thickness / (1.0 - config->poisson_ratio * config->poisson_ratio);
    const double eps = std::numeric_limits<double>::epsilon();
    double worst = 0.0, worst_k = 0.0, worst_m = 0.0;
    Eigen::Index at = -1;
    for (Eigen::Index t = 0; t < count; ++t) {  // the first of equals, in triangle order
        const Eigen::RowVector3d a = X.row(F(t, 0)), b = X.row(F(t, 1)), d = X.row(F(t, 2));
        const double edges = (b - a).squaredNorm() + (d - b).squaredNorm() + (a - d).squaredNorm();
        const double k = modulus * edges / (2.0 * twice_area(t));
        double m = 0.0;
        for (int j = 0; j < 3; ++j) m += mass[static_cast<std::size_t>(F(t, j))];
        const double ratio = eps * k * (dt * dt) / m;
        if (ratio > worst) worst = ratio, worst_k = k, worst_m = m, at = t;
    }
    if (at < 0 || !(worst > triangle_note_floor)) return {};
    return {fmt::format("its triangle {} (rest area {:.6g} m^2, {:.4g} kg on its vertices) is the smallest or thinnest "
                        "for that mass at dt = {:.6g} s: a direct solve rounds its membrane stiffness of {:.4g} N/m "
                        "past what that inertia holds where nothing else holds it (eps k dt^2 / m is {:.4g}; free "
                        "triangles fail from about 0.2); ",
                        at, 0.5 * twice_area(at), worst_m, dt, worst_k, worst),
            "pin the sheet (shells.pin_vertices), enlarge the triangle or merge it into its neighbours, or take a "
            "smaller time step"};
}


}  // namespace

Entity add_shell(World& world, const RowMatXd& V, const RowMatX3i& F, const ShellConfig& config,
                 double friction_mu) {
    if (V.cols() != 3) throw std::runtime_error("shells::add_shell: V must have 3 columns");
    if (F.rows() == 0) throw std::runtime_error("shells::add_shell: F has no triangles");
    // Checked before anything is created, so a refused body leaves no trace.
    if (!(friction_mu >= 0.0)) throw std::invalid_argument("shells::add_shell: friction_mu must be >= 0");
    if (!std::isfinite(friction_mu)) throw std::invalid_argument("shells::add_shell: friction_mu must be finite");
    require_squarable_friction("shells::add_shell", friction_mu);
    check_config(config);
    const Eigen::Index n = V.rows();
    for (Eigen::Index i = 0; i < n; ++i)
        if (!V.row(i).allFinite())
            throw std::invalid_argument("shells::add_shell: vertex " + std::to_string(i) +
                                        " has a non-finite coordinate");
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
        for (int k = 0; k < 3; ++k) {
            if (F(i, k) < 0 || F(i, k) >= n) {
                throw std::invalid_argument("shells::add_shell: triangle " + std::to_string(i) + " refers to vertex " +
                                            std::to_string(F(i, k)) + ", outside [0, " + std::to_string(n) + ")");
            }
        }
    }
    RowMatX3d X = V;
    check_rest_areas(X, F);
    check_shapes(X, F);
    // The simulator builds the same topology at the first step; a refusal
    // there would leave a body no call can remove.
    try {
        (void)build_shell_topology(F);
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(std::string("shells::add_shell: ") + e.what());
    }
    // Such a vertex has no mass and no area for contact.
    if (const std::int64_t v = first_vertex_in_no_triangle(n, F); v >= 0)
        throw std::invalid_argument("shells::add_shell: vertex " + std::to_string(v) +
                                    " is in no triangle of F, so it has no mass and no area for contact; drop "
                                    "unreferenced vertices");
    if (config.bending_model == BendingModel::QuadraticLagrange) {
        const double d = shell_plane_deviation(X);
        if (d > 1e-6) {
            logger()->warn(
                "[shells] QB(PL) bending assumes a flat rest midsurface, but this mesh deviates from its best-fit "
                "plane by {:.3g} of its bounding-box diagonal; the rest state will not be stress-free",
                d);
        }
    }

    Registry& reg = world.registry;
    check_structure_open(world, "shells::add_shell");
    const Entity e = reg.create();
    reg.emplace<BodyTag>(e);
    reg.emplace<RestPositions>(e, RestPositions{X});
    reg.emplace<ShellPositions>(e, ShellPositions{X});
    reg.emplace<ShellVelocities>(e, ShellVelocities{RowMatX3d::Zero(X.rows(), 3)});
    reg.emplace<ShellTriangles>(e, ShellTriangles{F});
    reg.emplace<ShellConfig>(e, config);
    reg.emplace<ShellPinnedVertices>(e, ShellPinnedVertices{});
    reg.emplace<ShellPinnedAlphaEdges>(e, ShellPinnedAlphaEdges{});
    reg.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
    reg.emplace<FactorizationNote>(e, FactorizationNote{{}, {}, &explain_thin_triangles});
    return e;
}

namespace {

// The largest stretch (deformed over rest length) a start state may give a
// membrane of stiffness E t / (1 - nu^2) (N/m): its Green strain grows as
// stretch^2, so its stress resultant times F grows as stiffness * stretch^3,
// which the solver squares.
double largest_membrane_stretch(double membrane_stiffness) {
    return std::cbrt(largest_squarable() / std::max(membrane_stiffness, 1.0));
}

// The stretch of each triangle's edges (start over rest length) must stay
// below largest_membrane_stretch of the sheet's membrane stiffness: past it
// the membrane forces overflow and every step fails.
void require_bounded_membrane_stretch(const Registry& reg, Entity body, const RowMatX3d& X) {
    const RowMatX3d& rest = component_or_throw<RestPositions>(reg, body).value;
    const RowMatX3i& F = component_or_throw<ShellTriangles>(reg, body).value;
    const ShellConfig& c = component_or_throw<ShellConfig>(reg, body);
    const double nu = c.poisson_ratio;
    const double membrane = c.youngs_modulus * c.thickness / (1.0 - nu * nu);
    const double bound = largest_membrane_stretch(membrane);
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            const auto i = F(t, k), j = F(t, (k + 1) % 3);
            const double now = (X.row(i) - X.row(j)).norm();
            const double at_rest = (rest.row(i) - rest.row(j)).norm();
            const double stretch = now / at_rest;
            if (!(stretch <= bound))
                throw std::invalid_argument(fmt::format(
                    "shells::set_initial_positions: X stretches triangle {} by {:.4g} (its edge from vertex {} to "
                    "vertex {} is {:.4g} m long, at rest {:.4g} m); with the sheet's membrane stiffness E t / (1 - "
                    "nu^2) = {:.4g} N/m its forces overflow the energy (the stretch must stay below {:.4g})",
                    t, stretch, i, j, now, at_rest, membrane, bound));
        }
}

}  // namespace

void set_initial_positions(World& world, Entity body, const RowMatX3d& X) {
    ShellPositions& pos = component_or_throw<ShellPositions>(world.registry, body);
    if (pos.value.rows() != X.rows())
        throw std::runtime_error("shells::set_initial_positions: shape mismatch (expected (num_verts, 3))");
    check_finite_rows(X, "shells::set_initial_positions: X");
    require_squarable_rows("shells::set_initial_positions", "X", "m", X);
    require_bounded_membrane_stretch(world.registry, body, X);
    require_start_state_open(world, "shells::set_initial_positions", "shell body", "positions");
    rebuild_from_start_state(world);
    pos.value = X;
}

void set_velocity(World& world, Entity body, const RowMatX3d& v) {
    ShellVelocities& vel = component_or_throw<ShellVelocities>(world.registry, body);
    if (vel.value.rows() != v.rows()) throw std::runtime_error("shells::set_velocity: row count mismatch");
    check_finite_rows(v, "shells::set_velocity: v");
    require_squarable_rows("shells::set_velocity", "v", "m/s", v);
    check_kinetic_energy(world.registry, body, v);
    require_start_state_open(world, "shells::set_velocity", "shell body", "velocities");
    rebuild_from_start_state(world);
    vel.value = v;
}

RowMatX3d read_positions(const World& world, Entity body) {
    return component_or_throw<ShellPositions>(world.registry, body).value;
}

RowMatX3i read_triangles(const World& world, Entity body) {
    return component_or_throw<ShellTriangles>(world.registry, body).value;
}

void pin_vertices(World& world, Entity body, const std::vector<std::int32_t>& indices) {
    std::vector<std::int32_t>& list = component_or_throw<ShellPinnedVertices>(world.registry, body).value;
    // The vertex count is at hand, so an index the simulator would refuse at
    // its first step is refused here, with the same words.
    const Eigen::Index n = component_or_throw<RestPositions>(world.registry, body).value.rows();
    for (const std::int32_t i : indices)
        if (i < 0 || i >= n)
            throw std::invalid_argument("extract_shell_host: pinned vertex index out of range (per-body)");
    check_structure_open(world, "shells::pin_vertices");
    list.insert(list.end(), indices.begin(), indices.end());
    if (!list.empty()) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    bump_structure_stamp(world.registry);
}

void pin_face(World& world, Entity body, std::int32_t axis, double coord, double tol) {
    if (axis < 0 || axis > 2) throw std::invalid_argument("shells::pin_face: axis must be 0, 1, or 2");
    // Either would silently select nothing.
    if (!std::isfinite(coord)) throw std::invalid_argument("shells::pin_face: coord must be finite");
    if (!(tol >= 0.0)) throw std::invalid_argument("shells::pin_face: tol must be >= 0");
    const RowMatX3d& rest = component_or_throw<RestPositions>(world.registry, body).value;
    (void)component_or_throw<ShellPinnedVertices>(world.registry, body);
    const std::vector<std::int32_t> selected = select_face(rest, axis, coord, tol, "shells::pin_face", "vertex");
    check_structure_open(world, "shells::pin_face");
    pin_vertices(world, body, selected);
}

}  // namespace quoril::shells
