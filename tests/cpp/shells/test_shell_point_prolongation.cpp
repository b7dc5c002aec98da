#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "boundary_conditions/attach.hpp"
#include "boundary_conditions/cable_api.hpp"
#include "core/simulator_factory.hpp"
#include "fem/point_prolongation.hpp"
#include "shell_term_test_support.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_host.hpp"
#include "shells/shell_point_prolongation.hpp"

namespace quoril::shells {
namespace {

using test::grid_mesh;
using test::make_shell_world;

RowMatX3d as_x3(const RowMatXd& V) { return V; }

// Brute force: the squared distance from p to the nearest of all triangles,
// sampled densely enough to bound it from above, and exactly at the corners.
double brute_force_distance(const RowMatX3d& V, const RowMatX3i& F, const Eigen::Vector3d& p) {
    double best = std::numeric_limits<double>::infinity();
    const int n = 60;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::Vector3d a = V.row(F(t, 0)), b = V.row(F(t, 1)), c = V.row(F(t, 2));
        for (int i = 0; i <= n; ++i)
            for (int j = 0; i + j <= n; ++j) {
                const double u = double(i) / n, v = double(j) / n;
                best = std::min(best, (p - ((1 - u - v) * a + u * b + v * c)).norm());
            }
    }
    return best;
}

struct Stencil {
    int nodes[3];
    double weights[3];
};

Stencil row(const PointStencils& s, int j) {
    EXPECT_EQ(s.row_starts[std::size_t(j) + 1] - s.row_starts[std::size_t(j)], 3);
    Stencil out{};
    for (int k = 0; k < 3; ++k) {
        out.nodes[k] = s.nodes[std::size_t(s.row_starts[std::size_t(j)] + k)];
        out.weights[k] = s.weights[std::size_t(s.row_starts[std::size_t(j)] + k)];
    }
    return out;
}

// Points on random triangles of a curved sheet are found again: their
// stencil blends back to them, names the corners of a triangle of the mesh
// in corner order, and the nearest-triangle search agrees with brute force.
TEST(LocateOnMidsurface, RestPointsAreReproduced) {
    const test::TriMesh m = grid_mesh(6, true);
    const RowMatX3d V = as_x3(m.V);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> tri(0, int(m.F.rows()) - 1);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    const int count = 200;
    RowMatX3d P(count, 3);
    for (int j = 0; j < count; ++j) {
        const int t = tri(rng);
        double a = u01(rng), b = u01(rng);
        if (a + b > 1) a = 1 - a, b = 1 - b;
        P.row(j) = (1 - a - b) * V.row(m.F(t, 0)) + a * V.row(m.F(t, 1)) + b * V.row(m.F(t, 2));
    }
    const PointStencils s = locate_on_midsurface(V, m.F, P);
    ASSERT_EQ(s.num_points(), count);
    for (int j = 0; j < count; ++j) {
        const Stencil st = row(s, j);
        Eigen::Vector3d blended = Eigen::Vector3d::Zero();
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(st.weights[k], 0.0);
            sum += st.weights[k];
            blended += st.weights[k] * V.row(st.nodes[k]).transpose();
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
        EXPECT_LT((blended - P.row(j).transpose()).norm(), 1e-12) << "point " << j;
        bool is_triangle = false;
        for (Eigen::Index t = 0; t < m.F.rows(); ++t)
            is_triangle |= m.F(t, 0) == st.nodes[0] && m.F(t, 1) == st.nodes[1] && m.F(t, 2) == st.nodes[2];
        EXPECT_TRUE(is_triangle) << "point " << j;
    }
}

// Points off the surface: the closest point found is no farther than the
// densely sampled brute-force distance.
TEST(LocateOnMidsurface, NearestTriangleMatchesBruteForce) {
    const test::TriMesh m = grid_mesh(4, true);
    const RowMatX3d V = as_x3(m.V);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.2, 1.2);
    // Far points fail the tolerance, so test the search through a scaled-up
    // tolerance: a mesh whose diagonal is huge because of one far vertex.
    RowMatX3d Vbig(V.rows() + 1, 3);
    Vbig.topRows(V.rows()) = V;
    Vbig.row(V.rows()) << 1e6, 1e6, 1e6;
    for (int j = 0; j < 50; ++j) {
        const Eigen::Vector3d p(u(rng), u(rng), 0.5 * u(rng));
        const PointStencils s = locate_on_midsurface(Vbig, m.F, p.transpose());
        const Stencil st = row(s, 0);
        Eigen::Vector3d q = Eigen::Vector3d::Zero();
        for (int k = 0; k < 3; ++k) q += st.weights[k] * Vbig.row(st.nodes[k]).transpose();
        EXPECT_LE((p - q).norm(), brute_force_distance(V, m.F, p) + 1e-12) << "point " << j;
    }
}

TEST(LocateOnMidsurface, PointAtAVertexListsAllThreeCorners) {
    const test::TriMesh m = grid_mesh(2, false);
    const RowMatX3d V = as_x3(m.V);
    const int vertex = 4;  // the centre, shared by six triangles
    const PointStencils s = locate_on_midsurface(V, m.F, V.row(vertex));
    const Stencil st = row(s, 0);
    int hits = 0;
    for (int k = 0; k < 3; ++k) {
        if (st.nodes[k] == vertex) {
            ++hits;
            EXPECT_EQ(st.weights[k], 1.0);
        } else {
            EXPECT_EQ(st.weights[k], 0.0);
        }
    }
    EXPECT_EQ(hits, 1);
}

TEST(LocateOnMidsurface, ToleranceIsOneMillionthOfTheDiagonal) {
    const test::TriMesh m = grid_mesh(2, false);
    const RowMatX3d V = as_x3(m.V);
    const double tol = 1e-6 * std::sqrt(2.0);
    const Eigen::RowVector3d on(0.3, 0.6, 0.0);

    // Half a tolerance above: accepted and projected onto the sheet.
    const PointStencils s = locate_on_midsurface(V, m.F, on + Eigen::RowVector3d(0, 0, 0.5 * tol));
    const Stencil st = row(s, 0);
    Eigen::Vector3d q = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) q += st.weights[k] * V.row(st.nodes[k]).transpose();
    EXPECT_LT((q - on.transpose()).norm(), 1e-15);

    struct Case {
        RowMatX3d points;
        std::string index;
    };
    RowMatX3d first(1, 3), second(2, 3);
    first.row(0) = on + Eigen::RowVector3d(0, 0, 2 * tol);
    second.row(0) = on;
    second.row(1) = on + Eigen::RowVector3d(0, 0, -2 * tol);
    for (const Case& c : {Case{first, "0"}, Case{second, "1"}}) {
        try {
            locate_on_midsurface(V, m.F, c.points);
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "shells::locate_on_midsurface: point " + c.index + " lies off the body's rest midsurface");
        }
    }
}

TEST(LocateOnMidsurface, EmptyAndDegenerateInputs) {
    const test::TriMesh m = grid_mesh(1, false);
    const RowMatX3d V = as_x3(m.V);
    const PointStencils none = locate_on_midsurface(V, m.F, RowMatX3d(0, 3));
    EXPECT_EQ(none.num_points(), 0);
    ASSERT_EQ(none.row_starts.size(), 1u);
    EXPECT_TRUE(none.nodes.empty());

    // No triangle: every point is off the midsurface, even a vertex.
    EXPECT_THROW(
        {
            try {
                locate_on_midsurface(V, RowMatX3i(0, 3), V.row(0));
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "shells::locate_on_midsurface: point 0 lies off the body's rest midsurface");
                throw;
            }
        },
        std::runtime_error);

    // A NaN point is never on the surface.
    const Eigen::RowVector3d nan_point(std::numeric_limits<double>::quiet_NaN(), 0.5, 0.0);
    EXPECT_THROW(locate_on_midsurface(V, m.F, nan_point), std::runtime_error);

    // A triangle naming a vertex the rest positions lack.
    RowMatX3i bad = m.F;
    bad(1, 2) = 4;
    EXPECT_THROW(locate_on_midsurface(V, bad, V.row(0)), std::invalid_argument);
}

// The prolongation stamped on the second of two bodies: its lift names the
// body's state nodes and reproduces each point from any state as the blend of
// its triangle's corners.
TEST(ShellPointProlongation, LiftFollowsTheTriangleCorners) {
    World world = make_shell_world();
    const test::TriMesh a = grid_mesh(2, false);
    const test::TriMesh b = grid_mesh(3, true);
    const Entity first = add_shell(world, a.V, a.F, ShellConfig{});
    const Entity second = add_shell(world, b.V, b.F, ShellConfig{});
    world.registry.emplace<PointProlongation>(second);  // replaced by the attach
    const ShellHost host = extract_shell_host(world.registry);
    const std::int32_t offset = 3;
    attach_shell_point_prolongations(world.registry, host, offset);

    for (Entity e : {first, second}) {
        const PointProlongation& p = world.registry.get<PointProlongation>(e);
        EXPECT_TRUE(static_cast<bool>(p.build));
        EXPECT_FALSE(static_cast<bool>(p.build_nodes));
    }

    const RowMatX3d Vb = as_x3(b.V);
    RowMatX3d P(3, 3);
    P.row(0) = (Vb.row(b.F(5, 0)) + Vb.row(b.F(5, 1)) + Vb.row(b.F(5, 2))) / 3.0;
    P.row(1) = Vb.row(7);
    P.row(2) = 0.25 * Vb.row(b.F(10, 0)) + 0.75 * Vb.row(b.F(10, 2));
    const Lift lift = world.registry.get<PointProlongation>(second).build(P);
    ASSERT_EQ(lift.num_points, 3);
    EXPECT_EQ(lift.dof_offset, offset);

    const std::int32_t f = host.bodies[1].first_vertex;
    ASSERT_EQ(f, a.V.rows());
    const PointStencils s = locate_on_midsurface(Vb, b.F, P);
    RowMatX3d x = host.rest_positions;
    EXPECT_LT((lift.position(0, test::pack_state(offset, x)) - P.row(0).transpose()).norm(), 1e-14);
    for (Eigen::Index v = 0; v < x.rows(); ++v) x.row(v) += Eigen::RowVector3d(std::cos(3.0 * v), 0.2 * v, -0.1);
    const Eigen::VectorXd state = test::pack_state(offset, x);
    for (int j = 0; j < 3; ++j) {
        const Stencil st = row(s, j);
        Eigen::Vector3d expected = Eigen::Vector3d::Zero();
        for (int k = 0; k < 3; ++k) expected += st.weights[k] * x.row(f + st.nodes[k]).transpose();
        EXPECT_LT((lift.position(j, state) - expected).norm(), 1e-13) << "point " << j;
        for (std::int32_t e = lift.row_begin(j); e < lift.row_end(j); ++e) {
            const std::int32_t node = lift.entries[std::size_t(e)].node;
            EXPECT_GE(node, f);
            EXPECT_LT(node, f + host.bodies[1].vertex_count);
        }
    }

    // A point of the first body's sheet lies off the second body's midsurface.
    RowMatX3d off(1, 3);
    off << 0.5, 0.5, 5.0;
    EXPECT_THROW(world.registry.get<PointProlongation>(second).build(off), std::runtime_error);
    const Lift empty = world.registry.get<PointProlongation>(first).build(RowMatX3d(0, 3));
    EXPECT_EQ(empty.num_points, 0);
}

// A cable on a shell rides on the prolongation: a sheet held in a stretched
// placed state carries its cable points along the stretch, and a cable point
// off the sheet fails the first step with the location error.
TEST(ShellPointProlongation, CablesOnAShellFollowItsMidsurface) {
    const test::TriMesh m = grid_mesh(4, true);
    RowMatX3d P(4, 3);
    P.row(0) = m.V.row(0);
    P.row(1) = (m.V.row(m.F(3, 0)) + m.V.row(m.F(3, 1)) + m.V.row(m.F(3, 2))) / 3.0;
    P.row(2) = 0.5 * (m.V.row(m.F(20, 1)) + m.V.row(m.F(20, 2)));
    P.row(3) = m.V.row(24);
    const Eigen::Matrix3d stretch = Eigen::Vector3d(1.5, 0.8, 1.0).asDiagonal();

    World world = make_world(WorldConfig{});
    const Entity body = add_shell(world, m.V, m.F, ShellConfig{});
    set_initial_positions(world, body, RowMatX3d(m.V * stretch));
    std::vector<std::int32_t> all(static_cast<std::size_t>(m.V.rows()));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::int32_t(i);
    pin_vertices(world, body, all);
    const Entity cable = boundary_conditions::add_cable(world, body, P);
    world.step();
    const RowMatX3d expected = P * stretch;
    EXPECT_LT((boundary_conditions::cable_points(world, cable) - expected).cwiseAbs().maxCoeff(), 1e-12);
    double length = 0.0;
    for (int j = 0; j + 1 < 4; ++j) length += (expected.row(j + 1) - expected.row(j)).norm();
    EXPECT_NEAR(boundary_conditions::cable_length(world, cable), length, 1e-12);

    World off_world = make_world(WorldConfig{});
    const Entity off_body = add_shell(off_world, m.V, m.F, ShellConfig{});
    RowMatX3d off = P;
    off(2, 2) += 0.01;
    // Refused at the call, where the rest mesh is at hand.
    try {
        boundary_conditions::add_cable(off_world, off_body, off);
        ADD_FAILURE() << "expected the location error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "shells::locate_on_midsurface: point 2 lies off the body's rest midsurface");
    }
    EXPECT_NO_THROW(off_world.step());
}

// A shell lifts rest-space points but not its own nodes: it cannot follow a
// penalty bond.
TEST(ShellPointProlongation, ShellCannotFollowAPenaltyBond) {
    const test::TriMesh m = grid_mesh(2, false);
    World world = make_world(WorldConfig{});
    const Entity anchor = add_shell(world, m.V, m.F, ShellConfig{});
    const Entity follower = add_shell(world, m.V, m.F, ShellConfig{});
    try {
        boundary_conditions::attach(world, follower, {0, 1}, anchor);
        ADD_FAILURE() << "expected the follower error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "boundary_conditions::attach: follower body " + entity_to_string(follower) +
                      " is a shell, which cannot follow an attach bond: only a subspace body can (the bond is a "
                      "spring from its nodes, which move with its reduced coordinates). To bond the vertices of a FEM "
                      "solid, shell or rod onto another body use boundary_conditions.stitch; to hold a body's "
                      "vertices near targets with springs use boundary_conditions.pin_to_target");
    }
}

}  // namespace
}  // namespace quoril::shells
