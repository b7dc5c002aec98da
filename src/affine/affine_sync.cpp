/*
 * Carries values between registry components and the host's compiled records, in both directions.
 * Before a step, targets and activations are copied in, so the solve reads the records and not the
 * components. After it, angles, slides and muscle results are worked out from host.state, which
 * AffineIntegrateStage must already have replaced with the new solution; run earlier, the
 * publishers would report the preceding state. Actuators are reached through actuator_refs,
 * muscles by matching positions in two lists.
 */
#include "affine/affine_sync.hpp"

#include "affine/actuators.hpp"
#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/line_muscles.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"

namespace quoril::affine {

void affine_sync_in_commands(Registry& registry, AffineHost& host) {
    for (const ActuatorRef& ref : host.actuator_refs) {
        const AffineActuator& a = component_or_throw<AffineActuator>(registry, ref.actuator);
        // The index counts within the list of the actuator's own kind, so it means nothing without
        // ref.kind.
        const auto i = static_cast<std::size_t>(ref.index);
        switch (ref.kind) {
            case AffineJointKind::Revolute:
                host.revolute_actuators[i].target = a.target;
                break;
            case AffineJointKind::Prismatic:
                host.prismatic_actuators[i].target = a.target;
                break;
            case AffineJointKind::Spherical:
                host.spherical_actuators[i].target_rotation = a.target_rotation;
                break;
            default:
                break;
        }
    }
    // Entry j of line_muscles and entry j of line_muscle_map.entities describe the same muscle;
    // reordering one list alone would send activations to the wrong record.
    for (std::size_t j = 0; j < host.line_muscles.size(); ++j) {
        const AffineLineMuscle& m = component_or_throw<AffineLineMuscle>(registry, host.line_muscle_map.entities[j]);
        host.line_muscles[j].activation = m.activation;
    }
}

void publish_affine_actuator_values(Registry& registry, const AffineHost& host) {
    for (const ActuatorRef& ref : host.actuator_refs) {
        AffineActuatorValue& out = component_or_throw<AffineActuatorValue>(registry, ref.actuator);
        const auto k = static_cast<Eigen::Index>(ref.index);
        switch (ref.kind) {
            case AffineJointKind::Revolute: {
                // Row 0 of the slot matrix gives body i and row 1 body j; each selects a 12-entry
                // state column.
                const Vector12d q_i = host.state.col(host.revolute_actuator_slots(0, k));
                const Vector12d q_j = host.state.col(host.revolute_actuator_slots(1, k));
                out.value = revolute_actuator_angle(host.revolute_actuators[std::size_t(k)], q_i, q_j);
                break;
            }
            case AffineJointKind::Prismatic: {
                const Vector12d q_i = host.state.col(host.prismatic_actuator_slots(0, k));
                const Vector12d q_j = host.state.col(host.prismatic_actuator_slots(1, k));
                out.value = prismatic_actuator_slide(host.prismatic_actuators[std::size_t(k)], q_i, q_j);
                break;
            }
            default:
                break;  // spherical: nothing is published
        }
    }
}

void publish_affine_muscle_states(Registry& registry, const AffineHost& host) {
    if (host.line_muscles.empty()) return;
    // A flat view of the state without a copy: body b's 12 values start at entry 12 b, so body 2
    // starts at 24.
    const Eigen::Map<const Eigen::VectorXd> x(host.state.data(), host.state.size());
    std::vector<Eigen::Vector3d> points;
    for (std::size_t j = 0; j < host.line_muscles.size(); ++j) {
        const CompiledLineMuscle& m = host.line_muscles[j];
        AffineLineMuscleState& out =
            component_or_throw<AffineLineMuscleState>(registry, host.line_muscle_map.entities[j]);
        muscle_path_points(x, 0, m, points);
        const double L = muscle_path_length(points);
        // Every model other than Polynomial is evaluated as Hill.
        const MuscleModel model = m.model == MuscleModel::Polynomial ? MuscleModel::Polynomial : MuscleModel::Hill;
        out.length = L;
        out.force = muscle_response(m, model, L).force;
        // The path has one row per point and must be sized before the rows are written.
        out.path.resize(static_cast<Eigen::Index>(points.size()), 3);
        for (std::size_t k = 0; k < points.size(); ++k) out.path.row(static_cast<Eigen::Index>(k)) = points[k].transpose();
    }
}

}  // namespace quoril::affine
