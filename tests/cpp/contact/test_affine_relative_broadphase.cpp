/*
 * Checks the fitting of body frames and the candidate search built on them. The first tests follow
 * the fitting chain: pick sample vertices, turn their reference positions into a body reference,
 * then estimate the affine frame from current positions. The later ones run whole queries on small
 * scenes of several bodies and compare the candidates with a brute-force search in world space.
 * The comparison is one-sided: each close pair between different bodies must be found, while extra
 * candidates are allowed. Pairs within one body or across an excluded pair of groups must not
 * appear.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "broadphase_test_support.hpp"
#include "contact/affine_relative_broadphase.hpp"
#include "contact_test_util.hpp"

namespace quoril::contact {
namespace {

using test::as_set;
using test::Pair;

// Returning true means the pair of groups is left out, so a constant false keeps them all.
const GroupPairPredicate kNoExclusion = [](std::int32_t, std::int32_t) { return false; };

// Rows of `rows` in V carried by x -> A x + t.
Eigen::MatrixXd moved(const Eigen::MatrixXd& V, const std::vector<std::int32_t>& group, std::int32_t g,
                      const Eigen::Matrix3d& A, const Eigen::Vector3d& t, Eigen::MatrixXd X) {
    // X comes in by value and rows of other groups pass through unchanged, so calls can be chained
    // to move one body at a time. The moved rows are computed from V, not from X, so repeating a
    // call for the same body replaces its pose instead of compounding it.
    for (Eigen::Index i = 0; i < V.rows(); ++i) {
        if (group[static_cast<std::size_t>(i)] == g) X.row(i) = (A * V.row(i).transpose() + t).transpose();
    }
    return X;
}

TEST(AffineRelativeBroadphase, SampleSelection) {
    Eigen::MatrixXd V(12, 3);
    V.setRandom();
    const std::vector<std::int32_t> few{3, 1, 7};
    // With 3 vertices for 8 wanted samples there is nothing to choose: the list comes back whole
    // and in its given order.
    EXPECT_EQ(select_reference_samples(V, few, 8), few);

    // Farthest from the mean first, then farthest from the chosen ones.
    Eigen::MatrixXd line(10, 3);
    for (int i = 0; i < 10; ++i) line.row(i) << i, 0, 0;
    line.row(9) << 20, 0, 0;
    std::vector<std::int32_t> all(10);
    for (int i = 0; i < 10; ++i) all[static_cast<std::size_t>(i)] = i;
    // The mean of x is 56 / 10 = 5.6, so vertex 9 at x = 20 comes first (14.4 away). Vertex 0 is
    // then farthest from it. Next, the distance to the nearest chosen vertex decides: vertex 8 has
    // min(8, 12) = 8, more than vertex 7 with 7.
    const auto s = select_reference_samples(line, all, 3);
    EXPECT_EQ(s, (std::vector<std::int32_t>{9, 0, 8}));

    // Once one of the coinciding points is taken, the rest are at distance zero, so the choice
    // stops at one sample instead of filling up to 8 with duplicates.
    Eigen::MatrixXd same = Eigen::MatrixXd::Ones(10, 3);
    EXPECT_EQ(select_reference_samples(same, all, 8), (std::vector<std::int32_t>{0}));
}

TEST(AffineRelativeBroadphase, FitRecoversTranslationsAndAffineMaps) {
    std::mt19937 rng(5);
    Eigen::MatrixXd V = Eigen::MatrixXd::Random(30, 3);
    std::vector<std::int32_t> verts(30);
    for (int i = 0; i < 30; ++i) verts[static_cast<std::size_t>(i)] = i;
    const BodyReference ref = make_body_reference(V, select_reference_samples(V, verts, 8));
    ASSERT_EQ(ref.samples.size(), 8u);

    const Eigen::Vector3d b(0.3, -2.0, 5.0);
    const Eigen::MatrixXd X = V.rowwise() + b.transpose();
    const BodyTransform tr = estimate_body_transform(ref, X);
    // For a pure translation the pull towards the identity costs nothing, because the identity is
    // already the answer. That is why the tolerance is 1e-12 here but 1e-5 for the general map
    // below.
    EXPECT_TRUE(tr.inverse_linear.isIdentity(1e-12));
    EXPECT_TRUE(tr.translation.isApprox(b, 1e-12));
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(tr.to_reference(X.row(i).transpose()).isApprox(V.row(i).transpose(), 1e-12));
    }

    // A general affine map: recovered up to the small pull towards I.
    Eigen::Matrix3d A = test::random_rotation(rng) * Eigen::Vector3d(1.5, 0.7, 1.1).asDiagonal();
    // Points are rows, so x -> A x + b becomes a product with the transpose of A from the right.
    const Eigen::MatrixXd Y = (V * A.transpose()).rowwise() + b.transpose();
    const BodyTransform ta = estimate_body_transform(ref, Y);
    EXPECT_LT((ta.inverse_linear - A.inverse()).norm(), 1e-5);
    // The stretch is the largest factor by which the inverse map lengthens a vector, which is one
    // over the smallest singular value of A. Eigen sorts these in decreasing order, so index 2
    // holds 0.7 and the expected stretch is about 1.43.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(A);
    EXPECT_NEAR(ta.stretch, 1.0 / svd.singularValues()[2], 1e-5);

    // Everything collapsed onto one point: the stretch is capped.
    const Eigen::MatrixXd P = Eigen::MatrixXd::Zero(30, 3);
    EXPECT_LE(estimate_body_transform(ref, P).stretch, 1e12);

    // No samples: identity frame.
    const BodyTransform id = estimate_body_transform(BodyReference{}, X);
    EXPECT_TRUE(id.inverse_linear.isIdentity(0.0));
    EXPECT_EQ(id.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(id.stretch, 1.0);
}

TEST(AffineRelativeBroadphase, TranslatedBodiesMatchWorldBruteForce) {
    std::mt19937 rng(17);
    test::Scene s;
    s.V.resize(0, 3);
    for (int k = 0; k < 4; ++k) {
        // The offsets grow by only (0.2, 0.1, 0) per body while the sheets have size 1.0, so
        // different bodies come close enough to give pairs.
        test::add_sheet(s, 6, 1.0, test::random_rotation(rng), Eigen::Vector3d(0.2 * k, 0.1 * k, 0.0), rng, k);
    }
    const CollisionMesh mesh = s.mesh();
    Eigen::MatrixXd x0 = s.V, x1 = s.V;
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    for (int k = 0; k < 4; ++k) {
        x0 = moved(s.V, s.group, k, Eigen::Matrix3d::Identity(), Eigen::Vector3d(u(rng), u(rng), u(rng)), x0);
        x1 = moved(s.V, s.group, k, Eigen::Matrix3d::Identity(), Eigen::Vector3d(u(rng), u(rng), u(rng)), x1);
    }
    // Fixed translations per body: each query's frames are pure translations.
    const double r = 0.02;
    const GroupPairPredicate excl = [](std::int32_t a, std::int32_t b) { return a == 1 && b == 3; };
    BroadphaseCandidates one, many;
    // The same query runs with one thread and with eight. The lists are compared as they stand,
    // not as sets, so the order of the candidates must not depend on the thread count either.
    tbb::task_arena(1).execute([&] { AffineRelativeBroadphase().query(mesh, s.group, x0, x0, excl, r, one); });
    tbb::task_arena(8).execute([&] { AffineRelativeBroadphase().query(mesh, s.group, x0, x0, excl, r, many); });
    EXPECT_EQ(one.ee, many.ee);
    EXPECT_EQ(one.fv, many.fv);
    const auto brute = test::brute_force_pairs(s, x0, x0, r);
    const auto ee = as_set(one.ee), fv = as_set(one.fv);
    auto gv = [&](std::int32_t v) { return s.group[static_cast<std::size_t>(v)]; };
    std::size_t expected_ee = 0;
    for (const Pair& p : brute.ee) {
        const std::int32_t a = gv(s.E(p.first, 0)), b = gv(s.E(p.second, 0));
        // The smaller group goes first because the predicate is not symmetric: it is true for (1,
        // 3) but false for (3, 1).
        if (a == b || excl(std::min(a, b), std::max(a, b))) continue;
        ++expected_ee;
        EXPECT_TRUE(ee.count(p));
    }
    // Without this the loop above could pass with nothing to look up.
    EXPECT_GT(expected_ee, 0u);
    for (const Pair& p : brute.fv) {
        const std::int32_t a = gv(s.F(p.first, 0)), b = gv(p.second);
        if (a == b || excl(std::min(a, b), std::max(a, b))) continue;
        EXPECT_TRUE(fv.count(p));
    }
    // Never inside one body, never across an excluded pair.
    for (const Pair& p : ee) {
        const std::int32_t a = gv(s.E(p.first, 0)), b = gv(s.E(p.second, 0));
        EXPECT_NE(a, b);
        EXPECT_FALSE(excl(std::min(a, b), std::max(a, b)));
        // Edge pairs are stored with the smaller index first, which also rules out an edge paired
        // with itself. Lookups by pair rely on this order.
        EXPECT_LT(p.first, p.second);
    }
    for (const Pair& p : fv) EXPECT_NE(gv(s.F(p.first, 0)), gv(p.second));
}

TEST(AffineRelativeBroadphase, FindsPairsCloseAtEitherEndOfAnAffineMotion) {
    // Bodies rotated and scaled away from their reference; any vertex-face
    // or edge-edge pair closer than 2 r (Euclidean) at x0 or at x1 is found.
    std::mt19937 rng(23);
    test::Scene s;
    s.V.resize(0, 3);
    for (int k = 0; k < 3; ++k) {
        test::add_sheet(s, 6, 1.0, Eigen::Matrix3d::Identity(), Eigen::Vector3d(3.0 * k, 0, 0), rng, k);
    }
    const CollisionMesh mesh = s.mesh();
    Eigen::MatrixXd x0 = s.V, x1 = s.V;
    for (int k = 0; k < 3; ++k) {
        const Eigen::Vector3d c(3.0 * k, 0, 0);
        for (Eigen::MatrixXd* X : {&x0, &x1}) {
            const Eigen::Matrix3d A =
                test::random_rotation(rng) * Eigen::Vector3d(1.0, 0.8, 1.2).asDiagonal();
            // With this t, the point c goes to A c + t = (0.15 (k - 1), 0.05, 0). Bodies that are
            // 3 apart in the reference thus end up 0.15 apart along x, whatever their rotation.
            const Eigen::Vector3d t = Eigen::Vector3d(0.15 * (k - 1), 0.05, 0.0) - A * c;
            *X = moved(s.V, s.group, k, A, t, *X);
        }
    }
    const double r = 0.05;
    BroadphaseCandidates out;
    AffineRelativeBroadphase().query(mesh, s.group, x0, x1, kNoExclusion, r, out);
    const auto ee = as_set(out.ee), fv = as_set(out.fv);
    auto gv = [&](std::int32_t v) { return s.group[static_cast<std::size_t>(v)]; };
    // The limit is 0.0999 instead of 2 r = 0.1, so rounding cannot decide whether a pair right at
    // the edge of the reach counts.
    const double reach2 = std::pow(2.0 * r * (1.0 - 1e-3), 2);
    int close_fv = 0, close_ee = 0;
    // Each end of the motion is searched by itself, and a pair close at just one of them must
    // already be a candidate.
    for (const Eigen::MatrixXd* X : {&x0, &x1}) {
        auto p = [&](std::int32_t v) -> Eigen::Vector3d { return X->row(v).transpose(); };
        for (Eigen::Index f = 0; f < s.F.rows(); ++f) {
            for (Eigen::Index v = 0; v < s.V.rows(); ++v) {
                if (gv(s.F(f, 0)) == gv(static_cast<std::int32_t>(v))) continue;
                const double d2 = test::point_triangle_distance2(p(static_cast<std::int32_t>(v)), p(s.F(f, 0)),
                                                                 p(s.F(f, 1)), p(s.F(f, 2)));
                if (d2 <= reach2) {
                    ++close_fv;
                    EXPECT_TRUE(fv.count({static_cast<std::int32_t>(f), static_cast<std::int32_t>(v)}));
                }
            }
        }
        for (Eigen::Index a = 0; a < s.E.rows(); ++a) {
            // Starting at a + 1 visits each edge pair once, smaller index first, as the candidates
            // are stored.
            for (Eigen::Index b = a + 1; b < s.E.rows(); ++b) {
                if (gv(s.E(a, 0)) == gv(s.E(b, 0))) continue;
                const double d2 = test::segment_distance2(p(s.E(a, 0)), p(s.E(a, 1)), p(s.E(b, 0)), p(s.E(b, 1)));
                if (d2 <= reach2) {
                    ++close_ee;
                    EXPECT_TRUE(ee.count({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)}));
                }
            }
        }
    }
    // Guards against a scene in which hardly any bodies meet, where the checks above would prove
    // little.
    EXPECT_GT(close_fv, 10);
    EXPECT_GT(close_ee, 10);
}

TEST(AffineRelativeBroadphase, BodiesApartOrWithoutVertices) {
    Eigen::MatrixXd V(6, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 10, 0, 0, 11, 0, 0, 10, 1, 0;
    const CollisionMesh mesh(V, test::edges({{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}}),
                             test::faces({{0, 1, 2}, {3, 4, 5}}), Eigen::VectorXd());
    // Group 1 is empty: identity frames, zero box; it pairs with nothing useful.
    const std::vector<std::int32_t> group{0, 0, 0, 2, 2, 2};
    // The query object is kept in a variable because its frames, group boxes and body pairs are
    // read after the query.
    AffineRelativeBroadphase bp;
    BroadphaseCandidates out;
    // The two triangles span x from 0 to 1 and from 10 to 11, so a radius of 0.1 cannot bring them
    // together.
    bp.query(mesh, group, V, V, kNoExclusion, 0.1, out);
    EXPECT_TRUE(out.ee.empty());
    EXPECT_TRUE(out.fv.empty());
    EXPECT_TRUE(bp.frames_start[1].inverse_linear.isIdentity(0.0));
    // The box of the empty group shrinks to the origin, which is also where vertex 0 of body 0
    // lies. This is how the pair of bodies (0, 1) arises below.
    EXPECT_EQ(bp.group_boxes[1].min, Eigen::Vector3d::Zero());
    EXPECT_EQ(bp.group_boxes[1].max, Eigen::Vector3d::Zero());
    // Body 0 near the origin pairs with the empty body; no candidates come of it.
    EXPECT_EQ(bp.body_pairs, (std::vector<CandidatePair>{{0, 1}}));
    EXPECT_TRUE(bp.references_built);
}

}  // namespace
}  // namespace quoril::contact
