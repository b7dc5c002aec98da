#pragma once
// The solver-side gather of every shell body of a world: flat arrays over a
// global numbering of vertices, triangles, edges and director DOFs, the rest
// data of every shell energy, lumped masses, pins and the per-step state.
// Built once when the shells module declares its state; terms and stages keep
// plain pointers into it for the simulator's life, so no member is ever
// reallocated after extraction.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "core/entity.hpp"
#include "core/registry.hpp"
#include "geometry/mesh.hpp"
#include "shells/bac_kernels.hpp"
#include "shells/shell_components.hpp"
#include "shells/shell_topology.hpp"

namespace quoril {

namespace shells {

// One body's place in the global numbering.
struct ShellBodyRange {
    Entity entity{};
    std::int32_t first_vertex = 0;
    std::int32_t vertex_count = 0;
    std::int32_t first_edge = 0;
    std::int32_t edge_count = 0;
    std::int32_t membrane_group = -1;
    std::int32_t group_first_triangle = 0;
    std::int32_t triangle_count = 0;
    // Its director DOFs (one per edge, bending on directors only), else none.
    std::int32_t first_director = 0;
    std::int32_t director_count = 0;
};

// Rest data of one membrane triangle. The 2x2 matrices are symmetric and
// stored as (0,0), (0,1), (1,0), (1,1).
struct MembraneTriangleRest {
    double area = 0.0;
    double thickness = 0.0;
    std::array<double, 4> metric_inverse{};
    std::array<double, 4> metric_inverse_sqrt{};
    double mu = 0.0;
    double lambda = 0.0;
};

// The triangles of every body sharing one membrane model, body after body.
struct ShellMembraneGroup {
    std::int32_t model = 0;  // MembraneModel
    RowMatX3i triangles;     // global vertex indices
    std::vector<MembraneTriangleRest> rest;
};

using RowMatX9i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 9, Eigen::RowMajor>;

// One BAC stencil per triangle of a Bac body: corners, the vertices across
// local edges 0..2 (the first corner on a boundary edge), the director DOFs
// of local edges 0..2.
struct ShellBacData {
    RowMatX9i stencils;
    std::vector<BacStencilRest> rest;
};

struct StrainLimitTriangle {
    std::array<double, 4> rest_shape_inverse{};  // row by row
    double stiffness = 0.0;
    double limit_ratio = 0.0;
    double onset_ratio = 1.0;
};

struct ShellStrainLimitData {
    RowMatX3i triangles;  // global vertex indices
    std::vector<StrainLimitTriangle> rest;
};

struct ShellHost {
    RowMatX3d rest_positions;
    RowMatX3d placed_positions;
    ShellTopology topology;
    std::vector<ShellBodyRange> bodies;
    std::vector<Entity> body_entities;
    std::vector<std::int32_t> body_of_entity;  // by entity index; -1 = not a shell body
    std::vector<ShellMembraneGroup> membrane_groups;
    std::optional<ShellBacData> bac;
    std::optional<Eigen::SparseMatrix<double>> quadratic_bending_matrix;
    std::optional<ShellStrainLimitData> strain_limit;
    Eigen::VectorXd vertex_mass;
    Eigen::VectorXd vertex_volume;
    Eigen::VectorXd director_mass;
    std::vector<std::int32_t> pinned_vertices;
    std::vector<std::int32_t> pinned_directors;

    // Step state.
    RowMatX3d x;
    RowMatX3d v;
    Eigen::VectorXd alpha;
    Eigen::VectorXd alpha_velocity;
    RowMatX3d x_prev;
    RowMatX3d v_prev;
    Eigen::VectorXd alpha_prev;
    Eigen::VectorXd alpha_velocity_prev;
    bool has_history = false;
    RowMatX3d x_hat;
    Eigen::VectorXd alpha_hat;
    RowMatX3d x_start;
    Eigen::VectorXd alpha_start;
    double inertia_dt = 1.0 / 60.0;  // the inertia terms point here
    double timestep = 1.0 / 60.0;
    std::array<double, 3> gravity{0.0, 0.0, -9.81};
    std::int32_t time_stepping = 0;  // TimeStepping
    std::int32_t position_offset = 0;
    std::int32_t alpha_offset = 0;

    std::int32_t vertex_count() const { return static_cast<std::int32_t>(rest_positions.rows()); }
    std::int32_t director_count() const { return static_cast<std::int32_t>(director_mass.size()); }
};

// Gathers every shell body of the world, in creation order. Reads only.
ShellHost extract_shell_host(const Registry& registry);

}  // namespace shells
}  // namespace quoril
