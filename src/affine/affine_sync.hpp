#pragma once
// Live commands into the compiled actuators and muscles before each step,
// and measured joint coordinates out after it.

namespace quoril {
class Registry;
}

namespace quoril::affine {

struct AffineHost;

// Copies every actuator's target (revolute, prismatic) or target rotation
// (spherical) and every muscle's activation from the components into the
// compiled records. First action of the sync-in stage.
void affine_sync_in_commands(Registry& registry, AffineHost& host);

// Writes the current hinge angle or slide of every revolute and prismatic
// actuator into its AffineActuatorValue; spherical actuators keep theirs.
void publish_affine_actuator_values(Registry& registry, const AffineHost& host);

// Writes every muscle's path length, tension and via-point path into its
// AffineLineMuscleState.
void publish_affine_muscle_states(Registry& registry, const AffineHost& host);

}  // namespace quoril::affine
