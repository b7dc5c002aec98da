/*
 * Turns the shell components of a registry into one ShellHost by several passes whose order
 * matters. Bodies are sorted and given vertex and triangle ranges first, then their arrays are
 * copied and triangle indices shifted to global ones, so that a single topology can be built and
 * split into edge ranges. The main per-body pass then derives masses, energy rest data and pins
 * from those ranges, with the membrane data first because strain limiting and bending read its
 * areas. Last, the step state is seeded from the placed positions and any kept director state.
 */
#include "shells/shell_host.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>
#include <Eigen/SparseCore>

#include "core/world.hpp"
#include "fem/solid_components.hpp"
#include "shells/quadratic_bending.hpp"

namespace quoril::shells {
namespace {

// Works on the 2x2 metric of the two edges leaving X0 and gets its inverse square root from a
// closed-form eigendecomposition. Edges (2,0,0) and (0,1,0) give area 1, metric diag(4, 1),
// inverse diag(0.25, 1) and inverse square root diag(0.5, 1). The triangle must have a non-zero
// area, since the determinant and both eigenvalues are divided by.
MembraneTriangleRest membrane_rest(const Eigen::Vector3d& X0, const Eigen::Vector3d& X1, const Eigen::Vector3d& X2,
                                   double h, double mu, double lambda) {
    MembraneTriangleRest r;
    const Eigen::Vector3d e1 = X1 - X0, e2 = X2 - X0;
    r.area = 0.5 * e1.cross(e2).norm();
    r.thickness = h;
    const double a11 = e1.dot(e1), a12 = e1.dot(e2), a22 = e2.dot(e2);
    // The metric's determinant is (2A)^2. a11 a22 - a12^2 loses as many
    // digits as a11 a22 / det has; on a thin triangle (half its digits or
    // more gone) it is read from the cross product, and the smaller
    // eigenvalue as the determinant over the larger one rather than m - r.
    // Other triangles keep the plain forms, and their rounding.
    const double plain = a11 * a22 - a12 * a12;
    // Relative test: the triangle counts as thin once the determinant is at most about 1.5e-8 of
    // a11 a22. Written as a negation, it also sends a NaN down the thin branch.
    const bool thin = !(plain > std::sqrt(std::numeric_limits<double>::epsilon()) * a11 * a22);
    const double det = thin ? e1.cross(e2).squaredNorm() : plain;
    const double inv = 1.0 / det;
    r.metric_inverse = {a22 * inv, -a12 * inv, -a12 * inv, a11 * inv};
    const double m = 0.5 * (a11 + a22), d = 0.5 * (a11 - a22);
    const double rr = std::sqrt(d * d + a12 * a12);
    const double l1 = m + rr, l2 = thin ? det / l1 : m - rr;
    // Both p and q are eigenvectors for l1, one from each row of the metric, but either can
    // vanish, so the longer one is used. For diag(1, 4), l1 is 4, p is (0, 0) and q is (0, 3).
    const Eigen::Vector2d p(l1 - a22, a12), q(a12, l1 - a11);
    const Eigen::Vector2d c = p.squaredNorm() >= q.squaredNorm() ? p : q;
    Eigen::Vector2d u(1.0, 0.0);
    // With equal eigenvalues, as for two perpendicular unit edges, p and q are both zero.
    // Normalising would divide by zero, and since any direction is then an eigenvector, (1, 0) is
    // kept.
    if (c.norm() >= (std::abs(a11) + std::abs(a22) + 1.0) * 1e-12) u = c / c.norm();
    const Eigen::Vector2d w(-u[1], u[0]);
    const Eigen::Matrix2d S = u * u.transpose() / std::sqrt(l1) + w * w.transpose() / std::sqrt(l2);
    r.metric_inverse_sqrt = {S(0, 0), S(0, 1), S(1, 0), S(1, 1)};
    r.mu = mu;
    r.lambda = lambda;
    return r;
}

// Lays the triangle flat in a frame whose first axis runs along e1, so the edges become the
// columns (l1, 0) and (c, d), and stores the inverse of that matrix. Edges (2,0,0) and (1,1,0)
// give l1 = 2, c = 1, d = 1 and the inverse 0.5, -0.5, 0, 1. It divides by l1 and by the height d,
// so the rest triangle must not be degenerate.
StrainLimitTriangle strain_limit_rest(const Eigen::Vector3d& X0, const Eigen::Vector3d& X1,
                                      const Eigen::Vector3d& X2, double area, double h, double ratio) {
    StrainLimitTriangle s;
    const Eigen::Vector3d e1 = X1 - X0, e2 = X2 - X0;
    const double l1 = e1.norm();
    const Eigen::Vector3d t1 = e1 / l1;
    const double c = e2.dot(t1);
    const Eigen::Vector3d p = e2 - c * t1;
    const Eigen::Vector3d t2 = p / p.norm();
    const double d = t2.dot(e2);
    const double inv = 1.0 / (l1 * d);
    s.rest_shape_inverse = {d * inv, -c * inv, 0.0, l1 * inv};
    s.stiffness = area * 1000.0 * h;
    s.limit_ratio = ratio;
    s.onset_ratio = 1.0;
    return s;
}

}  // namespace

// Throws rather than returning a partial host when the world has no shell body, a row count
// disagrees, an index is out of range or a strain limit ratio is not above 1.
ShellHost extract_shell_host(const Registry& registry) {
    const Registry& reg = registry;
    ShellHost host;

    // Bodies in creation order.
    std::vector<std::pair<std::uint64_t, Entity>> order;
    if (const Storage<ShellConfig>* s = reg.find_storage<ShellConfig>()) {
        for (Entity e : *s) {
            const CreationOrder* o = reg.try_get<CreationOrder>(e);
            order.emplace_back(o ? o->value : 0, e);
        }
    }
    if (order.empty()) throw std::runtime_error("extract_shell_host: no shell body in world");
    // The sort fixes the global numbering. Bodies without a CreationOrder count as 0 and come
    // first among equals in storage order, which the stable sort preserves.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint32_t max_index = 0;
    for (const auto& [ord, e] : order) {
        host.body_entities.push_back(e);
        max_index = std::max(max_index, entity_index(e));
    }
    // Reaches only up to the largest shell entity index, so a lookup for another entity has to
    // check the size first.
    host.body_of_entity.assign(std::size_t(max_index) + 1, -1);
    for (std::size_t b = 0; b < host.body_entities.size(); ++b)
        host.body_of_entity[entity_index(host.body_entities[b])] = static_cast<std::int32_t>(b);

    // Ranges.
    std::vector<std::int32_t> first_triangle;
    // Running totals become each body's offsets. A body with 4 vertices and 2 triangles followed
    // by one with 3 and 1 gives first vertices 0 and 4, first triangles 0 and 2, and totals 7 and
    // 3.
    std::int32_t V = 0, T = 0;
    for (Entity e : host.body_entities) {
        const auto& rest = component_or_throw<RestPositions>(reg, e);
        const auto& tris = component_or_throw<ShellTriangles>(reg, e);
        ShellBodyRange br;
        br.entity = e;
        br.first_vertex = V;
        br.vertex_count = static_cast<std::int32_t>(rest.value.rows());
        br.triangle_count = static_cast<std::int32_t>(tris.value.rows());
        host.bodies.push_back(br);
        first_triangle.push_back(T);
        V += br.vertex_count;
        T += br.triangle_count;
    }
    const std::int32_t N = V, M = T;

    host.rest_positions.resize(N, 3);
    host.placed_positions.resize(N, 3);
    // Velocities start at zero, so a body without ShellVelocities begins at rest; one without
    // ShellPositions is placed at its rest positions below.
    host.v = RowMatX3d::Zero(N, 3);
    RowMatX3i triangles(M, 3);
    for (std::size_t b = 0; b < host.bodies.size(); ++b) {
        const ShellBodyRange& br = host.bodies[b];
        const Entity e = br.entity;
        const std::int32_t f = br.first_vertex, n = br.vertex_count;
        const auto& rest = component_or_throw<RestPositions>(reg, e).value;
        host.rest_positions.middleRows(f, n) = rest;
        if (const ShellPositions* pos = reg.try_get<ShellPositions>(e)) {
            if (pos->value.rows() != n)
                throw std::runtime_error("extract_shell_host: Positions row count != RestPositions");
            host.placed_positions.middleRows(f, n) = pos->value;
        } else {
            host.placed_positions.middleRows(f, n) = rest;
        }
        if (const ShellVelocities* vel = reg.try_get<ShellVelocities>(e)) {
            if (vel->value.rows() != n)
                throw std::runtime_error("extract_shell_host: Velocities row count != RestPositions");
            host.v.middleRows(f, n) = vel->value;
        }
        const auto& tris = component_or_throw<ShellTriangles>(reg, e).value;
        // An index outside the body would read another body's vertices, or
        // past the end of the arrays.
        if (tris.size() > 0 && (tris.minCoeff() < 0 || tris.maxCoeff() >= n))
            throw std::runtime_error("extract_shell_host: triangle vertex index out of range (per-body)");
        triangles.middleRows(first_triangle[b], br.triangle_count) = tris.array() + f;
    }

    host.topology = build_shell_topology(triangles);
    const ShellTopology& topo = host.topology;

    // Edge ranges: edges are numbered in order of first appearance and bodies
    // share no vertex, so each body's edges are contiguous.
    std::int32_t U = 0;
    for (std::size_t b = 0; b < host.bodies.size(); ++b) {
        ShellBodyRange& br = host.bodies[b];
        // Starting from U leaves a body without triangles with an empty edge range. Two triangles
        // sharing an edge take edges 0 to 4, and a single triangle in the next body takes 5 to 7.
        std::int32_t end = U;
        for (std::int32_t j = 0; j < br.triangle_count; ++j)
            for (int k = 0; k < 3; ++k) end = std::max(end, topo.triangle_edges(first_triangle[b] + j, k) + 1);
        br.first_edge = U;
        br.edge_count = end - U;
        U = end;
    }

    host.vertex_mass = Eigen::VectorXd::Zero(N);
    host.vertex_volume = Eigen::VectorXd::Zero(N);
    // Stays -1 for edges of bodies that do not use Bac bending, which is how the alpha pin check
    // below recognises an edge without a director.
    std::vector<std::int32_t> director_of_edge(std::size_t(topo.edge_count), -1);
    std::vector<double> director_mass;
    std::vector<Eigen::Triplet<double>> qb_triplets;

    auto rest_row = [&](std::int32_t v) -> Eigen::Vector3d { return host.rest_positions.row(v).transpose(); };

    for (std::size_t b = 0; b < host.bodies.size(); ++b) {
        ShellBodyRange& br = host.bodies[b];
        const Entity e = br.entity;
        const ShellConfig& c = component_or_throw<ShellConfig>(reg, e);
        const std::int32_t f = br.first_vertex, Tb = first_triangle[b], t = br.triangle_count;
        const double E = c.youngs_modulus, nu = c.poisson_ratio, h = c.thickness, rho = c.density;

        // Membrane group.
        const auto model = static_cast<std::int32_t>(c.membrane_model);
        std::size_t gi = 0;
        while (gi < host.membrane_groups.size() && host.membrane_groups[gi].model != model) ++gi;
        if (gi == host.membrane_groups.size()) {
            ShellMembraneGroup g;
            g.model = model;
            host.membrane_groups.push_back(std::move(g));
        }
        // Taken only after the push_back above, which may move the groups in memory; the group
        // list does not grow again while this reference is in use.
        ShellMembraneGroup& group = host.membrane_groups[gi];
        br.membrane_group = static_cast<std::int32_t>(gi);
        br.group_first_triangle = static_cast<std::int32_t>(group.triangles.rows());
        {
            // A plain resize would lose the existing rows, so a larger matrix is filled and
            // swapped in. Row i of triangles must stay paired with entry i of rest, which the loop
            // below extends by the same t entries.
            RowMatX3i grown(group.triangles.rows() + t, 3);
            grown.topRows(group.triangles.rows()) = group.triangles;
            grown.bottomRows(t) = topo.triangles.middleRows(Tb, t);
            group.triangles.swap(grown);
        }

        const double mu = E / ((nu + 1.0) * 2.0);
        // The plane-stress form of lambda, suited to a thin sheet, not the 3D one. With E = 1e5
        // and nu = 0.3, mu is about 38462 and lambda about 32967.
        const double lambda = E * nu / (1.0 - nu * nu);
        const double rho_h = rho * h;
        for (std::int32_t j = 0; j < t; ++j) {
            const auto tri = topo.triangles.row(Tb + j);
            MembraneTriangleRest r = membrane_rest(rest_row(tri[0]), rest_row(tri[1]), rest_row(tri[2]), h, mu, lambda);
            for (int k = 0; k < 3; ++k) {
                // Each corner takes a third of the triangle's mass. With density 1000, thickness
                // 0.001 and area 0.5 that is about 0.167 kg per corner; a vertex in no triangle
                // keeps zero mass.
                host.vertex_mass[tri[k]] += rho_h * r.area / 3.0;
                host.vertex_volume[tri[k]] += r.area * h / 3.0;
            }
            group.rest.push_back(r);
        }
        // Maps a global triangle id to its row in the group. Valid only for this body's triangles,
        // and only after the loop above has pushed their rest data.
        auto tri_area = [&](std::int32_t global_tri) {
            return group.rest[std::size_t(br.group_first_triangle + (global_tri - Tb))].area;
        };

        if (c.strain_limit) {
            // At or below the onset the barrier would act on compression and
            // make every compressed triangle infinitely expensive.
            if (!(c.strain_limit_ratio > 1.0))
                throw std::runtime_error("extract_shell_host: strain_limit_ratio must be > 1");
            // Created by the first body that asks for a limit, so the optional stays empty when
            // none does; later bodies append to it.
            if (!host.strain_limit) host.strain_limit.emplace();
            ShellStrainLimitData& sl = *host.strain_limit;
            RowMatX3i grown(sl.triangles.rows() + t, 3);
            grown.topRows(sl.triangles.rows()) = sl.triangles;
            grown.bottomRows(t) = topo.triangles.middleRows(Tb, t);
            sl.triangles.swap(grown);
            for (std::int32_t j = 0; j < t; ++j) {
                const auto tri = topo.triangles.row(Tb + j);
                sl.rest.push_back(strain_limit_rest(rest_row(tri[0]), rest_row(tri[1]), rest_row(tri[2]),
                                                    tri_area(Tb + j), h, c.strain_limit_ratio));
            }
        }

        if (c.bending_model == BendingModel::Bac) {
            // Directors are numbered in edge order, so the body's edge a has DOF first_director +
            // a. The two numberings still differ globally: if a QuadraticLagrange body holds edges
            // 0 to 4, the next Bac body's edge 5 has director 0.
            br.first_director = static_cast<std::int32_t>(director_mass.size());
            br.director_count = br.edge_count;
            for (std::int32_t ed = br.first_edge; ed < br.first_edge + br.edge_count; ++ed) {
                double s = 0.0;
                for (int k = 0; k < 2; ++k) {
                    const std::int32_t tt = topo.edge_triangles(ed, k);
                    // A boundary edge has -1 in place of a missing triangle, so its director mass
                    // comes from one area instead of two.
                    if (tt >= 0) s += tri_area(tt);
                }
                director_of_edge[std::size_t(ed)] = static_cast<std::int32_t>(director_mass.size());
                director_mass.push_back(rho * h * h * h * s / 72.0);
            }
            if (!host.bac) host.bac.emplace();
            ShellBacData& bac = *host.bac;
            const Eigen::Index old = bac.stencils.rows();
            // The new bottom rows hold no defined values until the loop below writes all nine
            // columns of each.
            RowMatX9i grown(old + t, 9);
            grown.topRows(old) = bac.stencils;
            bac.stencils.swap(grown);
            for (std::int32_t j = 0; j < t; ++j) {
                const std::int32_t gt = Tb + j;
                const auto tri = topo.triangles.row(gt);
                auto row = bac.stencils.row(old + j);
                BacStencilRest r;
                Eigen::Vector3d q;
                for (int k = 0; k < 3; ++k) {
                    row[k] = tri[k];
                    const std::int32_t opp = topo.opposite_vertices(gt, k);
                    row[3 + k] = opp >= 0 ? opp : tri[0];
                    row[6 + k] = director_of_edge[std::size_t(topo.triangle_edges(gt, k))];
                    const std::uint8_t bnd = topo.boundary_edge[topo.triangle_edges(gt, k)];
                    const std::int8_t sg = topo.edge_signs(gt, k);
                    // A boundary edge has no vertex across it, so a zero vector is passed instead
                    // of reading a row at index -1. The boundary flag goes along with it in the
                    // call.
                    const Eigen::Vector3d F = bnd ? Eigen::Vector3d::Zero() : rest_row(opp);
                    // Edge k is passed by its end corners k + 1 and k + 2, wrapped at 3, then the
                    // corner facing it; k = 1 passes corners 2, 0 and 1.
                    q[k] = bac_element_geometry(rest_row(tri[(k + 1) % 3]), rest_row(tri[(k + 2) % 3]),
                                                rest_row(tri[k]), F, sg, 0.0, bnd, false)
                               .q;
                    r.boundary[std::size_t(k)] = bnd ? 1 : 0;
                    r.signs[std::size_t(k)] = sg;
                }
                const MembraneTriangleRest& mr = group.rest[std::size_t(br.group_first_triangle + j)];
                r.area = mr.area;
                r.metric_inverse << mr.metric_inverse[0], mr.metric_inverse[1], mr.metric_inverse[2],
                    mr.metric_inverse[3];
                // Built from the rest positions, not the placed ones, so a body that starts out
                // bent still keeps the second form of its rest mesh.
                r.rest_second_form = bac_second_form(q);
                r.mu = mr.mu;
                r.lambda = mr.lambda;
                r.bending_coefficient = h * h * h / 12.0;
                r.thickness = h;
                bac.rest.push_back(r);
            }
        } else if (c.bending_model == BendingModel::QuadraticLagrange) {
            const auto& local_tris = component_or_throw<ShellTriangles>(reg, e).value;
            // The matrix is assembled in body-local indices, which needs a topology built from the
            // local triangles; its entries are then shifted by the first vertex to their global
            // place.
            const ShellTopology local = build_shell_topology(local_tris);
            const RowMatX3d X = host.rest_positions.middleRows(f, br.vertex_count);
            const Eigen::SparseMatrix<double> Kb = build_quadratic_bending_matrix(local, X, h, mu, lambda);
            for (int col = 0; col < Kb.outerSize(); ++col)
                for (Eigen::SparseMatrix<double>::InnerIterator it(Kb, col); it; ++it)
                    qb_triplets.emplace_back(f + static_cast<int>(it.row()), f + col, it.value());
            if (!host.quadratic_bending_matrix) host.quadratic_bending_matrix.emplace();
        }

        if (const ShellPinnedVertices* pv = reg.try_get<ShellPinnedVertices>(e)) {
            for (std::int32_t p : pv->value) {
                if (p < 0 || p >= br.vertex_count)
                    throw std::runtime_error("extract_shell_host: pinned vertex index out of range (per-body)");
                host.pinned_vertices.push_back(f + p);
            }
        }
        if (const ShellPinnedAlphaEdges* pa = reg.try_get<ShellPinnedAlphaEdges>(e)) {
            for (std::int32_t a : pa->value) {
                // The range is tested before the lookup, so a bad id never indexes the array. An
                // alpha pin on a body without directors is refused too.
                if (a < 0 || a >= br.edge_count || director_of_edge[std::size_t(br.first_edge + a)] < 0)
                    throw std::runtime_error("extract_shell_host: pinned alpha edge has no director DOF");
                host.pinned_directors.push_back(director_of_edge[std::size_t(br.first_edge + a)]);
            }
        }
    }

    // Copies the values into the host, because the mapped vector is local to this function.
    host.director_mass = Eigen::Map<const Eigen::VectorXd>(director_mass.data(), Eigen::Index(director_mass.size()));
    if (host.quadratic_bending_matrix) {
        Eigen::SparseMatrix<double>& K = *host.quadratic_bending_matrix;
        K.resize(N, N);
        // Runs once after all bodies, since setFromTriplets replaces the earlier contents. There
        // is one row per vertex, not per coordinate, and the rows of bodies with another bending
        // model stay empty.
        K.setFromTriplets(qb_triplets.begin(), qb_triplets.end());
        K.makeCompressed();
    }

    const Eigen::Index D = host.director_mass.size();
    // Current, previous, hat and start positions all begin equal, so the state holds no motion
    // besides the velocities.
    host.x = host.placed_positions;
    host.x_prev = host.placed_positions;
    host.x_hat = host.placed_positions;
    host.x_start = host.placed_positions;
    host.v_prev = host.v;
    host.alpha = Eigen::VectorXd::Zero(D);
    host.alpha_velocity = Eigen::VectorXd::Zero(D);
    // After the world has stepped, each body's directors go on from its last
    // accepted step (a simulator is built anew when the structure changed
    // after a step that failed to factor).
    for (const ShellBodyRange& br : host.bodies) {
        const ShellDirectorState* kept = registry.try_get<ShellDirectorState>(br.entity);
        // Kept angles are used only if both vectors still match the body's director count;
        // otherwise the directors stay at zero. Being stored per body, they land correctly even if
        // first_director has moved.
        if (kept == nullptr || br.director_count == 0 || kept->alpha.size() != br.director_count ||
            kept->alpha_velocity.size() != br.director_count)
            continue;
        host.alpha.segment(br.first_director, br.director_count) = kept->alpha;
        host.alpha_velocity.segment(br.first_director, br.director_count) = kept->alpha_velocity;
    }
    // These copies must follow the loop above, or they would hold zeros while alpha holds the
    // restored angles.
    host.alpha_prev = host.alpha;
    host.alpha_velocity_prev = host.alpha_velocity;
    host.alpha_hat = host.alpha;
    host.alpha_start = host.alpha;
    host.has_history = false;
    return host;
}

}  // namespace quoril::shells
