/*
 * Numbers the world's affine bodies and derives each one's rest-state data for the solver. The
 * gather step sorts the bodies by creation order, and a body's position in that order becomes its
 * slot, the index shared by all the per-body arrays in the host. Surface integrals of each rest
 * mesh then give its constant 12x12 mass matrix and its stiffness weight.
 */
#include "affine/affine_host.hpp"

#include <algorithm>
#include <utility>

#include "core/registry.hpp"
#include "core/world.hpp"

namespace quoril::affine {

// Needs a positive enclosed volume, since the first moment is divided by it. The coordinates are
// the centre of mass, then the columns of A.
Matrix12d affine_mass_matrix(const SurfaceMassSums& sums, double density) {
    const double vol = sums[0];
    const Eigen::Vector3d s = 0.5 * Eigen::Vector3d(sums[1], sums[2], sums[3]);
    Eigen::Matrix3d q;
    q(0, 0) = sums[4] / 3.0;
    q(1, 1) = sums[5] / 3.0;
    q(2, 2) = sums[6] / 3.0;
    q(0, 1) = q(1, 0) = 0.5 * sums[7];
    q(1, 2) = q(2, 1) = 0.5 * sums[8];
    q(2, 0) = q(0, 2) = 0.5 * sums[9];
    const Eigen::Vector3d c_bar = s / vol;
    Eigen::Matrix3d S;
    // Shifts the second moments from the world origin to the centre of mass. A unit cube spanning
    // 0 to 1 at density 1000 gives 1000 * (1/3 - 1/4) = 83.3 on the diagonal and 1000 * (1/4 -
    // 1/4) = 0 off it.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) S(a, b) = density * (q(a, b) - c_bar[a] * (vol * c_bar[b]));

    Matrix12d M = Matrix12d::Zero();
    const double m = density * vol;
    // Moments about the centre of mass have no first-order part, so the blocks coupling
    // translation to A stay zero.
    for (int i = 0; i < 3; ++i) M(i, i) = m;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < 3; ++i) M(3 + 3 * a + i, 3 + 3 * b + i) = S(a, b);
    return M;
}

std::int32_t gather_affine_bodies(Registry& registry, AffineHost& host) {
    std::vector<std::pair<std::uint64_t, Entity>> order;
    if (const Storage<AffineBody>* pool = registry.find_storage<AffineBody>()) {
        order.reserve(pool->size());
        for (Entity e : pool->packed()) order.emplace_back(component_or_throw<CreationOrder>(registry, e).value, e);
    }
    // Pool order is not creation order, so slots would otherwise depend on how the pool is stored.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    EntitySlotMap map;
    map.entities.reserve(order.size());
    for (const auto& [ordinal, e] : order) map.entities.push_back(e);
    map.rebuild();
    host.bodies = std::move(map);
    const auto n = static_cast<std::int32_t>(host.bodies.entities.size());
    host.body_count = n;
    // The per-body arrays below are not touched when there are no bodies; body_count is already 0.
    if (n == 0) return 0;

    host.body_slots.resize(n);
    host.rest_state.resize(12, n);
    host.mass_matrices.assign(static_cast<std::size_t>(n), Matrix12d::Zero());
    host.centers_of_mass.assign(static_cast<std::size_t>(n), Eigen::Vector3d::Zero());
    host.orthogonality_weights.assign(static_cast<std::size_t>(n), 0.0);
    host.rest_offsets.assign(static_cast<std::size_t>(n), Eigen::VectorXd());

    for (std::int32_t b = 0; b < n; ++b) {
        const Entity e = host.bodies.entities[static_cast<std::size_t>(b)];
        const AffineBody& body = component_or_throw<AffineBody>(registry, e);
        const AffineBodyMaterial& material = component_or_throw<AffineBodyMaterial>(registry, e);
        const SurfaceMassSums sums = surface_mass_sums(body.V, body.F);
        const Eigen::Vector3d c = component_or_throw<AffineCenterOfMass>(registry, e).value;
        const auto bi = static_cast<std::size_t>(b);
        host.centers_of_mass[bi] = c;
        host.mass_matrices[bi] = affine_mass_matrix(sums, material.density);
        // Volume times Pa is an energy: 2 m^3 at 1e8 Pa weighs 2e8 J.
        host.orthogonality_weights[bi] = sums[0] * material.stiffness;

        const Eigen::Index nv = body.V.rows();
        Eigen::VectorXd offsets(3 * nv);
        // Offsets are taken from the centre because the state stores the centre's position: a
        // vertex is at centre + A * offset. Vertex k fills entries 3k to 3k + 2.
        for (Eigen::Index k = 0; k < nv; ++k) offsets.segment<3>(3 * k) = body.V.row(k).transpose() - c;
        host.rest_offsets[bi] = std::move(offsets);

        host.body_slots[b] = b;
        // The centre followed by the identity's columns, whatever the body's current transform is.
        host.rest_state.col(b) << c, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    }
    return n;
}

}  // namespace quoril::affine
