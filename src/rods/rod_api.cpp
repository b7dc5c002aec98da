#include "rods/rod_api.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/factorization_note.hpp"
#include "core/overflow_bound.hpp"
#include "core/parent_body.hpp"
#include "core/rest_shape_bound.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"
#include "rods/rod_host.hpp"
#include "rods/rod_muscle_term.hpp"

namespace quoril::rods {
namespace {

// The simulation would skip a pin outside the rod and let it fall, so such an
// index is refused before the list changes. `count` is the rod's vertex or
// edge count; the range check also keeps indices beyond 32 bits out.
void merge_sorted_unique(std::vector<std::int32_t>& list, const std::vector<std::int64_t>& add, std::int64_t count,
                         const char* scope, const char* what) {
    for (std::int64_t i : add)
        if (i < 0 || i >= count)
            throw std::invalid_argument(std::string(scope) + ": index " + std::to_string(i) + " is outside the rod's " +
                                        std::to_string(count) + " " + what + " (valid: 0 to " +
                                        std::to_string(count - 1) + ")");
    list.reserve(list.size() + add.size());
    for (std::int64_t i : add) list.push_back(static_cast<std::int32_t>(i));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

constexpr double pi = 3.141592653589793;

void require_positive(double value, const char* name) {
    if (!(std::isfinite(value) && value > 0.0))
        throw std::invalid_argument(std::string("rods::add_rod: material.") + name + " must be finite and > 0");
}

// Every value the rod host derives from the material must be finite and
// positive: a stiffness or inertia that overflows or underflows to zero leaves
// a DOF the Newton system cannot hold, whatever is pinned. A large but finite
// stiffness is taken: pins (of vertices and twists) hold a rod far stiffer
// than its mass can. Each refusal names the fields that give the value. Edge
// lengths span [shortest, longest].
void check_material(const RodMaterial& m, double shortest, double longest) {
    require_positive(m.youngs_modulus, "youngs_modulus");
    if (!(std::isfinite(m.poisson_ratio) && m.poisson_ratio > -1.0))
        throw std::invalid_argument("rods::add_rod: material.poisson_ratio must be finite and > -1");
    require_positive(m.radius, "radius");
    require_positive(m.density, "density");
    if (m.discretization != RodDiscretization::DiscreteElasticRods)
        throw std::invalid_argument("rods::add_rod: material.discretization is not a known rod discretization");
    const double E = m.youngs_modulus, nu = m.poisson_ratio, r = m.radius;
    const double shear = E / (2.0 * (1.0 + nu));
    const double r2 = r * r;
    const double area = pi * r2;
    const double polar = pi * r2 * r2 / 2.0;
    const std::string with_radius = fmt::format("youngs_modulus {} with radius {}", E, r);
    const std::string with_nu = fmt::format("youngs_modulus {} with poisson_ratio {} and radius {}", E, nu, r);
    struct Stiffness {
        const char* what;
        double value;
        const char* unit;
        const std::string& fields;
    };
    const Stiffness stiffnesses[] = {
        {"stretch stiffness E pi r^2", E * area, "N", with_radius},
        {"bending stiffness E pi r^4 / 4", E * polar / 2.0, "N m^2", with_radius},
        {"twist stiffness E / (2 (1 + nu)) pi r^4 / 2", shear * polar, "N m^2", with_nu},
    };
    for (const Stiffness& k : stiffnesses) {
        if (!std::isfinite(k.value))
            throw std::invalid_argument(fmt::format(
                "rods::add_rod: material.{} gives a {} of {} {}, which is not finite (lower the modulus or the "
                "radius)",
                k.fields, k.what, k.value, k.unit));
        if (!(k.value > 0.0))
            throw std::invalid_argument(fmt::format(
                "rods::add_rod: material.{} gives a {} that underflows to 0 {}: the rod would have a mode nothing "
                "holds (raise the radius or the modulus)",
                k.fields, k.what, k.unit));
    }
    struct Inertia {
        const char* what;
        double value;
        const char* unit;
        const char* where;
        double length;
    };
    const Inertia inertias[] = {
        {"vertex mass density pi r^2 l / 2", m.density * area * shortest / 2.0, "kg", "its shortest edge", shortest},
        {"vertex mass density pi r^2 l", m.density * area * longest, "kg", "two of its longest edges", longest},
        {"twist inertia density pi r^4 l / 2", m.density * polar * shortest, "kg m^2", "its shortest edge", shortest},
        {"twist inertia density pi r^4 l / 2", m.density * polar * longest, "kg m^2", "its longest edge", longest},
    };
    for (const Inertia& i : inertias)
        if (!(std::isfinite(i.value) && i.value > 0.0))
            throw std::invalid_argument(fmt::format(
                "rods::add_rod: material.density {} with radius {} gives a {} of {} {} at {} ({:.6g} m), {}",
                m.density, r, i.what, i.value, i.unit, i.where, i.length,
                std::isfinite(i.value) ? "which underflows to 0 (raise the radius or the density)"
                                       : "which is not finite (lower the radius or the density)"));
}

// A bend is held by the mass of the three vertices it moves; once a direct
// solve's rounding of its stiffness outweighs that mass over dt^2, and
// nothing else holds it, no step can factor. An edge of length l meeting its
// neighbour at the rest angle phi turns the curvature 2 tan(phi / 2) by
// 2 / (l (1 + cos phi)) per unit motion of its far end, so the bend stiffens to
// k_b / l_v (2 / (l (1 + cos phi)))^2. Measured over 25 steps on free
// three-vertex rods (straight, at 90 and at 150 degrees, E 1e6 and 2e11, dt
// 0.01 and 0.002), steps failed from 4 eps k dt^2 / m of 1.5 to 7 up and
// stepped below. Pins hold what the mass cannot (a three-vertex steel rod
// pinned at one end steps quasi-statically far past it), and the add call
// cannot see a pin to come: no rod is refused for it, and a step that cannot
// factor raises, is taken back and names the edge (worst_mode_note).
constexpr double lone_bend_headroom = 4.0;

// The bend at interior vertex i against the lumped mass of the three vertices
// it moves: lone_bend_headroom eps k dt^2 / m, with the shorter of its two
// edges and the numbers a message names.
struct BendAtVertex {
    double ratio = 0.0, k = 0.0, held = 0.0, shorter = 0.0, longer = 0.0;
    Eigen::Index short_edge = 0, long_edge = 0;
};

BendAtVertex bend_at_vertex(const RowMatX3d& rest, Eigen::Index i, const RodMaterial& m, double dt) {
    const double area = pi * m.radius * m.radius;
    const double bend = m.youngs_modulus * pi * (m.radius * m.radius) * (m.radius * m.radius) / 4.0;
    const Eigen::Vector3d e = (rest.row(i) - rest.row(i - 1)).transpose();
    const Eigen::Vector3d f = (rest.row(i + 1) - rest.row(i)).transpose();
    const double a = e.norm(), b = f.norm();
    const double opening = 1.0 + e.dot(f) / (a * b);  // 1 + cos phi, > 0 as checked by add_rod
    const double turn = 2.0 / (std::min(a, b) * opening);
    BendAtVertex out;
    out.k = bend / ((a + b) / 2.0) * turn * turn;
    // Lumped vertex masses: half of each edge at its two ends.
    const double before = i >= 2 ? (rest.row(i - 1) - rest.row(i - 2)).norm() : 0.0;
    const double after = i + 2 < rest.rows() ? (rest.row(i + 2) - rest.row(i + 1)).norm() : 0.0;
    out.held = m.density * area * (before / 2.0 + a + b + after / 2.0);
    out.ratio = lone_bend_headroom * std::numeric_limits<double>::epsilon() * out.k * (dt * dt) / out.held;
    out.shorter = std::min(a, b);
    out.longer = std::max(a, b);
    out.short_edge = a < b ? i - 1 : i;
    out.long_edge = a < b ? i : i - 1;
    return out;
}

// A rod is taken (neighbours and pins may hold its bends), and keeps a
// note on the mode that most outweighs the mass it moves, for the message of
// a step that fails to factor. Three modes are weighed, each as
// lone_bend_headroom eps k dt^2 / m:
// - the bend at a vertex, against the three vertices it moves. Many bends in
//   a row fail sooner than one: a uniform steel rod of 40 edges of 0.5 mm,
//   free and quasi-static, stepped at 0.45 and failed from 0.9;
// - an edge's stretch, E A / l against its two vertices' mass, which
//   outweighs its bends once l is above about r / 2 (hair, thread). Free
//   rods of 0.1 and 0.3 mm edges (E 4e9, r 0.05 mm) stepped at 1.14 and
//   failed from 1.64 (quasi-static and backward Euler alike);
// - the twist between two edges, G J / l_v against their twist inertia,
//   within G / E of the stretch, so first only where nu < -0.5: at nu -0.9 the
//   same rods stepped at 2.73 and failed from 4.27. Pinned vertices do not
//   hold a rod's twist; a twist pin does.
// The mode whose ratio is furthest past its own onset names the edge; modes
// from half their onset up are noted.
struct RodModeOnset {
    double onset;
};
constexpr RodModeOnset bend_onset{0.5}, stretch_onset{1.5}, twist_onset{4.0};
constexpr double rod_note_floor = 0.5;  // of the onset

FactorizationNote worst_mode_note(const WorldConfig& config, const RowMatX3d& rest, const RodMaterial& m) {
    if (config.time_stepping == TimeStepping::Static || rest.rows() < 2) return {};
    const double dt = config.timestep;
    const double headroom = lone_bend_headroom * std::numeric_limits<double>::epsilon() * dt * dt;
    const double area = pi * m.radius * m.radius, polar = pi * m.radius * m.radius * m.radius * m.radius / 2.0;
    const double shear = m.youngs_modulus / (2.0 * (1.0 + m.poisson_ratio));
    const Eigen::Index edges = rest.rows() - 1;
    const auto length = [&](Eigen::Index j) {
        return j >= 0 && j < edges ? (rest.row(j + 1) - rest.row(j)).norm() : 0.0;
    };
    // Ties keep the first found (bends, then stretches, then twists, each
    // by index), so the note is the same on every run.
    const RodModeOnset* mode = nullptr;
    double worst = 0.0, k = 0.0, held = 0.0;
    Eigen::Index at = 0;
    BendAtVertex bend;
    const auto weigh = [&](const RodModeOnset& o, double ratio, Eigen::Index where, double stiffness, double mass) {
        if (mode != nullptr && !(ratio / o.onset > worst / mode->onset)) return false;
        mode = &o, worst = ratio, at = where, k = stiffness, held = mass;
        return true;
    };
    for (Eigen::Index i = 1; i < edges; ++i) {
        const BendAtVertex v = bend_at_vertex(rest, i, m, dt);
        if (weigh(bend_onset, v.ratio, i, v.k, v.held)) bend = v;
    }
    for (Eigen::Index j = 0; j < edges; ++j) {
        const double l = length(j);
        const double stiffness = m.youngs_modulus * area / l;
        const double mass = m.density * area * (length(j - 1) / 2.0 + l + length(j + 1) / 2.0);
        weigh(stretch_onset, headroom * stiffness / mass, j, stiffness, mass);
    }
    for (Eigen::Index i = 1; i < edges; ++i) {
        const double a = length(i - 1), b = length(i);
        const double stiffness = shear * polar / ((a + b) / 2.0);
        const double inertia = m.density * polar * (a + b);
        weigh(twist_onset, headroom * stiffness / inertia, i, stiffness, inertia);
    }
    if (mode == nullptr || !(worst > rod_note_floor * mode->onset)) return {};
    const std::string measure = fmt::format(
        "{:g} eps k dt^2 / m is {:.4g}; a free rod's steps can fail from about {:g}): ", lone_bend_headroom, worst,
        mode->onset);
    const char* cure = "pin the rod, lengthen the edge or merge it into its neighbour, or take a smaller time step";
    if (mode == &bend_onset)
        return {fmt::format("its edge {} ({:.6g} m beside edge {} of {:.6g} m) is the shortest for its mass at dt = "
                            "{:.6g} s: their bend at vertex {}, {:.4g} N/m, against the {:.4g} kg of the three "
                            "vertices it moves ({}",
                            bend.short_edge, bend.shorter, bend.long_edge, bend.longer, dt, at, k, held, measure),
                cure};
    if (mode == &stretch_onset)
        return {fmt::format("its edge {} ({:.6g} m) is the shortest for its mass at dt = {:.6g} s: its stretch, "
                            "{:.4g} N/m, against the {:.4g} kg of its two vertices ({}",
                            at, length(at), dt, k, held, measure),
                cure};
    const double a = length(at - 1), b = length(at);
    return {fmt::format("its edge {} ({:.6g} m beside edge {} of {:.6g} m) is the shortest for its twist inertia at "
                        "dt = {:.6g} s: their twist at vertex {}, {:.4g} N m/rad, against the {:.4g} kg m^2 of the "
                        "two edges it turns ({}",
                        a < b ? at - 1 : at, std::min(a, b), a < b ? at : at - 1, std::max(a, b), dt, at, k, held,
                        measure),
            "pin the rod and its twist (rods.pin_twist), lengthen the edge or merge it into its neighbour, or take a "
            "smaller time step"};
}

}  // namespace

Entity add_rod(World& world, const Eigen::Ref<const Eigen::MatrixXd>& X, const RodMaterial& material,
               double friction_mu) {
    if (X.rows() < 2 || X.cols() != 3) throw std::runtime_error("rods::add_rod: X must be (num_verts >= 2, 3)");
    RowMatX3d rest = X;
    // A zero-length (or non-finite) rest edge has no tangent and divides every
    // stiffness by zero; the solver could never accept a step of such a rod.
    double shortest = std::numeric_limits<double>::infinity(), longest = 0.0;
    for (Eigen::Index j = 0; j + 1 < rest.rows(); ++j) {
        const double L = (rest.row(j + 1) - rest.row(j)).norm();
        if (!(L > 0.0) || !std::isfinite(L))
            throw std::invalid_argument("rods::add_rod: every edge of X must have a positive finite length");
        // The bend and twist terms divide by a length squared. Named by its
        // stable norm: the plain one has lost digits to underflow there.
        if (!squarable(1.0 / L))
            throw std::invalid_argument(fmt::format(
                "rods::add_rod: edge {} is too short to simulate ({:.6g} m: the rod's terms divide by its length "
                "squared, which overflows below {:.4g} m)",
                j, (rest.row(j + 1) - rest.row(j)).stableNorm(), 1.0 / largest_squarable()));
        shortest = std::min(shortest, L);
        longest = std::max(longest, L);
    }
    // Adjacent edges share a vertex, whose stiffness then spans their length
    // ratio (squared in the bend terms): too short an edge beside a long one
    // is one no step can factor.
    for (Eigen::Index j = 0; j + 2 < rest.rows(); ++j) {
        const double a = (rest.row(j + 1) - rest.row(j)).norm();
        const double b = (rest.row(j + 2) - rest.row(j + 1)).norm();
        if (!(std::min(a, b) / std::max(a, b) >= smallest_shape_measure())) {
            const Eigen::Index short_edge = a < b ? j : j + 1;
            throw std::invalid_argument(fmt::format(
                "rods::add_rod: edge {} is degenerate ({:.6g} m long against its neighbour edge {} of {:.6g} m: the "
                "ratio {:.4g} is below {:.4g}, too short for any step to factor)",
                short_edge, std::min(a, b), a < b ? j + 1 : j, std::max(a, b), std::min(a, b) / std::max(a, b),
                smallest_shape_measure()));
        }
    }
    // Two consecutive edges pointing in opposite directions have no curvature
    // binormal: the bend and twist terms divide by |e||f| + e.f, so no step of
    // such a rod could ever be taken. Within round-off of a full reversal the
    // Hessian is already too ill-conditioned to factorise.
    for (Eigen::Index i = 1; i + 1 < rest.rows(); ++i) {
        const Eigen::Vector3d e = (rest.row(i) - rest.row(i - 1)).transpose();
        const Eigen::Vector3d f = (rest.row(i + 1) - rest.row(i)).transpose();
        const double lengths = e.norm() * f.norm();
        if (!(lengths + e.dot(f) > 1e-10 * lengths))
            throw std::invalid_argument(
                "rods::add_rod: consecutive edges of X must not point in opposite directions (the rod folds back on "
                "itself at vertex " +
                std::to_string(i) + ")");
    }
    check_material(material, shortest, longest);
    FactorizationNote note = worst_mode_note(world.config, rest, material);
    if (!(friction_mu >= 0.0)) throw std::invalid_argument("rods::add_rod: friction_mu must be >= 0");
    if (!std::isfinite(friction_mu)) throw std::invalid_argument("rods::add_rod: friction_mu must be finite");
    require_squarable_friction("rods::add_rod", friction_mu);

    // Everything is checked: from here on nothing throws on the caller's values.
    Registry& reg = world.registry;
    check_structure_open(world, "rods::add_rod");
    const Entity e = reg.create();
    reg.emplace<BodyTag>(e);
    reg.emplace<RestPositions>(e, RestPositions{rest});
    reg.emplace<RodPositions>(e, RodPositions{rest});
    reg.emplace<RodVelocities>(e, RodVelocities{RowMatX3d::Zero(rest.rows(), 3)});
    reg.emplace<RodBody>(e, RodBody{material});
    reg.emplace<RodPinnedVertices>(e);
    reg.emplace<RodPinnedTwists>(e);
    reg.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
    if (!note.text.empty()) reg.emplace<FactorizationNote>(e, std::move(note));
    return e;
}

void pin_vertices(World& world, Entity body, const std::vector<std::int64_t>& indices) {
    auto& pins = component_or_throw<RodPinnedVertices>(world.registry, body);
    check_structure_open(world, "rods::pin_vertices");
    const std::int64_t verts = component_or_throw<RestPositions>(world.registry, body).value.rows();
    merge_sorted_unique(pins.value, indices, verts, "rods::pin_vertices", "vertices");
    bump_structure_stamp(world.registry);
}

void pin_twist(World& world, Entity body, const std::vector<std::int64_t>& edge_indices) {
    auto& pins = component_or_throw<RodPinnedTwists>(world.registry, body);
    check_structure_open(world, "rods::pin_twist");
    const std::int64_t edges = component_or_throw<RestPositions>(world.registry, body).value.rows() - 1;
    merge_sorted_unique(pins.value, edge_indices, edges, "rods::pin_twist", "edges");
    bump_structure_stamp(world.registry);
}

RowMatX3d read_positions(World& world, Entity body) {
    return component_or_throw<RodPositions>(world.registry, body).value;
}

Entity add_rod_muscle(World& world, Entity body, const std::vector<std::int64_t>& path_vertices, double f_max,
                      double l_opt, double l_tendon_slack, double pennation, double activation) {
    if (path_vertices.size() < 2)
        throw std::runtime_error("rods::add_rod_muscle: path_vertices must have >= 2 vertices");
    Registry& reg = world.registry;
    const RowMatX3d& P = component_or_throw<RodPositions>(reg, body).value;
    const std::int64_t rows = P.rows();
    for (std::int64_t i : path_vertices)
        if (i < 0 || i >= rows) throw std::runtime_error("rods::add_rod_muscle: path vertex out of range for its rod");
    if (!(std::isfinite(f_max) && f_max >= 0.0))
        throw std::invalid_argument("rods::add_rod_muscle: f_max must be finite and >= 0");
    if (!(std::isfinite(l_opt) && l_opt > 0.0))
        throw std::invalid_argument("rods::add_rod_muscle: l_opt must be finite and > 0");
    if (!std::isfinite(l_tendon_slack))
        throw std::invalid_argument("rods::add_rod_muscle: l_tendon_slack must be finite");
    // A tendon is a length: a negative one stretches the fibre past anything
    // the path reaches, and its passive stiffness can leave no step the
    // solver accepts.
    if (l_tendon_slack < 0.0) throw std::invalid_argument("rods::add_rod_muscle: l_tendon_slack must be >= 0");
    // At a right angle the fibres carry nothing along the path and the
    // normalised length divides by zero.
    if (!(std::abs(pennation) < pi / 2.0))
        throw std::invalid_argument("rods::add_rod_muscle: pennation must be finite with |pennation| < pi/2");
    if (!std::isfinite(activation))
        throw std::invalid_argument("rods::add_rod_muscle: activation must be finite");
    require_squarable_tension("rods::add_rod_muscle", f_max, std::cos(pennation), activation);

    RodMuscle muscle;
    muscle.path_vertices.assign(path_vertices.begin(), path_vertices.end());
    muscle.f_max = f_max;
    muscle.l_opt = l_opt;
    muscle.l_tendon_slack = l_tendon_slack;
    muscle.cos_pennation = std::cos(pennation);
    muscle.activation = activation;

    double rest_length = 0.0;
    for (std::size_t k = 1; k < muscle.path_vertices.size(); ++k)
        rest_length += (P.row(muscle.path_vertices[k]) - P.row(muscle.path_vertices[k - 1])).norm();

    // A fibre far shorter than its path gives a passive force (and energy)
    // that overflows at the start state, which no step could ever accept.
    RodHostMuscle probe;
    probe.f_max = muscle.f_max;
    probe.l_opt = muscle.l_opt;
    probe.l_tendon_slack = muscle.l_tendon_slack;
    probe.cos_pennation = muscle.cos_pennation;
    probe.activation = muscle.activation;
    const HillState hill = hill_law(probe, rest_length);
    if (!(std::isfinite(hill.tension) && std::isfinite(hill.energy) && std::isfinite(hill.stiffness)))
        throw std::invalid_argument(
            "rods::add_rod_muscle: the Hill force at the current path length is not finite (l_opt too short for the "
            "path)");

    check_structure_open(world, "rods::add_rod_muscle");
    const Entity m = reg.create();
    reg.emplace<ParentBody>(m, ParentBody{body});
    reg.emplace<RodMuscle>(m, std::move(muscle));
    reg.emplace<RodMuscleState>(m, RodMuscleState{rest_length, 0.0});
    return m;
}

std::int32_t num_muscles(World& world, Entity body) {
    Registry& reg = world.registry;
    const Storage<ParentBody>* parents = reg.find_storage<ParentBody>();
    const Storage<RodMuscle>* muscles = reg.find_storage<RodMuscle>();
    if (parents == nullptr || muscles == nullptr) return 0;
    std::int32_t n = 0;
    for (Entity e : *muscles) {
        const ParentBody* p = parents->try_get(e);
        if (p != nullptr && p->body == body) ++n;
    }
    return n;
}

void set_muscle_activation(World& world, Entity muscle, double activation) {
    RodMuscle& m = component_or_throw<RodMuscle>(world.registry, muscle);
    if (!std::isfinite(activation))
        throw std::invalid_argument("rods::set_muscle_activation: activation must be finite");
    require_squarable_tension("rods::set_muscle_activation", m.f_max, m.cos_pennation, activation);
    m.activation = activation;
}

double muscle_activation(World& world, Entity muscle) {
    return component_or_throw<RodMuscle>(world.registry, muscle).activation;
}

double muscle_length(World& world, Entity muscle) {
    return component_or_throw<RodMuscleState>(world.registry, muscle).length;
}

double muscle_force(World& world, Entity muscle) {
    return component_or_throw<RodMuscleState>(world.registry, muscle).force;
}

}  // namespace quoril::rods
