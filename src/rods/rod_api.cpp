#include "rods/rod_api.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/parent_body.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"

namespace quoril::rods {
namespace {

// Indices beyond 32 bits cannot name a vertex or edge; clamping keeps them out
// of range instead of letting them wrap onto a valid one.
std::int32_t clamp_index(std::int64_t i) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(i, lo, hi));
}

void merge_sorted_unique(std::vector<std::int32_t>& list, const std::vector<std::int64_t>& add) {
    list.reserve(list.size() + add.size());
    for (std::int64_t i : add) list.push_back(clamp_index(i));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

Entity add_rod(World& world, const Eigen::Ref<const Eigen::MatrixXd>& X, const RodMaterial& material,
               double friction_mu) {
    if (X.rows() < 2 || X.cols() != 3) throw std::runtime_error("rods::add_rod: X must be (num_verts >= 2, 3)");
    RowMatX3d rest = X;
    // A zero-length (or non-finite) rest edge has no tangent and divides every
    // stiffness by zero; the solver could never accept a step of such a rod.
    for (Eigen::Index j = 0; j + 1 < rest.rows(); ++j) {
        const double L = (rest.row(j + 1) - rest.row(j)).norm();
        if (!(L > 0.0) || !std::isfinite(L))
            throw std::runtime_error("rods::add_rod: every edge of X must have a positive finite length");
    }
    Registry& reg = world.registry;
    const Entity e = reg.create();
    reg.emplace<BodyTag>(e);
    reg.emplace<RestPositions>(e, RestPositions{rest});
    reg.emplace<RodPositions>(e, RodPositions{rest});
    reg.emplace<RodVelocities>(e, RodVelocities{RowMatX3d::Zero(rest.rows(), 3)});
    reg.emplace<RodBody>(e, RodBody{material});
    reg.emplace<RodPinnedVertices>(e);
    reg.emplace<RodPinnedTwists>(e);
    if (!(friction_mu >= 0.0)) throw std::invalid_argument("rods::add_rod: friction_mu must be >= 0");
    reg.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
    return e;
}

void pin_vertices(World& world, Entity body, const std::vector<std::int64_t>& indices) {
    auto& pins = component_or_throw<RodPinnedVertices>(world.registry, body);
    merge_sorted_unique(pins.value, indices);
    bump_structure_stamp(world.registry);
}

void pin_twist(World& world, Entity body, const std::vector<std::int64_t>& edge_indices) {
    auto& pins = component_or_throw<RodPinnedTwists>(world.registry, body);
    merge_sorted_unique(pins.value, edge_indices);
    bump_structure_stamp(world.registry);
}

RowMatX3d read_positions(World& world, Entity body) {
    return component_or_throw<RodPositions>(world.registry, body).value;
}

Entity add_rod_muscle(World& world, Entity body, const std::vector<std::int64_t>& path_vertices, double f_max,
                      double l_opt, double l_tendon_slack, double pennation, double activation) {
    if (path_vertices.size() < 2)
        throw std::runtime_error("rods::add_rod_muscle: path_vertices must have >= 2 vertices");
    Registry& reg = world.registry;
    const RowMatX3d& P = component_or_throw<RodPositions>(reg, body).value;
    const std::int64_t rows = P.rows();
    for (std::int64_t i : path_vertices)
        if (i < 0 || i >= rows) throw std::runtime_error("rods::add_rod_muscle: path vertex out of range for its rod");

    RodMuscle muscle;
    muscle.path_vertices.assign(path_vertices.begin(), path_vertices.end());
    muscle.f_max = f_max;
    muscle.l_opt = l_opt;
    muscle.l_tendon_slack = l_tendon_slack;
    muscle.cos_pennation = std::cos(pennation);
    muscle.activation = activation;

    double rest_length = 0.0;
    for (std::size_t k = 1; k < muscle.path_vertices.size(); ++k)
        rest_length += (P.row(muscle.path_vertices[k]) - P.row(muscle.path_vertices[k - 1])).norm();

    const Entity m = reg.create();
    reg.emplace<ParentBody>(m, ParentBody{body});
    reg.emplace<RodMuscle>(m, std::move(muscle));
    reg.emplace<RodMuscleState>(m, RodMuscleState{rest_length, 0.0});
    return m;
}

std::int32_t num_muscles(World& world, Entity body) {
    Registry& reg = world.registry;
    const Storage<ParentBody>* parents = reg.find_storage<ParentBody>();
    const Storage<RodMuscle>* muscles = reg.find_storage<RodMuscle>();
    if (parents == nullptr || muscles == nullptr) return 0;
    std::int32_t n = 0;
    for (Entity e : *muscles) {
        const ParentBody* p = parents->try_get(e);
        if (p != nullptr && p->body == body) ++n;
    }
    return n;
}

void set_muscle_activation(World& world, Entity muscle, double activation) {
    component_or_throw<RodMuscle>(world.registry, muscle).activation = activation;
}

double muscle_activation(World& world, Entity muscle) {
    return component_or_throw<RodMuscle>(world.registry, muscle).activation;
}

double muscle_length(World& world, Entity muscle) {
    return component_or_throw<RodMuscleState>(world.registry, muscle).length;
}

double muscle_force(World& world, Entity muscle) {
    return component_or_throw<RodMuscleState>(world.registry, muscle).force;
}

}  // namespace quoril::rods
