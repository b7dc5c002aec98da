#pragma once
// Scenes of the IPC contact term tests: hand-made contact surfaces on one
// flat DOF vector (identity lifts, walls, affine nodes), their policy, and
// central differences of the term's energy.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "contact/contact_policy.hpp"
#include "contact/ipc_contact_term.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/mesh.hpp"
#include "geometry/mesh_topology.hpp"
#include "test_support/finite_difference.hpp"

namespace quoril::contact::test {

// A surface and its points' share of the DOF vector.
struct SceneSurface {
    ContactSurface surface;
    RowMatX3d start;  // positions the scene starts at
};

// The vertices of V ride one-to-one on 3-DOF nodes starting at dof_offset.
inline ContactSurface node_surface(const RowMatX3d& V, const EdgeList& E, const FaceList& F, std::int32_t dof_offset,
                                   double offset = 0.0, std::int32_t block = 0) {
    ContactSurface s;
    s.mesh.V = V;
    s.mesh.E = E;
    s.mesh.F = F;
    std::vector<std::int32_t> nodes(static_cast<std::size_t>(V.rows()));
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = static_cast<std::int32_t>(i);
    s.lift = identity_lift(nodes, dof_offset);
    s.contact_offset = offset;
    s.parent_block_id = block;
    return s;
}

// A fixed surface: constants only, no DOF.
inline ContactSurface wall_surface(const RowMatX3d& V, const FaceList& F) {
    ContactSurface s;
    s.mesh.V = V;
    s.mesh.F = F;
    s.mesh.E = triangle_edges(F);
    s.lift.num_points = static_cast<std::int32_t>(V.rows());
    s.lift.row_starts.assign(static_cast<std::size_t>(V.rows()) + 1, 0);
    for (Eigen::Index i = 0; i < V.rows(); ++i) s.lift.vertex_const.push_back(V.row(i).transpose());
    return s;
}

// Boundary of a box [lo, lo + size] as one hex.
inline void box_boundary(const Eigen::Vector3d& lo, const Eigen::Vector3d& size, RowMatX3d& V, FaceList& F,
                         EdgeList& E) {
    const HexMesh hex = make_beam_hex_mesh(size, Eigen::Vector3i(1, 1, 1), lo);
    const BoundaryTopology b = hex_boundary_triangles(hex.hexes);
    V = hex.vertices;
    F = b.F;
    E = b.E;
}

inline void tet_boundary(const RowMatX3d& V4, FaceList& F, EdgeList& E) {
    RowMatX4i T(1, 4);
    T << 0, 1, 2, 3;
    const BoundaryTopology b = tet_boundary_triangles(T);
    F = b.F;
    E = b.E;
    (void)V4;
}

inline RowMatX3d unit_tet(const Eigen::Vector3d& at, double s = 1.0) {
    RowMatX3d V(4, 3);
    V << 0, 0, 0, s, 0, 0, 0, s, 0, 0, 0, s;
    V.rowwise() += at.transpose();
    return V;
}

// A policy over n surfaces: friction, self contact (1 = on) and excluded
// pairs as given.
inline ContactPolicy make_policy(std::size_t n, std::vector<double> friction = {},
                                 std::vector<std::uint8_t> self_contact = {},
                                 std::vector<std::pair<std::int32_t, std::int32_t>> excluded = {}) {
    ContactPolicy p;
    for (std::size_t i = 0; i < n; ++i) p.surfaces.push_back(static_cast<std::int32_t>(i));
    p.friction = friction.empty() ? std::vector<double>(n, 0.0) : std::move(friction);
    p.self_contact = self_contact.empty() ? std::vector<std::uint8_t>(n, 1) : std::move(self_contact);
    p.excluded_pairs = std::move(excluded);
    return p;
}

inline Planes make_planes(std::initializer_list<std::pair<Eigen::Vector3d, Eigen::Vector3d>> rows,
                          std::vector<double> mu = {}) {
    Planes P;
    P.origins.resize(static_cast<Eigen::Index>(rows.size()), 3);
    P.normals.resize(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& [o, n] : rows) {
        P.origins.row(i) = o.transpose();
        P.normals.row(i) = n.transpose();
        ++i;
    }
    P.friction_mu = Eigen::Map<const Eigen::VectorXd>(mu.data(), static_cast<Eigen::Index>(mu.size()));
    return P;
}

inline Config small_config(double dhat = 0.1, double kappa = 10.0) {
    Config c;
    c.dhat = dhat;
    c.kappa = kappa;
    c.epsv = 0.01;
    return c;
}

inline std::unique_ptr<IpcContactTerm> make_term(const std::vector<ContactSurface>& surfaces, const ContactPolicy& policy,
                                                 Planes planes = {}, Config config = small_config(), double dt = 0.1,
                                                 std::shared_ptr<ContactObserver> observer = nullptr) {
    return std::make_unique<IpcContactTerm>(surfaces, policy, std::move(planes), std::move(observer), dt, config);
}

// The DOF vector of a list of node-lifted position blocks laid end to end.
inline Eigen::VectorXd dofs_of(std::initializer_list<const RowMatX3d*> blocks) {
    Eigen::Index n = 0;
    for (const RowMatX3d* b : blocks) n += 3 * b->rows();
    Eigen::VectorXd x(n);
    Eigen::Index k = 0;
    for (const RowMatX3d* b : blocks)
        for (Eigen::Index i = 0; i < b->rows(); ++i)
            for (int c = 0; c < 3; ++c) x[k++] = (*b)(i, c);
    return x;
}

// A jittered n x n triangulated grid of side 1 at height z.
inline void grid_sheet(int n, double z, unsigned seed, RowMatX3d& V, FaceList& F) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> j(-0.2, 0.2);
    const double h = 1.0 / n;
    V.resize((n + 1) * (n + 1), 3);
    for (int b = 0; b <= n; ++b)
        for (int a = 0; a <= n; ++a) V.row(b * (n + 1) + a) << (a + j(rng)) * h, (b + j(rng)) * h, z + j(rng) * h;
    F.resize(2 * n * n, 3);
    int f = 0;
    for (int b = 0; b < n; ++b)
        for (int a = 0; a < n; ++a) {
            const int v = b * (n + 1) + a;
            F.row(f++) << v, v + 1, v + n + 2;
            F.row(f++) << v, v + n + 2, v + n + 1;
        }
}

// Squared distance of segments (p0, p1) and (q0, q1): the clamped closest
// points of the two lines, one parameter at a time.
inline double exact_segment_distance2(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& q0,
                                      const Eigen::Vector3d& q1) {
    const Eigen::Vector3d d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
    const double a = d1.squaredNorm(), e = d2.squaredNorm(), f = d2.dot(r);
    double s = 0.0, t = 0.0;
    if (a == 0.0 && e == 0.0) return r.squaredNorm();
    if (a == 0.0) {
        t = std::clamp(f / e, 0.0, 1.0);
    } else {
        const double c = d1.dot(r);
        if (e == 0.0) {
            s = std::clamp(-c / a, 0.0, 1.0);
        } else {
            const double b = d1.dot(d2);
            const double denom = a * e - b * b;
            s = denom > 0.0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
            t = (b * s + f) / e;
            if (t < 0.0) {
                t = 0.0;
                s = std::clamp(-c / a, 0.0, 1.0);
            } else if (t > 1.0) {
                t = 1.0;
                s = std::clamp((b - c) / a, 0.0, 1.0);
            }
        }
    }
    return (p0 + s * d1 - (q0 + t * d2)).squaredNorm();
}

// Whether segment (p, q) passes through triangle (a, b, c).
inline bool segment_crosses_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& q, const Eigen::Vector3d& a,
                              const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const Eigen::Vector3d n = (b - a).cross(c - a);
    const double sp = (p - a).dot(n), sq = (q - a).dot(n);
    if ((sp > 0 && sq > 0) || (sp < 0 && sq < 0) || sp == sq) return false;
    const Eigen::Vector3d x = p + (sp / (sp - sq)) * (q - p);
    const double u = (b - a).cross(x - a).dot(n), v = (c - b).cross(x - b).dot(n), w = (a - c).cross(x - c).dot(n);
    return (u >= 0 && v >= 0 && w >= 0) || (u <= 0 && v <= 0 && w <= 0);
}

// The points as the rows of an n x 3 matrix of the given type.
template <class Matrix>
Matrix point_rows(std::initializer_list<Eigen::Vector3d> pts) {
    Matrix M(static_cast<Eigen::Index>(pts.size()), 3);
    Eigen::Index i = 0;
    for (const auto& p : pts) M.row(i++) = p.transpose();
    return M;
}

// Central differences of the term's energy at fixed stencils.
inline Eigen::VectorXd fd_energy_gradient(IpcContactTerm& term, const Eigen::VectorXd& x, double h) {
    return quoril::test::fd_gradient([&term](const Eigen::VectorXd& y) { return term.energy(y); }, x, h);
}

inline Eigen::VectorXd term_gradient(IpcContactTerm& term, const Eigen::VectorXd& x) {
    Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
    term.gradient(x, g);
    return g;
}

}  // namespace quoril::contact::test
