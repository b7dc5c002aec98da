// Energy and gradient of the whole contact term against central
// differences, the lifted-point gather and its transpose.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include <tbb/global_control.h>

#include "contact/ipc_contact_term.hpp"
#include "geometry/lifted_point_gather.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

// Compares the analytic gradient of the contact term with central differences of its energy, over
// small scenes that each bring certain stencil kinds into contact. A scene bundles surfaces,
// policy, planes and a start state; a test builds a term from it, calls update to find the
// stencils, then begin_solve where the start of a solve matters, and after that evaluates energy
// and gradient. Further tests cover adding into an existing gradient, equal bits for different
// thread counts and empty input. The last group checks the map from DOFs to points, and its
// transpose, on a hand-made lift.
RowMatX3d rows(std::initializer_list<Eigen::Vector3d> pts) { return point_rows<RowMatX3d>(pts); }

// One segment as a polyline surface.
ContactSurface segment(const Eigen::Vector3d& a, const Eigen::Vector3d& b, std::int32_t dof_offset,
                       double offset = 0.0) {
    EdgeList E(1, 2);
    E << 0, 1;
    return node_surface(rows({a, b}), E, FaceList(0, 3), dof_offset, offset);
}

struct Scene {
    std::string name;
    std::vector<ContactSurface> surfaces;
    ContactPolicy policy;
    Planes planes;
    Eigen::VectorXd x0;
    // Which active lists the scene must exercise (vv, ev, ee, fv, pv).
    std::array<bool, 5> expect{};
    // Marks scenes whose term must have friction enabled. The test that updates at every point
    // skips them.
    bool friction = false;
};

// Builds the DOF vector that puts the points at their mesh positions. It assumes one node of three
// DOFs per vertex, in vertex order; surfaces without lift entries, such as walls, own no DOFs and
// are passed over. The size is the furthest end of any surface: two cubes at offsets 0 and 24 give
// 24 + 3 * 8 = 48. The vector is not zeroed first, so the surfaces must cover the DOFs without
// gaps.
Eigen::VectorXd start_of(const std::vector<ContactSurface>& surfaces) {
    Eigen::Index n = 0;
    for (const auto& s : surfaces)
        if (!s.lift.entries.empty()) n = std::max<Eigen::Index>(n, s.lift.dof_offset + 3 * s.mesh.V.rows());
    Eigen::VectorXd x(n);
    for (const auto& s : surfaces)
        if (!s.lift.entries.empty())
            for (Eigen::Index i = 0; i < s.mesh.V.rows(); ++i)
                x.segment<3>(s.lift.dof_offset + 3 * i) = s.mesh.V.row(i).transpose();
    return x;
}

// B's apex lies at (0.21, 0.18, -0.05). Since 0.21 + 0.18 < 1 it sits under the inside of A's
// bottom triangle, so the closest feature is the face and not one of its edges.
Scene two_tets_face_vertex() {
    Scene s{"two tets, face-vertex", {}, {}, {}, {}, {false, false, false, true, false}};
    FaceList F;
    EdgeList E;
    const RowMatX3d A = unit_tet({0, 0, 0});
    tet_boundary(A, F, E);
    const RowMatX3d B = unit_tet({0.21, 0.18, -1.05});  // apex 0.05 below A's bottom face
    s.surfaces = {node_surface(A, E, F, 0), node_surface(B, E, F, 12)};
    s.policy = make_policy(2);
    s.x0 = start_of(s.surfaces);
    return s;
}

// Seen along z the segments cross near x = 0.11, well inside both, with a gap of about 0.055. The
// closest points are therefore interior to both edges.
Scene crossing_edges() {
    Scene s{"crossing edges", {}, {}, {}, {}, {false, false, true, false, false}};
    s.surfaces = {segment({-1, 0, 0}, {1, 0.01, 0}, 0), segment({0.1, -1, 0.05}, {0.12, 1, 0.06}, 6)};
    s.policy = make_policy(2);
    s.x0 = start_of(s.surfaces);
    return s;
}

// The second segment starts past the end of the first and leads away from it, so the closest
// points are the two ends, sqrt(0.03^2 + 0.02^2 + 0.05^2) = 0.062 apart.
Scene end_to_end_edges() {
    Scene s{"edges meeting at their ends", {}, {}, {}, {}, {true, false, false, false, false}};
    s.surfaces = {segment({-1, 0, 0}, {0, 0, 0}, 0), segment({0.03, 0.02, 0.05}, {1, 0.5, 0.7}, 6)};
    s.policy = make_policy(2);
    s.x0 = start_of(s.surfaces);
    return s;
}

// The end (0.2, 0.03, 0.04) projects to x = 0.2, inside the first segment, at distance sqrt(0.03^2
// + 0.04^2) = 0.05. The rest of the second segment moves away.
Scene end_to_edge() {
    Scene s{"edge end against an edge", {}, {}, {}, {}, {false, true, false, false, false}};
    s.surfaces = {segment({-1, 0, 0}, {1, 0, 0}, 0), segment({0.2, 0.03, 0.04}, {0.25, 1, 1}, 6)};
    s.policy = make_policy(2);
    s.x0 = start_of(s.surfaces);
    return s;
}

// The directions (2, 0, 0) and (1.8, 0.001, 0.001) have a cross product of length about 0.003,
// against 3.6 for perpendicular edges of these lengths. This exercises the edge-edge stencil where
// the common normal is almost undefined.
Scene near_parallel_edges() {
    Scene s{"nearly parallel edges", {}, {}, {}, {}, {false, false, true, false, false}};
    s.surfaces = {segment({-1, 0, 0}, {1, 0, 0}, 0), segment({-0.9, 0.02, 0.05}, {0.9, 0.021, 0.051}, 6)};
    s.policy = make_policy(2);
    s.x0 = start_of(s.surfaces);
    return s;
}

Scene cube_on_planes_with_friction() {
    Scene s{"cube near two planes, friction", {}, {}, {}, {}, {false, false, false, false, true}, true};
    RowMatX3d V;
    FaceList F;
    EdgeList E;
    box_boundary({0.0, 0.0, 0.04}, {1, 1, 1}, V, F, E);
    // Before the surface offset of 0.01 counts, the cube's nearest vertices are 0.04 from the
    // floor and 0.05 from the wall.
    s.surfaces = {node_surface(V, E, F, 0, 0.01)};
    s.policy = make_policy(1, {0.4});
    // The floor, and a wall of normal length 2 on the side x = -0.05.
    s.planes = make_planes({{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 1)},
                            {Eigen::Vector3d(-0.05, 0, 0), Eigen::Vector3d(2, 0, 0)}},
                           {0.6, 0.2});
    s.x0 = start_of(s.surfaces);
    return s;
}

Scene stacked_cubes_with_friction() {
    Scene s{"stacked cubes, friction", {}, {}, {}, {}, {false, true, true, true, false}, true};
    RowMatX3d A, B;
    FaceList F;
    EdgeList E;
    box_boundary({0, 0, 0}, {1, 1, 1}, A, F, E);
    // The upper cube starts 0.05 above the top of the lower one and is shifted by 0.2 and 0.1.
    // Corners then face the inside of a face, and edges cross instead of lying on top of each
    // other.
    box_boundary({0.2, 0.1, 1.05}, {1, 1, 1}, B, F, E);
    s.surfaces = {node_surface(A, E, F, 0, 0.0), node_surface(B, E, F, 24, 0.005)};
    s.policy = make_policy(2, {0.5, 0.3});
    s.x0 = start_of(s.surfaces);
    return s;
}

// A cube on one affine (12-DOF) node above the floor: its gradient goes to
// the node's four DOF groups.
Scene affine_cube_on_plane() {
    Scene s{"affine cube on a plane", {}, {}, {}, {}, {false, false, false, false, true}, true};
    RowMatX3d V;
    FaceList F;
    EdgeList E;
    box_boundary({0.1, 0.2, 0.05}, {1, 1, 1}, V, F, E);
    ContactSurface c;
    c.mesh.V = V;
    c.mesh.E = E;
    c.mesh.F = F;
    c.lift.dofs_per_node = 12;
    c.lift.num_points = static_cast<std::int32_t>(V.rows());
    c.lift.row_starts.push_back(0);
    for (Eigen::Index i = 0; i < V.rows(); ++i) {
        // Each point has one entry on node 0 with weight 1 and its rest position, so row_starts
        // runs 0, 1, .. 8.
        c.lift.entries.push_back(LiftEntry{0, 1.0, V.row(i).transpose()});
        c.lift.row_starts.push_back(static_cast<std::int32_t>(i + 1));
    }
    c.affine = true;
    s.surfaces = {c};
    s.policy = make_policy(1, {0.3});
    s.planes = make_planes({{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0.1, 1)}}, {0.3});
    // The state is filled by hand because start_of would assume three DOFs per vertex. DOFs 0 to 2
    // are the translation, and the next three groups are the images of the x, y and z axes. With
    // zero translation and unit axes, a point lands on its rest position: X * e_x + Y * e_y + Z *
    // e_z.
    s.x0 = Eigen::VectorXd::Zero(12);
    s.x0.segment<3>(3) = Eigen::Vector3d::UnitX();
    s.x0.segment<3>(6) = Eigen::Vector3d::UnitY();
    s.x0.segment<3>(9) = Eigen::Vector3d::UnitZ();
    return s;
}

// Both difference tests loop over this list, so a new scene has to be added here to be covered.
std::vector<Scene> scenes() {
    return {two_tets_face_vertex(), crossing_edges(),        end_to_end_edges(),     end_to_edge(),
            near_parallel_edges(),  cube_on_planes_with_friction(), stacked_cubes_with_friction(),
            affine_cube_on_plane()};
}

// The fixed seed makes runs repeatable, with entries between -scale and scale. The standard does
// not fix how the distribution maps random bits to doubles, so values may differ between standard
// libraries.
Eigen::VectorXd random_vector(Eigen::Index n, double scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v[i] = scale * u(rng);
    return v;
}

// The tolerance is relative to the largest difference quotient, but not below an absolute rel.
// With rel = 1e-5 a largest entry of 200 allows an error of 2e-3, while one of 0.1 still allows
// 1e-5.
void expect_close(const Eigen::VectorXd& g, const Eigen::VectorXd& fd, double rel) {
    const double scale = std::max(1.0, fd.cwiseAbs().maxCoeff());
    EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), rel * scale) << "analytic\n"
                                                           << g.transpose() << "\nfd\n"
                                                           << fd.transpose();
}

TEST(IpcEnergyGradient, MatchesCentralDifferencesAtFixedStencils) {
    for (Scene& s : scenes()) {
        SCOPED_TRACE(s.name);
        auto term = make_term(s.surfaces, s.policy, s.planes);
        // update finds the stencils at x0 and begin_solve starts the solve there. Neither is
        // called again below, so the energy is differentiated with the stencil lists held fixed.
        term->update(s.x0);
        term->begin_solve(s.x0);
        const std::array<std::size_t, 5> counts{term->active.vv.size(), term->active.ev.size(),
                                                term->active.ee.size(), term->active.fv.size(),
                                                static_cast<std::size_t>(term->contact_pv.rows())};
        // An expected list must be non-empty, or the scene would pass without testing its stencil.
        // Other lists may be filled as well.
        for (int k = 0; k < 5; ++k) {
            if (s.expect[static_cast<std::size_t>(k)]) {
                EXPECT_GT(counts[static_cast<std::size_t>(k)], 0u) << k;
            }
        }
        if (s.friction) {
            EXPECT_TRUE(term->friction_enabled);
            EXPECT_GT(term->friction_vv.rows() + term->friction_ev.rows() + term->friction_ee.rows() +
                          term->friction_fv.rows() + term->friction_pv.rows(),
                      0);
        }
        // Away from the start, so that friction slides and barriers are not
        // at their rest values; small enough to keep every barrier positive.
        const Eigen::VectorXd x = s.x0 + random_vector(s.x0.size(), 2e-3, 7);
        const double e = term->energy(x);
        // Stops here when the energy is infinite or NaN, since differences of such values would
        // mean nothing.
        ASSERT_TRUE(std::isfinite(e));
        EXPECT_GT(e, 0.0);
        if (s.friction) {
            double friction = 0.0;
            // Indices 5 to 9 are the friction sub-terms. They take point positions instead of
            // DOFs, so this must come after energy(x), which was given the displaced state.
            for (std::size_t k = 5; k < 10; ++k) friction += term->subterms()[k]->energy(term->positions);
            EXPECT_GT(friction, 0.0);
            EXPECT_LT(friction, e);
        }
        expect_close(term_gradient(*term, x), fd_energy_gradient(*term, x, 1e-7), 1e-5);
    }
}

// With an update at every point the total stays differentiable: the barrier
// vanishes smoothly at its activation distance.
TEST(IpcEnergyGradient, MatchesCentralDifferencesWithUpdatesAtEveryPoint) {
    for (Scene& s : scenes()) {
        // The smoothness named above is that of the barrier, so friction scenes are left out and
        // begin_solve is not called.
        if (s.friction) continue;
        SCOPED_TRACE(s.name);
        auto term = make_term(s.surfaces, s.policy, s.planes);
        const Eigen::VectorXd x = s.x0 + random_vector(s.x0.size(), 2e-3, 11);
        auto f = [&](const Eigen::VectorXd& y) {
            // The update must precede the energy, so that stencils entering or leaving between x +
            // h and x - h are counted on the side where they are active.
            term->update(y);
            return term->energy(y);
        };
        Eigen::VectorXd fd(x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            Eigen::VectorXd xp = x, xm = x;
            xp[i] += 1e-7;
            xm[i] -= 1e-7;
            fd[i] = (f(xp) - f(xm)) / 2e-7;
        }
        // The last call of f left the stencils of a shifted point, so they are found again at x
        // before the gradient is taken.
        term->update(x);
        expect_close(term_gradient(*term, x), fd, 1e-5);
    }
}

TEST(IpcEnergyGradient, GradientAddsIntoWhatGHolds) {
    Scene s = stacked_cubes_with_friction();
    auto term = make_term(s.surfaces, s.policy, s.planes);
    term->update(s.x0);
    const Eigen::VectorXd base = random_vector(s.x0.size(), 1.0, 3);
    Eigen::VectorXd g = base;
    term->gradient(s.x0, g);
    // Subtracting base again costs some rounding, hence a small tolerance in place of equality.
    EXPECT_LT(((g - base) - term_gradient(*term, s.x0)).cwiseAbs().maxCoeff(), 1e-12);
    // Without a contribution from contact the check before this one would hold trivially.
    EXPECT_GT((g - base).cwiseAbs().maxCoeff(), 0.0);
}

TEST(IpcEnergyGradient, SameBitsForAnyThreadCount) {
    Scene s = stacked_cubes_with_friction();
    const Eigen::VectorXd x = s.x0 + random_vector(s.x0.size(), 2e-3, 5);
    auto run = [&](int threads) {
        // The limit holds while gc lives, so it is created before the term and covers
        // construction, updates and evaluation.
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        auto term = make_term(s.surfaces, s.policy, s.planes);
        term->update(s.x0);
        term->begin_solve(s.x0);
        term->update(x);
        Eigen::VectorXd g = term_gradient(*term, x);
        // Appends the energy to the gradient, so that one vector carries both results to the
        // comparison.
        g.conservativeResize(g.size() + 1);
        g[g.size() - 1] = term->energy(x);
        return g;
    };
    const Eigen::VectorXd one = run(1);
    const Eigen::VectorXd many = run(8);
    ASSERT_EQ(one.size(), many.size());
    // Equality is exact on purpose. Floating-point addition is not associative, so a sum whose
    // grouping depended on thread scheduling could differ in the last bits.
    for (Eigen::Index i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], many[i]) << i;
}

TEST(IpcEnergyGradient, NoStencilsGiveZeroAndLeaveGAlone) {
    // Two tets far apart: nothing is active.
    FaceList F;
    EdgeList E;
    const RowMatX3d A = unit_tet({0, 0, 0}), B = unit_tet({5, 0, 0});
    tet_boundary(A, F, E);
    auto term = make_term({node_surface(A, E, F, 0), node_surface(B, E, F, 12)}, make_policy(2));
    const Eigen::VectorXd x = dofs_of({&A, &B});
    term->update(x);
    EXPECT_EQ(term->energy(x), 0.0);
    Eigen::VectorXd g = Eigen::VectorXd::Constant(x.size(), 3.0);
    term->gradient(x, g);
    // The start value 3.0 shows that the gradient neither clears nor overwrites g when there is
    // nothing to add.
    EXPECT_TRUE((g.array() == 3.0).all());
}

TEST(IpcEnergyGradient, SurfacesWithoutPointsGiveZero) {
    ContactSurface empty;
    empty.mesh.V.resize(0, 3);
    auto term = make_term({empty}, make_policy(1));
    // The six DOFs belong to no contact point. The term must accept a state larger than it needs
    // and leave those gradient entries as they are.
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(6);
    term->update(x);
    EXPECT_EQ(term->point_count, 0);
    EXPECT_EQ(term->energy(x), 0.0);
    Eigen::VectorXd g = Eigen::VectorXd::Ones(6);
    term->gradient(x, g);
    EXPECT_TRUE((g.array() == 1.0).all());
}

// --- the gather and its transpose --------------------------------------------

// Points of every entry kind: a plain node, two weighted nodes, an affine
// node read with (1, X, Y, Z), a dense row of three reduced DOFs, and a
// constant (wall) point.
StackedLift mixed_lift() {
    Lift nodes;
    nodes.dof_offset = 0;
    nodes.num_points = 2;
    // Point 0 owns entry 0 and point 1 owns entries 1 and 2. Point 0 sits on node 1, so mixing up
    // point and node numbers would show.
    nodes.row_starts = {0, 1, 3};
    nodes.entries = {LiftEntry{1, 1.0, {}}, LiftEntry{0, 0.25, {}}, LiftEntry{2, 0.75, {}}};

    Lift affine;
    affine.dofs_per_node = 12;
    affine.dof_offset = 9;
    affine.num_points = 1;
    affine.row_starts = {0, 1};
    affine.entries = {LiftEntry{0, 1.0, Eigen::Vector3d(0.3, -0.2, 0.7)}};

    Lift dense;
    dense.dofs_per_node = 3;
    dense.dof_offset = 21;
    dense.num_points = 1;
    Eigen::Matrix<double, 3, Eigen::Dynamic> J(3, 3);
    // The last value is 9.5 because the rows 1 to 9 would be linearly dependent; this matrix has
    // determinant -1.5.
    J << 1, 2, 3, 4, 5, 6, 7, 8, 9.5;
    dense.dense = {J};
    dense.body_row = {0};

    Lift wall;
    wall.num_points = 1;
    // An empty row: the point has no entries, and its position comes from vertex_const whatever x
    // holds.
    wall.row_starts = {0, 0};
    wall.vertex_const = {Eigen::Vector3d(1, 2, 3)};

    return StackedLift({nodes, affine, dense, wall});
}

TEST(LiftedPointGather, EveryEntryKind) {
    const StackedLift lift = mixed_lift();
    Eigen::VectorXd x = random_vector(24, 1.0, 13);
    Eigen::VectorXd out(3 * lift.num_points);
    gather_lifted_points(lift, x, out);
    // Independent evaluation per point.
    EXPECT_TRUE(out.segment<3>(0).isApprox(x.segment<3>(3)));
    EXPECT_TRUE(out.segment<3>(3).isApprox(0.25 * x.segment<3>(0) + 0.75 * x.segment<3>(6)));
    const Eigen::Vector3d affine =
        x.segment<3>(9) + 0.3 * x.segment<3>(12) - 0.2 * x.segment<3>(15) + 0.7 * x.segment<3>(18);
    EXPECT_TRUE(out.segment<3>(6).isApprox(affine));
    Eigen::Matrix3d J;
    J << 1, 2, 3, 4, 5, 6, 7, 8, 9.5;
    EXPECT_TRUE(out.segment<3>(9).isApprox(J * x.segment<3>(21)));
    EXPECT_EQ(out.segment<3>(12), Eigen::Vector3d(1, 2, 3));
}

// The scatter is the transpose of the (linear) gather: <G, J x> = <J^T G, x>
// for every x, checked column by column of J.
TEST(LiftedPointGather, ScatterIsTheTransposeOfTheGather) {
    const StackedLift lift = mixed_lift();
    const Eigen::Index n = 24, m = 3 * lift.num_points;
    Eigen::MatrixXd J(m, n);
    Eigen::VectorXd out(m);
    Eigen::VectorXd zero = Eigen::VectorXd::Zero(n);
    gather_lifted_points(lift, zero, out);
    // The wall point makes the gather affine and not linear. Its value at x = 0 is the constant
    // part; unless it is subtracted, every column of J would carry (1, 2, 3) in the wall's rows.
    const Eigen::VectorXd constant = out;
    for (Eigen::Index j = 0; j < n; ++j) {
        Eigen::VectorXd e = Eigen::VectorXd::Zero(n);
        e[j] = 1.0;
        gather_lifted_points(lift, e, out);
        J.col(j) = out - constant;
    }
    const Eigen::VectorXd G = random_vector(m, 1.0, 17);
    // Starting from 0.5 checks in the same step that the scatter adds to g.
    Eigen::VectorXd g = Eigen::VectorXd::Constant(n, 0.5);
    scatter_point_gradient(lift, G, g);
    EXPECT_LT((g - (Eigen::VectorXd::Constant(n, 0.5) + J.transpose() * G)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(LiftedPointGather, ZeroPointGradientsAreSkippedAndNaNIsCarried) {
    const StackedLift lift = mixed_lift();
    Eigen::VectorXd G = Eigen::VectorXd::Zero(3 * lift.num_points);
    Eigen::VectorXd g = Eigen::VectorXd::Constant(24, 2.0);
    scatter_point_gradient(lift, G, g);
    EXPECT_TRUE((g.array() == 2.0).all());
    // This is the x part of point 0, which rides on node 1, so it must arrive at DOF 3. A skip
    // test that took NaN for zero would hide a broken gradient.
    G[0] = std::numeric_limits<double>::quiet_NaN();
    scatter_point_gradient(lift, G, g);
    EXPECT_TRUE(std::isnan(g[3]));
    EXPECT_EQ(g[4], 2.0);  // 0 * G_y added
}

// More points than one chunk: every point still lands in its place.
TEST(LiftedPointGather, ManyChunks) {
    const std::int32_t n = 20011;
    std::vector<std::int32_t> nodes(n);
    // Point i reads node n - 1 - i. With the order reversed, a chunk that used its local index, or
    // copied x straight through, would give wrong positions.
    for (std::int32_t i = 0; i < n; ++i) nodes[static_cast<std::size_t>(i)] = n - 1 - i;
    const StackedLift lift({identity_lift(nodes, 0)});
    const Eigen::VectorXd x = random_vector(3 * n, 1.0, 19);
    Eigen::VectorXd out(3 * n);
    gather_lifted_points(lift, x, out);
    for (std::int32_t i = 0; i < n; i += 997) EXPECT_EQ(out.segment<3>(3 * i), x.segment<3>(3 * (n - 1 - i)));
    // The stride of 997 ends at point 19940, so the last point, 20010, needs its own check.
    EXPECT_EQ(out.segment<3>(3 * (n - 1)), x.segment<3>(0));
}

}  // namespace
}  // namespace quoril::contact::test
