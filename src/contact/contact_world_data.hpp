#pragma once
// What the contact module gathers from a world for the contact term: the
// planes, and the entity-level settings the contact policy resolves into
// surface positions.

#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"

namespace quoril::contact {

// The plane set of the contact term; row i of all three is plane i, in
// creation order. Normals are kept as stored.
struct Planes {
    Eigen::Matrix<double, Eigen::Dynamic, 3> origins;
    Eigen::Matrix<double, Eigen::Dynamic, 3> normals;
    Eigen::VectorXd friction_mu;
    std::vector<Entity> entities;  // the plane entities, for messages; may be empty
};

struct EntityPair {
    Entity a = null_entity;
    Entity b = null_entity;
};

struct EntityFriction {
    Entity entity = null_entity;
    double friction_mu = 0.0;
};

// Apart from planes, the order of the lists carries no meaning.
struct ContactWorldData {
    Planes planes;
    std::vector<EntityPair> pair_exclusions;    // every ExcludedBodyPairs, then the wall pairs
    std::vector<EntityFriction> body_friction;  // every FrictionCoefficient, bodies and walls
    std::vector<Entity> no_self_contact;        // every NoSelfContact, then every wall
    std::vector<Entity> excluded_bodies;        // every ContactExcluded
};

}  // namespace quoril::contact
