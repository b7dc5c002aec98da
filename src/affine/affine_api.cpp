#include "affine/affine_api.hpp"

#include <cmath>
#include <stdexcept>

#include "affine/surface_mass_properties.hpp"
#include "contact/contact_components.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"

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

}  // namespace

Entity add_affine_body(World& world, const RowMatX3d& V, const AffineTriangles& F, double density, double stiffness,
                       double friction_mu) {
    check_triangles(V, F);
    const SurfaceMassSums sums = surface_mass_sums(V, F);
    const double volume = sums[0];
    if (!(volume > 0.0))
        throw std::runtime_error(
            "affine: body has non-positive volume; check that the surface mesh is closed with outward-wound triangles");
    // Refused before anything is created, so a failed call leaves the world as it was.
    if (!(density > 0.0) || !std::isfinite(density))
        throw std::invalid_argument("affine::add_affine_body: density must be > 0 and finite");
    if (!(stiffness >= 0.0) || !std::isfinite(stiffness))
        throw std::invalid_argument("affine::add_affine_body: stiffness must be >= 0 and finite");
    if (!(friction_mu >= 0.0)) throw std::invalid_argument("affine::add_affine_body: friction_mu must be >= 0");
    const Eigen::Vector3d c = 0.5 * Eigen::Vector3d(sums[1], sums[2], sums[3]) / volume;

    Registry& reg = world.registry;
    const Entity e = reg.create();
    reg.emplace<AffineBody>(e, AffineBody{V, F});
    reg.emplace<AffineBodyMaterial>(e, AffineBodyMaterial{density, stiffness});
    reg.emplace<AffineCenterOfMass>(e, AffineCenterOfMass{c});
    reg.emplace<AffineBodyTransform>(e, AffineBodyTransform{});
    reg.emplace<AffineVelocityCommand>(e, AffineVelocityCommand{});
    reg.emplace<BodyTag>(e);
    reg.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
    reg.emplace<NoSelfContact>(e);
    return e;
}

Entity add_joint(World& world, const AffineJoint& joint) {
    Registry& reg = world.registry;
    const Entity e = reg.create();
    reg.emplace<AffineJoint>(e, joint);
    if (!joint.grounded) reg.emplace<ExcludedBodyPairs>(e, ExcludedBodyPairs{joint.body_i, joint.body_j});
    return e;
}

Entity add_spherical_joint(World& world, Entity body_i, const Eigen::Vector3d& anchor, std::optional<Entity> body_j,
                           double stiffness) {
    return add_joint(world, make_joint(AffineJointKind::Spherical, body_i, anchor, Eigen::Vector3d::Zero(),
                                       Eigen::Vector3d::Zero(), body_j, stiffness));
}

Entity add_revolute_joint(World& world, Entity body_i, const Eigen::Vector3d& axis_p0, const Eigen::Vector3d& axis_p1,
                          std::optional<Entity> body_j, double stiffness) {
    return add_joint(world, make_joint(AffineJointKind::Revolute, body_i, axis_p0, axis_p1 - axis_p0,
                                       Eigen::Vector3d::Zero(), body_j, stiffness));
}

Entity add_fixed_joint(World& world, Entity body_i, const Eigen::Vector3d& origin, const Eigen::Vector3d& axis_u,
                       const Eigen::Vector3d& axis_v, std::optional<Entity> body_j, double stiffness) {
    return add_joint(world, make_joint(AffineJointKind::Fixed, body_i, origin, axis_u, axis_v, body_j, stiffness));
}

Entity add_prismatic_joint(World& world, Entity body_i, const Eigen::Vector3d& anchor, const Eigen::Vector3d& axis,
                           std::optional<Entity> body_j, double stiffness) {
    return add_joint(world, make_joint(AffineJointKind::Prismatic, body_i, anchor, axis, Eigen::Vector3d::Zero(),
                                       body_j, stiffness));
}

Entity add_actuator(World& world, Entity joint, double stiffness) {
    Registry& reg = world.registry;
    const Entity e = reg.create();
    AffineActuator a;
    a.joint = joint;
    a.stiffness = stiffness;
    reg.emplace<AffineActuator>(e, a);
    reg.emplace<AffineActuatorValue>(e, AffineActuatorValue{});
    return e;
}

Entity add_joint_limit(World& world, Entity joint, double lo, double hi, double margin, double stiffness) {
    Registry& reg = world.registry;
    const Entity e = reg.create();
    reg.emplace<AffineJointLimit>(e, AffineJointLimit{joint, lo, hi, margin, stiffness});
    return e;
}

Entity add_joint_velocity_limit(World& world, Entity joint, double omega_max, double stiffness,
                                VelocityPenaltyMode mode, double barrier_width_fraction) {
    // Written so that a NaN fraction is refused as well.
    if (mode == VelocityPenaltyMode::Barrier && !(barrier_width_fraction > 0.0 && barrier_width_fraction < 1.0))
        throw std::invalid_argument("add_joint_velocity_limit: barrier_width_fraction must be in (0, 1)");
    Registry& reg = world.registry;
    const Entity e = reg.create();
    reg.emplace<AffineJointVelocityLimit>(
        e, AffineJointVelocityLimit{joint, omega_max, stiffness, mode, barrier_width_fraction});
    return e;
}

Entity add_line_muscle(World& world, const AffineLineMuscle& muscle) {
    const std::size_t n = muscle.bodies.size();
    if (n != muscle.points.size() || n < 2)
        throw std::invalid_argument("add_line_muscle: need >= 2 via-points and bodies.size() == points.size()");
    AffineLineMuscleState st;
    st.path.resize(static_cast<Eigen::Index>(n), 3);
    for (std::size_t k = 0; k < n; ++k) {
        st.path.row(static_cast<Eigen::Index>(k)) = muscle.points[k].transpose();
        if (k > 0) st.length += (muscle.points[k] - muscle.points[k - 1]).norm();
    }
    Registry& reg = world.registry;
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
    cmd.v = v;
    cmd.omega = omega;
    cmd.pending = true;
}

void set_actuator_target(World& world, Entity actuator, double value) {
    component_or_throw<AffineActuator>(world.registry, actuator).target = value;
}

void set_actuator_rotation(World& world, Entity actuator, const Eigen::Matrix3d& R) {
    component_or_throw<AffineActuator>(world.registry, actuator).target_rotation = R;
}

double actuator_target(World& world, Entity actuator) {
    return component_or_throw<AffineActuator>(world.registry, actuator).target;
}

double actuator_value(World& world, Entity actuator) {
    return component_or_throw<AffineActuatorValue>(world.registry, actuator).value;
}

void set_muscle_activation(World& world, Entity muscle, double activation) {
    component_or_throw<AffineLineMuscle>(world.registry, muscle).activation = activation;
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
