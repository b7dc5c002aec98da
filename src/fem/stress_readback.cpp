/*
 * Computes one scalar per hexahedron, von Mises stress or strain energy density, and can average
 * it to the nodes. The public entries pick an evaluator, drive fetches the body's components and
 * turns its stored model number into a template argument, and run_model fills values and weights
 * in parallel. The nodal variants pass both arrays and the returned connectivity to recover_nodal,
 * which pairs them by element row.
 */
#include "fem/stress_readback.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <tbb/parallel_for.h>

#include "core/task_grain.hpp"
#include "core/world.hpp"
#include "fem/readback_constitutive.hpp"
#include "fem/solid_components.hpp"

namespace quoril::fem::stress {
namespace {

using MM = MaterialModel;

// The parameter type follows from M, so the grid looked up here has to match the model the body
// declares.
template <template <MaterialModel> class Evaluator, MaterialModel M>
void run_model(const Registry& reg, Entity body, const RowMatX3d& rest, const RowMatX8i& elements,
               const RowMatX3d& positions, bool unit_material, std::vector<double>& values,
               std::vector<double>& weights) {
    using P = typename MaterialModelTraits<M>::Params;
    const GridField<P>& grid = component_or_throw<GridField<P>>(reg, body);
    const std::int32_t m = static_cast<std::int32_t>(elements.rows());
    // Both arrays get their final size before the tasks start, and before the early return, so a
    // body without elements leaves them empty rather than holding earlier results.
    values.resize(static_cast<std::size_t>(m));
    weights.resize(static_cast<std::size_t>(m));
    const std::array<QuadraturePoint, 8> quadrature = gauss_legendre_2x2x2();
    P unit{};
    // Settled at compile time because the two parameter structs take different initializers.
    if constexpr (std::is_same_v<P, FungParams>) unit = FungParams{1.0, 1.0, 0.0, 0.0};
    else unit = LameParams{1.0, 1.0};
    if (m < 1) return;
    const ReadbackInputs<P> inputs{rest, elements, positions, grid, quadrature, unit_material, unit, values, weights};
    // A hexahedron's stress costs about as much as its force.
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, m, costly_grain(m)), Evaluator<M>{inputs});
}

// Returns the registry's own connectivity by reference, so the result is valid only while the
// body's HexElements component stays in place.
template <template <MaterialModel> class Evaluator>
const RowMatX8i& drive(const World& world, Entity body, bool unit_material, std::vector<double>& values,
                       std::vector<double>& weights) {
    const Registry& reg = world.registry;
    const Positions* positions = reg.try_get<Positions>(body);
    const RestPositions* rest = reg.try_get<RestPositions>(body);
    const HexElements* elements = reg.try_get<HexElements>(body);
    if (!positions || !rest || !elements)
        throw std::runtime_error(
            "fem::stress: body lacks Positions / RestPositions / HexElements (not a hex solid?)");
    const std::int32_t model = component_or_throw<BodyMaterialModel>(reg, body).value;
    // The tuple holds references, so run_model resizes and fills the caller's own vectors and no
    // matrix is copied.
    const auto args = std::forward_as_tuple(reg, body, rest->value, elements->value, positions->value, unit_material,
                                            values, weights);
    // The cast makes a negative model a large unsigned number: -1 becomes 4294967295 and reaches
    // the default branch like other unknown values.
    switch (static_cast<std::uint32_t>(model)) {
        case 0: std::apply(run_model<Evaluator, MM::StableNeoHookean>, args); break;
        case 1: std::apply(run_model<Evaluator, MM::Corotational>, args); break;
        case 2: std::apply(run_model<Evaluator, MM::StableFung>, args); break;
        case 3: std::apply(run_model<Evaluator, MM::NeohookeanBW>, args); break;
        case 4: std::apply(run_model<Evaluator, MM::ARAP>, args); break;
        case 5: std::apply(run_model<Evaluator, MM::QuadraticVolume>, args); break;
        default: throw std::runtime_error("constitutive: unknown MaterialModel");
    }
    return elements->value;
}

}  // namespace

const RowMatX8i& von_mises(const World& world, Entity body, bool unit_material, std::vector<double>& values,
                           std::vector<double>& weights) {
    return drive<von_mises_range>(world, body, unit_material, values, weights);
}

const RowMatX8i& strain_energy_density(const World& world, Entity body, bool unit_material,
                                       std::vector<double>& values, std::vector<double>& weights) {
    return drive<energy_density_range>(world, body, unit_material, values, weights);
}

std::vector<double> von_mises_elements(const World& world, Entity body, bool unit_material) {
    std::vector<double> values, weights;
    von_mises(world, body, unit_material, values, weights);
    return values;
}

std::vector<double> energy_density_elements(const World& world, Entity body, bool unit_material) {
    std::vector<double> values, weights;
    strain_energy_density(world, body, unit_material, values, weights);
    return values;
}

std::vector<double> von_mises_nodal(const World& world, Entity body, bool unit_material) {
    std::vector<double> values, weights;
    const RowMatX8i& elements = von_mises(world, body, unit_material, values, weights);
    // drive has already thrown if Positions is absent, so the component exists here.
    const auto n = static_cast<std::int32_t>(world.registry.get<Positions>(body).value.rows());
    return recover_nodal(elements, values, weights, n);
}

std::vector<double> energy_density_nodal(const World& world, Entity body, bool unit_material) {
    std::vector<double> values, weights;
    const RowMatX8i& elements = strain_energy_density(world, body, unit_material, values, weights);
    const auto n = static_cast<std::int32_t>(world.registry.get<Positions>(body).value.rows());
    return recover_nodal(elements, values, weights, n);
}

// Scatters each element's weighted value to its eight nodes, then normalises. A node shared by
// elements of value 10 and 40 with weights 1 and 2 gets (10 + 80) / 3 = 30.
std::vector<double> recover_nodal(const RowMatX8i& elements, const std::vector<double>& values,
                                  const std::vector<double>& weights, std::int32_t node_count) {
    // A negative count is clamped to 0 first, since the cast would turn it into a huge size.
    std::vector<double> result(static_cast<std::size_t>(std::max(node_count, 0)), 0.0);
    std::vector<double> weight_sum(result.size(), 0.0);
    // Needs one value and one weight per element row, and node indices within 0..node_count - 1.
    // Neighbouring elements add to the same slots, so the loop cannot simply be split among tasks.
    for (Eigen::Index e = 0; e < elements.rows(); ++e) {
        const double w = weights[static_cast<std::size_t>(e)];
        const double v = values[static_cast<std::size_t>(e)];
        for (int a = 0; a < 8; ++a) {
            const auto n = static_cast<std::size_t>(elements(e, a));
            result[n] += v * w;
            weight_sum[n] += w;
        }
    }
    // A node that no element uses has a weight sum of 0; the test keeps it from becoming 0 / 0, a
    // NaN.
    for (std::size_t n = 0; n < result.size(); ++n)
        if (weight_sum[n] > 0.0) result[n] /= weight_sum[n];
    return result;
}

}  // namespace quoril::fem::stress
