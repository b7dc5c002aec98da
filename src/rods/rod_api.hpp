#pragma once
// The world side of rods: creating rods and rod muscles, pinning vertices and
// edge twists, reading positions and muscle state back.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "rods/rod_components.hpp"

namespace quoril {
class World;
}

namespace quoril::rods {

Entity add_rod(World& world, const Eigen::Ref<const Eigen::MatrixXd>& X, const RodMaterial& material,
               double friction_mu = 0.0);
// An index outside the rod's vertices (edges for pin_twist) is refused with
// std::invalid_argument naming it and the count, before anything changes.
void pin_vertices(World& world, Entity body, const std::vector<std::int64_t>& indices);
void pin_twist(World& world, Entity body, const std::vector<std::int64_t>& edge_indices);
RowMatX3d read_positions(World& world, Entity body);

Entity add_rod_muscle(World& world, Entity body, const std::vector<std::int64_t>& path_vertices, double f_max,
                      double l_opt, double l_tendon_slack, double pennation = 0.0, double activation = 0.0);
std::int32_t num_muscles(World& world, Entity body);
void set_muscle_activation(World& world, Entity muscle, double activation);
double muscle_activation(World& world, Entity muscle);
double muscle_length(World& world, Entity muscle);
double muscle_force(World& world, Entity muscle);

}  // namespace quoril::rods
