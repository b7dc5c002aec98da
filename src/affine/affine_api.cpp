#include "affine/affine_api.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "affine/joint_compilation.hpp"
#include "affine/line_muscles.hpp"
#include "affine/surface_mass_properties.hpp"
#include "contact/contact_components.hpp"
#include "core/overflow_bound.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"
#include "geometry/aabb.hpp"
#include "geometry/mesh_topology.hpp"
#include "geometry/qbvh.hpp"
#include "geometry/surface_winding.hpp"

namespace quoril::affine {

namespace {

template <class T>
std::int32_t count_of(World& world) {
    const Storage<T>* s = world.registry.find_storage<T>();
    return s ? static_cast<std::int32_t>(s->size()) : 0;
}

void check_triangles(const RowMatX3d& V, const AffineTriangles& F) {
    if (F.cols() != 3) throw std::invalid_argument("affine::add_affine_body: F must have 3 columns (one triangle per row)");
    const std::int64_t n = V.rows();
    for (Eigen::Index c = 0; c < F.cols(); ++c)
        for (Eigen::Index r = 0; r < F.rows(); ++r)
            if (F(r, c) < 0 || F(r, c) >= n)
                throw std::invalid_argument("affine::add_affine_body: F holds a vertex index outside [0, number of vertices)");
}

AffineJoint make_joint(AffineJointKind kind, Entity body_i, const Eigen::Vector3d& p0, const Eigen::Vector3d& u,
                       const Eigen::Vector3d& w, std::optional<Entity> body_j, double stiffness) {
    AffineJoint j;
    j.kind = kind;
    j.body_i = body_i;
    j.p0 = p0;
    j.u = u;
    j.w = w;
    j.grounded = !body_j.has_value();
    j.body_j = body_j ? *body_j : null_entity;
    j.stiffness = stiffness;
    return j;
}

// Every check below runs before anything is created or written, so a refused
// call leaves the world exactly as it was. Where the simulator build used to
// be the first to refuse a value, the call refuses it with the same words.

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

void require_closed_surface(const AffineTriangles& F) {
    const std::optional<UnpairedEdge> edge = first_unpaired_edge(F);
    if (!edge) return;
    const auto [a, b, uses, forward] = *edge;
    std::string how;
    if (uses >= 2 && (forward == 0 || forward == uses))
        how = fmt::format(", {} running along it in the same direction", uses == 2 ? "both" : "all");
    else if (uses >= 2)
        how = fmt::format(", {} running from {} to {} and {} from {} to {}", forward, a, b, uses - forward, b, a);
    refuse(fmt::format(
        "affine::add_affine_body: edge ({}, {}) is used by {} triangle{}{}; a closed, outward-wound surface shares "
        "every edge between exactly two triangles running along it in opposite directions (a triangle that repeats "
        "a vertex is not counted)",
        a, b, uses, uses == 1 ? "" : "s", how));
}

// Solid angle of triangle t of F seen from p, signed by its winding.
double solid_angle(const RowMatX3d& V, const AffineTriangles& F, Eigen::Index t, const Eigen::Vector3d& p) {
    const Eigen::Vector3d a = V.row(F(t, 0)).transpose() - p;
    const Eigen::Vector3d b = V.row(F(t, 1)).transpose() - p;
    const Eigen::Vector3d c = V.row(F(t, 2)).transpose() - p;
    const double la = a.norm(), lb = b.norm(), lc = c.norm();
    const double num = a.dot(b.cross(c));
    const double den = la * lb * lc + a.dot(b) * lc + a.dot(c) * lb + b.dot(c) * la;
    return 2.0 * std::atan2(num, den);
}

// Each closed surface of F adds its own volume integrals, so one wound inward
// subtracts its mass. That is right for a cavity only: it must lie inside
// outward-wound surfaces, where the other surfaces wind around it at least
// once. Anywhere else the mass moments belong to no solid and every step
// fails to factorize. A surface counts as inward when its signed volume is
// negative beyond rounding (a flat one adds nothing either way); the winding
// number is read at the centroid of its first triangle. A closed surface
// winds zero times around a point outside its bounding box, so only the
// surfaces whose boxes hold the point are summed, found through one tree
// over the surfaces' boxes: a body of many small cavities costs about its
// triangle count, not its square.
void require_cavities_inside(const RowMatX3d& V, const AffineTriangles& F) {
    std::vector<std::int32_t> label;
    const std::int32_t count = label_closed_surfaces(F, label);
    if (count < 2) return;
    const auto K = static_cast<std::size_t>(count);
    std::vector<double> volume(K, 0.0), scale(K, 0.0);
    std::vector<Eigen::Index> first(K, -1);
    std::vector<Aabb> box(K, Aabb::empty());
    std::vector<std::int64_t> start(K + 1, 0);  // each surface's triangles, as a run of `members`
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const std::int32_t k = label[static_cast<std::size_t>(t)];
        if (k < 0) continue;
        const auto ks = static_cast<std::size_t>(k);
        if (first[ks] < 0) first[ks] = t;
        ++start[ks + 1];
        // About the surface's own first vertex, so far-off surfaces keep their digits.
        const Eigen::Vector3d o = V.row(F(first[ks], 0)).transpose();
        const double d = (V.row(F(t, 0)).transpose() - o)
                             .dot((V.row(F(t, 1)).transpose() - o).cross(V.row(F(t, 2)).transpose() - o)) /
                         6.0;
        volume[ks] += d;
        scale[ks] += std::abs(d);
        for (int c = 0; c < 3; ++c) box[ks].expand(V.row(F(t, c)).transpose());
    }
    std::vector<std::size_t> inward;
    for (std::size_t k = 0; k < K; ++k)
        if (volume[k] < -1e-9 * scale[k]) inward.push_back(k);
    if (inward.empty()) return;
    for (std::size_t k = 0; k < K; ++k) start[k + 1] += start[k];
    std::vector<Eigen::Index> members(static_cast<std::size_t>(start[K]));
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (Eigen::Index t = 0; t < F.rows(); ++t) {
            const std::int32_t k = label[static_cast<std::size_t>(t)];
            if (k >= 0) members[static_cast<std::size_t>(next[static_cast<std::size_t>(k)]++)] = t;
        }
    }
    Qbvh tree;
    tree.build(box);
    // Surfaces of many triangles are summed through their own hierarchy, so a
    // fine outer surface around many cavities stays near linear too.
    constexpr std::int64_t direct_sum_limit = 64;
    std::vector<std::int32_t> hierarchy_of(K, -1);
    std::vector<SurfaceWinding> hierarchies;
    for (std::size_t k = 0; k < K; ++k) {
        if (start[k + 1] - start[k] <= direct_sum_limit) continue;
        std::vector<Eigen::Vector3i> tris;
        tris.reserve(static_cast<std::size_t>(start[k + 1] - start[k]));
        for (std::int64_t j = start[k]; j < start[k + 1]; ++j) {
            const Eigen::Index t = members[static_cast<std::size_t>(j)];
            tris.emplace_back(F(t, 0), F(t, 1), F(t, 2));
        }
        hierarchy_of[k] = static_cast<std::int32_t>(hierarchies.size());
        hierarchies.emplace_back(V, std::move(tris));
    }
    std::vector<double> winding(inward.size(), 0.0);
    using Range = tbb::blocked_range<std::size_t>;
    tbb::parallel_for(Range(0, inward.size()), [&](const Range& r) {
        std::vector<std::int32_t> around;  // the surfaces whose boxes hold the point, one list per chunk
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const std::size_t k = inward[i];
            const Eigen::Index t0 = first[k];
            const Eigen::Vector3d p =
                (V.row(F(t0, 0)).transpose() + V.row(F(t0, 1)).transpose() + V.row(F(t0, 2)).transpose()) / 3.0;
            around.clear();
            tree.query_overlap(Aabb::point(p), [&](std::int32_t l) {
                if (static_cast<std::size_t>(l) != k) around.push_back(l);
            });
            // Summed in surface order, whatever order the tree visits them in.
            std::sort(around.begin(), around.end());
            double sum = 0.0;
            for (const std::int32_t l : around) {
                const auto ls = static_cast<std::size_t>(l);
                if (hierarchy_of[ls] >= 0) {
                    sum += 4.0 * std::numbers::pi * hierarchies[static_cast<std::size_t>(hierarchy_of[ls])].winding(p);
                    continue;
                }
                for (std::int64_t j = start[ls]; j < start[ls + 1]; ++j)
                    sum += solid_angle(V, F, members[static_cast<std::size_t>(j)], p);
            }
            winding[i] = sum / (4.0 * std::numbers::pi);
        }
    });
    for (std::size_t i = 0; i < inward.size(); ++i) {
        if (winding[i] >= 0.5) continue;
        const std::size_t k = inward[i];
        refuse(fmt::format(
            "affine::add_affine_body: the closed surface through triangle {} is wound inward (it encloses {:.6g} "
            "m^3 with its normals pointing in) but lies inside no outward-wound surface of the body; an inward-wound "
            "surface can only bound a cavity inside the solid, so flip its triangles if it is a solid of its own",
            first[k], -volume[k]));
    }
}

void require_finite(double v, const char* fn, const char* name) {
    if (!std::isfinite(v)) refuse(fmt::format("{}: {} must be finite", fn, name));
}

void require_finite(const Eigen::Vector3d& v, const char* fn, const char* name) {
    if (!v.allFinite()) refuse(fmt::format("{}: {} must be finite", fn, name));
}

void require_stiffness(double k, const char* fn) {
    if (!(std::isfinite(k) && k >= 0.0)) refuse(fmt::format("{}: stiffness must be finite and >= 0", fn));
    // The stiffness is the term's Hessian entry and scales its force; the
    // solver squares both.
    if (!squarable(k))
        refuse(fmt::format("{}: stiffness {} overflows the energy (it must stay below {:.4g})", fn, k,
                           largest_squarable()));
}

bool is_affine_body(const Registry& reg, Entity e) { return reg.try_get<AffineBody>(e) != nullptr; }

void require_affine_body(const Registry& reg, Entity e, const std::string& context) {
    if (!is_affine_body(reg, e)) refuse(context + ": " + entity_to_string(e) + " is not a body of this module");
}

// The joint a limit or an actuator refers to: the missing-component words of
// the registry, raised as a bad argument.
const AffineJoint& joint_of(const Registry& reg, Entity joint) {
    const AffineJoint* J = reg.try_get<AffineJoint>(joint);
    if (J) return *J;
    if (reg.valid(joint)) refuse(entity_to_string(joint) + " has no " + component_label<AffineJoint>());
    refuse(entity_to_string(joint) + " is not an entity of this world");
}

void require_joint_bodies(const Registry& reg, const AffineJoint& J, const std::string& context) {
    require_affine_body(reg, J.body_i, context + "body_i");
    if (!J.grounded) require_affine_body(reg, J.body_j, context + "body_j");
}

// A joint binds two bodies or one body to the world; one from a body to
// itself constrains nothing, and with contact on its excluded pair would name
// the body twice at every step, with no call that removes it.
void require_two_bodies(const AffineJoint& J, const char* fn) {
    if (!J.grounded && J.body_i == J.body_j)
        refuse(fmt::format(
            "{}: body_i and body_j are the same body {}; a joint binds two bodies (leave body_j out to hold body_i "
            "to the world)",
            fn, entity_to_string(J.body_i)));
}

bool degenerate_axis(const Eigen::Vector3d& u) { return !(u.norm() >= 1e-12); }

constexpr const char* kFixedAxesMessage =
    "affine fixed joint: axis_u and axis_v must be nonzero and non-collinear (they span the weld frame)";
constexpr const char* kPrismaticAxisMessage = "affine prismatic joint: degenerate joint axis";

// Names a joint record's fields take in the calling function.
struct JointNames {
    const char* fn;
    const char* p0;
    const char* u;
    const char* w;
    const char* p0_plus_u = nullptr;  // the name of the point p0 + u, where the call has one
};

// A joint point p binds a body through its lever arm r = p - c about the
// body's centre of mass: the point moves as t + A r, so each of the joint's
// points adds k r r^T to the Hessian block on the columns of A. Where their
// sum overflows, every step ends with a NaN residual and holds every body of
// the world still, and no later call can move the points.
void require_bounded_lever_arms(const Registry& reg, const AffineJoint& J, const JointNames& names) {
    const double k = J.stiffness;
    struct Point {
        Eigen::Vector3d p;
        std::string name;
    };
    std::vector<Point> points{{J.p0, names.p0}};
    if (J.kind == AffineJointKind::Revolute || J.kind == AffineJointKind::Fixed)
        points.push_back({J.p0 + J.u, names.p0_plus_u ? names.p0_plus_u : fmt::format("{} + {}", names.p0, names.u)});
    if (J.kind == AffineJointKind::Fixed) points.push_back({J.p0 + J.w, fmt::format("{} + {}", names.p0, names.w)});
    // n k r^2 below the largest double (r^2 itself, for a soft joint).
    const double largest = std::numeric_limits<double>::max() / static_cast<double>(points.size());
    const double bound = std::sqrt(largest / std::max(k, 1.0));
    std::vector<Entity> bodies{J.body_i};
    if (!J.grounded) bodies.push_back(J.body_j);
    for (const Point& point : points)
        for (const Entity b : bodies) {
            const Eigen::Vector3d& c = component_or_throw<AffineCenterOfMass>(reg, b).value;
            const double r = (point.p - c).stableNorm();
            if (!(r <= bound))
                refuse(fmt::format(
                    "{}: {} ({:g}, {:g}, {:g}) lies {:.4g} m from the centre of mass of {}; with stiffness {:g} N/m "
                    "its lever arm overflows the joint's Hessian ({} point{} of stiffness * r^2 each must sum below "
                    "{:.4g}, so r below {:.4g} m)",
                    names.fn, point.name, point.p.x(), point.p.y(), point.p.z(), r, entity_to_string(b), k,
                    points.size(), points.size() == 1 ? "" : "s", std::numeric_limits<double>::max(), bound));
        }
}

void check_joint(const Registry& reg, const AffineJoint& J, const JointNames& names) {
    const int kind = static_cast<int>(J.kind);
    if (kind < 0 || kind > 3) refuse(fmt::format("{}: kind must be Spherical, Revolute, Fixed or Prismatic", names.fn));
    require_finite(J.p0, names.fn, names.p0);
    if (J.kind != AffineJointKind::Spherical) require_finite(J.u, names.fn, names.u);
    if (J.kind == AffineJointKind::Fixed) require_finite(J.w, names.fn, names.w);
    require_stiffness(J.stiffness, names.fn);
    switch (J.kind) {
        case AffineJointKind::Revolute:
            if (degenerate_axis(J.u))
                refuse(fmt::format("{}: the hinge axis {} must be nonzero", names.fn, names.u));
            break;
        case AffineJointKind::Fixed: {
            const double nu = J.u.norm(), nw = J.w.norm();
            if (nu < 1e-12 || nw < 1e-12 || 1e-9 * nu * nw > J.u.cross(J.w).norm()) refuse(kFixedAxesMessage);
            break;
        }
        case AffineJointKind::Prismatic:
            if (degenerate_axis(J.u)) refuse(kPrismaticAxisMessage);
            break;
        default:
            break;
    }
    require_joint_bodies(reg, J, "affine joint references");
    require_two_bodies(J, names.fn);
    require_bounded_lever_arms(reg, J, names);
}

Eigen::Vector3d world_point(const AffineBodyTransform& tf, const Eigen::Vector3d& X) { return tf.A * X + tf.t; }

// The joint's scalar coordinate in the bodies' current (published) poses:
// the hinge angle or the slide, as the limit terms measure it.
double current_joint_coordinate(const Registry& reg, const AffineJoint& J) {
    const AffineBodyTransform& ti = component_or_throw<AffineBodyTransform>(reg, J.body_i);
    const AffineBodyTransform identity{};
    const AffineBodyTransform& tj = J.grounded ? identity : component_or_throw<AffineBodyTransform>(reg, J.body_j);
    const Eigen::Vector3d axis = J.u.normalized();
    if (J.kind == AffineJointKind::Revolute) {
        const auto [ref_a, ref_b] = orthonormal_complement(axis);
        const Eigen::Vector3d ri = ti.A * ref_a;
        return std::atan2(ri.dot(tj.A * ref_b), ri.dot(tj.A * ref_a));
    }
    const Eigen::Vector3d gap = world_point(ti, J.p0) - world_point(tj, J.p0);
    return (tj.A * axis).dot(gap);
}

// The step's inertia energy starts at the body's kinetic energy and its
// residual at the momentum: a speed whose square overflows, or a kinetic
// energy past largest_kinetic_energy, would make every later step raise.
// The energy is bounded from above by 0.5 m (|v|^2 + |omega|^2 |A|_F^2 R^2),
// R the farthest surface vertex from the centre of mass (the solid lies
// within that ball), summed in long double so the test cannot overflow.
void require_bounded_kinetic_energy(const Registry& reg, Entity body, const Eigen::Vector3d& v,
                                    const Eigen::Vector3d& omega) {
    constexpr const char* fn = "affine::set_velocity";
    for (int c = 0; c < 3; ++c) {
        if (!squarable(v[c]))
            refuse(fmt::format("{}: v has a component of {} m/s, whose square overflows the energy (every component "
                               "must stay below {:.4g} m/s)",
                               fn, v[c], largest_squarable()));
        if (!squarable(omega[c]))
            refuse(fmt::format("{}: omega has a component of {} rad/s, whose square overflows the energy (every "
                               "component must stay below {:.4g} rad/s)",
                               fn, omega[c], largest_squarable()));
    }
    const AffineBody& b = component_or_throw<AffineBody>(reg, body);
    const double density = component_or_throw<AffineBodyMaterial>(reg, body).density;
    const Eigen::Vector3d c = component_or_throw<AffineCenterOfMass>(reg, body).value;
    const Eigen::Matrix3d& A = component_or_throw<AffineBodyTransform>(reg, body).A;
    const double mass = density * surface_mass_sums(b.V, b.F)[0];
    double R2 = 0.0;
    for (Eigen::Index i = 0; i < b.V.rows(); ++i) R2 = std::max(R2, (b.V.row(i).transpose() - c).squaredNorm());
    const auto sq = [](double x) { return static_cast<long double>(x) * x; };
    const long double energy =
        0.5L * mass *
        (sq(v.x()) + sq(v.y()) + sq(v.z()) +
         (sq(omega.x()) + sq(omega.y()) + sq(omega.z())) * static_cast<long double>(A.squaredNorm()) * R2);
    if (energy > largest_kinetic_energy)
        refuse(fmt::format("{}: v {} m/s and omega {} rad/s give the body ({:.4g} kg) a kinetic energy of up to "
                           "{:.4g} J, which overflows the energy (it must stay below {:.4g} J)",
                           fn, v.norm(), omega.norm(), mass, static_cast<double>(energy),
                           static_cast<double>(largest_kinetic_energy)));
}

// The step predicts the body's map as A + h [omega]x A, which departs from a
// rotation by about h |omega|: the orthogonality energy there, stiffness *
// volume * |A^T A - I|^2, grows as (h omega)^4 and the solve heads for it from
// the first iterate, so it must stay finite as the kinetic energy must. A
// static world predicts nothing from the velocity.
void require_bounded_predicted_stretch(const World& world, Entity body, const Eigen::Vector3d& omega) {
    constexpr const char* fn = "affine::set_velocity";
    const TimeStepping stepping = world.config.time_stepping;
    if (stepping == TimeStepping::QuasiStatic || stepping == TimeStepping::Static) return;
    const Registry& reg = world.registry;
    const AffineBody& b = component_or_throw<AffineBody>(reg, body);
    const AffineBodyMaterial& material = component_or_throw<AffineBodyMaterial>(reg, body);
    const Eigen::Matrix3d& A = component_or_throw<AffineBodyTransform>(reg, body).A;
    const double h = world.config.timestep;
    using Mat3l = Eigen::Matrix<long double, 3, 3>;
    Mat3l W;
    W << 0.0L, -omega.z(), omega.y(), omega.z(), 0.0L, -omega.x(), -omega.y(), omega.x(), 0.0L;
    const Mat3l Al = A.cast<long double>();
    const Mat3l P = Al + static_cast<long double>(h) * (W * Al);
    const long double deviation = (P.transpose() * P - Mat3l::Identity()).squaredNorm();
    const double weight = surface_mass_sums(b.V, b.F)[0] * material.stiffness;  // J
    const long double energy = static_cast<long double>(weight) * deviation;
    if (energy > largest_kinetic_energy)
        refuse(fmt::format("{}: omega {:.4g} rad/s turns the body by {:.4g} rad in a step of {:g} s, which its "
                           "affine map predicts as a stretch whose orthogonality energy (stiffness {:g} Pa * volume "
                           "{:.4g} m^3 * |A^T A - I|^2) is {:.4g} J and overflows the energy (it must stay below "
                           "{:.4g} J)",
                           fn, omega.norm(), h * omega.norm(), h, material.stiffness, weight / material.stiffness,
                           energy, static_cast<double>(largest_kinetic_energy)));
}

}  // namespace

Entity add_affine_body(World& world, const RowMatX3d& V, const AffineTriangles& F, double density, double stiffness,
                       double friction_mu) {
    check_triangles(V, F);
    if (!V.allFinite()) throw std::invalid_argument("affine::add_affine_body: V must be finite");
    const SurfaceMassSums sums = surface_mass_sums(V, F);
    const double volume = sums[0];
    if (!(volume > 0.0))
        throw std::runtime_error(
            "affine: body has non-positive volume; check that the surface mesh is closed with outward-wound triangles");
    // The mass moments are surface integrals: with a hole or a flipped patch
    // they belong to no solid even where the volume comes out positive, and
    // every step would fail to factorize.
    require_closed_surface(F);
    require_cavities_inside(V, F);
    // Contact weighs each surface vertex by the area of its triangles; a body
    // that never meets contact may keep stray vertices.
    const std::int64_t stray = first_vertex_in_no_triangle(V.rows(), F);
    if (stray >= 0 && contact_enabled(world.registry))
        throw std::invalid_argument("affine::add_affine_body: vertex " + std::to_string(stray) +
                                    " is in no triangle of F, so it has no area for contact; drop unreferenced "
                                    "vertices");
    // Refused before anything is created, so a failed call leaves the world as it was.
    if (!(density > 0.0) || !std::isfinite(density))
        throw std::invalid_argument("affine::add_affine_body: density must be > 0 and finite");
    if (!(stiffness >= 0.0) || !std::isfinite(stiffness))
        throw std::invalid_argument("affine::add_affine_body: stiffness must be >= 0 and finite");
    // A modulus like any other: the orthogonality Hessian is stiffness times volume-weighted terms of order one.
    if (!squarable(stiffness))
        throw std::invalid_argument(fmt::format(
            "affine::add_affine_body: stiffness {} overflows the energy (like any modulus it must stay below {:.4g} "
            "Pa)",
            stiffness, largest_squarable()));
    if (!(friction_mu >= 0.0)) throw std::invalid_argument("affine::add_affine_body: friction_mu must be >= 0");
    if (!std::isfinite(friction_mu)) throw std::invalid_argument("affine::add_affine_body: friction_mu must be finite");
    require_squarable_friction("affine::add_affine_body", friction_mu);
    const Eigen::Vector3d c = 0.5 * Eigen::Vector3d(sums[1], sums[2], sums[3]) / volume;

    Registry& reg = world.registry;
    check_structure_open(world, "affine::add_affine_body");
    const Entity e = reg.create();
    reg.emplace<AffineBody>(e, AffineBody{V, F});
    reg.emplace<AffineBodyMaterial>(e, AffineBodyMaterial{density, stiffness});
    reg.emplace<AffineCenterOfMass>(e, AffineCenterOfMass{c});
    reg.emplace<AffineBodyTransform>(e, AffineBodyTransform{});
    reg.emplace<AffineVelocityCommand>(e, AffineVelocityCommand{});
    reg.emplace<BodyTag>(e);
    reg.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
    reg.emplace<NoSelfContact>(e);
    if (stray >= 0) reg.emplace<VertexWithoutArea>(e, VertexWithoutArea{stray});
    return e;
}

namespace {

Entity create_joint(World& world, const AffineJoint& joint) {
    Registry& reg = world.registry;
    const Entity e = reg.create();
    reg.emplace<AffineJoint>(e, joint);
    if (!joint.grounded) reg.emplace<ExcludedBodyPairs>(e, ExcludedBodyPairs{joint.body_i, joint.body_j});
    return e;
}

Entity add_checked_joint(World& world, const AffineJoint& joint, const JointNames& names) {
    check_joint(world.registry, joint, names);
    check_structure_open(world, names.fn);
    return create_joint(world, joint);
}

}  // namespace

Entity add_joint(World& world, const AffineJoint& joint) {
    return add_checked_joint(world, joint, {"affine::add_joint", "p0", "u", "w"});
}

Entity add_spherical_joint(World& world, Entity body_i, const Eigen::Vector3d& anchor, std::optional<Entity> body_j,
                           double stiffness) {
    return add_checked_joint(world,
                             make_joint(AffineJointKind::Spherical, body_i, anchor, Eigen::Vector3d::Zero(),
                                        Eigen::Vector3d::Zero(), body_j, stiffness),
                             {"affine::add_spherical_joint", "anchor", "", ""});
}

Entity add_revolute_joint(World& world, Entity body_i, const Eigen::Vector3d& axis_p0, const Eigen::Vector3d& axis_p1,
                          std::optional<Entity> body_j, double stiffness) {
    constexpr const char* fn = "affine::add_revolute_joint";
    require_finite(axis_p0, fn, "axis_p0");
    require_finite(axis_p1, fn, "axis_p1");
    return add_checked_joint(world,
                             make_joint(AffineJointKind::Revolute, body_i, axis_p0, axis_p1 - axis_p0,
                                        Eigen::Vector3d::Zero(), body_j, stiffness),
                             {fn, "axis_p0", "axis_p1 - axis_p0", "", "axis_p1"});
}

Entity add_fixed_joint(World& world, Entity body_i, const Eigen::Vector3d& origin, const Eigen::Vector3d& axis_u,
                       const Eigen::Vector3d& axis_v, std::optional<Entity> body_j, double stiffness) {
    return add_checked_joint(world, make_joint(AffineJointKind::Fixed, body_i, origin, axis_u, axis_v, body_j, stiffness),
                             {"affine::add_fixed_joint", "origin", "axis_u", "axis_v"});
}

Entity add_prismatic_joint(World& world, Entity body_i, const Eigen::Vector3d& anchor, const Eigen::Vector3d& axis,
                           std::optional<Entity> body_j, double stiffness) {
    return add_checked_joint(world,
                             make_joint(AffineJointKind::Prismatic, body_i, anchor, axis, Eigen::Vector3d::Zero(),
                                        body_j, stiffness),
                             {"affine::add_prismatic_joint", "anchor", "axis", ""});
}

Entity add_actuator(World& world, Entity joint, double stiffness) {
    Registry& reg = world.registry;
    const AffineJoint& J = joint_of(reg, joint);
    require_joint_bodies(reg, J, "affine actuator references");
    switch (J.kind) {
        case AffineJointKind::Fixed:
            refuse("affine actuator: fixed (weld) joints have no free DOF to drive");
        case AffineJointKind::Revolute:
            if (degenerate_axis(J.u)) refuse("affine revolute actuator: degenerate joint axis");
            break;
        case AffineJointKind::Prismatic:
            if (degenerate_axis(J.u)) refuse(kPrismaticAxisMessage);
            break;
        default:
            break;
    }
    require_stiffness(stiffness, "affine::add_actuator");
    check_structure_open(world, "affine::add_actuator");
    const Entity e = reg.create();
    AffineActuator a;
    a.joint = joint;
    a.stiffness = stiffness;
    reg.emplace<AffineActuator>(e, a);
    reg.emplace<AffineActuatorValue>(e, AffineActuatorValue{});
    return e;
}

Entity add_joint_limit(World& world, Entity joint, double lo, double hi, double margin, double stiffness) {
    constexpr const char* fn = "affine::add_joint_limit";
    Registry& reg = world.registry;
    // In the order the simulator build checked them.
    const AffineJoint& J = joint_of(reg, joint);
    require_joint_bodies(reg, J, "affine joint limit references");
    if (!(lo < hi)) refuse("affine joint limit: require lo < hi");
    if (!(margin > 0.0)) refuse("affine joint limit: margin must be > 0");
    switch (J.kind) {
        case AffineJointKind::Prismatic:
            if (degenerate_axis(J.u)) refuse(kPrismaticAxisMessage);
            break;
        case AffineJointKind::Revolute:
            if (lo <= -std::numbers::pi || hi >= std::numbers::pi)
                refuse("affine revolute joint limit: lo/hi must lie in (-pi, pi) (single-chart angle)");
            if (degenerate_axis(J.u)) refuse("affine revolute joint limit: degenerate joint axis");
            break;
        default:
            refuse("affine joint limit: spherical and fixed joints have no scalar coordinate; limits are not supported");
    }
    require_finite(lo, fn, "lo");
    require_finite(hi, fn, "hi");
    require_stiffness(stiffness, fn);
    // The barrier is infinite on and beyond a bound: a range that does not
    // hold the joint where it is now could never be stepped from.
    const double z = current_joint_coordinate(reg, J);
    if (!(lo < z && z < hi)) {
        const double shown = std::abs(z) < 1e-12 ? 0.0 : z;  // rounding at rest
        refuse(fmt::format("{}: the range (lo, hi) = ({:g}, {:g}) must contain the joint's current coordinate {:g}", fn,
                           lo, hi, shown));
    }
    check_structure_open(world, "affine::add_joint_limit");
    const Entity e = reg.create();
    reg.emplace<AffineJointLimit>(e, AffineJointLimit{joint, lo, hi, margin, stiffness});
    return e;
}

Entity add_joint_velocity_limit(World& world, Entity joint, double omega_max, double stiffness,
                                VelocityPenaltyMode mode, double barrier_width_fraction) {
    constexpr const char* fn = "add_joint_velocity_limit";
    const int m = static_cast<int>(mode);
    if (m < 0 || m > 2) refuse("add_joint_velocity_limit: mode must be Cubic, Quadratic or Barrier");
    // Written so that a NaN fraction is refused as well.
    if (mode == VelocityPenaltyMode::Barrier && !(barrier_width_fraction > 0.0 && barrier_width_fraction < 1.0))
        throw std::invalid_argument("add_joint_velocity_limit: barrier_width_fraction must be in (0, 1)");
    Registry& reg = world.registry;
    // In the order the simulator build checked them.
    const AffineJoint& J = joint_of(reg, joint);
    require_joint_bodies(reg, J, "affine joint velocity limit references");
    if (!(omega_max > 0.0)) refuse("affine joint velocity limit: omega_max must be > 0");
    switch (J.kind) {
        case AffineJointKind::Revolute:
            if (degenerate_axis(J.u)) refuse("affine revolute velocity limit: degenerate joint axis");
            break;
        case AffineJointKind::Prismatic:
            if (degenerate_axis(J.u)) refuse(kPrismaticAxisMessage);
            break;
        case AffineJointKind::Fixed:
            refuse(
                "affine joint velocity limit: fixed (weld) joints have no free DOF; velocity limits are not "
                "supported");
        default:
            break;
    }
    require_finite(omega_max, fn, "omega_max");
    require_stiffness(stiffness, fn);
    check_structure_open(world, "affine::add_joint_velocity_limit");
    const Entity e = reg.create();
    reg.emplace<AffineJointVelocityLimit>(
        e, AffineJointVelocityLimit{joint, omega_max, stiffness, mode, barrier_width_fraction});
    return e;
}

namespace {

// The muscle's tension, energy and path stiffness at its path length enter
// the first step's gradient, energy and matrix, which the solver squares. The
// passive part does not depend on the activation and the path starts where
// the via-points are, so a law that overflows there (a stretch of many fibre
// lengths under the exponential passive curve) holds the world for good.
void require_representable_muscle(std::string_view scope, const AffineLineMuscle& muscle, double activation,
                                  double length) {
    CompiledLineMuscle law;
    law.f_max = muscle.f_max;
    law.l_opt = muscle.l_opt;
    law.l_tendon_slack = muscle.l_tendon_slack;
    law.cos_pennation = std::cos(muscle.pennation);
    law.model = muscle.model;
    law.activation = activation;
    const MuscleResponse r = muscle_response(law, muscle.model, length);
    if (squarable(r.force) && squarable(r.energy) && squarable(r.stiffness)) return;
    const double stretch = (length - muscle.l_tendon_slack) / (muscle.l_opt * law.cos_pennation);
    refuse(fmt::format("{}: at its path length of {:.4g} m, a fibre stretch of {:.4g} (path less l_tendon_slack {:g} "
                       "m, over l_opt * cos(pennation) = {:.4g} m), f_max {:g} N with activation {:g} gives a tension "
                       "of {:.4g} N, an energy of {:.4g} J and a path stiffness of {:.4g} N/m, which overflow the "
                       "step (each must stay below {:.4g})",
                       scope, length, stretch, muscle.l_tendon_slack, muscle.l_opt * law.cos_pennation, muscle.f_max,
                       activation, r.force, r.energy, r.stiffness, largest_squarable()));
}

}  // namespace

Entity add_line_muscle(World& world, const AffineLineMuscle& muscle) {
    constexpr const char* fn = "add_line_muscle";
    const std::size_t n = muscle.bodies.size();
    if (n != muscle.points.size() || n < 2)
        throw std::invalid_argument("add_line_muscle: need >= 2 via-points and bodies.size() == points.size()");
    const int model = static_cast<int>(muscle.model);
    if (model < 0 || model > 1) refuse("add_line_muscle: model must be Hill or Polynomial");
    for (std::size_t k = 0; k < n; ++k)
        if (!muscle.points[k].allFinite()) refuse(fmt::format("add_line_muscle: via-point {} must be finite", k));
    require_finite(muscle.f_max, fn, "f_max");
    require_finite(muscle.l_opt, fn, "l_opt");
    require_finite(muscle.l_tendon_slack, fn, "l_tendon_slack");
    require_finite(muscle.pennation, fn, "pennation");
    require_finite(muscle.activation, fn, "activation");
    // The fibre is the path less the tendon: a negative tendon would lengthen it past the via-points.
    if (muscle.l_tendon_slack < 0.0)
        refuse(fmt::format("add_line_muscle: l_tendon_slack {} m is negative; the tendon's slack length must be >= 0 m",
                           muscle.l_tendon_slack));
    // The fibre length divides the stretch.
    if (!(muscle.l_opt * std::cos(muscle.pennation) > 1e-12))
        refuse("affine line muscle: l_opt * cos(pennation) must be positive");
    require_squarable_tension("add_line_muscle", muscle.f_max, std::cos(muscle.pennation), muscle.activation);
    // A negative peak force would push the via-points apart where a muscle can only pull.
    if (muscle.f_max < 0.0)
        refuse(fmt::format("add_line_muscle: f_max {} is negative; a muscle only pulls, so its maximum force must be "
                           ">= 0 N",
                           muscle.f_max));
    Registry& reg = world.registry;
    std::vector<Entity> distinct;
    for (Entity b : muscle.bodies) {
        require_affine_body(reg, b, "affine line muscle via-point");
        if (std::find(distinct.begin(), distinct.end(), b) == distinct.end()) distinct.push_back(b);
    }
    if (distinct.size() < 2) refuse("affine line muscle must span at least two distinct bodies");
    // A via-point binds its body through its lever arm r about the body's
    // centre of mass, as a joint point does: the muscle's Hessian block on the
    // columns of A grows as its tension times r^2, which must stay finite.
    const double peak = std::abs(muscle.f_max * std::cos(muscle.pennation)) * std::max(1.0, std::abs(muscle.activation));
    const double reach = std::sqrt(std::numeric_limits<double>::max() / std::max(peak, 1.0));
    for (std::size_t k = 0; k < n; ++k) {
        const Eigen::Vector3d& c = component_or_throw<AffineCenterOfMass>(reg, muscle.bodies[k]).value;
        const double r = (muscle.points[k] - c).stableNorm();
        if (!(r <= reach))
            refuse(fmt::format("add_line_muscle: via-point {} lies {:.4g} m from the centre of mass of {}; with a peak "
                               "tension of {:g} N its lever arm overflows the muscle's Hessian (tension * r^2 and r^2 "
                               "must stay below {:.4g}, so r below {:.4g} m)",
                               k, r, entity_to_string(muscle.bodies[k]), peak, std::numeric_limits<double>::max(),
                               reach));
    }
    AffineLineMuscleState st;
    st.length = muscle_path_length(muscle.points);
    require_representable_muscle(fn, muscle, muscle.activation, st.length);
    st.path.resize(static_cast<Eigen::Index>(n), 3);
    for (std::size_t k = 0; k < n; ++k) st.path.row(static_cast<Eigen::Index>(k)) = muscle.points[k].transpose();
    check_structure_open(world, "affine::add_line_muscle");
    const Entity e = reg.create();
    reg.emplace<AffineLineMuscle>(e, muscle);
    reg.emplace<AffineLineMuscleState>(e, std::move(st));
    return e;
}

std::int32_t num_bodies(World& world) { return count_of<AffineBody>(world); }
std::int32_t num_actuators(World& world) { return count_of<AffineActuator>(world); }
std::int32_t num_muscles(World& world) { return count_of<AffineLineMuscle>(world); }

std::vector<Entity> bodies(World& world) {
    std::vector<Entity> out;
    const Storage<AffineBody>* s = world.registry.find_storage<AffineBody>();
    if (!s) return out;
    const std::vector<Entity>& packed = s->packed();
    out.assign(packed.rbegin(), packed.rend());
    return out;
}

std::pair<RowMatX3d, AffineTriangles> surface(World& world, Entity body) {
    const AffineBody& b = component_or_throw<AffineBody>(world.registry, body);
    const AffineBodyTransform& tf = component_or_throw<AffineBodyTransform>(world.registry, body);
    RowMatX3d V = (b.V * tf.A.transpose()).rowwise() + tf.t.transpose();
    return {std::move(V), b.F};
}

Eigen::Vector3d center_of_mass(World& world, Entity body) {
    return component_or_throw<AffineCenterOfMass>(world.registry, body).value;
}

void set_velocity(World& world, Entity body, const Eigen::Vector3d& v, const Eigen::Vector3d& omega) {
    AffineVelocityCommand& cmd = component_or_throw<AffineVelocityCommand>(world.registry, body);
    require_finite(v, "affine::set_velocity", "v");
    require_finite(omega, "affine::set_velocity", "omega");
    require_bounded_kinetic_energy(world.registry, body, v, omega);
    require_bounded_predicted_stretch(world, body, omega);
    cmd.v = v;
    cmd.omega = omega;
    cmd.pending = true;
}

void set_actuator_target(World& world, Entity actuator, double value) {
    AffineActuator& a = component_or_throw<AffineActuator>(world.registry, actuator);
    require_finite(value, "affine::set_actuator_target", "value");
    // The drive's force is its stiffness times the gap to the target, which the solver squares.
    if (!squarable(value) || !squarable(a.stiffness * value))
        refuse(fmt::format("affine::set_actuator_target: value {} with the actuator's stiffness {} gives a drive "
                           "force of {} that overflows the energy (|value| and stiffness * |value| must stay below "
                           "{:.4g})",
                           value, a.stiffness, a.stiffness * value, largest_squarable()));
    // Its energy 0.5 k (coordinate - value)^2 enters the step's energy, whose
    // products the solver squares as it does the force's.
    const double drive_energy = 0.5 * a.stiffness * value * value;
    if (!squarable(drive_energy))
        refuse(fmt::format("affine::set_actuator_target: value {} with the actuator's stiffness {} gives a drive "
                           "energy 0.5 * stiffness * value^2 of {:.4g} J that overflows the energy (it must stay "
                           "below {:.4g} J, so |value| below {:.4g})",
                           value, a.stiffness, drive_energy, largest_squarable(),
                           std::sqrt(2.0 * largest_squarable() / a.stiffness)));
    a.target = value;
}

void set_actuator_rotation(World& world, Entity actuator, const Eigen::Matrix3d& R) {
    AffineActuator& a = component_or_throw<AffineActuator>(world.registry, actuator);
    if (!R.allFinite()) refuse("affine::set_actuator_rotation: R must be finite");
    for (Eigen::Index k = 0; k < 9; ++k)
        if (!squarable(R(k)) || !squarable(a.stiffness * R(k)))
            refuse(fmt::format("affine::set_actuator_rotation: R has an entry of {}, which with the actuator's "
                               "stiffness {} gives a drive force that overflows the energy (|R| and stiffness * |R| "
                               "entries must stay below {:.4g})",
                               R(k), a.stiffness, largest_squarable()));
    a.target_rotation = R;
}

double actuator_target(World& world, Entity actuator) {
    return component_or_throw<AffineActuator>(world.registry, actuator).target;
}

double actuator_value(World& world, Entity actuator) {
    return component_or_throw<AffineActuatorValue>(world.registry, actuator).value;
}

void set_muscle_activation(World& world, Entity muscle, double activation) {
    AffineLineMuscle& m = component_or_throw<AffineLineMuscle>(world.registry, muscle);
    require_finite(activation, "affine::set_muscle_activation", "activation");
    require_squarable_tension("affine::set_muscle_activation", m.f_max, std::cos(m.pennation), activation);
    require_representable_muscle("affine::set_muscle_activation", m, activation,
                                 component_or_throw<AffineLineMuscleState>(world.registry, muscle).length);
    m.activation = activation;
}

double muscle_activation(World& world, Entity muscle) {
    return component_or_throw<AffineLineMuscle>(world.registry, muscle).activation;
}

double muscle_length(World& world, Entity muscle) {
    return component_or_throw<AffineLineMuscleState>(world.registry, muscle).length;
}

double muscle_force(World& world, Entity muscle) {
    return component_or_throw<AffineLineMuscleState>(world.registry, muscle).force;
}

const RowMatX3d& muscle_path(World& world, Entity muscle) {
    return component_or_throw<AffineLineMuscleState>(world.registry, muscle).path;
}

}  // namespace quoril::affine
