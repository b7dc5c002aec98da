// Lagged friction: records frozen at the start of a solve.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "contact/barrier_function.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact/lagged_friction.hpp"
#include "contact_test_util.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

template <class Record>
std::vector<unsigned char> bytes(const StencilSet<Record>& s) {
    std::vector<unsigned char> out(s.records.size() * sizeof(Record) + s.indices.size() * sizeof(std::int32_t));
    if (!s.records.empty()) std::memcpy(out.data(), s.records.data(), s.records.size() * sizeof(Record));
    if (!s.indices.empty())
        std::memcpy(out.data() + s.records.size() * sizeof(Record), s.indices.data(),
                    s.indices.size() * sizeof(std::int32_t));
    return out;
}

struct Stack {
    RowMatX3d A, B;
    std::vector<ContactSurface> surfaces;
    Stack(double mu_a, double mu_b, double gap = 0.04) : mu{mu_a, mu_b} {
        FaceList F;
        EdgeList E;
        box_boundary({0, 0, 0}, {1, 1, 1}, A, F, E);
        box_boundary({0.2, 0.1, 1 + gap}, {1, 1, 1}, B, F, E);
        surfaces = {node_surface(A, E, F, 0), node_surface(B, E, F, 24)};
    }
    std::vector<double> mu;
    Eigen::VectorXd x() const { return dofs_of({&A, &B}); }
};

TEST(LaggedFriction, FrozenThroughTheSolve) {
    const Stack s(0.5, 0.3);
    auto term = make_term(s.surfaces, make_policy(2, s.mu), make_planes({{Eigen::Vector3d(0, 0, -0.03), Eigen::Vector3d(0, 0, 1)}}, {0.2}));
    const Eigen::VectorXd x0 = s.x();
    term->update(x0);
    term->begin_solve(x0);
    ASSERT_GT(term->friction_fv.rows(), 0);
    ASSERT_GT(term->friction_pv.rows(), 0);
    EXPECT_EQ(term->lagged_positions.rows(), 16);
    const auto fv = bytes(term->friction_fv), ee = bytes(term->friction_ee), ev = bytes(term->friction_ev),
               vv = bytes(term->friction_vv), pv = bytes(term->friction_pv);
    const Eigen::MatrixXd lagged = term->lagged_positions;

    // The top cube slides and lifts off: contact sets change, friction does not.
    Eigen::VectorXd x1 = x0;
    for (int i = 8; i < 16; ++i) x1.segment<3>(3 * i) += Eigen::Vector3d(0.01, -0.004, 0.2);
    term->update(x1);
    EXPECT_EQ(term->contact_fv.rows(), 0);
    EXPECT_EQ(bytes(term->friction_fv), fv);
    EXPECT_EQ(bytes(term->friction_ee), ee);
    EXPECT_EQ(bytes(term->friction_ev), ev);
    EXPECT_EQ(bytes(term->friction_vv), vv);
    EXPECT_EQ(bytes(term->friction_pv), pv);
    EXPECT_EQ(term->lagged_positions, lagged);

    // Sliding costs friction energy; the next solve starts over from x1.
    double slide = 0.0;
    for (std::size_t k = 5; k < 10; ++k) slide += term->subterms()[k]->energy(term->positions);
    term->begin_solve(x1);
    term->energy(x1);
    double fresh = 0.0;
    for (std::size_t k = 5; k < 10; ++k) fresh += term->subterms()[k]->energy(term->positions);
    EXPECT_GT(slide, fresh);
    EXPECT_NE(bytes(term->friction_fv), fv);
}

TEST(LaggedFriction, NoCoefficientNoRecords) {
    const Stack s(0.0, 0.0);
    auto term = make_term(s.surfaces, make_policy(2, s.mu), make_planes({{Eigen::Vector3d(0, 0, -0.03), Eigen::Vector3d(0, 0, 1)}}));
    EXPECT_FALSE(term->friction_enabled);
    const Eigen::VectorXd x0 = s.x();
    term->update(x0);
    term->begin_solve(x0);
    EXPECT_GT(term->contact_fv.rows(), 0);
    for (std::size_t k = 5; k < 10; ++k) EXPECT_EQ(term->subterms()[k]->hessian_nnz_estimate(), 0);
    EXPECT_EQ(term->friction_pv.rows() + term->friction_fv.rows() + term->friction_ee.rows(), 0);
    EXPECT_EQ(term->lagged_positions.size(), 0);
}

TEST(LaggedFriction, PlaneCoefficientIsTheMean) {
    const Stack s(0.4, 0.0);
    auto term = make_term(s.surfaces, make_policy(2, s.mu),
                          make_planes({{Eigen::Vector3d(0, 0, -0.03), Eigen::Vector3d(0, 0, 1)}}, {0.0}));
    term->update(s.x());
    term->begin_solve(s.x());
    ASSERT_EQ(term->friction_pv.rows(), 4);
    for (const auto& r : term->friction_pv.records) EXPECT_DOUBLE_EQ(r.mu, 0.2);
    for (const auto& r : term->friction_fv.records) EXPECT_DOUBLE_EQ(r.mu, 0.2);
}

TEST(LaggedFriction, EpsilonIsEpsvTimesTimeStep) {
    const Stack s(0.4, 0.4);
    Config c = small_config();
    c.epsv = 1e-3;
    auto term = make_term(s.surfaces, make_policy(2, s.mu), {}, c, 1.0 / 60.0);
    term->update(s.x());
    term->begin_solve(s.x());
    ASSERT_GT(term->friction_fv.rows(), 0);
    for (const auto& r : term->friction_fv.records) EXPECT_DOUBLE_EQ(r.eps, 1e-3 / 60.0);
}

// Under BDF2 a step's velocity is (x_new - x_base) / (2h / 3), x_base = 4/3 x - 1/3 x_prev. A stencil whose moving
// points all step alike measures from their base against epsv times their step, so that a point friction holds
// stops; one across points of different steps (a backward-Euler box on a BDF2 box) measures from the solve's start
// against epsv h, so that two bodies moving together at a constant velocity do not slip. Normal force, basis and
// closest points stay those of the solve's start.
TEST(LaggedFriction, MeasuresFromTheStepBaseWhereAStencilStepsAlike) {
    const Stack s(0.5, 0.3);
    const double h = 0.1, he = 2.0 * h / 3.0;  // make_term's step and its BDF2 step
    const Planes planes = make_planes({{Eigen::Vector3d(0, 0, -0.03), Eigen::Vector3d(0, 0, 1)}}, {0.2});
    auto plain = make_term(s.surfaces, make_policy(2, s.mu), planes);
    auto term = make_term(s.surfaces, make_policy(2, s.mu), planes);
    StepBase base;
    term->step_base = &base;
    const Eigen::VectorXd x0 = s.x();
    for (IpcContactTerm* t : {plain.get(), term.get()}) {
        t->update(x0);
        t->begin_solve(x0);
    }
    // No predictor wrote: bit for bit the term without a base (backward Euler, static).
    EXPECT_EQ(bytes(term->friction_fv), bytes(plain->friction_fv));
    EXPECT_EQ(bytes(term->friction_ee), bytes(plain->friction_ee));
    EXPECT_EQ(bytes(term->friction_pv), bytes(plain->friction_pv));

    // The bottom box (points 0 to 7) steps by BDF2 and slid d since its base; the top box by backward Euler.
    const Eigen::Vector3d d(1e-3, -2e-3, 5e-4);
    Eigen::VectorXd xb = x0;
    for (int i = 0; i < 8; ++i) xb.segment<3>(3 * i) -= d;
    base.set(0, x0.data(), xb.data(), 24, he, h, x0.size());
    for (IpcContactTerm* t : {plain.get(), term.get()}) {
        t->update(x0);
        t->begin_solve(x0);
    }
    ASSERT_GT(term->friction_pv.rows(), 0);
    ASSERT_GT(term->friction_fv.rows() + term->friction_ee.rows(), 0);
    const auto check = [&](const auto& set, const auto& ref, bool rebased) {
        constexpr int N = std::decay_t<decltype(set.records[0])>::nodes;
        ASSERT_EQ(set.indices, ref.indices);
        for (std::size_t i = 0; i < set.records.size(); ++i) {
            const auto& r = set.records[i];
            const auto& q = ref.records[i];
            for (int k = 0; k < N; ++k) {
                const std::int32_t v = set.indices[N * i + k];
                const Eigen::Vector3d want = rebased ? Eigen::Vector3d(xb.segment<3>(3 * v)) : q.x0[k];
                EXPECT_EQ(r.x0[k], want) << "record " << i << " node " << k;
            }
            EXPECT_EQ(r.eps, rebased ? 0.01 * he : 0.01 * h);
            EXPECT_EQ(r.lambda, q.lambda);
            EXPECT_EQ(r.t0, q.t0);
            EXPECT_EQ(r.t1, q.t1);
            EXPECT_EQ(r.w, q.w);
            EXPECT_EQ(r.mu, q.mu);
        }
    };
    // The plane's stencils hold bottom points alone; the boxes' stencils span both steps.
    check(term->friction_pv, plain->friction_pv, true);
    check(term->friction_fv, plain->friction_fv, false);
    check(term->friction_ee, plain->friction_ee, false);
    check(term->friction_ev, plain->friction_ev, false);
    check(term->friction_vv, plain->friction_vv, false);

    // At the start a bottom point already moves at d / he against the plane, faster than epsv: friction pushes it
    // back with w mu lambda along the tangential part of d.
    Eigen::VectorXd g = Eigen::VectorXd::Zero(term->positions.size());
    term->energy(x0);
    term->subterms()[9]->gradient(term->positions, g);
    const Eigen::Vector3d dir = Eigen::Vector3d(d.x(), d.y(), 0.0).normalized();
    for (std::size_t i = 0; i < term->friction_pv.records.size(); ++i) {
        const auto& r = term->friction_pv.records[i];
        const std::int32_t v = term->friction_pv.indices[i];
        EXPECT_LT((g.segment<3>(3 * v) - r.w * r.mu * r.lambda * dir).norm(), 1e-12 * r.w * r.mu * r.lambda);
    }
}

// Normal force: minus the slope of kappa scale b(d^2 - off^2) in d.
TEST(LaggedFriction, NormalForceIsTheBarrierSlope) {
    const double kappa = 5.0;
    for (double off : {0.0, 0.01}) {
        for (double dhat_s : {0.0, 0.03}) {
            const double dh = dhat_s > 0 ? dhat_s : 0.1;
            const double xhat = (2 * off + dh) * dh, scale = dh / (xhat * xhat);
            const double d = off + 0.6 * dh;
            const double lambda = lagged_normal_force(d * d, kappa, scale, xhat, off * off);
            auto E = [&](double r) { return kappa * scale * barrier(r * r - off * off, xhat); };
            const double h = 1e-8;
            EXPECT_NEAR(lambda, -(E(d + h) - E(d - h)) / (2 * h), 1e-6 * lambda) << off << " " << dhat_s;
            EXPECT_GT(lambda, 0.0);
            EXPECT_EQ(lagged_normal_force((off + 1.01 * dh) * (off + 1.01 * dh), kappa, scale, xhat, off * off), 0.0);
            EXPECT_EQ(lagged_normal_force(off * off, kappa, scale, xhat, off * off), 0.0);
        }
    }
}

// The linear normal force is the Newton model's: for a point at height d_lin
// over a plane, minus the energy's slope plus its curvature times the step,
// both by central differences of the energy; negative where the model pulls.
TEST(LaggedFriction, LinearNormalForceIsTheNewtonModelsForce) {
    const double kappa = 1e7;
    for (double off : {0.0, 0.01}) {
        const double dh = 1e-3;
        const double xhat = (2 * off + dh) * dh, scale = dh / (xhat * xhat);
        auto E = [&](double r) { return kappa * scale * barrier(r * r - off * off, xhat); };
        for (double gap_lin : {0.5e-6, 2e-6, 2e-5, 3e-4}) {
            const double d_lin = off + gap_lin;
            const double h = 1e-3 * gap_lin;
            const double slope = (E(d_lin + h) - E(d_lin - h)) / (2 * h);
            const double curvature = (E(d_lin + h) - 2 * E(d_lin) + E(d_lin - h)) / (h * h);
            for (double step : {-0.4 * gap_lin, 0.0, 0.3 * gap_lin, 2.0 * gap_lin}) {
                SCOPED_TRACE(::testing::Message() << off << " " << gap_lin << " " << step);
                const double d = d_lin + step;
                const double linear = linear_normal_force(d * d, d_lin * d_lin, kappa, scale, xhat, off * off);
                EXPECT_NEAR(linear, -(slope + curvature * step), 1e-5 * (std::abs(slope) + std::abs(curvature * step)));
            }
            // At the linearisation point it is the force there; without one, the force at d.
            EXPECT_DOUBLE_EQ(linear_normal_force(d_lin * d_lin, d_lin * d_lin, kappa, scale, xhat, off * off),
                             lagged_normal_force(d_lin * d_lin, kappa, scale, xhat, off * off));
            for (double none : {-1.0, std::nan(""), static_cast<double>(INFINITY)})
                EXPECT_EQ(linear_normal_force(d_lin * d_lin, none, kappa, scale, xhat, off * off),
                          lagged_normal_force(d_lin * d_lin, kappa, scale, xhat, off * off));
        }
        // Out of reach at the linearisation point, the model had no force there.
        const double far = off + 1.5 * dh, d = off + 0.5 * dh;
        EXPECT_EQ(linear_normal_force(d * d, far * far, kappa, scale, xhat, off * off), 0.0);
    }
}

// A pull is no contact force: per contact pair the pulls go to 0 and the
// pushes are scaled to the pair's net normal force; a pair whose net pulls
// carries none, and a pair without pulls keeps its forces.
TEST(LaggedFriction, PullsAreSettledPerContactPairKeepingItsNetForce) {
    const std::vector<std::int64_t> key = {7, 7, 7, 3, 3, 5};
    const std::vector<double> w = {1.0, 0.5, 2.0, 1.0, 1.0, 1.0};
    const std::vector<double> lambda = {4.0, 2.0, -0.5, 1.0, -3.0, 2.5};
    PairForces pairs;
    sum_pair_forces(pairs, key, w, lambda);
    // Pair 7: net 4 + 1 - 1 = 4 of pushes 5.
    EXPECT_DOUBLE_EQ(settled_normal_force(pairs, 7, 4.0), 4.0 * 4.0 / 5.0);
    EXPECT_DOUBLE_EQ(settled_normal_force(pairs, 7, 2.0), 2.0 * 4.0 / 5.0);
    EXPECT_EQ(settled_normal_force(pairs, 7, -0.5), 0.0);
    double net = 0.0;
    for (std::size_t i = 0; i < 3; ++i) net += w[i] * settled_normal_force(pairs, key[i], lambda[i]);
    EXPECT_DOUBLE_EQ(net, 4.0);
    // Pair 3 pulls on the whole: no force.
    EXPECT_EQ(settled_normal_force(pairs, 3, 1.0), 0.0);
    // Pair 5 pushes only, and a key no record named, keep theirs.
    EXPECT_EQ(settled_normal_force(pairs, 5, 2.5), 2.5);
    EXPECT_EQ(settled_normal_force(pairs, 11, 1.5), 1.5);
}

// Records of every kind built by hand from one mesh.
struct Mesh {
    CollisionMesh mesh;
    Eigen::MatrixXd X;
    Mesh() {
        // Points 0..2 a triangle; 3, 4 an edge; 5 a point; 6, 7 another edge.
        Eigen::MatrixXd V(8, 3);
        V << 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 0.3, 0.02, 1, 0.35, 0.03, 0.2, 0.3, 0.04, 0.5, 2, 0.01, 0.5, 1.9,
            0.011;
        mesh = CollisionMesh(V, edges({{0, 1}, {1, 2}, {2, 0}, {3, 4}, {6, 7}}), faces({{0, 1, 2}}),
                             Eigen::VectorXd::Ones(8));
        X = V;
    }
    Eigen::Vector3d p(int i) const { return X.row(i).transpose(); }
};

PairStencil pair(std::int32_t i, std::int32_t j, double mu) {
    PairStencil s;
    s.i = i;
    s.j = j;
    s.weight = 0.7;
    s.dhat = 0.1;
    s.friction_mu = mu;
    return s;
}

TEST(LaggedFriction, RecordsOfEveryKind) {
    const Mesh m;
    const double kappa = 2.0, dhat = 0.1, eps = 1e-3;
    // fv: point 5 over the triangle.
    StencilSet<FrictionRecordFV> fv;
    build_friction_fv(fv, {pair(0, 5, 0.3)}, m.mesh, m.X, kappa, dhat, eps);
    ASSERT_EQ(fv.rows(), 1);
    const FrictionRecordFV& f = fv.records[0];
    EXPECT_EQ(fv.indices, (std::vector<std::int32_t>{5, 0, 1, 2}));
    EXPECT_EQ(f.w, 0.7);
    EXPECT_EQ(f.mu, 0.3);
    EXPECT_EQ(f.eps, eps);
    EXPECT_EQ(f.x0[0], m.p(5));
    const Eigen::Vector3d proj = m.p(0) + f.coord[0] * (m.p(1) - m.p(0)) + f.coord[1] * (m.p(2) - m.p(0));
    EXPECT_LT((proj - Eigen::Vector3d(0.2, 0.3, 0)).norm(), 1e-14);
    EXPECT_NEAR(f.lambda, lagged_normal_force(0.04 * 0.04, kappa, dhat / (dhat * dhat * dhat * dhat), dhat * dhat, 0.0),
                1e-9);
    EXPECT_LT((f.t0 - Eigen::Vector3d(1, 0, 0)).norm(), 1e-15);
    EXPECT_LT((f.t1 - Eigen::Vector3d(0, 1, 0)).norm(), 1e-15);

    // ev: point 5 against edge (3, 4) (edge 3).
    StencilSet<FrictionRecordEV> ev;
    build_friction_ev(ev, {pair(3, 5, 0.1)}, m.mesh, m.X, kappa, dhat, eps);
    ASSERT_EQ(ev.rows(), 1);
    const FrictionRecordEV& e = ev.records[0];
    EXPECT_EQ(ev.indices, (std::vector<std::int32_t>{5, 3, 4}));
    const Eigen::Vector3d closest = m.p(3) + e.coord[0] * (m.p(4) - m.p(3));
    EXPECT_NEAR((m.p(5) - closest).dot(m.p(4) - m.p(3)), 0.0, 1e-14);
    EXPECT_NEAR(e.t0.dot(m.p(4) - m.p(3)), (m.p(4) - m.p(3)).norm(), 1e-14);
    EXPECT_NEAR(e.t1.dot(m.p(5) - closest), 0.0, 1e-14);
    EXPECT_NEAR(e.t1.norm(), 1.0, 1e-14);
    EXPECT_GT(e.lambda, 0.0);

    // ee: edge 3 against edge 4, crossing above it; closest points of the lines.
    EdgeEdgeStencil es;
    es.edge_a = 3;
    es.edge_b = 4;
    es.weight = 0.5;
    es.dhat = 2.0;
    es.friction_mu = 0.2;
    StencilSet<FrictionRecordEE> ee;
    build_friction_ee(ee, {es}, m.mesh, m.X, kappa, dhat, eps);
    ASSERT_EQ(ee.rows(), 1);
    const FrictionRecordEE& r = ee.records[0];
    EXPECT_EQ(ee.indices, (std::vector<std::int32_t>{3, 4, 6, 7}));
    const Eigen::Vector3d ea = m.p(4) - m.p(3), eb = m.p(7) - m.p(6);
    const Eigen::Vector3d gap = (m.p(3) + r.coord[0] * ea) - (m.p(6) + r.coord[1] * eb);
    EXPECT_NEAR(gap.dot(ea), 0.0, 1e-13);
    EXPECT_NEAR(gap.dot(eb), 0.0, 1e-13);
    EXPECT_NEAR(r.t0.dot(ea.normalized()), 1.0, 1e-14);
    EXPECT_NEAR(r.t1.dot(ea), 0.0, 1e-14);
    EXPECT_NEAR(r.t1.dot(ea.cross(eb)), 0.0, 1e-14);

    // A mollified pair carries the mollifier's share of the normal force, and
    // as much friction: its row's force is m times the unmollified one.
    const double full = r.lambda;
    const double c2 = ea.cross(eb).squaredNorm();
    es.mollifier_threshold = 4.0 * c2;
    build_friction_ee(ee, {es}, m.mesh, m.X, kappa, dhat, eps);
    ASSERT_EQ(ee.rows(), 1);
    EXPECT_EQ(ee.indices, (std::vector<std::int32_t>{3, 4, 6, 7}));
    EXPECT_NEAR(ee.records[0].lambda, mollifier(c2, 4.0 * c2).m * full, 1e-12 * full);
    EXPECT_LT(ee.records[0].lambda, full);
}

// Near-parallel edges: the cross product gives no normal, so the basis spans
// the edge and the direction across the gap, and the closest points sit in
// the middle of the overlap.
TEST(LaggedFriction, MollifiedEdgePairsHaveABasisAcrossTheGap) {
    Mesh m;
    // Edge 4 (6, 7) nearly parallel to edge 3 (3, 4), 0.05 above it, overlapping its second half.
    m.X.row(3) << 0.0, 0.0, 0.0;
    m.X.row(4) << 1.0, 0.0, 0.0;
    m.X.row(6) << 0.5, 0.0, 0.05;
    m.X.row(7) << 1.5, 1e-4, 0.05;
    const Eigen::Vector3d ea = m.p(4) - m.p(3), eb = m.p(7) - m.p(6);
    EdgeEdgeStencil es;
    es.edge_a = 3;
    es.edge_b = 4;
    es.weight = 0.5;
    es.dhat = 2.0;
    es.friction_mu = 0.2;
    es.mollifier_threshold = 1e-3 * ea.squaredNorm() * eb.squaredNorm();
    ASSERT_LT(ea.cross(eb).squaredNorm(), es.mollifier_threshold);
    StencilSet<FrictionRecordEE> ee;
    build_friction_ee(ee, {es}, m.mesh, m.X, 1.0, 0.1, 1e-3);
    ASSERT_EQ(ee.rows(), 1);
    const FrictionRecordEE& r = ee.records[0];
    EXPECT_GT(r.lambda, 0.0);
    EXPECT_NEAR(r.coord[0], 0.75, 1e-3);
    EXPECT_NEAR(r.coord[1], 0.25, 1e-3);
    EXPECT_NEAR(r.t0.dot(ea.normalized()), 1.0, 1e-14);
    EXPECT_NEAR(r.t1.norm(), 1.0, 1e-14);
    EXPECT_NEAR(r.t0.dot(r.t1), 0.0, 1e-14);
    // Both tangents lie across the gap's normal.
    const Eigen::Vector3d gap = (m.p(6) + r.coord[1] * eb) - (m.p(3) + r.coord[0] * ea);
    EXPECT_LT(std::abs(r.t0.dot(gap)), 1e-3 * gap.norm());
    EXPECT_LT(std::abs(r.t1.dot(gap)), 1e-3 * gap.norm());

    // Exactly parallel: the mollifier is zero, and so is the pair's force: no row.
    m.X.row(7) << 1.5, 0.0, 0.05;
    build_friction_ee(ee, {es}, m.mesh, m.X, 1.0, 0.1, 1e-3);
    EXPECT_EQ(ee.rows(), 0);
    EXPECT_TRUE(ee.indices.empty());
}

TEST(LaggedFriction, CoincidentVerticesHaveNoForceAndNoBasis) {
    Mesh m;
    m.X.row(5) = m.X.row(0);
    StencilSet<FrictionRecordVV> vv;
    build_friction_vv(vv, {pair(0, 5, 0.3)}, m.mesh, m.X, 1.0, 0.1, 1e-3);
    ASSERT_EQ(vv.rows(), 1);
    EXPECT_EQ(vv.records[0].lambda, 0.0);
    EXPECT_EQ(vv.records[0].t0, Vec3::Zero());
    EXPECT_EQ(vv.records[0].t1, Vec3::Zero());
}

// Degenerate primitives get finite coordinates, so the friction energy stays finite.
TEST(LaggedFriction, DegeneratePrimitivesStayFinite) {
    Mesh m;
    m.X.row(4) = m.X.row(3);          // zero-length edge 3
    m.X.row(2) = 0.5 * m.X.row(1);    // collinear triangle
    m.X.row(7) = m.X.row(6) + (m.X.row(4) - m.X.row(3));  // parallel to edge 3
    StencilSet<FrictionRecordEV> ev;
    build_friction_ev(ev, {pair(3, 5, 0.3)}, m.mesh, m.X, 1.0, 0.1, 1e-3);
    StencilSet<FrictionRecordFV> fv;
    build_friction_fv(fv, {pair(0, 5, 0.3)}, m.mesh, m.X, 1.0, 0.1, 1e-3);
    EXPECT_TRUE(std::isfinite(ev.records[0].coord[0]));
    EXPECT_TRUE(std::isfinite(fv.records[0].coord[0]) && std::isfinite(fv.records[0].coord[1]));
    // Two parallel edges (both of length 1, 0.3 apart).
    Mesh p;
    p.X.row(3) << 0, 0, 0.5;
    p.X.row(4) << 1, 0, 0.5;
    p.X.row(6) << 0.2, 0, 0.8;
    p.X.row(7) << 1.2, 0, 0.8;
    EdgeEdgeStencil es;
    es.edge_a = 3;
    es.edge_b = 4;
    es.dhat = 1.0;
    StencilSet<FrictionRecordEE> ee;
    build_friction_ee(ee, {es}, p.mesh, p.X, 1.0, 0.1, 1e-3);
    ASSERT_EQ(ee.rows(), 1);
    EXPECT_DOUBLE_EQ(ee.records[0].coord[0], 0.5);
    EXPECT_DOUBLE_EQ(ee.records[0].coord[1], 0.3);
}

}  // namespace
}  // namespace quoril::contact::test
