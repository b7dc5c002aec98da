#pragma once
// Components of a FEM solid body, and the per-body records the body modules
// stamp while a simulator is built. Every component is a plain record owned by
// the world's registry; arrays are dense and row-major.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core/state_layout.hpp"
#include "geometry/grid_field.hpp"
#include "geometry/material_params.hpp"
#include "geometry/mesh.hpp"
#include "subspace/subspace_components.hpp"  // SubspaceOwned

namespace quoril {

using RowMatX10i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 10, Eigen::RowMajor>;
using RowMatX20i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 20, Eigen::RowMajor>;
using RowMatX27i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 27, Eigen::RowMajor>;

// N x 3 rest node positions; never change after creation.
struct RestPositions {
    RowMatX3d value;
};

// N x 3 current node positions.
struct Positions {
    RowMatX3d value;
};

// N x 3 node velocities.
struct Velocities {
    RowMatX3d value;
};

// Element connectivity, one component per element kind; body-local node ids.
struct HexElements {
    RowMatX8i value;  // hex_q1
};
struct TetElements {
    RowMatX4i value;  // tet_p1
};
struct TetP2Elements {
    RowMatX10i value;  // tet_p2
};
struct HexQ2SerendipityElements {
    RowMatX20i value;  // hex_q2_serendipity
};
struct HexQ2Elements {
    RowMatX27i value;  // hex_q2
};

// Mass density (kg/m^3).
struct Density {
    double value = 0.0;
};

// The MaterialModel of a FEM solid (as int32); every FEM solid carries it.
struct BodyMaterialModel {
    std::int32_t value = 0;
};

// Pinned body-local nodes, ascending, no duplicates.
struct PinnedNode {
    std::vector<std::int32_t> value;
};

// Present when a body was created without consistent mass.
struct LumpedMass {};

// Marks an entity as a body.
struct BodyTag {};

// Coulomb coefficient of the body's surface.
struct FrictionCoefficient {
    double value = 0.0;
};

// Put by the embedded module on every embedded body (a FEM hex body): the fem
// module publishes no contact surface for it.
struct EmbeddedBodyTag {};

// Where a body's nodes lie in the state layout.
struct BodyDofLocation {
    BlockId block = -1;
    std::int32_t first_node = 0;
    std::int32_t node_count = 0;
};

// One lumped rest volume (m^3) per body node.
struct NodalVolume {
    Eigen::VectorXd value;
};

}  // namespace quoril
