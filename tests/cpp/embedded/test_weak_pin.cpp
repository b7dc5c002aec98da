// Weak pins through the whole stack: the world functions and their refusals,
// the quadrature points, the gated term and its drivers, the module's bake
// and per-step refresh, and what a pinned body does (patch test, force
// balance, release).

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/assembler.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "embedded/embedded_api.hpp"
#include "embedded/embedded_module.hpp"
#include "embedded/nitsche_point_kernels.hpp"
#include "embedded/nitsche_weak_pin_term.hpp"
#include "embedded/weak_pin_api.hpp"
#include "embedded_test_support.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "fem/solid_data.hpp"
#include "fem/solid_elastic_terms.hpp"

namespace quoril::test {
namespace {

using embedded::add_embedded_solid;
using embedded::attach_weak_pin;
using embedded::detach_weak_pin;
using embedded::pin_detached;
using embedded::pin_targets;
using embedded::set_pin_targets;

constexpr double kH = 0.2;  // voxel edge; the test cube spans two voxels

// Two voxels a side; every triangle lies inside one voxel face, so the
// three-point rule integrates the trilinear traces exactly.
Surface cube(const Eigen::Vector3d& lo = Eigen::Vector3d::Zero()) {
    return subdivided_box(lo, lo + Eigen::Vector3d::Constant(2 * kH), 4);
}
const Surface kCube = cube();
const std::vector<std::int32_t> kTopFaces = faces_facing(kCube, 2, 1.0);
std::vector<std::int32_t> all_faces() {
    std::vector<std::int32_t> f(std::size_t(kCube.F.rows()));
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::int32_t(i);
    return f;
}

RowMatX3d rows(const VertexMatrix& V) { return RowMatX3d(V); }

// Accepts 3x3 blocks and nothing else.
class BlockRecorder final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t count) override {
        acc.reset();
        acc.grow_to(count);
    }
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return &acc; }
    BlockAccumulator<3, 3> acc;
};

class NoBlocks final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
};

// The "fem_displacement" state of the world's bodies, node-major.
Eigen::VectorXd fem_state(World& world, const fem::SolidData& solid) {
    Eigen::VectorXd x(3 * solid.node_count());
    for (const FemBodyRange& b : solid.bodies) {
        const RowMatX3d& p = world.registry.get<Positions>(b.entity).value;
        for (Eigen::Index i = 0; i < p.rows(); ++i)
            x.segment<3>(3 * (b.first_node + i)) = p.row(i).transpose();
    }
    return x;
}

const fem::SolidData& solid_data(World& world) { return *world.simulator_data()->find<fem::SolidData>(); }

const FemBodyRange& body_range(const fem::SolidData& s, Entity e) {
    return s.bodies[std::size_t(s.find_body(e))];
}

std::unique_ptr<EnergyTerm> term_of(World& world, Entity body, const NitschePin* pin, bool project = false) {
    const fem::SolidData& s = solid_data(world);
    return make_nitsche_weak_pin_term(s, world.registry.get<EmbeddedSurface>(body),
                                      world.registry.get<NitscheConfig>(body), pin, 0, body_range(s, body), project);
}

WorldConfig static_config(bool gravity) {
    WorldConfig c;
    c.time_stepping = TimeStepping::Static;
    c.gravity = gravity ? std::array<double, 3>{0.0, 0.0, -9.81} : std::array<double, 3>{0.0, 0.0, 0.0};
    c.newton.max_iters = 60;
    c.newton.tolerance = 1e-9;
    c.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    return c;
}

template <class Fn>
void for_each_material(Fn&& fn) {
    const LameParams l{3e4, 5e4};
    fn(StableNeoHookean(l), "StableNeoHookean");
    fn(Corotational(l), "Corotational");
    fn(StableFung(FungParams{3e4, 5e4, 0.5, 2e3}), "StableFung");
    fn(NeohookeanBW(l), "NeohookeanBW");
    fn(ARAP(l), "ARAP");
    fn(QuadraticVolume(l), "QuadraticVolume");
}

// ---------------------------------------------------------------- world side

TEST(WeakPinApi, AttachReadMoveDetachAndReattach) {
    World world = make_world(WorldConfig{});
    const Surface s = cube();
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0);
    const std::uint64_t stamp = structure_stamp(world.registry);
    attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    EXPECT_EQ(pin_targets(world, body), rows(s.V));
    EXPECT_FALSE(pin_detached(world, body));
    detach_weak_pin(world, body);
    detach_weak_pin(world, body);
    EXPECT_TRUE(pin_detached(world, body));
    RowMatX3d moved = rows(s.V);
    moved.col(2).array() += 0.1;
    set_pin_targets(world, body, moved);  // accepted while detached
    EXPECT_EQ(pin_targets(world, body), moved);
    EXPECT_TRUE(pin_detached(world, body));
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    attach_weak_pin(world, body, NitscheConfig{{0}, 5.0}, rows(s.V));
    EXPECT_FALSE(pin_detached(world, body));
    EXPECT_EQ(world.registry.get<NitscheConfig>(body).pin_faces, std::vector<std::int32_t>{0});
    EXPECT_EQ(pin_targets(world, body), rows(s.V));
}

TEST(WeakPinApi, RefusedCallsLeaveTheWorldAsItWasAndAControlBodyStillMoves) {
    World world = make_world(WorldConfig{});
    const Surface s = cube();
    const Entity control = fem::add_hex_solid(world, make_beam_hex_mesh({0.2, 0.2, 0.2}, {1, 1, 1}, {3, 0, 0}),
                                              soft_material(), 1000.0);
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0);
    const Entity plain = fem::add_hex_solid(world, make_beam_hex_mesh({0.2, 0.2, 0.2}, {1, 1, 1}, {-3, 0, 0}),
                                            soft_material(), 1000.0);
    attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    RowMatX3d short_targets = rows(s.V).topRows(s.V.rows() - 1);
    RowMatX3d nan_targets = rows(s.V);
    nan_targets(3, 1) = nan;
    RowMatX3d inf_targets = rows(s.V);
    inf_targets(0, 0) = inf;

    struct Bad {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Bad> table = {
        {"face -1", [&] { attach_weak_pin(world, body, NitscheConfig{{2, -1}, 10.0}, rows(s.V)); }, "pin_faces[1] = -1"},
        {"face count", [&] { attach_weak_pin(world, body, NitscheConfig{{std::int32_t(s.F.rows())}, 10.0}, rows(s.V)); },
         "pin_faces[0] = " + std::to_string(s.F.rows())},
        {"face repeated", [&] { attach_weak_pin(world, body, NitscheConfig{{4, 2, 7, 2}, 10.0}, rows(s.V)); },
         "pin_faces[3] = 2 repeats pin_faces[1]"},
        {"gamma 0", [&] { attach_weak_pin(world, body, NitscheConfig{kTopFaces, 0.0}, rows(s.V)); }, "gamma"},
        {"gamma -1", [&] { attach_weak_pin(world, body, NitscheConfig{kTopFaces, -1.0}, rows(s.V)); }, "gamma"},
        {"gamma nan", [&] { attach_weak_pin(world, body, NitscheConfig{kTopFaces, nan}, rows(s.V)); }, "gamma"},
        {"gamma inf", [&] { attach_weak_pin(world, body, NitscheConfig{kTopFaces, inf}, rows(s.V)); }, "gamma"},
        // soft_material: lam / (lam + 2 mu) = 2 / 3, so the least gamma is 1.5 + 1.9 * 8 / 27 = 2.063, up to 2.07.
        {"gamma below the least", [&] { attach_weak_pin(world, body, NitscheConfig{kTopFaces, 2.06}, rows(s.V)); },
         "embedded::attach_weak_pin: gamma = 2.06 is below 2.07, the least that keeps a weak pin on this body's "
         "material (lam / (lam + 2 mu) up to 0.667) and element order definite at rest"},
        {"attach rows", [&] { attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, short_targets); },
         "initial_targets must have shape (n_input_verts, 3)"},
        {"attach nan", [&] { attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, nan_targets); },
         "initial_targets must be finite"},
        {"set rows", [&] { set_pin_targets(world, body, short_targets); }, "embedded::set_pin_targets: shape mismatch"},
        {"set nan", [&] { set_pin_targets(world, body, nan_targets); }, "targets must be finite"},
        {"set inf", [&] { set_pin_targets(world, body, inf_targets); }, "targets must be finite"},
    };
    for (const Bad& bad : table) {
        const WorldSnapshot before(world);
        try {
            bad.call();
            ADD_FAILURE() << bad.name << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << bad.name << ": " << e.what();
        }
        EXPECT_EQ(WorldSnapshot(world), before) << bad.name;
        EXPECT_EQ(pin_targets(world, body), rows(s.V)) << bad.name;
        EXPECT_EQ(world.registry.get<NitscheConfig>(body).pin_faces, kTopFaces) << bad.name;
        EXPECT_FALSE(pin_detached(world, body)) << bad.name;
    }
    // Bodies without a surface or a pin.
    const WorldSnapshot before(world);
    EXPECT_THROW(attach_weak_pin(world, plain, NitscheConfig{{0}, 10.0}, rows(s.V)), std::runtime_error);
    for (auto* fn : {+[](World& w, Entity e) { (void)pin_targets(w, e); },
                     +[](World& w, Entity e) { (void)pin_detached(w, e); },
                     +[](World& w, Entity e) { detach_weak_pin(w, e); }}) {
        EXPECT_THROW(fn(world, plain), std::runtime_error);
    }
    EXPECT_THROW(set_pin_targets(world, plain, rows(s.V)), std::runtime_error);
    EXPECT_FALSE(world.registry.all_of<NitschePin>(plain));
    EXPECT_EQ(WorldSnapshot(world), before);

    const double z0 = world.registry.get<Positions>(control).value.col(2).mean();
    world.step();
    world.step();
    EXPECT_LT(world.registry.get<Positions>(control).value.col(2).mean(), z0 - 1e-4);
}

// ------------------------------------------------------------ quadrature points

TEST(NitscheQuadPoints, EdgeMidpointsWeightsTargetsAndShapeData) {
    World world = make_world(WorldConfig{});
    // One voxel: every triangle fits it and keeps its three points.
    const Surface s = box_surface({0, 0, 0}, {kH, kH, kH});
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0);
    // Faces 0 and 2, face 2 twice; a degenerate extra triangle is appended below.
    attach_weak_pin(world, body, NitscheConfig{{0, 2}, 10.0}, rows(s.V));
    world.step();
    const fem::SolidData& solid = solid_data(world);
    EmbeddedSurface surf = world.registry.get<EmbeddedSurface>(body);
    surf.F.conservativeResize(13, 3);
    surf.F.row(12) << 0, 0, 1;  // zero area
    const NitscheConfig cfg{{0, 12, 2, 2}, 10.0};
    PointNodeRows nodes;
    std::vector<NitscheQuadPointOf<ElementOrder::Linear, MaterialModel::StableNeoHookean>> points;
    std::vector<PinBaryRow> bary;
    build_nitsche_points<ElementOrder::Linear, MaterialModel::StableNeoHookean>(
        solid, surf, cfg, rows(surf.V0), nodes, points, body_range(solid, body), &bary);
    // Nine rule points (three per piece), then a guard point at each corner
    // of each piece, carrying only the gap growth.
    ASSERT_EQ(points.size(), 18u);
    ASSERT_EQ(bary.size(), 18u);
    ASSERT_EQ(nodes.rows(), 18);
    ASSERT_EQ(nodes.cols(), 8);
    double area = 0.0;
    const double rule[3][3] = {{0.5, 0.5, 0.0}, {0.0, 0.5, 0.5}, {0.5, 0.0, 0.5}};
    double guard_area = 0.0;
    for (std::size_t p = 9; p < 18; ++p) {
        const auto& q = points[p];
        EXPECT_EQ(q.plain, 0.0);
        EXPECT_NEAR(q.gap_onset, nitsche::guard_gap_onset * kH, 1e-15);
        guard_area += q.weight;
        // At a corner: one weight 1, the target that vertex's.
        const auto& w = bary[p].weights;
        EXPECT_EQ(std::max({w[0], w[1], w[2]}), 1.0);
        const int v = w[0] == 1.0 ? 0 : w[1] == 1.0 ? 1 : 2;
        const Eigen::Vector3d corner = surf.V0.row(bary[p].vertex_ids[std::size_t(v)]).transpose();
        EXPECT_LT((Eigen::Vector3d(q.x_bar[0], q.x_bar[1], q.x_bar[2]) - corner).norm(), 1e-15);
    }
    EXPECT_NEAR(guard_area, 3 * 0.5 * kH * kH, 1e-14);
    for (std::size_t p = 0; p < 9; ++p) {
        const auto& q = points[p];
        EXPECT_EQ(q.plain, 1.0);
        EXPECT_NEAR(q.gap_onset, nitsche::gap_onset * kH, 1e-15);
        area += q.weight;
        const std::int32_t f = p < 3 ? 0 : 2;
        EXPECT_EQ(bary[p].vertex_ids[0], surf.F(f, 0));
        for (int k = 0; k < 3; ++k) EXPECT_EQ(bary[p].weights[std::size_t(k)], rule[p % 3][k]);
        Eigen::Vector3d expect = Eigen::Vector3d::Zero();
        for (int k = 0; k < 3; ++k) expect += rule[p % 3][k] * surf.V0.row(surf.F(f, k)).transpose();
        // x_bar = the rest point when the targets are V0; the shape data reproduce it.
        EXPECT_LT((Eigen::Vector3d(q.x_bar[0], q.x_bar[1], q.x_bar[2]) - expect).norm(), 1e-15);
        Eigen::Vector3d interp = Eigen::Vector3d::Zero();
        double sum = 0.0;
        for (int i = 0; i < 8; ++i) {
            interp += q.N_values[std::size_t(i)] * solid.rest_positions.row(nodes(Eigen::Index(p), i)).transpose();
            sum += q.N_values[std::size_t(i)];
        }
        EXPECT_NEAR(sum, 1.0, 1e-14);
        EXPECT_LT((interp - expect).norm(), 1e-14);
        EXPECT_NEAR(q.penalty_factor, 10.0 / kH, 1e-12);
        EXPECT_EQ(q.material_params[0], 4e4);
        EXPECT_EQ(q.material_params[1], 1.6e5);
        EXPECT_NEAR(Eigen::Vector3d(q.normal[0], q.normal[1], q.normal[2]).norm(), 1.0, 1e-15);
    }
    EXPECT_NEAR(area, 3 * 0.5 * kH * kH, 1e-14);
    // Face 0 of box_surface lies at z = 0 and winds to -z.
    EXPECT_NEAR(points[0].normal[2], -1.0, 1e-15);

    // Refusals before any output is touched.
    EmbeddedSurface bad = surf;
    bad.voxel_size = 0.0;
    EXPECT_THROW((build_nitsche_points<ElementOrder::Linear, MaterialModel::StableNeoHookean>(
                     solid, bad, cfg, rows(surf.V0), nodes, points, body_range(solid, body), &bary)),
                 std::invalid_argument);
    EXPECT_EQ(points.size(), 18u);
    try {
        build_nitsche_points<ElementOrder::Linear, MaterialModel::StableNeoHookean>(
            solid, surf, cfg, rows(surf.V0).topRows(5), nodes, points, body_range(solid, body), &bary);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "NitscheWeakPinTerm: initial_targets shape must match surf.V0");
    }
    EmbeddedSurface outside = surf;
    outside.V0.row(0) << 5.0, 5.0, 5.0;
    try {
        build_nitsche_points<ElementOrder::Linear, MaterialModel::StableNeoHookean>(
            solid, outside, cfg, rows(outside.V0), nodes, points, body_range(solid, body), &bary);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not inside any hex"), std::string::npos);
    }
    // The factory's refusals.
    EmbeddedSurface q2 = surf;
    q2.order = ElementOrder::Quadratic;
    try {
        (void)make_nitsche_weak_pin_term(solid, q2, cfg, nullptr, 0, body_range(solid, body));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "embedded: the weak pin's surface is hex_q2 but " + entity_to_string(body) +
                                             " is meshed as hex_q1");
    }
    q2.order = static_cast<ElementOrder>(3);
    try {
        (void)make_nitsche_weak_pin_term(solid, q2, cfg, nullptr, 0, body_range(solid, body));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "embedded: unknown ElementOrder");
    }
}

// Integral of the quadratic f(p) = (c . p)^2 + d . p + 1 over the triangle
// (a, b, c): its second moments A/12 (sum_k v_k v_k^T + s s^T), s the vertex
// sum, its first moments A s / 3.
double quadratic_integral(const Eigen::Vector3d& c, const Eigen::Vector3d& d, const std::array<Eigen::Vector3d, 3>& v) {
    const double area = 0.5 * (v[1] - v[0]).cross(v[2] - v[0]).norm();
    const Eigen::Vector3d sum = v[0] + v[1] + v[2];
    Eigen::Matrix3d second = sum * sum.transpose();
    for (const Eigen::Vector3d& p : v) second += p * p.transpose();
    return area / 12.0 * c.dot(second * c) + area / 3.0 * d.dot(sum) + area;
}

// Triangles wider than their voxels, on a uniform and on an adaptive grid:
// halved until every piece fits the hexes it touches, three points a piece,
// weighted so that the points integrate any quadratic over the triangle
// exactly; targets and shape data still follow each point. A long thin
// triangle is cut about as often as its length needs, not its length squared.
TEST(NitscheQuadPoints, ATriangleWiderThanItsVoxelsIsCutIntoPiecesThatFitThem) {
    const Eigen::Vector3d c(0.3, -1.1, 0.7), d(0.2, 0.5, -0.4);
    struct Grid {
        std::string name;
        double base;
        embedded::SizingField sizing;
        std::int32_t levels;
    };
    const std::vector<Grid> grids = {
        {"uniform", kH, {}, 0},
        {"adaptive", 2 * kH, [](const Eigen::Vector3d& p) { return p.z() > 0.7 ? kH / 2 : 2 * kH; }, 2},
    };
    for (const Grid& grid : grids) {
        World world = make_world(WorldConfig{});
        // Twelve triangles over a 0.8 cube, tilted top corner for a slanted face.
        Surface s = box_surface({0, 0, 0}, {4 * kH, 4 * kH, 4 * kH});
        s.V(7, 2) -= 0.05;
        const Entity body = add_embedded_solid(world, s.V, s.F, {grid.base, grid.sizing, grid.levels},
                                               soft_material(), 1000.0);
        std::vector<std::int32_t> faces(12);
        for (std::int32_t f = 0; f < 12; ++f) faces[std::size_t(f)] = f;
        attach_weak_pin(world, body, NitscheConfig{faces, 10.0}, rows(s.V));
        world.step();
        const fem::SolidData& solid = solid_data(world);
        const EmbeddedSurface& surf = world.registry.get<EmbeddedSurface>(body);
        RowMatX3d targets = rows(s.V);
        for (Eigen::Index i = 0; i < targets.rows(); ++i) targets.row(i) += Eigen::RowVector3d(0.01 * i, -0.02, 0.003 * i * i);
        PointNodeRows nodes;
        std::vector<NitscheQuadPointOf<ElementOrder::Linear, MaterialModel::StableNeoHookean>> points;
        std::vector<PinBaryRow> bary;
        build_nitsche_points<ElementOrder::Linear, MaterialModel::StableNeoHookean>(
            solid, surf, NitscheConfig{faces, 10.0}, targets, nodes, points, body_range(solid, body), &bary);
        ASSERT_EQ(points.size() % 3, 0u) << grid.name;
        ASSERT_EQ(bary.size(), points.size());
        ASSERT_EQ(std::size_t(nodes.rows()), points.size());
        std::vector<double> integral(12, 0.0);
        std::vector<int> count(12, 0);
        std::size_t next = 0;
        for (std::int32_t f = 0; f < 12; ++f) {
            const std::array<Eigen::Vector3d, 3> v = {s.V.row(s.F(f, 0)).transpose(), s.V.row(s.F(f, 1)).transpose(),
                                                      s.V.row(s.F(f, 2)).transpose()};
            // Points come in face order, three per piece.
            for (; next < points.size() && bary[next].vertex_ids[0] == s.F(f, 0) &&
                   bary[next].vertex_ids[1] == s.F(f, 1) && bary[next].vertex_ids[2] == s.F(f, 2);
                 next += 3) {
                std::array<Eigen::Vector3d, 3> p;
                double h = INFINITY;
                for (int k = 0; k < 3; ++k) {
                    const std::size_t i = next + std::size_t(k);
                    const auto& w = bary[i].weights;
                    EXPECT_NEAR(w[0] + w[1] + w[2], 1.0, 1e-15);
                    p[std::size_t(k)] = w[0] * v[0] + w[1] * v[1] + w[2] * v[2];
                    Eigen::Vector3d t = Eigen::Vector3d::Zero();
                    for (int j = 0; j < 3; ++j) t += w[std::size_t(j)] * targets.row(s.F(f, j)).transpose();
                    EXPECT_LT((Eigen::Vector3d(points[i].x_bar[0], points[i].x_bar[1], points[i].x_bar[2]) - t).norm(),
                              1e-15);
                    Eigen::Vector3d interp = Eigen::Vector3d::Zero();
                    for (int j = 0; j < 8; ++j)
                        interp += points[i].N_values[std::size_t(j)] *
                                  solid.rest_positions.row(nodes(Eigen::Index(i), j)).transpose();
                    EXPECT_LT((interp - p[std::size_t(k)]).norm(), 1e-13);
                    const double he = solid.rest_positions(nodes(Eigen::Index(i), 6), 0) -
                                      solid.rest_positions(nodes(Eigen::Index(i), 0), 0);
                    EXPECT_NEAR(points[i].penalty_factor, 10.0 / he, 1e-9);
                    h = std::min(h, he);
                    const double fp = std::pow(c.dot(p[std::size_t(k)]), 2) + d.dot(p[std::size_t(k)]) + 1.0;
                    integral[std::size_t(f)] += points[i].weight * fp;
                }
                // The piece's corners are the reflections of each midpoint
                // through the other two; it fits a hex it touches.
                Eigen::Vector3d lo = Eigen::Vector3d::Constant(INFINITY), hi = -lo;
                for (int k = 0; k < 3; ++k) {
                    const Eigen::Vector3d corner = p[std::size_t((k + 1) % 3)] + p[std::size_t((k + 2) % 3)] - p[std::size_t(k)];
                    lo = lo.cwiseMin(corner);
                    hi = hi.cwiseMax(corner);
                }
                EXPECT_LE((hi - lo).maxCoeff(), h * (1 + 1e-9)) << grid.name << " face " << f;
                ++count[std::size_t(f)];
            }
            EXPECT_NEAR(integral[std::size_t(f)], quadratic_integral(c, d, v), 1e-13) << grid.name << " face " << f;
        }
        // Then one guard point per corner of each piece.
        EXPECT_EQ(next, points.size() / 2) << grid.name;
        for (std::size_t i = next; i < points.size(); ++i) EXPECT_EQ(points[i].plain, 0.0) << grid.name;
        if (grid.levels == 0) {
            // The 0.8 faces need pieces of at most 0.2: 16 pieces at least.
            for (int f = 0; f < 12; ++f) EXPECT_GE(count[std::size_t(f)], 16) << grid.name << " face " << f;
        } else {
            // Finer hexes under the top: more pieces there than at the bottom.
            const std::vector<std::int32_t> top = faces_facing(s, 2, 1.0), bottom = faces_facing(s, 2, -1.0);
            EXPECT_GT(count[std::size_t(top[0])], 2 * count[std::size_t(bottom[0])]);
        }
    }
    // A sliver 1.6 long and 0.02 wide on 0.2 voxels: a few dozen pieces.
    World world = make_world(WorldConfig{});
    const Surface s = box_surface({0, 0, 0}, {1.6, 0.4, 0.4});
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0);
    world.step();
    EmbeddedSurface surf = world.registry.get<EmbeddedSurface>(body);
    surf.V0.conservativeResize(surf.V0.rows() + 3, 3);
    surf.V0.bottomRows(3) << 0.1, 0.1, 0.1, 1.5, 0.1, 0.1, 0.1, 0.12, 0.1;
    surf.F.conservativeResize(surf.F.rows() + 1, 3);
    surf.F.bottomRows(1) << std::int32_t(surf.V0.rows()) - 3, std::int32_t(surf.V0.rows()) - 2,
        std::int32_t(surf.V0.rows()) - 1;
    const fem::SolidData& solid = solid_data(world);
    PointNodeRows nodes;
    std::vector<NitscheQuadPointOf<ElementOrder::Linear, MaterialModel::StableNeoHookean>> points;
    build_nitsche_points<ElementOrder::Linear, MaterialModel::StableNeoHookean>(
        solid, surf, NitscheConfig{{std::int32_t(surf.F.rows()) - 1}, 10.0}, rows(surf.V0), nodes, points,
        body_range(solid, body), nullptr);
    double area = 0.0;
    for (const auto& q : points)
        if (q.plain == 1.0) area += q.weight;
    EXPECT_NEAR(area, 0.5 * 1.4 * 0.02, 1e-15);
    EXPECT_GE(points.size(), 6u * 8u);  // 1.4 / 0.2 = 7 pieces along it at least, 3 rule and 3 guard points each
    EXPECT_LE(points.size(), 6u * 32u);
}

// ------------------------------------------------------------ term and drivers

TEST(GatedNitscheTerm, DetachedContributesNothingAndEstimatesFollowTheOrder) {
    for (ElementOrder order : {ElementOrder::Linear, ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity}) {
        World world = make_world(WorldConfig{});
        const Surface s = cube();
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0, order);
        const std::vector<std::int32_t> faces = faces_facing(s, 0, 1.0);
        attach_weak_pin(world, body, NitscheConfig{faces, 100.0}, rows(s.V));
        world.step();
        NitschePin pin{rows(s.V), false};
        pin.targets.col(0).array() += 0.01;
        auto term = term_of(world, body, &pin);
        const std::int64_t nn = order == ElementOrder::Linear ? 64 : order == ElementOrder::Quadratic ? 729 : 400;
        // Three points per voxel-sized triangle, six on a quadratic body, and
        // three guard points at its corners.
        const std::int64_t per_face = order == ElementOrder::Linear ? 6 : 9;
        EXPECT_EQ(term->name(), "embedded_nitsche_weak_pin");
        EXPECT_EQ(term->hessian_nnz_estimate(), per_face * std::int64_t(faces.size()) * nn);
        EXPECT_EQ(term->max_step(Eigen::VectorXd(), Eigen::VectorXd(), 0.37), 0.37);
        EXPECT_EQ(term->capability_flag(), 0);
        const Eigen::VectorXd x = fem_state(world, solid_data(world));
        term->update(x);
        term->begin_solve(x);
        EXPECT_GT(term->energy(x), 0.0);
        NoBlocks none;
        try {
            term->hessian(x, none);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "EnergyTerm 'embedded_nitsche_weak_pin' wants a BlockSize=3 accumulator but the active "
                         "Assembler doesn't expose one");
        }
        pin.detached = true;
        pin.targets.col(0).array() += 1.0;  // not read while detached
        term->begin_solve(x);
        EXPECT_EQ(term->energy(x), 0.0);
        EXPECT_EQ(term->hessian_nnz_estimate(), 0);
        Eigen::VectorXd g = Eigen::VectorXd::Constant(x.size(), 0.25);
        term->gradient(x, g);
        EXPECT_TRUE((g.array() == 0.25).all());
        term->hessian(x, none);  // asks for no accumulator
        pin.detached = false;
        pin.targets.col(0).array() -= 1.0;
        term->begin_solve(x);
        EXPECT_GT(term->energy(x), 0.0);
    }
}

TEST(GatedNitscheTerm, AnEmptyPinHasNoPointsAndTheBodyFallsFreely) {
    WorldConfig c;
    c.timestep = 0.01;
    World world = make_world(c);
    const Surface s = cube();
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0);
    attach_weak_pin(world, body, NitscheConfig{{}, 10.0}, rows(s.V));
    const RowMatX3d x0 = world.registry.get<Positions>(body).value;
    world.step();
    const RowMatX3d d = world.registry.get<Positions>(body).value - x0;
    EXPECT_LT((d.col(2).array() + 9.81 * 0.01 * 0.01).abs().maxCoeff(), 1e-9);
    NitschePin pin{rows(s.V), false};
    auto term = term_of(world, body, &pin);
    const Eigen::VectorXd x = fem_state(world, solid_data(world));
    term->begin_solve(x);
    EXPECT_EQ(term->hessian_nnz_estimate(), 0);
    EXPECT_EQ(term->energy(x), 0.0);
    BlockRecorder rec;
    rec.begin(0);
    term->hessian(x, rec);
    EXPECT_EQ(rec.acc.count, 0);
}

// The least gamma follows the body's stiffest lam / (lam + 2 mu), over a
// graded grid too, for the Lame and the Fung records.
TEST(WeakPinApi, TheLeastGammaFollowsTheStiffestVolumetricRatio) {
    World world = make_world(WorldConfig{});
    const Surface s = cube();
    const Entity plain = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0);
    EXPECT_EQ(embedded::least_weak_pin_gamma(world, plain), 2.07);
    // q = 5 / 11: 1.5 + 1.9 * 125 / 1331 = 1.678, up to 1.68.
    const Entity fung = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, StableFung(FungParams{3e4, 5e4, 0.5, 2e3}),
                                           1000.0);
    EXPECT_EQ(embedded::least_weak_pin_gamma(world, fung), 1.68);
    // q 0.2 and 49 / 51 in two voxels of a grid: the stiffer one counts.
    StableNeoHookean graded(LameParams{1.0, 0.5});
    graded.field = GridField<LameParams>({2, 1, 1}, {0, 0, 0}, {0.5, 1, 1},
                                         std::vector<LameParams>{{1.0, 0.5}, {1.0, 49.0}});
    const Entity mixed = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, graded, 1000.0);
    // 1.5 + 1.9 * (49 / 51)^3 = 3.185, up to 3.19.
    EXPECT_EQ(embedded::least_weak_pin_gamma(world, mixed), 3.19);
    EXPECT_THROW(attach_weak_pin(world, mixed, NitscheConfig{kTopFaces, 3.18}, rows(s.V)), std::invalid_argument);
    attach_weak_pin(world, mixed, NitscheConfig{kTopFaces, 3.19}, rows(s.V));
}

// The state of the world's solid lowered by 1 cm: every pinned point off its
// target.
Eigen::VectorXd lowered_state(World& world) {
    Eigen::VectorXd x = fem_state(world, solid_data(world));
    for (Eigen::Index i = 2; i < x.size(); i += 3) x[i] -= 0.01;
    return x;
}

// A soft cube held at its top faces by a weak pin at its rest positions,
// stepped once.
Entity stepped_pinned_cube(World& world) {
    const Surface s = cube();
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0);
    attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
    world.step();
    return body;
}

// Within a solve the penalty's stiffening is retaken only once a point's has
// grown past stiffening_refresh_ratio times the one it holds: not at the
// start state, not for a small stretch, and for a column stretched three
// times, after which every point holds at least what it held and the energy
// is that of a term whose solve began there.
TEST(GatedNitscheTerm, StiffeningIsRetakenWithinASolveOnlyWhenItHasGrownFar) {
    World world = make_world(WorldConfig{});
    const Entity body = stepped_pinned_cube(world);
    const Surface s = cube();
    NitschePin pin{rows(s.V), false};
    auto term = term_of(world, body, &pin);
    auto fresh = term_of(world, body, &pin);
    const Eigen::VectorXd x0 = fem_state(world, solid_data(world));
    term->begin_solve(x0);
    EXPECT_FALSE(term->refresh_within_solve(x0));
    auto stretched = [&](double factor) {
        Eigen::VectorXd x = x0;
        for (Eigen::Index i = 2; i < x.size(); i += 3) x[i] *= factor;
        return x;
    };
    EXPECT_FALSE(term->refresh_within_solve(stretched(1.05)));
    const Eigen::VectorXd x3 = stretched(3.0);
    const double held = term->energy(x3);
    ASSERT_TRUE(term->refresh_within_solve(x3));
    EXPECT_NE(term->energy(x3), held);
    // A term's first solve counts as one whose targets were set anew (its gap
    // growth starts past the gaps it begins with): fresh solves once from x0
    // first, as term did, so that its solve at x3 has the same targets.
    fresh->begin_solve(x0);
    fresh->begin_solve(x3);
    EXPECT_EQ(term->energy(x3), fresh->energy(x3));
    EXPECT_FALSE(term->refresh_within_solve(x3));
    // Shrinking back keeps the larger stiffening.
    EXPECT_FALSE(term->refresh_within_solve(x0));
    EXPECT_EQ(term->energy(x3), fresh->energy(x3));
    // A detached pin never reshapes.
    pin.detached = true;
    EXPECT_FALSE(fresh->refresh_within_solve(stretched(10.0)));
}

// A soft cube held by a weak pin at its rest positions, stepped once
// (stepped_pinned_cube), and its state lowered by 1 cm (lowered_state).
class LoweredPinnedCube : public ::testing::Test {
protected:
    World world = make_world(WorldConfig{});
    const Entity body = stepped_pinned_cube(world);
    NitschePin pin{rows(cube().V), false};
    const Eigen::VectorXd x = lowered_state(world);

    // A term of the pin in a static world, its solve begun at x.
    std::unique_ptr<EnergyTerm> static_term() {
        auto term = term_of(world, body, &pin);
        dynamic_cast<WeakPinWorldKind&>(*term).set_static_world(true);
        term->begin_solve(x);
        return term;
    }
};

// The stiffening a static solve raised its pin to carries into the next
// static solve whose targets stay, and a step taken back takes it back (tried
// again unchanged, it starts with the doublings it made); moved targets, or a
// world that steps in time, take it from the state afresh.
TEST_F(LoweredPinnedCube, AStaticSolveKeepsTheStiffeningTheLastOneRaisedWhileTheTargetsStay) {
    for (const bool is_static : {true, false}) {
        pin.targets = rows(cube().V);
        auto term = term_of(world, body, &pin);
        dynamic_cast<WeakPinWorldKind&>(*term).set_static_world(is_static);
        auto& checkpoint = dynamic_cast<StepCheckpoint&>(*term);
        term->begin_solve(x);
        const double e0 = term->energy(x);
        ASSERT_TRUE(term->stiffen_after_indefinite(x));
        const double raised = term->energy(x);
        ASSERT_GT(raised, e0);
        checkpoint.save_step_state();
        term->begin_solve(x);
        EXPECT_EQ(term->energy(x), is_static ? raised : e0) << "static " << is_static;
        if (!is_static) continue;
        ASSERT_TRUE(term->stiffen_after_indefinite(x));
        checkpoint.restore_step_state();  // the step raised
        // Tried again unchanged, it starts with the doubling the raised solve
        // made: as stiff as a pin doubled twice in one solve.
        term->begin_solve(x);
        auto twice = static_term();
        ASSERT_TRUE(twice->stiffen_after_indefinite(x));
        ASSERT_TRUE(twice->stiffen_after_indefinite(x));
        EXPECT_EQ(term->energy(x), twice->energy(x));
        EXPECT_GT(term->energy(x), raised);
        pin.targets.col(2).array() += 1e-3;
        term->begin_solve(x);
        EXPECT_EQ(term->energy(x), static_term()->energy(x));
    }
}

// A step taken back after the pin doubled its penalty for a matrix that
// would not factorise, tried again from the same state with the same targets,
// starts with the pin stiffened by those doublings, for that solve only; a
// step taken back without doublings, or tried again with other targets,
// starts as the step before it would have.
TEST_F(LoweredPinnedCube, ARetryAfterAFailedFactorisationStartsWithItsDoublings) {
    auto reference = term_of(world, body, &pin);
    reference->begin_solve(x);
    const double plain = reference->energy(x);
    ASSERT_TRUE(reference->stiffen_after_indefinite(x));
    ASSERT_TRUE(reference->stiffen_after_indefinite(x));
    const double doubled_twice = reference->energy(x);
    ASSERT_GT(doubled_twice, plain);

    auto term = term_of(world, body, &pin);
    auto& checkpoint = dynamic_cast<StepCheckpoint&>(*term);
    term->begin_solve(x);
    checkpoint.save_step_state();
    term->begin_solve(x);  // the step
    ASSERT_TRUE(term->stiffen_after_indefinite(x));
    ASSERT_TRUE(term->stiffen_after_indefinite(x));
    checkpoint.restore_step_state();  // it raised
    term->begin_solve(x);             // tried again unchanged
    EXPECT_EQ(term->energy(x), doubled_twice);
    term->begin_solve(x);  // the solve after it
    EXPECT_EQ(term->energy(x), plain);

    checkpoint.save_step_state();
    term->begin_solve(x);
    checkpoint.restore_step_state();  // raised for another cause
    term->begin_solve(x);
    EXPECT_EQ(term->energy(x), plain);

    checkpoint.save_step_state();
    term->begin_solve(x);
    ASSERT_TRUE(term->stiffen_after_indefinite(x));
    checkpoint.restore_step_state();
    pin.targets.col(0).array() += 1e-3;  // tried again with other targets
    term->begin_solve(x);
    auto fresh = term_of(world, body, &pin);
    fresh->begin_solve(x);
    EXPECT_EQ(term->energy(x), fresh->energy(x));
}

// The penalty of a nearly incompressible body grows past (2 mu + lam) / 2 mu =
// 5.6 in a world that steps in time and past 3 in a static one, by that ratio
// over the onset; at or below the onset it is gamma s / h exactly.
TEST(GatedNitscheTerm, ANearlyIncompressibleBodyTakesALargerPenaltyFromItsRatio) {
    using Gated = GatedNitscheTerm<ElementOrder::Linear, MaterialModel::StableNeoHookean>;
    for (const double nu : {0.3, 0.42, 0.45, 0.47, 0.49}) {
        World world = make_world(WorldConfig{});
        const Surface s = cube();
        const double mu = 1e3 / (2.0 * (1.0 + nu)), lam = 1e3 * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, StableNeoHookean(LameParams{mu, lam}),
                                               1000.0);
        attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
        world.step();
        NitschePin pin{rows(s.V), false};
        auto term = term_of(world, body, &pin);
        auto* gated = dynamic_cast<Gated*>(term.get());
        ASSERT_NE(gated, nullptr);
        const double r = (2.0 * mu + lam) / (2.0 * mu);
        for (const bool is_static : {false, true}) {
            gated->set_static_world(is_static);
            const double onset = is_static ? 3.0 : 5.6;
            const double f = r > onset ? r / onset : 1.0;
            ASSERT_FALSE(gated->points().empty());
            for (const auto& q : gated->points()) {
                if (f == 1.0)
                    EXPECT_EQ(q.penalty_factor, 10.0 / kH) << "nu " << nu;
                else
                    EXPECT_NEAR(q.penalty_factor, 10.0 / kH * f, 1e-9 * f / kH) << "nu " << nu;
            }
        }
    }
}

// Guard points act only in a world that steps in time: with every gap past
// their onset, a static world's pin has the energy of its rule points alone.
TEST(GatedNitscheTerm, GuardPointsDoNotActInAStaticWorld) {
    using Gated = GatedNitscheTerm<ElementOrder::Linear, MaterialModel::StableNeoHookean>;
    World world = make_world(WorldConfig{});
    const Entity body = stepped_pinned_cube(world);
    const Surface s = cube();
    NitschePin pin{rows(s.V), false};
    auto dynamic_term = term_of(world, body, &pin);
    auto static_term = term_of(world, body, &pin);
    dynamic_cast<Gated&>(*static_term).set_static_world(true);
    const Eigen::VectorXd x0 = fem_state(world, solid_data(world));
    dynamic_term->begin_solve(x0);
    static_term->begin_solve(x0);
    EXPECT_EQ(dynamic_term->energy(x0), static_term->energy(x0));
    // Every node down by 0.6 voxel: past the guards' onset of half a voxel.
    Eigen::VectorXd x = x0;
    for (Eigen::Index i = 2; i < x.size(); i += 3) x[i] -= 0.6 * kH;
    const double guards = [&] {
        const auto& pts = dynamic_cast<Gated&>(*dynamic_term).points();
        double sum = 0.0;
        const auto& nodes = dynamic_cast<Gated&>(*dynamic_term).point_nodes();
        for (std::size_t p = 0; p < pts.size(); ++p) {
            if (!nitsche::is_guard(pts[p])) continue;
            nitsche::NodeColumns<8> X;
            for (int j = 0; j < 8; ++j) X.col(j) = x.segment<3>(3 * nodes(Eigen::Index(p), j));
            sum += nitsche::guard_energy<MaterialModel::StableNeoHookean>(pts[p], X);
        }
        return sum;
    }();
    EXPECT_GT(guards, 0.0);
    EXPECT_NEAR(dynamic_term->energy(x) - static_term->energy(x), guards, 1e-9 * std::abs(guards));
}

// With project_positive_definite, a pin whose penalty grows for a nearly
// incompressible body (past nu 0.4 static, 0.4524 stepping) takes the exact
// Hessian on every order: its matrix is the unprojected one. Below the
// growth (nu 0.3; nu 0.42 in a world that steps in time) the tangent stays
// projected.
TEST(GatedNitscheTerm, WhereThePenaltyGrowsTheProjectedHessianIsTheExactOne) {
    for (const ElementOrder order :
         {ElementOrder::Linear, ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity}) {
        for (const double nu : {0.3, 0.42, 0.49}) {
            World world = make_world(WorldConfig{});
            const Surface s = cube();
            const double mu = 1e3 / (2.0 * (1.0 + nu)), lam = 1e3 * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
            const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0},
                                                   StableNeoHookean(LameParams{mu, lam}), 1000.0, order);
            attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
            world.step();
            NitschePin pin{rows(s.V), false};
            // Squashed to 0.7 along z and shaken: the projection changes the tangent.
            Eigen::VectorXd x = fem_state(world, solid_data(world));
            std::mt19937 rng(11);
            std::uniform_real_distribution<double> U(-0.02, 0.02);
            for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = (i % 3 == 2 ? 0.7 * x[i] : x[i]) + U(rng);
            auto blocks = [&](bool project, bool is_static) {
                auto term = term_of(world, body, &pin, project);
                dynamic_cast<WeakPinWorldKind&>(*term).set_static_world(is_static);
                term->begin_solve(x);
                BlockRecorder rec;
                rec.begin(term->hessian_nnz_estimate());
                term->hessian(x, rec);
                return std::vector<HessianBlock3>(rec.acc.blocks.begin(), rec.acc.blocks.begin() + rec.acc.count);
            };
            for (const bool is_static : {false, true}) {
                const std::vector<HessianBlock3> exact = blocks(false, is_static);
                const std::vector<HessianBlock3> projected = blocks(true, is_static);
                ASSERT_EQ(exact.size(), projected.size());
                bool same = true;
                for (std::size_t k = 0; k < exact.size(); ++k) same = same && exact[k].values == projected[k].values;
                const bool takes_exact = nu > (is_static ? 0.4 : 0.4524);
                EXPECT_EQ(same, takes_exact) << "order " << int(order) << " nu " << nu << " static " << is_static;
            }
        }
    }
}

// The pinned body's Hessian, dense, from the term's blocks at x.
Eigen::MatrixXd dense_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    BlockRecorder rec;
    rec.begin(term.hessian_nnz_estimate());
    term.hessian(x, rec);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(x.size(), x.size());
    for (std::int64_t k = 0; k < rec.acc.count; ++k) {
        const HessianBlock3& b = rec.acc.blocks[std::size_t(k)];
        if (b.row < 0) continue;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[std::size_t(3 * r + c)];
    }
    return H;
}

// A Newton matrix that will not factorise first sends the points on their
// exact Hessian back to the projected tangent for the rest of the solve,
// with the penalty as it was; only the next failure doubles the penalty,
// and the next solve starts on the exact Hessian again. A body whose
// penalty does not grow (its Hessian the projected one) goes straight to the
// doubling.
TEST(GatedNitscheTerm, AnIndefiniteMatrixFirstTakesThePointsOffTheirExactHessian) {
    for (const double nu : {0.3, 0.49}) {
        World world = make_world(WorldConfig{});
        const Surface s = cube();
        const double mu = 1e3 / (2.0 * (1.0 + nu)), lam = 1e3 * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, StableNeoHookean(LameParams{mu, lam}),
                                               1000.0, ElementOrder::Quadratic);
        attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
        world.step();
        NitschePin pin{rows(s.V), false};
        Eigen::VectorXd x = fem_state(world, solid_data(world));
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> U(-0.02, 0.02);
        for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = (i % 3 == 2 ? 0.7 * x[i] : x[i]) + U(rng);
        auto term = term_of(world, body, &pin, true);
        dynamic_cast<WeakPinWorldKind&>(*term).set_static_world(true);
        term->begin_solve(x);
        term->begin_solve(x);  // a solve after the first: its targets have not moved
        const Eigen::MatrixXd exact = dense_hessian(*term, x);
        const double e0 = term->energy(x);
        // The projected tangent without the curvature, by hand.
        using Gated = GatedNitscheTerm<ElementOrder::Quadratic, MaterialModel::StableNeoHookean>;
        const Gated& gated = dynamic_cast<const Gated&>(*term);
        Eigen::MatrixXd projected = Eigen::MatrixXd::Zero(x.size(), x.size());
        for (std::size_t p = 0; p < gated.points().size(); ++p) {
            constexpr int n = 27;
            nitsche::NodeColumns<n> X;
            std::array<std::int32_t, n> ids;
            for (int j = 0; j < n; ++j) {
                ids[std::size_t(j)] = gated.point_nodes()(Eigen::Index(p), j);
                X.col(j) = x.segment<3>(3 * ids[std::size_t(j)]);
            }
            nitsche::LocalHessian<n> H;
            nitsche::point_hessian<MaterialModel::StableNeoHookean>(gated.points()[p], X, H, true, false);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    projected.block<3, 3>(3 * ids[std::size_t(i)], 3 * ids[std::size_t(j)]) += H.block<3, 3>(3 * i, 3 * j);
        }
        const double scale = projected.cwiseAbs().maxCoeff();
        if (nu > 0.4) {
            ASSERT_TRUE(term->stiffen_after_indefinite(x));
            EXPECT_GT((exact - projected).cwiseAbs().maxCoeff(), 1e-3 * scale);
            EXPECT_LT((dense_hessian(*term, x) - projected).cwiseAbs().maxCoeff(), 1e-12 * scale);
            EXPECT_EQ(term->energy(x), e0);
            term->begin_solve(x);
            EXPECT_TRUE(dense_hessian(*term, x) == exact) << "the next solve";
            EXPECT_EQ(term->energy(x), e0);
            ASSERT_TRUE(term->stiffen_after_indefinite(x));
        } else {
            EXPECT_LT((exact - projected).cwiseAbs().maxCoeff(), 1e-12 * scale);
        }
        ASSERT_TRUE(term->stiffen_after_indefinite(x));
        EXPECT_GT(term->energy(x), e0);  // the penalty doubled
    }
}

// Where the penalty grows, the assembled Hessian is the exact one, the
// traction's curvature along the gap included: every column matches central
// differences of the gradient, on every order, static or stepping, projected
// or not (they agree to about 4e-11 of the largest entry; without the
// curvature, to 1e-2), and the same for one thread as for all. Below the
// growth the curvature is dropped, and measurably so.
TEST(GatedNitscheTerm, WhereThePenaltyGrowsTheHessianMatchesDifferencesOfTheGradient) {
    for (const ElementOrder order :
         {ElementOrder::Linear, ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity}) {
        for (const double nu : {0.3, 0.49}) {
            World world = make_world(WorldConfig{});
            const Surface s = cube();
            const double mu = 1e3 / (2.0 * (1.0 + nu)), lam = 1e3 * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
            const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0},
                                                   StableNeoHookean(LameParams{mu, lam}), 1000.0, order);
            attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
            world.step();
            NitschePin pin{rows(s.V), false};
            // Sheared, stretched and shaken, every gap under a quarter voxel
            // (where the penalty starts growing with the gap) and the guards'
            // onset: the pin's energy is smooth around x.
            const Eigen::VectorXd x0 = fem_state(world, solid_data(world));
            Eigen::Matrix3d A;
            A << 1.04, 0.03, -0.02, -0.02, 0.97, 0.03, 0.02, -0.03, 1.05;
            Eigen::VectorXd x = x0;
            std::mt19937 rng(17);
            std::uniform_real_distribution<double> U(-0.004, 0.004);
            for (Eigen::Index i = 0; i < x.size(); i += 3) {
                x.segment<3>(i) = A * x0.segment<3>(i);
                for (int c = 0; c < 3; ++c) x[i + c] += U(rng);
            }
            for (const bool is_static : {false, true}) {
                for (const bool project : {false, true}) {
                    auto term = term_of(world, body, &pin, project);
                    dynamic_cast<WeakPinWorldKind&>(*term).set_static_world(is_static);
                    term->begin_solve(x);
                    const Eigen::MatrixXd H = dense_hessian(*term, x);
                    {
                        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
                        ASSERT_EQ(dense_hessian(*term, x), H) << "one thread";
                    }
                    const double scale = H.cwiseAbs().maxCoeff();
                    ASSERT_GT(scale, 0.0);
                    const double h = 1e-6;
                    double worst = 0.0;
                    Eigen::VectorXd gp(x.size()), gm(x.size());
                    for (Eigen::Index k = 0; k < x.size(); ++k) {
                        if (H.col(k).cwiseAbs().maxCoeff() == 0.0) continue;  // a node no point touches
                        Eigen::VectorXd y = x;
                        y[k] = x[k] + h;
                        gp.setZero();
                        term->gradient(y, gp);
                        y[k] = x[k] - h;
                        gm.setZero();
                        term->gradient(y, gm);
                        worst = std::max(worst, ((gp - gm) / (2 * h) - H.col(k)).cwiseAbs().maxCoeff());
                    }
                    const std::string where = "order " + std::to_string(int(order)) + " nu " + std::to_string(nu) +
                                              " static " + std::to_string(is_static) + " project " +
                                              std::to_string(project);
                    if (nu > 0.4524) {
                        EXPECT_LT(worst, 1e-8 * scale) << where;
                    } else if (!project) {
                        EXPECT_GT(worst, 1e-3 * scale) << where;
                    }
                }
            }
        }
    }
}

// A pinned body behind another FEM body, every order: the driver's gradient
// matches differences of its energy on the block-wide node ids, and one
// thread and all threads give identical energy, gradient and Hessian blocks.
TEST(GatedNitscheTerm, DriversAgreeWithDifferencesAndAcrossThreadCounts) {
    for (ElementOrder order : {ElementOrder::Linear, ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity}) {
        World world = make_world(WorldConfig{});
        (void)fem::add_hex_solid(world, make_beam_hex_mesh({0.2, 0.2, 0.2}, {2, 1, 1}, {3, 0, 0}), soft_material(),
                                 1000.0);
        const Surface s = icosphere({0.01, 0.02, 0.03}, 0.3, 1);
        const Entity body = add_embedded_solid(world, s.V, s.F, {0.15, {}, 0}, Corotational(LameParams{3.0, 5.0}),
                                               1000.0, order);
        std::vector<std::int32_t> faces(std::size_t(s.F.rows()));
        for (std::size_t f = 0; f < faces.size(); ++f) faces[f] = std::int32_t(f);
        attach_weak_pin(world, body, NitscheConfig{faces, 10.0}, rows(s.V));
        world.step();
        NitschePin pin{rows(s.V), false};
        auto term = term_of(world, body, &pin);
        const fem::SolidData& solid = solid_data(world);
        ASSERT_GT(body_range(solid, body).first_node, 0);
        Eigen::VectorXd x = fem_state(world, solid);
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> U(-0.01, 0.01);
        for (Eigen::Index i = 0; i < x.size(); ++i) x[i] += U(rng);
        term->begin_solve(x);

        auto evaluate = [&](double& e, Eigen::VectorXd& g, std::vector<HessianBlock3>& blocks) {
            e = term->energy(x);
            g = Eigen::VectorXd::Zero(x.size());
            term->gradient(x, g);
            BlockRecorder rec;
            rec.begin(term->hessian_nnz_estimate());
            term->hessian(x, rec);
            EXPECT_EQ(rec.acc.count, term->hessian_nnz_estimate());
            blocks.assign(rec.acc.blocks.begin(), rec.acc.blocks.begin() + rec.acc.count);
        };
        double e1, eN;
        Eigen::VectorXd g1, gN;
        std::vector<HessianBlock3> b1, bN;
        {
            tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
            evaluate(e1, g1, b1);
        }
        evaluate(eN, gN, bN);
        EXPECT_EQ(e1, eN);
        EXPECT_EQ(g1, gN);
        ASSERT_EQ(b1.size(), bN.size());
        for (std::size_t k = 0; k < b1.size(); ++k) {
            ASSERT_EQ(b1[k].row, bN[k].row);
            ASSERT_EQ(b1[k].col, bN[k].col);
            ASSERT_EQ(b1[k].values, bN[k].values);
        }
        // The projected Hessian: as many blocks, the same for any thread count.
        {
            auto projected = term_of(world, body, &pin, true);
            projected->begin_solve(x);
            std::vector<HessianBlock3> p1, pN;
            for (int threads : {1, 0}) {
                std::unique_ptr<tbb::global_control> cap;
                if (threads == 1) cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
                BlockRecorder rec;
                rec.begin(projected->hessian_nnz_estimate());
                projected->hessian(x, rec);
                EXPECT_EQ(rec.acc.count, term->hessian_nnz_estimate());
                (threads == 1 ? p1 : pN).assign(rec.acc.blocks.begin(), rec.acc.blocks.begin() + rec.acc.count);
            }
            ASSERT_EQ(p1.size(), pN.size());
            for (std::size_t k = 0; k < p1.size(); ++k) ASSERT_EQ(p1[k].values, pN[k].values);
        }
        // Only the pinned body's entries get a gradient.
        const FemBodyRange& r = body_range(solid, body);
        EXPECT_EQ(gN.head(3 * r.first_node).cwiseAbs().maxCoeff(), 0.0);
        // Differences of the energy along a random direction.
        Eigen::VectorXd d(x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) d[i] = U(rng);
        const double h = 1e-5;
        Eigen::VectorXd xp = x + h * d, xm = x - h * d;
        const double fd = (term->energy(xp) - term->energy(xm)) / (2 * h);
        EXPECT_NEAR(gN.dot(d), fd, 1e-6 * (1.0 + std::abs(fd)));
    }
}

// ------------------------------------------------------------ whole stack

TEST(WeakPinSimulation, PatchTestReproducesAnAffineMapForEveryMaterialAndGamma) {
    Eigen::Matrix3d F0;
    F0 << 1.08, 0.05, -0.02, 0.03, 0.94, 0.04, -0.01, 0.06, 1.05;
    const Eigen::Vector3d b0(0.01, -0.02, 0.03);
    for (double gamma : {100.0, 1e4}) {
        for_each_material([&](const auto& material, const char* name) {
            WorldConfig config = static_config(false);
            config.newton.tolerance = 1e-9 * gamma;  // the penalty scales the gradient's round-off
            World world = make_world(config);
            const Surface s = cube();
            const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, material, 1000.0);
            RowMatX3d targets = rows(s.V);
            for (Eigen::Index i = 0; i < targets.rows(); ++i)
                targets.row(i) = (F0 * targets.row(i).transpose() + b0).transpose();
            attach_weak_pin(world, body, NitscheConfig{all_faces(), gamma}, targets);
            world.step();
            const RowMatX3d& X = world.registry.get<RestPositions>(body).value;
            const RowMatX3d& x = world.registry.get<Positions>(body).value;
            double err = 0.0;
            for (Eigen::Index i = 0; i < X.rows(); ++i)
                err = std::max(err, (x.row(i).transpose() - (F0 * X.row(i).transpose() + b0)).norm());
            EXPECT_LT(err, 1e-9) << name << " gamma " << gamma;
            // At the solution the pin is on target and still pushes: its
            // traction balances the elastic boundary forces (a penalty alone
            // would have zero force there and could not hold this state).
            NitschePin pin{targets, false};
            auto term = term_of(world, body, &pin);
            const Eigen::VectorXd xs = fem_state(world, solid_data(world));
            term->begin_solve(xs);
            Eigen::VectorXd g = Eigen::VectorXd::Zero(xs.size());
            term->gradient(xs, g);
            // The elastic boundary forces there are large, and the pin's
            // traction cancels them: a penalty alone (no force on target) or a
            // sign-flipped traction would leave 1x or 2x them unbalanced.
            Eigen::VectorXd ge = Eigen::VectorXd::Zero(xs.size());
            for (auto& t : fem::make_elastic_terms(false, solid_data(world), 0)) t->gradient(xs, ge);
            EXPECT_GT(ge.cwiseAbs().maxCoeff(), 1e-3 * 3e4 * kH * kH) << name;
            EXPECT_LT((ge + g).cwiseAbs().maxCoeff(), 1e-6 * ge.cwiseAbs().maxCoeff()) << name;
        });
    }
}

// The patch test on every hex order: a quadratic body's pin has points
// enough that no mode of its field escapes it, so the affine map comes back
// exactly. Only the materials' own dP/dF is projected, so Newton keeps its
// pace: one or two iterations.
TEST(WeakPinSimulation, PatchTestOfEveryOrderIsExactInOneOrTwoNewtonIterations) {
    Eigen::Matrix3d F0;
    F0 << 1.08, 0.05, -0.02, 0.03, 0.94, 0.04, -0.01, 0.06, 1.05;
    const Eigen::Vector3d b0(0.01, -0.02, 0.03);
    const LameParams l{3e4, 5e4};
    for (const ElementOrder order : {ElementOrder::Linear, ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity})
        for (const bool quadratic_volume : {false, true})
            for (const double gamma : {100.0, 1e4}) {
                const std::string name = std::to_string(static_cast<int>(order)) +
                                         (quadratic_volume ? " QuadraticVolume" : " StableNeoHookean") + " gamma " +
                                         std::to_string(gamma);
                WorldConfig config = static_config(false);
                config.newton.tolerance = 1e-9 * gamma;
                World world = make_world(config);
                const Surface s = cube();
                const Entity body =
                    quadratic_volume
                        ? add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, QuadraticVolume(l), 1000.0, order)
                        : add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, StableNeoHookean(l), 1000.0, order);
                RowMatX3d targets = rows(s.V);
                for (Eigen::Index i = 0; i < targets.rows(); ++i)
                    targets.row(i) = (F0 * targets.row(i).transpose() + b0).transpose();
                attach_weak_pin(world, body, NitscheConfig{all_faces(), gamma}, targets);
                world.step();
                EXPECT_TRUE(world.last_report().converged) << name;
                EXPECT_LE(world.last_report().iterations, 2) << name;
                const RowMatX3d& X = world.registry.get<RestPositions>(body).value;
                const RowMatX3d& x = world.registry.get<Positions>(body).value;
                double err = 0.0;
                for (Eigen::Index i = 0; i < X.rows(); ++i)
                    err = std::max(err, (x.row(i).transpose() - (F0 * X.row(i).transpose() + b0)).norm());
                EXPECT_LT(err, 1e-9) << name;
            }
}

// The total force a body's weak pin, held at the rest surface V, exerts on it.
Eigen::Vector3d weak_pin_force(World& world, Entity body, const VertexMatrix& V) {
    NitschePin pin{rows(V), false};
    auto term = term_of(world, body, &pin);
    const Eigen::VectorXd x = fem_state(world, solid_data(world));
    term->begin_solve(x);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
    term->gradient(x, g);
    Eigen::Vector3d force = Eigen::Vector3d::Zero();
    for (Eigen::Index i = 0; i < x.size() / 3; ++i) force -= g.segment<3>(3 * i);
    return force;
}

TEST(WeakPinSimulation, PinForceBalancesGravityOfAHangingBody) {
    World world = make_world(static_config(true));
    const Surface s = cube();
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0);
    attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
    world.step();
    const fem::SolidData& solid = solid_data(world);
    const Eigen::Vector3d force = weak_pin_force(world, body, s.V);
    const double weight = 9.81 * solid.gravity_mass.sum();
    EXPECT_NEAR(weight, 9.81 * 800.0 * std::pow(2 * kH, 3), 1e-9 * weight);
    EXPECT_NEAR(force.z(), weight, 1e-6 * weight);
    EXPECT_NEAR(force.x(), 0.0, 1e-6 * weight);
    EXPECT_NEAR(force.y(), 0.0, 1e-6 * weight);
    // It sags, but hangs on.
    const RowMatX3d surf = embedded::read_embedded_surface(world, body);
    EXPECT_LT(surf.col(2).minCoeff(), 0.0);
    EXPECT_GT(surf.col(2).minCoeff(), -0.05);
}

// Mean z displacement of the body's FEM nodes at rest height z.
double mean_z_displacement(World& world, Entity body, double z) {
    const RowMatX3d& X = world.registry.get<RestPositions>(body).value;
    const RowMatX3d& x = world.registry.get<Positions>(body).value;
    double sum = 0.0;
    int count = 0;
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        if (std::abs(X(i, 2) - z) < 1e-9) {
            sum += x(i, 2) - X(i, 2);
            ++count;
        }
    return sum / count;
}

// A 0.1 x 0.1 x 0.5 column on 0.025 voxels hung by its top face, static: held
// by the twelve-triangle box's two top triangles it sags as it does finely
// triangulated, and both as the same voxels with their top nodes pinned
// strongly; the coarse pin's corners stay put and its force carries m g.
TEST(WeakPinSimulation, ACoarselyTriangulatedColumnHangsLikeAFineOneAndAStronglyPinnedOne) {
    World world = make_world(static_config(true));
    const double h = 0.025;
    const Eigen::Vector3d size(0.1, 0.1, 0.5);
    auto column = [&](double x0, Surface s) {
        s.V.col(0).array() += x0;
        return s;
    };
    const Surface coarse = column(0.0, box_surface({0, 0, 0}, size));
    const Surface fine = column(0.5, subdivided_box({0, 0, 0}, size, 20));
    const Surface strong = column(1.0, box_surface({0, 0, 0}, size));
    ASSERT_EQ(coarse.F.rows(), 12);
    const Entity coarse_body = add_embedded_solid(world, coarse.V, coarse.F, {h, {}, 0}, soft_material(), 1000.0);
    const Entity fine_body = add_embedded_solid(world, fine.V, fine.F, {h, {}, 0}, soft_material(), 1000.0);
    const Entity strong_body = add_embedded_solid(world, strong.V, strong.F, {h, {}, 0}, soft_material(), 1000.0);
    const std::vector<std::int32_t> coarse_top = faces_facing(coarse, 2, 1.0);
    ASSERT_EQ(coarse_top.size(), 2u);
    const double gamma = embedded::default_weak_pin_gamma;
    attach_weak_pin(world, coarse_body, NitscheConfig{coarse_top, gamma}, rows(coarse.V));
    attach_weak_pin(world, fine_body, NitscheConfig{faces_facing(fine, 2, 1.0), gamma}, rows(fine.V));
    fem::pin_face(world, strong_body, 2, size.z());
    world.step();

    const double sag_strong = -mean_z_displacement(world, strong_body, 0.0);
    const double sag_fine = -mean_z_displacement(world, fine_body, 0.0);
    const double sag_coarse = -mean_z_displacement(world, coarse_body, 0.0);
    // rho g L^2 / (2 E) for a bar, E = 1.12e5 here: about 11 mm.
    EXPECT_GT(sag_strong, 9e-3);
    EXPECT_LT(sag_strong, 12e-3);
    EXPECT_NEAR(sag_fine, sag_strong, 0.01 * sag_strong);
    EXPECT_NEAR(sag_coarse, sag_fine, 0.01 * sag_fine);
    const RowMatX3d surf = embedded::read_embedded_surface(world, coarse_body);
    double corner_move = 0.0;
    for (Eigen::Index i = 0; i < coarse.V.rows(); ++i)
        if (coarse.V(i, 2) == size.z()) corner_move = std::max(corner_move, (surf.row(i) - coarse.V.row(i)).norm());
    EXPECT_LT(corner_move, 0.01 * sag_coarse);

    // The coarse pin's force balances the column's weight.
    const Eigen::Vector3d force = weak_pin_force(world, coarse_body, coarse.V);
    const double weight = 9.81 * 1000.0 * size.prod();
    EXPECT_NEAR(force.z(), weight, 1e-6 * weight);
    EXPECT_NEAR(force.head<2>().norm(), 0.0, 1e-6 * weight);
}

// Balls of 20 to 1280 triangles pinned at rest on every face, with the
// default gamma, projection off and on, on voxels from a quarter to a
// sixteenth of their diameter: every step factorizes and the ball stays put.
// The finest grid's factorization dominates the run time, so it takes one
// step (the one that used to fail), the others two.
TEST(WeakPinSimulation, BallsPinnedAtRestStepWithTheDefaultGammaOnAnyTriangulation) {
    for (const bool project : {false, true})
        for (const int levels : {0, 1, 2, 3})
            for (const double h : {0.05, 0.025, 0.0125}) {
                const std::string name = std::string(project ? "projected" : "plain") + ", " +
                                         std::to_string(20 << (2 * levels)) + " triangles, voxel " +
                                         std::to_string(h);
                WorldConfig c;
                c.timestep = 0.01;
                c.newton.project_positive_definite = project;
                World world = make_world(c);
                const Surface s = icosphere({0.013, -0.007, 0.004}, 0.1, levels);
                const Entity body = add_embedded_solid(world, s.V, s.F, {h, {}, 0}, soft_material(), 1000.0);
                std::vector<std::int32_t> faces(std::size_t(s.F.rows()));
                for (std::size_t f = 0; f < faces.size(); ++f) faces[f] = std::int32_t(f);
                attach_weak_pin(world, body, NitscheConfig{faces, embedded::default_weak_pin_gamma}, rows(s.V));
                try {
                    for (int k = 0; k < (h < 0.02 ? 1 : 2); ++k) world.step();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << name << ": " << e.what();
                    continue;
                }
                const RowMatX3d surf = embedded::read_embedded_surface(world, body);
                EXPECT_LT((surf - rows(s.V)).cwiseAbs().maxCoeff(), 1e-3) << name;
            }
}

// Quadratic bodies: the penalty grows by (p + 1)^2 / 4 = 2.25 over the linear
// one, so the default gamma also holds balls of serendipity and full
// quadratic hexes pinned at rest, projection off and on.
TEST(WeakPinSimulation, QuadraticBallsPinnedAtRestStepWithTheDefaultGamma) {
    for (const ElementOrder order : {ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity})
        for (const bool project : {false, true})
            for (const int levels : {0, 1, 2}) {
                const std::string name = std::string(order == ElementOrder::Quadratic ? "hex_q2" : "serendipity") +
                                         (project ? ", projected, " : ", plain, ") +
                                         std::to_string(20 << (2 * levels)) + " triangles";
                WorldConfig c;
                c.timestep = 0.01;
                c.newton.project_positive_definite = project;
                World world = make_world(c);
                const Surface s = icosphere({0.013, -0.007, 0.004}, 0.1, levels);
                const Entity body =
                    add_embedded_solid(world, s.V, s.F, {0.05, {}, 0}, soft_material(), 1000.0, order);
                std::vector<std::int32_t> faces(std::size_t(s.F.rows()));
                for (std::size_t f = 0; f < faces.size(); ++f) faces[f] = std::int32_t(f);
                attach_weak_pin(world, body, NitscheConfig{faces, embedded::default_weak_pin_gamma}, rows(s.V));
                try {
                    for (int k = 0; k < 2; ++k) world.step();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << name << ": " << e.what();
                    continue;
                }
                const RowMatX3d surf = embedded::read_embedded_surface(world, body);
                EXPECT_LT((surf - rows(s.V)).cwiseAbs().maxCoeff(), 1e-3) << name;
                if (order != ElementOrder::Quadratic || project || levels != 0) continue;
                const fem::SolidData& solid = solid_data(world);
                PointNodeRows nodes;
                std::vector<NitscheQuadPointOf<ElementOrder::Quadratic, MaterialModel::StableNeoHookean>> points;
                build_nitsche_points<ElementOrder::Quadratic, MaterialModel::StableNeoHookean>(
                    solid, world.registry.get<EmbeddedSurface>(body), NitscheConfig{faces, 10.0}, rows(s.V), nodes,
                    points, body_range(solid, body), nullptr);
                ASSERT_FALSE(points.empty());
                for (const auto& q : points) EXPECT_NEAR(q.penalty_factor, 2.25 * 10.0 / 0.05, 1e-9);
            }
}

Eigen::Vector3d centre_of_mass(World& world, Entity body) {
    const fem::SolidData& s = solid_data(world);
    const FemBodyRange& r = body_range(s, body);
    const RowMatX3d& x = world.registry.get<Positions>(body).value;
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    double m = 0.0;
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        const double mi = s.gravity_mass[r.first_node + i];
        c += mi * x.row(i).transpose();
        m += mi;
    }
    return c / m;
}

TEST(WeakPinSimulation, DetachedBetweenStepsFallsFreelyFromTheNextStepOn) {
    WorldConfig c;
    c.timestep = 0.01;
    c.newton.tolerance = 1e-6;
    c.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    c.newton.max_iters = 40;
    World world = make_world(c);
    const Surface s = cube();
    const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 1000.0);
    attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
    std::vector<Eigen::Vector3d> com;
    for (int k = 0; k < 5; ++k) {
        world.step();
        com.push_back(centre_of_mass(world, body));
    }
    // Held: the centre of mass does not fall freely.
    const double held = (com[4] - 2 * com[3] + com[2]).z() / (c.timestep * c.timestep);  // steps 3 to 5
    EXPECT_GT(held, -9.81 + 1.0);
    detach_weak_pin(world, body);
    EXPECT_EQ(world.simulator_data()->find<embedded::EmbeddedPinCopies>()->pins[0].detached, false);
    for (int k = 0; k < 4; ++k) {
        world.step();
        com.push_back(centre_of_mass(world, body));
    }
    EXPECT_TRUE(world.simulator_data()->find<embedded::EmbeddedPinCopies>()->pins[0].detached);
    // Backward Euler: v_{n+1} = v_n + g dt for the centre of mass once free,
    // so the first free step already falls at g relative to the last velocity.
    for (int k = 5; k <= 8; ++k) {
        const double a = (com[std::size_t(k)] - 2 * com[std::size_t(k) - 1] + com[std::size_t(k) - 2]).z() /
                         (c.timestep * c.timestep);
        EXPECT_NEAR(a, -9.81, 1e-5) << "step " << k;
    }
}

TEST(WeakPinSimulation, ChangesActAtTheNextStep) {
    // Moved targets: the static solution follows one step later.
    {
        World world = make_world(static_config(true));
        const Surface s = cube();
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0);
        attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
        world.step();
        const RowMatX3d first = world.registry.get<Positions>(body).value;
        RowMatX3d moved = rows(s.V);
        const Eigen::RowVector3d d(0.05, -0.02, 0.1);
        moved.rowwise() += d;
        set_pin_targets(world, body, moved);
        EXPECT_EQ(world.registry.get<Positions>(body).value, first);  // nothing until the step
        world.step();
        const RowMatX3d second = world.registry.get<Positions>(body).value;
        EXPECT_LT((second - (first.rowwise() + d)).cwiseAbs().maxCoeff(), 1e-8);
    }
    // Detached before the first step: free from the first step on.
    {
        WorldConfig c;
        c.timestep = 0.01;
        World world = make_world(c);
        const Surface s = cube();
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0);
        attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
        detach_weak_pin(world, body);
        const RowMatX3d x0 = world.registry.get<Positions>(body).value;
        world.step();
        // From rest with no stress every node falls g dt^2 in the first step.
        const RowMatX3d d = world.registry.get<Positions>(body).value - x0;
        EXPECT_LT((d.col(2).array() + 9.81 * 0.01 * 0.01).abs().maxCoeff(), 1e-9);
        EXPECT_LT(d.leftCols(2).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_EQ(world.simulator_data()->find<embedded::EmbeddedPinCopies>()->pins.size(), 1u);
    }
    // Attached after the first step: refused at the call, and the body falls on unpinned.
    {
        World world = make_world(WorldConfig{});
        const Surface s = cube();
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0);
        world.step();
        const RowMatX3d before = world.registry.get<Positions>(body).value;
        EXPECT_THROW(attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V)), std::runtime_error);
        EXPECT_FALSE(world.registry.all_of<NitschePin>(body));
        EXPECT_EQ(world.registry.get<Positions>(body).value, before);
        world.step();
        EXPECT_LT(world.registry.get<Positions>(body).value.col(2).maxCoeff(), before.col(2).maxCoeff());
    }
}

// An adaptive body: the points locate with the finest voxel edge, and each
// takes its own hex's edge for its penalty factor; the pinned body with
// hanging nodes hangs.
TEST(WeakPinSimulation, AdaptiveBodyHangsAndCoarserHexesGetSmallerPenalties) {
    WorldConfig c = static_config(true);
    c.newton.tolerance = 1e-6;
    World world = make_world(c);
    const Surface s = subdivided_box({0, 0, 0}, {0.8, 0.8, 0.8}, 8);
    // Fine cells near the top face only.
    const embedded::SizingField sizing = [](const Eigen::Vector3d& p) { return p.z() > 0.6 ? 0.1 : 0.4; };
    const Entity body = add_embedded_solid(world, s.V, s.F, {0.4, sizing, 2}, soft_material(), 500.0);
    ASSERT_FALSE(world.registry.get<EmbeddedSurface>(body).voxel_mesh->hanging_nodes.empty());
    std::vector<std::int32_t> faces = faces_facing(s, 2, 1.0);
    for (std::int32_t f : faces_facing(s, 2, -1.0)) faces.push_back(f);  // and the coarse bottom
    attach_weak_pin(world, body, NitscheConfig{faces_facing(s, 2, 1.0), 100.0}, rows(s.V));
    world.step();
    const RowMatX3d surf = embedded::read_embedded_surface(world, body);
    const double top_error = [&] {
        double m = 0.0;
        for (Eigen::Index i = 0; i < s.V.rows(); ++i)
            if (s.V(i, 2) > 0.799) m = std::max(m, std::abs(surf(i, 2) - 0.8));
        return m;
    }();
    EXPECT_LT(top_error, 2e-3);
    EXPECT_LT(surf.col(2).minCoeff(), -1e-6);  // the rest sags

    const fem::SolidData& solid = solid_data(world);
    PointNodeRows nodes;
    std::vector<NitscheQuadPointOf<ElementOrder::Linear, MaterialModel::StableNeoHookean>> points;
    build_nitsche_points<ElementOrder::Linear, MaterialModel::StableNeoHookean>(
        solid, world.registry.get<EmbeddedSurface>(body), NitscheConfig{faces, 100.0}, rows(s.V), nodes, points,
        body_range(solid, body), nullptr);
    double smallest = INFINITY, largest = 0.0;
    for (std::size_t p = 0; p < points.size(); ++p) {
        const double h = solid.rest_positions(nodes(Eigen::Index(p), 6), 0) - solid.rest_positions(nodes(Eigen::Index(p), 0), 0);
        EXPECT_NEAR(points[p].penalty_factor, 100.0 / h, 1e-9);
        smallest = std::min(smallest, points[p].penalty_factor);
        largest = std::max(largest, points[p].penalty_factor);
    }
    EXPECT_NEAR(largest, 100.0 / 0.1, 1e-9);
    EXPECT_LE(smallest, 0.5 * largest);  // coarser hexes below (face balance limits the jump)
}

TEST(EmbeddedModuleWeakPins, PinsAreBakedMostRecentFirstWithOwnTargets) {
    World world = make_world(WorldConfig{});
    std::vector<Entity> bodies;
    for (int k = 0; k < 3; ++k) {
        const Surface s = cube({3.0 * k, 0, 0});
        bodies.push_back(add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0));
        attach_weak_pin(world, bodies.back(), NitscheConfig{kTopFaces, 10.0}, rows(s.V));
    }
    world.step();
    const auto& copies = *world.simulator_data()->find<embedded::EmbeddedPinCopies>();
    ASSERT_EQ(copies.pinned_entities.size(), 3u);
    EXPECT_EQ(copies.pinned_entities[0], bodies[2]);
    EXPECT_EQ(copies.pinned_entities[1], bodies[1]);
    EXPECT_EQ(copies.pinned_entities[2], bodies[0]);
    RowMatX3d moved = pin_targets(world, bodies[0]);
    moved.array() += 0.5;
    set_pin_targets(world, bodies[0], moved);
    EXPECT_NE(copies.pins[2].targets, moved);  // until the next refresh
    world.step();
    EXPECT_EQ(copies.pins[2].targets, moved);
}

TEST(EmbeddedModuleWeakPins, BakeAndRefreshFailures) {
    // A configuration without a pin component ends the simulator's construction.
    {
        World world = make_world(WorldConfig{});
        const Surface s = cube();
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0);
        world.registry.emplace<NitscheConfig>(body, NitscheConfig{kTopFaces, 10.0});
        try {
            world.step();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "embedded::EmbeddedModule::initialize: body has a NitscheConfig but is missing "
                         "EmbeddedSurface or NitschePin — did you call attach_weak_pin?");
        }
    }
    // A target table that changed length since the bake ends the step.
    {
        World world = make_world(WorldConfig{});
        const Surface s = cube();
        const Entity body = add_embedded_solid(world, s.V, s.F, {kH, {}, 0}, soft_material(), 800.0);
        attach_weak_pin(world, body, NitscheConfig{kTopFaces, 10.0}, rows(s.V));
        world.step();
        world.registry.get<NitschePin>(body).targets.conservativeResize(s.V.rows() + 1, 3);
        try {
            world.step();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "embedded sync_in: pin target count changed since the bake");
        }
    }
}

}  // namespace
}  // namespace quoril::test
