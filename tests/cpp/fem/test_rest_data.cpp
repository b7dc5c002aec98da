/*
 * Tests the data that extract_solids computes from the rest shape: gradients, weighted Jacobian
 * determinants and material parameters at the Gauss points, plus nodal volumes and lumped masses.
 * A test adds its bodies to a world, extracts, and reads the elastic groups, which follow the
 * order in which the bodies were added. Expected values come from closed forms, from a finer
 * quadrature or from fields that the element must reproduce exactly. Nodal volume and mass matrix
 * functions are also called directly on gathered node positions. Further tests show that
 * degenerate or incomplete bodies are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include <Eigen/Eigenvalues>

#include "fem/extraction.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/mesh_promotion.hpp"
#include "fem/rest_data.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::test {
namespace {

using S = SolidDiscretization;
using MM = MaterialModel;

// The downcast is not checked at run time: K and M must match the element kind and model behind
// group g, or the behaviour is undefined. An index past the end throws from at().
template <S K, MM M>
const ElasticGroupImpl<K, M>& typed_group(const fem::SolidData& s, std::size_t g = 0) {
    return static_cast<const ElasticGroupImpl<K, M>&>(*s.elastic_groups.at(g));
}

HexMesh box_hex(const Eigen::Vector3d& size, const Eigen::Vector3i& res) { return make_beam_hex_mesh(size, res); }

// A distorted, positively oriented single hex.
HexMesh distorted_hex() {
    HexMesh m = test::unit_cube_hex();
    // The connectivity of the unit cube stays and only the coordinates change, so that the
    // Jacobian varies inside the element.
    m.vertices << 0, 0, 0, 1.2, 0.1, 0, 1.1, 0.9, 0.1, -0.1, 1.0, 0.0, 0.1, 0.0, 1.1, 1.0, -0.1, 0.9, 1.3, 1.2, 1.2,
        0.0, 0.8, 1.0;
    return m;
}

TEST(RestData, UnitCubeHex) {
    World world = make_bare_world();
    fem::add_hex_solid(world, test::unit_cube_hex(), snh(), 1000.0);
    const fem::SolidData s = fem::extract_solids(world);
    const auto& g = typed_group<S::hex_q1, MM::StableNeoHookean>(s);
    const auto& rec = g.elements[0];
    const auto pts = gauss_legendre_2x2x2();
    for (int q = 0; q < 8; ++q) {
        // The map from the [-1, 1] cube to the unit cube has J = I / 2. Each of the eight points
        // has Gauss weight 1 and so gets detJ = 1/8.
        EXPECT_DOUBLE_EQ(rec.w_detJ[q], 0.125);
        // Physical gradients are reference gradients times the inverse of J, hence the factor 2.
        const Eigen::Matrix<double, 8, 3> expected = 2.0 * hex_q1_shape_gradients(pts[q].xi, pts[q].eta, pts[q].zeta);
        EXPECT_LT((rec.grad(q) - expected).cwiseAbs().maxCoeff(), 1e-15);
        EXPECT_EQ(rec.params[q].mu, 1e4);
        EXPECT_EQ(rec.params[q].lam, 4e4);
    }
    for (int a = 0; a < 8; ++a) {
        EXPECT_DOUBLE_EQ(s.nodal_volume[a], 0.125);
        EXPECT_DOUBLE_EQ(s.lumped_mass[a], 125.0);
        EXPECT_EQ(g.connectivity(a, 0), a);
    }
}

TEST(RestData, UnitTet) {
    World world = make_bare_world();
    // Density 24 makes the mass at each node 24 x 1/6 / 4 = 1.
    fem::add_tet_solid(world, test::unit_tet(), snh(), 24.0);
    const fem::SolidData s = fem::extract_solids(world);
    const auto& rec = typed_group<S::tet_p1, MM::StableNeoHookean>(s).elements[0];
    EXPECT_DOUBLE_EQ(rec.w_detJ[0], 1.0 / 6.0);
    Eigen::Matrix<double, 4, 3> expected;
    // The rows are the gradients of 1 - x - y - z, x, y and z. They are constant over the tet, so
    // looking at point 0 is enough.
    expected << -1, -1, -1, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    EXPECT_EQ((Eigen::Matrix<double, 4, 3>(rec.grad(0))), expected);
    for (int a = 0; a < 4; ++a) {
        EXPECT_DOUBLE_EQ(s.nodal_volume[a], 1.0 / 24.0);
        EXPECT_DOUBLE_EQ(s.lumped_mass[a], 1.0);
    }
}

// Physical gradients reproduce the gradient of any field the element
// interpolates exactly: linear fields for every kind, quadratic ones for the
// quadratic kinds (whose straight-sided elements map affinely).
template <S K, MM M>
void expect_gradients_exact(const fem::SolidData& s, std::size_t group, int degree) {
    const auto& g = typed_group<K, M>(s, group);
    // B is symmetric, so the gradient of X.BX / 2 is BX; the comparison at the end of the loop
    // depends on that.
    const Eigen::Matrix3d B = (Eigen::Matrix3d() << 1.0, 0.3, -0.2, 0.3, -0.5, 0.7, -0.2, 0.7, 2.0).finished();
    const Eigen::Vector3d a(0.3, -1.2, 2.5);
    for (std::int32_t e = 0; e < g.element_count(); ++e) {
        const auto& rec = g.elements[static_cast<std::size_t>(e)];
        constexpr int n = ElementKindTraits<K>::n;
        Eigen::Matrix<double, n, 3> X;
        // connectivity holds global node numbers, one column per element, so they index the rest
        // positions of all bodies together.
        for (int i = 0; i < n; ++i) X.row(i) = s.rest_positions.row(g.connectivity(i, e));
        for (int q = 0; q < ElementKindTraits<K>::Q; ++q) {
            const auto G = rec.grad(q);
            // Completeness: gradients sum to zero and reproduce linear fields.
            EXPECT_LT(G.colwise().sum().cwiseAbs().maxCoeff(), 1e-12);
            // u samples the linear field a.X at the nodes; its gradient is a at every point.
            Eigen::Matrix<double, n, 1> u = X * a;
            EXPECT_LT(((G.transpose() * u) - a).cwiseAbs().maxCoeff(), 1e-11);
            if (degree == 2) {
                // The point's position from the gradient of the field X.X / 2 (B = I), and then B.
                Eigen::Matrix<double, n, 1> w;
                for (int i = 0; i < n; ++i) w[i] = 0.5 * X.row(i).dot(X.row(i));
                const Eigen::Vector3d xq = G.transpose() * w;
                for (int i = 0; i < n; ++i) w[i] = 0.5 * X.row(i) * B * X.row(i).transpose();
                EXPECT_LT(((G.transpose() * w) - B * xq).cwiseAbs().maxCoeff(), 1e-11);
            }
        }
    }
}

TEST(RestData, GradientsAreExactForInterpolatedFields) {
    World world = make_bare_world();
    const HexMesh hm = box_hex(Eigen::Vector3d(2.0, 1.0, 1.5), Eigen::Vector3i(2, 2, 3));
    const TetMesh tm = make_beam_tet_mesh(Eigen::Vector3d(2.0, 1.0, 1.5), Eigen::Vector3i(2, 1, 2));
    // The distorted hex is tested only to degree 1. Degree 2 is kept for the quadratic kinds on
    // box meshes, whose elements map affinely.
    fem::add_hex_solid(world, distorted_hex(), snh(), 1.0);
    fem::add_tet_solid(world, tm, snh(), 1.0);
    fem::add_tet_solid(world, tm, snh(), 1.0, ElementOrder::Quadratic);
    fem::add_hex_solid(world, hm, snh(), 1.0, ElementOrder::QuadraticSerendipity);
    fem::add_hex_solid(world, hm, snh(), 1.0, ElementOrder::Quadratic);
    const fem::SolidData s = fem::extract_solids(world);
    ASSERT_EQ(s.elastic_groups.size(), 5u);
    // The group index must follow the order of the add calls above, or typed_group would cast to
    // the wrong type.
    expect_gradients_exact<S::hex_q1, MM::StableNeoHookean>(s, 0, 1);
    expect_gradients_exact<S::tet_p1, MM::StableNeoHookean>(s, 1, 1);
    expect_gradients_exact<S::tet_p2, MM::StableNeoHookean>(s, 2, 2);
    expect_gradients_exact<S::hex_q2_serendipity, MM::StableNeoHookean>(s, 3, 2);
    expect_gradients_exact<S::hex_q2, MM::StableNeoHookean>(s, 4, 2);
}

// The volume of every kind's body equals the sum of its weights and of its nodal volumes.
TEST(RestData, WeightsAndNodalVolumesSumToTheVolume) {
    const double volume = 2.0 * 1.0 * 1.5;
    const HexMesh hm = box_hex(Eigen::Vector3d(2.0, 1.0, 1.5), Eigen::Vector3i(2, 2, 3));
    const TetMesh tm = make_beam_tet_mesh(Eigen::Vector3d(2.0, 1.0, 1.5), Eigen::Vector3i(2, 1, 2));
    for (int kind = 0; kind < 5; ++kind) {
        // A new world in each pass keeps the body under test in group 0 and the sums free of other
        // bodies.
        World world = make_bare_world();
        switch (kind) {
            case 0: fem::add_hex_solid(world, hm, snh(), 3.0); break;
            case 1: fem::add_tet_solid(world, tm, snh(), 3.0); break;
            case 2: fem::add_tet_solid(world, tm, snh(), 3.0, ElementOrder::Quadratic); break;
            case 3: fem::add_hex_solid(world, hm, snh(), 3.0, ElementOrder::QuadraticSerendipity); break;
            case 4: fem::add_hex_solid(world, hm, snh(), 3.0, ElementOrder::Quadratic); break;
        }
        const fem::SolidData s = fem::extract_solids(world);
        double wsum = 0.0;
        // The visitor hands over the group under its concrete type, so one generic lambda sums the
        // weights of all five kinds.
        visit_elastic_group(*s.elastic_groups[0], [&](const auto& g) {
            for (const auto& rec : g.elements)
                for (double w : rec.w_detJ) wsum += w;
        });
        EXPECT_NEAR(wsum, volume, 1e-12) << kind;
        EXPECT_NEAR(s.nodal_volume.sum(), volume, 1e-12) << kind;
        EXPECT_NEAR(s.lumped_mass.sum(), 3.0 * volume, 1e-11) << kind;
        // Positivity is not a given for quadratic kinds: the row sums of the serendipity mass
        // matrix are -V / 8 at the corners, as ElementMassMatrices shows.
        EXPECT_GT(s.nodal_volume.minCoeff(), 0.0) << kind;
    }
}

TEST(RestData, HexQ1RowSumLumpingDiffersOnDistortedElements) {
    const HexMesh m = distorted_hex();
    const Eigen::Matrix<double, 8, 3> X = m.vertices;
    const auto v = hex_q1_nodal_volumes(X);
    // Independent oracle: the integral of N_a by a 4 x 4 x 4 Gauss rule (exact for trilinear maps).
    const double p4[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526};
    const double w4[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538};
    for (int a = 0; a < 8; ++a) {
        double integral = 0.0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k) {
                    // X^T times the 8 x 3 reference gradients is the Jacobian at this point. Its
                    // determinant has at most degree 2 in each coordinate and N_a adds 1, which
                    // gives 3, well within the degree 7 that four Gauss points integrate exactly.
                    const Eigen::Matrix3d J = X.transpose() * hex_q1_shape_gradients(p4[i], p4[j], p4[k]);
                    integral += w4[i] * w4[j] * w4[k] * J.determinant() * hex_q1_shape_values(p4[i], p4[j], p4[k])[a];
                }
        EXPECT_NEAR(v[a], integral, 1e-13) << a;
    }
    // On a box each corner would get V / 8. Here opposite corners must differ, which an equal
    // split of the volume would fail.
    EXPECT_NE(v[0], v[6]);
}

TEST(RestData, HrzFractionsOfUndistortedQuadraticElements) {
    const double V = 2.0 * 1.0 * 0.5;
    const HexMesh hm = box_hex(Eigen::Vector3d(2.0, 1.0, 0.5), Eigen::Vector3i(1, 1, 1));
    World world = make_bare_world();
    const Entity q2 = fem::add_hex_solid(world, hm, snh(), 1.0, ElementOrder::Quadratic);
    const Entity s20 = fem::add_hex_solid(world, hm, snh(), 1.0, ElementOrder::QuadraticSerendipity);
    const Entity t10 = fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0, ElementOrder::Quadratic);
    // Collects the node positions of element 0 into a fixed-size matrix. The node count n is the
    // column count that the connectivity type carries at compile time.
    const auto gather = [&](Entity e, const auto& elements) {
        const RowMatX3d& R = world.registry.get<RestPositions>(e).value;
        constexpr int n = std::decay_t<decltype(elements)>::ColsAtCompileTime;
        Eigen::Matrix<double, n, 3> X;
        for (int a = 0; a < n; ++a) X.row(a) = R.row(elements(0, a));
        return X;
    };
    const auto v27 = hex_q2_hrz_volumes(gather(q2, world.registry.get<HexQ2Elements>(q2).value));
    for (int a = 0; a < 27; ++a) {
        // The fractions are products of 1/6, 2/3, 1/6 along the three axes; an edge node, for
        // example, has 1/6 x 1/6 x 2/3 = 1/54. Over corners, edges, faces and centre they add up
        // to 8/216 + 12/54 + 12/27 + 8/27 = 1.
        const double expected = a < 8 ? 1.0 / 216 : a < 20 ? 1.0 / 54 : a < 26 ? 2.0 / 27 : 8.0 / 27;
        EXPECT_NEAR(v27[a] / V, expected, 1e-14) << a;
    }
    const auto v20 = hex_q2_serendipity_hrz_volumes(gather(s20, world.registry.get<HexQ2SerendipityElements>(s20).value));
    // The fractions again sum to 1: 8 x 7/248 + 12 x 2/31 = 7/31 + 24/31.
    for (int a = 0; a < 20; ++a) EXPECT_NEAR(v20[a] / V, a < 8 ? 7.0 / 248 : 2.0 / 31, 1e-14) << a;
    const auto v10 = tet_p2_hrz_volumes(gather(t10, world.registry.get<TetP2Elements>(t10).value));
    // The unit tet has volume 1/6, hence the factor 6. The expected decimals are rounded to seven
    // places, hence the looser tolerance.
    for (int a = 0; a < 10; ++a) EXPECT_NEAR(v10[a] * 6.0, a < 4 ? 0.0269055 : 0.1487297, 5e-7) << a;
}

TEST(RestData, ElementMassMatrices) {
    const double rho = 7.0;
    const Eigen::Vector3d size(2.0, 1.0, 0.5);
    const double V = size.prod();
    const HexMesh hm = box_hex(size, Eigen::Vector3i(1, 1, 1));
    World world = make_bare_world();
    const Entity q2 = fem::add_hex_solid(world, hm, snh(), rho, ElementOrder::Quadratic);
    const Entity s20 = fem::add_hex_solid(world, hm, snh(), rho, ElementOrder::QuadraticSerendipity);
    const Entity t10 = fem::add_tet_solid(world, test::unit_tet(), snh(), rho, ElementOrder::Quadratic);

    // hex_q2 on a box: the tensor product of the 1-D quadratic Lagrange mass matrices.
    Eigen::Matrix<double, 27, 3> X27;
    for (int a = 0; a < 27; ++a)
        X27.row(a) = world.registry.get<RestPositions>(q2).value.row(world.registry.get<HexQ2Elements>(q2).value(0, a));
    const Eigen::Matrix<double, 27, 27> M27 = hex_q2_element_mass(X27, rho);
    Eigen::Matrix3d m1;
    // Mass matrix of the 1-D quadratic element on [-1, 1] with nodes at -1, 0 and 1. The entries
    // sum to 30, and 30 / 15 = 2 is the length of the interval.
    m1 << 4, 2, -1, 2, 16, 2, -1, 2, 4;
    m1 /= 15.0;
    // Maps a reference coordinate of -1, 0 or 1 to row 0, 1 or 2 of m1, so the result does not
    // depend on how the 27 slots are ordered.
    const auto idx = [](double c) { return c < 0 ? 0 : c > 0 ? 2 : 1; };
    for (int a = 0; a < 27; ++a)
        for (int b = 0; b < 27; ++b) {
            const auto& ra = hex_reference_nodes[a];
            const auto& rb = hex_reference_nodes[b];
            // V / 8 is the determinant of the box map. With rho = 7 and V = 1, the diagonal entry
            // of a corner is 7/8 x (4/15)^3, about 0.0166.
            const double expected = rho * V / 8.0 * m1(idx(ra[0]), idx(rb[0])) * m1(idx(ra[1]), idx(rb[1])) *
                                    m1(idx(ra[2]), idx(rb[2]));
            EXPECT_NEAR(M27(a, b), expected, 1e-13) << a << "," << b;
        }

    // Serendipity: row sums -V/8 at corners, V/6 at edges (unit density); total rho V.
    Eigen::Matrix<double, 20, 3> X20;
    for (int a = 0; a < 20; ++a)
        X20.row(a) = world.registry.get<RestPositions>(s20).value.row(
            world.registry.get<HexQ2SerendipityElements>(s20).value(0, a));
    const Eigen::Matrix<double, 20, 20> M20 = hex_q2_serendipity_element_mass(X20, 1.0);
    // The negative corner sums still give the right total, 8 x (-1/8) + 12 x (1/6) = 1 in units of
    // V. The HRZ volumes of the same element are positive at the corners, 7/248 of V each.
    for (int a = 0; a < 20; ++a) EXPECT_NEAR(M20.row(a).sum(), a < 8 ? -V / 8 : V / 6, 1e-13) << a;
    EXPECT_LT((M20 - M20.transpose()).cwiseAbs().maxCoeff(), 1e-15);

    // tet_p2 under the 4-point rule: symmetric, rank four, total mass rho V.
    Eigen::Matrix<double, 10, 3> X10;
    // Row a can be read directly, because a single promoted tet numbers its ten slots in order.
    for (int a = 0; a < 10; ++a) X10.row(a) = world.registry.get<RestPositions>(t10).value.row(a);
    const Eigen::Matrix<double, 10, 10> M10 = tet_p2_element_mass(X10, rho);
    EXPECT_NEAR(M10.sum(), rho / 6.0, 1e-14);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 10, 10>> eig(M10);
    int positive = 0;
    // Each of the four quadrature points adds a rank-one term, so at most four eigenvalues are
    // positive. The other six are zero up to rounding, which the threshold of 1e-12 filters out.
    for (int i = 0; i < 10; ++i) positive += eig.eigenvalues()[i] > 1e-12;
    EXPECT_EQ(positive, 4);
}

// Creation refuses such meshes; rest positions edited in place afterwards
// still meet the extraction's own check.
TEST(RestData, DegenerateElementsAreRefused) {
    // Mirroring the cube and flipping the tet make detJ negative, while the flat and collapsed
    // meshes make it zero, so both parts of the condition detJ <= 0 occur.
    HexMesh mirrored = test::unit_cube_hex();
    mirrored.vertices.col(2) *= -1.0;  // corners 4..7 below corners 0..3
    TetMesh flipped = test::unit_tet();
    flipped.vertices(3, 2) = -1.0;
    TetMesh flat = test::unit_tet();
    flat.vertices(3, 2) = 0.0;
    HexMesh collapsed = test::unit_cube_hex();
    collapsed.vertices.col(2).setZero();
    const HexMesh cube = test::unit_cube_hex();
    const TetMesh tet = test::unit_tet();
    // Pairs a factory for a valid body with the rest positions that later replace its own. For the
    // quadratic kinds these come from promoting the bad mesh, so the added nodes fit the bad
    // corners.
    struct Case {
        std::function<Entity(World&)> make_valid;
        RowMatX3d bad_rest;
    };
    const Case cases[] = {
        {[&](World& w) { return fem::add_hex_solid(w, cube, snh(), 1.0); }, mirrored.vertices},
        {[&](World& w) { return fem::add_tet_solid(w, tet, snh(), 1.0); }, flipped.vertices},
        {[&](World& w) { return fem::add_tet_solid(w, tet, snh(), 1.0); }, flat.vertices},
        {[&](World& w) { return fem::add_tet_solid(w, tet, snh(), 1.0, ElementOrder::Quadratic); },
         promote_tet_p1_to_p2(flipped).nodes},
        {[&](World& w) { return fem::add_hex_solid(w, cube, snh(), 1.0, ElementOrder::Quadratic); },
         promote_hex_q1_to_q2(mirrored).nodes},
        {[&](World& w) { return fem::add_hex_solid(w, cube, snh(), 1.0, ElementOrder::QuadraticSerendipity); },
         promote_hex_q1_to_serendipity(collapsed).nodes},
    };
    for (const Case& c : cases) {
        World world = make_bare_world();
        const Entity e = c.make_valid(world);
        RowMatX3d& rest = world.registry.get<RestPositions>(e).value;
        // Equal row counts keep the connectivity of the body in range after its positions are
        // replaced.
        ASSERT_EQ(rest.rows(), c.bad_rest.rows());
        rest = c.bad_rest;
        expect_throw_message<std::runtime_error>([&] { fem::extract_solids(world); },
                                                 "fem::extract_solids: degenerate element (detJ <= 0)");
    }
}

TEST(RestData, FungAndLameDifferOnlyInParameters) {
    const HexMesh hm = box_hex(Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(1, 1, 2));
    World world = make_bare_world();
    fem::add_hex_solid(world, hm, snh(2.0, 3.0), 1.0, ElementOrder::QuadraticSerendipity);
    fem::add_hex_solid(world, hm, StableFung(FungParams{2.0, 3.0, 4.0, 5.0}), 1.0, ElementOrder::QuadraticSerendipity);
    const fem::SolidData s = fem::extract_solids(world);
    const auto& l = typed_group<S::hex_q2_serendipity, MM::StableNeoHookean>(s, 0);
    const auto& f = typed_group<S::hex_q2_serendipity, MM::StableFung>(s, 1);
    ASSERT_EQ(l.element_count(), f.element_count());
    for (std::size_t e = 0; e < l.elements.size(); ++e) {
        // Both bodies come from the same mesh, so gradients and weights must agree exactly,
        // whatever the material.
        EXPECT_EQ(l.elements[e].dN_dX, f.elements[e].dN_dX);
        EXPECT_EQ(l.elements[e].w_detJ, f.elements[e].w_detJ);
        for (int q = 0; q < 27; ++q) {
            EXPECT_EQ(f.elements[e].params[q].mu1, 4.0);
            EXPECT_EQ(f.elements[e].params[q].gamma, 5.0);
            EXPECT_EQ(l.elements[e].params[q].mu, 2.0);
        }
    }
    const auto n = s.bodies[0].node_count;
    // The two bodies have n nodes each and fill the vector together, so head and tail are the
    // parts of the first and the second.
    EXPECT_EQ(s.nodal_volume.head(n), s.nodal_volume.tail(n));
}

TEST(RestData, GradedGridIsSampledAtGaussPoints) {
    // mu grows along x; the two Gauss columns of a unit hex see different values, none at a corner.
    std::vector<LameParams> values{{1.0, 0.0}, {3.0, 0.0}};
    const GridField<LameParams> grid({2, 1, 1}, {0, 0, 0}, {0.5, 1.0, 1.0}, values);
    World world = make_bare_world();
    fem::add_hex_solid(world, test::unit_cube_hex(), StableNeoHookean(grid), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    const auto& rec = typed_group<S::hex_q1, MM::StableNeoHookean>(s).elements[0];
    const double g = gauss2_abscissa;
    const double x_lo = 0.5 - 0.5 * g, x_hi = 0.5 + 0.5 * g;
    // The two grid values sit at the cell centres x = 0.25 and 0.75. The Gauss columns lie just
    // outside them, at about 0.211 and 0.789, where the straight line would give 0.845 and 3.155.
    // The clamp holds the end values, so 1 and 3 are expected.
    const auto mu_at = [](double x) { return std::clamp(1.0 + 2.0 * (x - 0.25) / 0.5, 1.0, 3.0); };
    for (int q = 0; q < 8; ++q) {
        const bool hi = q == 1 || q == 2 || q == 5 || q == 6;
        EXPECT_NEAR(rec.params[q].mu, mu_at(hi ? x_hi : x_lo), 1e-14) << q;
    }
}

TEST(RestData, BodyWithoutElementsNeedsItsComponentsButWritesNothing) {
    World world = make_bare_world();
    Registry& r = world.registry;
    // The body is assembled by hand with two nodes and a connectivity of zero rows. Its parameter
    // grid is left out at first, and extraction must ask for it although there is no element to
    // sample.
    const Entity e = r.create();
    r.emplace<RestPositions>(e, RestPositions{RowMatX3d::Zero(2, 3)});
    r.emplace<HexElements>(e, HexElements{RowMatX8i(0, 8)});
    r.emplace<Density>(e, Density{1.0});
    r.emplace<BodyMaterialModel>(e, BodyMaterialModel{0});
    expect_throw_message<std::runtime_error>([&] { fem::extract_solids(world); },
                                             entity_to_string(e) + " has no GridField<LameParams>");
    r.emplace<GridField<LameParams>>(e, GridField<LameParams>(LameParams{1, 1}));
    // With the grid in place the same body passes: its two nodes are counted, its group exists but
    // is empty, and the nodal volumes stay zero.
    const fem::SolidData s = fem::extract_solids(world);
    EXPECT_EQ(s.node_count(), 2);
    EXPECT_EQ(s.elastic_groups[0]->element_count(), 0);
    EXPECT_TRUE(s.nodal_volume.isZero());
}

}  // namespace
}  // namespace quoril::test
