#pragma once
// Von Mises stress and strain energy density of a trilinear hex solid, per
// element (the volume-weighted mean over its accepted Gauss points) or per
// node (the volume-weighted mean of the elements around it). Reads the body's
// components only; needs no simulator and changes nothing.

#include <cstdint>
#include <vector>

#include "core/entity.hpp"
#include "core/world.hpp"
#include "geometry/mesh.hpp"

namespace quoril::fem::stress {

// Resize values and weights to the element count and fill them; return the
// body's HexElements. A body without Positions, RestPositions or HexElements
// throws std::runtime_error "fem::stress: body lacks Positions /
// RestPositions / HexElements (not a hex solid?)"; a model outside 0..5
// "constitutive: unknown MaterialModel". With unit_material the moduli are 1.
const RowMatX8i& von_mises(const World& world, Entity body, bool unit_material, std::vector<double>& values,
                           std::vector<double>& weights);
const RowMatX8i& strain_energy_density(const World& world, Entity body, bool unit_material,
                                       std::vector<double>& values, std::vector<double>& weights);

std::vector<double> von_mises_elements(const World& world, Entity body, bool unit_material);
std::vector<double> energy_density_elements(const World& world, Entity body, bool unit_material);
std::vector<double> von_mises_nodal(const World& world, Entity body, bool unit_material);
std::vector<double> energy_density_nodal(const World& world, Entity body, bool unit_material);

// Per node: sum of value x weight over the elements using it, divided by the
// sum of their weights (0 where that is not positive); fixed summation order.
std::vector<double> recover_nodal(const RowMatX8i& elements, const std::vector<double>& values,
                                  const std::vector<double>& weights, std::int32_t node_count);

}  // namespace quoril::fem::stress
