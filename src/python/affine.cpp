// The affine submodule.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"

namespace nb = nanobind;

namespace quoril::python {
namespace {

// A triangle array of any shape and integer dtype; read wide so that an index
// int32 cannot hold is refused instead of wrapping onto a valid vertex.
struct AffineTriangleArray {
    // Stays wide until the add_affine_body lambda calls narrow_triangles. The range check belongs
    // there because from_python can only answer true or false, and false reaches Python as a type
    // mismatch rather than as an error about a bad index.
    IndexRows<-1> wide;
};

// Three numbers from any sequence of exactly three.
struct Point3 {
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

// The second body of a joint; None grounds it.
struct OptionalBody {
    // Empty means the joint is tied to the world. The joint functions in the core take this same
    // std::optional, so the lambdas pass it on with no special handle value standing for "no
    // body".
    std::optional<Entity> value;
};

// A spin that may be None.
struct OptionalVec3 {
    // set_velocity, which uses this type for omega, replaces an empty value with a zero vector.
    std::optional<Eigen::Vector3d> value;
};

}  // namespace
}  // namespace quoril::python

namespace nanobind::detail {

// These four specialisations must appear before bind_affine, whose lambdas take the wrapper types:
// a specialisation has to be declared before its first use, or the generic caster for bound
// classes would be picked. They sit in nanobind::detail because that is where type_caster lives.
// This one leaves all parsing to the IndexRows caster and only repacks the result.
template <>
struct type_caster<quoril::python::AffineTriangleArray> {
    using Inner = make_caster<quoril::python::IndexRows<-1>>;
    // The text shown in Python signatures and type errors. It names int32 although the values are
    // read wide, so a signature alone does not tell which dtypes are accepted.
    NB_TYPE_CASTER(quoril::python::AffineTriangleArray,
                   const_name("numpy.ndarray[dtype=int32, writable=False, shape=(*, *), order='*']"))

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        // flags and cleanup are handed on unchanged: flags says whether implicit conversion is
        // allowed, and cleanup keeps temporaries made during conversion alive until the bound call
        // has finished.
        Inner inner;
        // Returning false raises nothing by itself. nanobind tries any other overload and then
        // raises TypeError, so the function can stay noexcept.
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.wide = std::move(inner.value);
        return true;
    }
};

// Goes through std::array<double, 3> because that caster enforces the length: (1, 2) and (1, 2, 3,
// 4) both fail, while a list of three numbers works as well as the tuple named in the signature.
// Count and type are tested, not the values, so NaN and infinity pass and a caller that minds them
// must look for itself.
template <>
struct type_caster<quoril::python::Point3> {
    using Inner = make_caster<std::array<double, 3>>;
    NB_TYPE_CASTER(quoril::python::Point3, const_name("tuple[float, float, float]"))

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        Inner inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        const std::array<double, 3>& a = inner.value;
        value.value = Eigen::Vector3d(a[0], a[1], a[2]);
        return true;
    }
};

// Maps None to an empty optional and anything else to an Entity. An object that is not a valid
// handle makes the conversion fail; it never turns into a grounded joint by accident.
template <>
struct type_caster<quoril::python::OptionalBody> {
    NB_TYPE_CASTER(quoril::python::OptionalBody, const_name("int"))

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        // None can get this far because the body_j arguments are declared with .none(). It is
        // tested first so that the Entity caster below sees only real objects.
        if (src.is_none()) {
            value.value.reset();
            return true;
        }
        make_caster<quoril::Entity> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.value = inner.value;
        return true;
    }
};

// Same pattern as OptionalBody, for vectors. Using the Eigen::Vector3d caster inside means omega
// in set_velocity accepts exactly the objects that v accepts, plus None. The signature text is
// borrowed from that caster and so does not mention None.
template <>
struct type_caster<quoril::python::OptionalVec3> {
    using Inner = make_caster<Eigen::Vector3d>;
    NB_TYPE_CASTER(quoril::python::OptionalVec3, Inner::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        if (src.is_none()) {
            value.value.reset();
            return true;
        }
        Inner inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.value = Eigen::Vector3d(inner.value);
        return true;
    }
};

}  // namespace nanobind::detail

namespace quoril::python {
namespace {

// Copies the indices into the core's int32 matrix, testing each one before the cast. An index of
// 4294967299 (2^32 + 3) would wrap to vertex 3 if cast directly; here it throws. Only the int32
// range is tested: -1 passes through unchanged, and the shape is carried over as received, so an
// empty F gives an empty result.
AffineTriangles narrow_triangles(const IndexRows<-1>& F) {
    AffineTriangles out(F.rows.rows(), F.rows.cols());
    for (Eigen::Index i = 0; i < F.rows.rows(); ++i)
        for (Eigen::Index j = 0; j < F.rows.cols(); ++j) {
            // Kept in 64 bits so that the comparison below sees the true value; both int32 limits
            // are widened to match it.
            const std::int64_t k = F.rows(i, j);
            // Beyond int32 is beyond any vertex count the core can hold.
            if (k < std::numeric_limits<std::int32_t>::min() || k > std::numeric_limits<std::int32_t>::max())
                throw std::invalid_argument(
                    "affine::add_affine_body: F holds a vertex index outside [0, number of vertices)");
            out(i, j) = static_cast<std::int32_t>(k);
        }
    return out;
}

// Right-handed rotation by |r| about r / |r|; the identity for a (near) zero vector.
Eigen::Matrix3d rotation_from_rotvec(const Eigen::Vector3d& r) {
    // The length of the vector is the angle in radians. It also divides r below to give the unit
    // axis.
    const double theta = std::sqrt(r.x() * r.x() + r.y() * r.y() + r.z() * r.z());
    // Guards the division by theta. The comparison is written negated so that a NaN angle, for
    // which every comparison is false, also takes this branch and returns the identity;
    // set_actuator_rotation therefore rejects non-finite input before calling.
    if (!(theta > 1e-12)) return Eigen::Matrix3d::Identity();
    // The formula below yields a true rotation only for an axis of unit length.
    const Eigen::Vector3d k = r / theta;
    // Terms of Rodrigues' formula, R = c I + s K + t k k^T, with K the cross-product matrix of k.
    // For r = (0, 0, pi/2): k = (0, 0, 1), c = 0, s = 1, t = 1, so R(0, 1) = -1, R(1, 0) = 1 and
    // R(2, 2) = 1, which carries the x axis onto the y axis.
    const double c = std::cos(theta), s = std::sin(theta), t = 1.0 - c;
    Eigen::Matrix3d R;
    R(0, 0) = t * k.x() * k.x() + c;
    // Mirrored entries share the t term and differ in the sign of the s term. Flipping those signs
    // would give the transpose, which is the rotation by -theta.
    R(0, 1) = t * k.x() * k.y() - s * k.z();
    R(0, 2) = t * k.x() * k.z() + s * k.y();
    R(1, 0) = t * k.x() * k.y() + s * k.z();
    R(1, 1) = t * k.y() * k.y() + c;
    R(1, 2) = t * k.y() * k.z() - s * k.x();
    R(2, 0) = t * k.x() * k.z() - s * k.y();
    R(2, 1) = t * k.y() * k.z() + s * k.x();
    R(2, 2) = t * k.z() * k.z() + c;
    return R;
}

}  // namespace

// Fills the affine submodule with thin wrappers: a lambda turns the PyWorld into a World with
// use_world, adapts its arguments where needed, and calls the function of the same name in the
// affine namespace. Entities returned by the add_ functions are the handles that later calls take,
// so a script runs from body to joint to actuator or limit, and from bodies to muscle. No state is
// kept here; it all lives in the World. Functions that act on an existing joint, actuator, muscle
// or body are wrapped in taking_handle with the matching kind.
void bind_affine(nb::module_& m) {
    nb::module_ a = m.def_submodule("affine", "Affine (articulated) bodies.");

    // Both enums have to be registered before the functions that use them as defaults. nanobind
    // converts a default value to a Python object while def runs, so moving these below
    // add_joint_velocity_limit or add_line_muscle would make the import fail.
    nb::enum_<VelocityPenaltyMode>(a, "VelocityPenaltyMode")
        .value("Cubic", VelocityPenaltyMode::Cubic)
        .value("Quadratic", VelocityPenaltyMode::Quadratic)
        .value("Barrier", VelocityPenaltyMode::Barrier);
    nb::enum_<MuscleModel>(a, "MuscleModel")
        .value("Hill", MuscleModel::Hill)
        .value("Polynomial", MuscleModel::Polynomial);

    // The nb::arg entries name the lambda's parameters by position, the PyWorld included, so a new
    // parameter has to be inserted at the same place in both lists.
    a.def(
        "add_affine_body",
        [](PyWorld& w, const Rows3& V, const AffineTriangleArray& F, double density, double stiffness,
           double friction_mu) {
            // Fetched in a statement of its own because C++ does not fix the order in which call
            // arguments are evaluated. This way use_world is certain to run before
            // narrow_triangles.
            World& world = use_world(w);
            // If narrow_triangles throws, the core is never entered and no body is added; nanobind
            // turns std::invalid_argument into a Python ValueError.
            return affine::add_affine_body(world, V.rows, narrow_triangles(F.wide), density, stiffness, friction_mu);
        },
        nb::arg("world"), nb::arg("V"), nb::arg("F"), nb::arg("density") = 1000.0, nb::arg("stiffness") = 1e8,
        nb::arg("friction_mu") = 0.0,
        "Add a near-rigid affine body from a closed, outward-wound triangle surface mesh (V: (n,3), F: (m,3)). "
        "`stiffness` (Pa) is the orthogonality rigidity -- large values are effectively rigid. `friction_mu` is the "
        "body's surface Coulomb coefficient (>= 0); 0 is frictionless.");
    a.def(
        "add_spherical_joint",
        [](PyWorld& w, Entity body_i, const Point3& anchor, const OptionalBody& body_j, double stiffness) {
            return affine::add_spherical_joint(use_world(w), body_i, anchor.value, body_j.value, stiffness);
        },
        nb::arg("world"), nb::arg("body_i"), nb::arg("anchor"), nb::arg("body_j").none() = nb::none(),
        nb::arg("stiffness") = 1e8,
        "Spherical (ball) joint: pin `anchor` (rest world coords) on `body_i` to `body_j`, or to its fixed rest "
        "position if `body_j` is omitted. Free relative rotation.");
    // The axis is given by two points, not by a point and a direction as in add_prismatic_joint. A
    // vertical hinge through (1, 0, 0) is axis_p0 = (1, 0, 0), axis_p1 = (1, 0, 1); passing (0, 0,
    // 1) as the second point would tilt it.
    a.def(
        "add_revolute_joint",
        [](PyWorld& w, Entity body_i, const Point3& axis_p0, const Point3& axis_p1, const OptionalBody& body_j,
           double stiffness) {
            return affine::add_revolute_joint(use_world(w), body_i, axis_p0.value, axis_p1.value, body_j.value,
                                              stiffness);
        },
        nb::arg("world"), nb::arg("body_i"), nb::arg("axis_p0"), nb::arg("axis_p1"),
        nb::arg("body_j").none() = nb::none(), nb::arg("stiffness") = 1e8,
        "Revolute (hinge) joint: pin the axis line through `axis_p0`/`axis_p1` between `body_i` and `body_j` "
        "(grounded if omitted). One rotational DOF about that axis.");
    // axis_u and axis_v are offsets from origin, not points. With origin (1, 0, 0), axis_u (0.1,
    // 0, 0) and axis_v (0, 0.1, 0), the pinned points are (1, 0, 0), (1.1, 0, 0) and (1, 0.1, 0).
    // The default stiffness is 1e6 here but 1e8 for the other three joints, so take care when
    // copying a definition.
    a.def(
        "add_fixed_joint",
        [](PyWorld& w, Entity body_i, const Point3& origin, const Point3& axis_u, const Point3& axis_v,
           const OptionalBody& body_j, double stiffness) {
            return affine::add_fixed_joint(use_world(w), body_i, origin.value, axis_u.value, axis_v.value,
                                           body_j.value, stiffness);
        },
        nb::arg("world"), nb::arg("body_i"), nb::arg("origin"), nb::arg("axis_u"), nb::arg("axis_v"),
        nb::arg("body_j").none() = nb::none(), nb::arg("stiffness") = 1e6,
        "Fixed (weld) joint: rigidly weld `body_i` to `body_j` (grounded if omitted), fully constraining their "
        "relative rigid pose. Pins the 3-point frame `origin`, `origin + axis_u`, `origin + axis_v` (rest world "
        "coords; axis_u, axis_v are non-collinear offset vectors). The welded pair is auto-excluded from contact. "
        "Each affine body keeps its residual deformation DOF, so a soft body welded under a stiff one stays "
        "pose-locked but still deformable.");
    a.def(
        "add_prismatic_joint",
        [](PyWorld& w, Entity body_i, const Point3& anchor, const Point3& axis, const OptionalBody& body_j,
           double stiffness) {
            return affine::add_prismatic_joint(use_world(w), body_i, anchor.value, axis.value, body_j.value,
                                               stiffness);
        },
        nb::arg("world"), nb::arg("body_i"), nb::arg("anchor"), nb::arg("axis"), nb::arg("body_j").none() = nb::none(),
        nb::arg("stiffness") = 1e8,
        "Prismatic (slider) joint: lock `body_i`'s orientation relative to `body_j` (the world if omitted) and let "
        "`anchor` slide only along a rail with direction `axis` fixed in `body_j`'s frame. `anchor` and `axis` are "
        "rest world coordinates. The joint coordinate (actuator target / value, limits) is the slide in m along the "
        "rail, measured in `body_j`'s frame, 0 at rest. A body-body pair is excluded from contact.");
    // The first string given to taking_handle repeats the Python name by hand and must be changed
    // along with the def. The entity returned is a new one for the actuator: the set_actuator_
    // functions below expect it, not the joint handle passed in here.
    a.def(
        "add_actuator",
        taking_handle("affine.add_actuator", kJoint,
            [](PyWorld& w, Entity joint, double stiffness) {
                return affine::add_actuator(use_world(w), joint, stiffness);
            }),
        nb::arg("world"), nb::arg("joint"), nb::arg("stiffness") = 1e6,
        "Add a position-target actuator to an existing joint (the handle returned by add_*_joint). A separate energy "
        "term layered on the joint that drives its free DOF(s) toward a target set each control step with an "
        "implicit PD servo of gain `stiffness`. Set the command via affine.set_actuator_target / "
        "affine.set_actuator_rotation.");
    // margin is in the units of the joint's coordinate, so the default means 0.05 rad on a hinge
    // but 0.05 m on a slider. A hinge with limits -1 and 1 feels the barrier only beyond 0.95 on
    // either side. On a slider with limits 0 and 0.06 the two default zones overlap between 0.01
    // and 0.05.
    a.def(
        "add_joint_limit",
        taking_handle("affine.add_joint_limit", kJoint,
            [](PyWorld& w, Entity joint, double lo, double hi, double margin, double stiffness) {
                return affine::add_joint_limit(use_world(w), joint, lo, hi, margin, stiffness);
            }),
        nb::arg("world"), nb::arg("joint"), nb::arg("lo"), nb::arg("hi"), nb::arg("margin") = 0.05,
        nb::arg("stiffness") = 1000.0,
        "Add a joint-limit barrier (C2 clamped log-barrier) to a revolute or prismatic joint, confining its "
        "coordinate to [lo, hi] (revolute angle in rad, must be within (-pi, pi); prismatic slide in m). `margin` is "
        "the activation distance from each limit. Stops over-travel without a wrap-through; spherical joints are "
        "unsupported.");
    // With omega_max = 2 and the default fraction of 0.25, the barrier starts 0.5 below the cap,
    // at a rate of 1.5. barrier_width_fraction is passed on whatever the mode, though the
    // description gives it a role only for Barrier.
    a.def(
        "add_joint_velocity_limit",
        taking_handle("affine.add_joint_velocity_limit", kJoint,
            [](PyWorld& w, Entity joint, double omega_max, double stiffness, VelocityPenaltyMode mode,
               double barrier_width_fraction) {
                return affine::add_joint_velocity_limit(use_world(w), joint, omega_max, stiffness, mode,
                                                        barrier_width_fraction);
            }),
        nb::arg("world"), nb::arg("joint"), nb::arg("omega_max"), nb::arg("stiffness") = 1e6,
        nb::arg("mode") = VelocityPenaltyMode::Barrier, nb::arg("barrier_width_fraction") = 0.25,
        "Add a velocity limit to a revolute, prismatic, or spherical joint, capping its rate at `omega_max` "
        "(revolute rad/s, prismatic m/s, spherical angular-velocity magnitude rad/s) on the integrator-consistent "
        "joint velocity. `mode` is VelocityPenaltyMode.Barrier (the default HARD cap), .Quadratic (a soft cap: "
        "firmer than Cubic, no asymptote), .Cubic (C2 but soft near the cap). The barrier is a clamped log-barrier "
        "that activates `barrier_width_fraction * omega_max` below the wall and carries an analytic step filter, so "
        "Newton sees the cap before it steps through it, and the rate never exceeds omega_max. Fixed (weld) joints "
        "are unsupported.");
    a.def(
        "add_line_muscle",
        [](PyWorld& w, const std::vector<Entity>& bodies, const Rows3& points, double f_max, double l_opt,
           double l_tendon_slack, double pennation, double activation, MuscleModel model) {
            World& world = use_world(w);
            // Body i carries point i, so the two lists must pair up one to one. Both lengths are
            // cast to one signed type because Eigen's count is signed and the vector's is not.
            // Bodies [A, A, B] with three points pass; the same list with two points throws.
            if (static_cast<std::int32_t>(points.rows.rows()) != static_cast<std::int32_t>(bodies.size()))
                throw std::invalid_argument("add_line_muscle: bodies and points must have the same length");
            // Filled field by field, so a field added to AffineLineMuscle stays out of reach from
            // Python until it is also assigned here.
            AffineLineMuscle muscle;
            muscle.bodies = bodies;
            muscle.points.reserve(static_cast<size_t>(points.rows.rows()));
            // Points are appended in row order, which is the order of the path. transpose() turns
            // the 1 x 3 row into the column vector that is stored.
            for (Eigen::Index i = 0; i < points.rows.rows(); ++i)
                muscle.points.emplace_back(points.rows.row(i).transpose());
            muscle.f_max = f_max;
            muscle.l_opt = l_opt;
            muscle.l_tendon_slack = l_tendon_slack;
            muscle.pennation = pennation;
            // Defaults to 0, so a new muscle carries no activation until one is given here or
            // through set_muscle_activation.
            muscle.activation = activation;
            muscle.model = model;
            return affine::add_line_muscle(world, muscle);
        },
        nb::arg("world"), nb::arg("bodies"), nb::arg("points"), nb::arg("f_max"), nb::arg("l_opt"),
        nb::arg("l_tendon_slack"), nb::arg("pennation") = 0.0, nb::arg("activation") = 0.0,
        nb::arg("model") = MuscleModel::Hill,
        "Add a Hill-type line muscle through `points` (n,3 rest world coords) on `bodies` (one affine body per "
        "point; consecutive points may share a body), spanning >= 2 distinct bodies. Hill params: `f_max` (N), "
        "`l_opt` (optimal fiber length, m), `l_tendon_slack` (m), `pennation` (rad). `activation` in [0,1] is the "
        "live command. `model` selects the force-length law (MuscleModel.Hill, the default, or "
        "MuscleModel.Polynomial -- a well-conditioned no-exp variant). Segments are straight -- wrap surfaces are not "
        "implemented. Set activation via affine.set_muscle_activation.");

    a.def(
        "num_bodies", [](PyWorld& w) { return affine::num_bodies(use_world(w)); }, nb::arg("world"),
        "Number of affine bodies in the world.");
    a.def(
        "bodies",
        [](PyWorld& w) {
            // Held in a local while the loop creates Python objects.
            const std::vector<Entity> all = affine::bodies(use_world(w));
            // A set carries no order, so scripts cannot come to depend on positions. It also
            // requires the Python form of an Entity to be hashable.
            nb::set out;
            for (Entity e : all) out.add(nb::cast(e));
            return out;
        },
        nb::arg("world"),
        "Every affine body in the world, as a set -- there is no i-th body. Iterate it, or hold the handle "
        "add_affine_body returned.");
    a.def(
        "surface",
        taking_handle("affine.surface", kAffineBody,
            [](PyWorld& w, Entity body) { return affine::surface(use_world(w), body); }),
        nb::arg("world"),
        nb::arg("body"),
        "Current world-space (V, F) triangle surface of affine body `body`. The rest surface before the first step.");
    // Building an Eigen::Vector3d fixes the return type as a vector that owns its numbers, so the
    // array handed to Python does not refer to the world's storage. The point does not follow the
    // body as it moves.
    a.def(
        "center_of_mass",
        taking_handle("affine.center_of_mass", kAffineBody,
            [](PyWorld& w, Entity body) { return Eigen::Vector3d(affine::center_of_mass(use_world(w), body)); }),
        nb::arg("world"), nb::arg("body"),
        "Rest-frame centre of mass (3,) of affine body `body`, in meters. Computed from its rest surface at creation "
        "and constant for the body's life; the body's 12 affine DOFs are taken about it.");
    a.def(
        "num_actuators", [](PyWorld& w) { return affine::num_actuators(use_world(w)); }, nb::arg("world"),
        "Number of affine actuators in the world.");
    // One function serves both joint types, so the unit of value depends on the joint behind the
    // actuator: 0.5 is about 29 degrees on a hinge and half a metre on a slider. Spherical
    // actuators take their target through set_actuator_rotation.
    a.def(
        "set_actuator_target",
        taking_handle("affine.set_actuator_target", kActuator,
            [](PyWorld& w, Entity actuator, double value) {
                affine::set_actuator_target(use_world(w), actuator, value);
            }),
        nb::arg("world"), nb::arg("actuator"), nb::arg("value"),
        "Set the position target of a revolute (relative angle, rad) or prismatic (slide distance, m) actuator. Held "
        "until changed.");
    // The core receives a matrix, so whole turns are lost: (0, 0, 3 pi / 2) and (0, 0, -pi / 2)
    // command the same orientation. A zero vector commands the identity.
    a.def(
        "set_actuator_rotation",
        taking_handle("affine.set_actuator_rotation", kActuator,
            [](PyWorld& w, Entity actuator, const Point3& rotvec) {
                World& world = use_world(w);
                // A NaN would otherwise slip through as the identity.
                if (!rotvec.value.allFinite())
                    throw std::invalid_argument("affine::set_actuator_rotation: rotvec must be finite");
                affine::set_actuator_rotation(world, actuator, rotation_from_rotvec(rotvec.value));
            }),
        nb::arg("world"), nb::arg("actuator"), nb::arg("rotvec"),
        "Set the target relative orientation of a spherical actuator, as a rotation vector (axis * angle, rad).");
    // For a centre at the origin, v = (1, 0, 0) and omega = (0, 0, 2), the point (0, 0.5, 0) gets
    // (1, 0, 0) + (-1, 0, 0) and stands still for that instant.
    a.def(
        "set_velocity",
        taking_handle("affine.set_velocity", kAffineBody,
            [](PyWorld& w, Entity body, const Eigen::Vector3d& v, const OptionalVec3& omega) {
                World& world = use_world(w);
                // Leaving omega out sets the spin to zero; it does not keep the spin the body
                // already has. value_or returns a vector by value, which lives until the call has
                // ended.
                affine::set_velocity(world, body, v, omega.value.value_or(Eigen::Vector3d::Zero()));
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("v"), nb::arg("omega").none() = nb::none(),
        "Set affine body `body`'s rigid velocity: centre-of-mass velocity `v` (m/s, world) and angular velocity "
        "`omega` about the centre of mass (rad/s, world; None = no spin). A material point at x moves at v + omega x "
        "(x - c), c the body's current centre of mass; any deformation rate is zeroed. Applied at the next step(); "
        "only this body's history is rewritten, and the integrator is unchanged.");
    // Reads the simulated state, not the command: after set_actuator_target it changes only as
    // steps are accepted. Its difference from actuator_target is the tracking error of the servo.
    a.def(
        "actuator_value",
        taking_handle("affine.actuator_value", kActuator,
            [](PyWorld& w, Entity actuator) { return affine::actuator_value(use_world(w), actuator); }),
        nb::arg("world"), nb::arg("actuator"),
        "Current scalar coordinate of a revolute (angle, rad) or prismatic (slide, m) actuator, from the accepted "
        "state -- the RL observation. Zero (the joint's rest configuration) before the first step.");
    a.def(
        "actuator_target",
        taking_handle("affine.actuator_target", kActuator,
            [](PyWorld& w, Entity actuator) { return affine::actuator_target(use_world(w), actuator); }),
        nb::arg("world"), nb::arg("actuator"), "Current target of a revolute (rad) or prismatic (m) actuator.");
    a.def(
        "num_muscles", [](PyWorld& w) { return affine::num_muscles(use_world(w)); }, nb::arg("world"),
        "Number of affine line muscles in the world.");
    a.def(
        "set_muscle_activation",
        taking_handle("affine.set_muscle_activation", kLineMuscle,
            [](PyWorld& w, Entity muscle, double activation) {
                affine::set_muscle_activation(use_world(w), muscle, activation);
            }),
        nb::arg("world"), nb::arg("muscle"), nb::arg("activation"),
        "Set the activation (command, typically in [0,1]) of line muscle `muscle`, the handle add_line_muscle "
        "returned. Held until changed.");
    a.def(
        "muscle_activation",
        taking_handle("affine.muscle_activation", kLineMuscle,
            [](PyWorld& w, Entity muscle) { return affine::muscle_activation(use_world(w), muscle); }),
        nb::arg("world"), nb::arg("muscle"), "Current activation of line muscle `muscle`.");
    // Measured along the path, not from end to end: via-points (0, 0, 0), (3, 0, 0) and (3, 4, 0)
    // give 7, not 5.
    a.def(
        "muscle_length",
        taking_handle("affine.muscle_length", kLineMuscle,
            [](PyWorld& w, Entity muscle) { return affine::muscle_length(use_world(w), muscle); }),
        nb::arg("world"), nb::arg("muscle"),
        "Muscle-tendon length (m) of line muscle `muscle` from the accepted state; its rest path length before the "
        "first step.");
    // Stays zero before the first step even when an activation has already been set, since it
    // reports a stepped result and not a prediction.
    a.def(
        "muscle_force",
        taking_handle("affine.muscle_force", kLineMuscle,
            [](PyWorld& w, Entity muscle) { return affine::muscle_force(use_world(w), muscle); }),
        nb::arg("world"), nb::arg("muscle"),
        "Tension (N) of line muscle `muscle` at its published length; zero before the first step.");
    // RowMatX3d makes a separate row-major copy, so editing the returned array does not move the
    // muscle.
    a.def(
        "muscle_path",
        taking_handle("affine.muscle_path", kLineMuscle,
            [](PyWorld& w, Entity muscle) { return RowMatX3d(affine::muscle_path(use_world(w), muscle)); }),
        nb::arg("world"), nb::arg("muscle"),
        "Current world-space via-point polyline (n,3) of line muscle `muscle`; its rest points before the first "
        "step.");
}

}  // namespace quoril::python
