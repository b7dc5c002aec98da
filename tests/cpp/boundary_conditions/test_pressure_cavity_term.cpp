/*
 * Checks the energy, gradient, Hessian and volume of the pressure cavity term, first on hand-built
 * triangles and then through whole simulations. The unit tests make a ResolvedCavities from box
 * surfaces and pass it to the term with pointers to two vectors the test owns: the term reads the
 * pressures when called, and end_solve writes the volumes. Derivatives are compared with a closed
 * form and with central differences through several lift shapes. The world tests attach a cavity
 * to a solid, step until it settles, and compare the reported volume or the wall movement with an
 * independent calculation.
 */
#include "boundary_conditions/pressure_cavity_term.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bc_test_support.hpp"
#include "boundary_conditions/spring_pin.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

// Cavities over the closed surface of a box (8 corners, 12 outward
// triangles), the corners lifted by `lift`; `flip` reverses every winding.
struct BoxCavity {
    RowMatX3d X;  // rest corners
    RowMatX3i F;
};
BoxCavity box(const Eigen::Vector3d& size) {
    const HexMesh m = make_beam_hex_mesh(size, Eigen::Vector3i(1, 1, 1));
    return {m.vertices, hex_boundary_triangles(m.hexes).F};
}

// Lays the cavities' triangles end to end over one shared lift. A flipped cavity gets reversed
// corners and sign -1 together, so the two cancel and its volume stays positive. An offset of 8
// would give each box its own points; 0 lets the cavities share them.
bc::ResolvedCavities resolved(const std::vector<std::pair<const BoxCavity*, bool>>& cavities, Lift lift,
                              std::int32_t point_offset_per_cavity) {
    bc::ResolvedCavities r;
    r.lifts.push_back(std::move(lift));
    // The leading 0 plus one end per cavity gives the ranges: two boxes yield 0, 12, 24.
    r.triangle_starts.push_back(0);
    std::int32_t o = 0;
    for (const auto& [c, flip] : cavities) {
        for (Eigen::Index t = 0; t < c->F.rows(); ++t) {
            if (flip)
                r.triangles.push_back({c->F(t, 0) + o, c->F(t, 2) + o, c->F(t, 1) + o, -1.0});
            else
                r.triangles.push_back({c->F(t, 0) + o, c->F(t, 1) + o, c->F(t, 2) + o, 1.0});
        }
        r.triangle_starts.push_back(static_cast<std::int32_t>(r.triangles.size()));
        o += point_offset_per_cavity;
    }
    return r;
}

std::vector<std::int32_t> iota(std::int32_t n) {
    std::vector<std::int32_t> v;
    for (std::int32_t i = 0; i < n; ++i) v.push_back(i);
    return v;
}

Eigen::VectorXd flat(const RowMatX3d& X) {
    // Node i fills entries 3i to 3i + 2, which matches an identity lift with DOF offset 0.
    Eigen::VectorXd x(3 * X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) x.segment<3>(3 * i) = X.row(i).transpose();
    return x;
}

// The dense matrix of every block a term pushed into a 3x3 accumulator.
Eigen::MatrixXd pushed_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    BlockSpMatAssembler assembler;
    // The estimate is handed over before the term pushes and the count is checked against it
    // afterwards, so it must be an upper bound.
    assembler.begin(term.hessian_nnz_estimate());
    term.hessian(x, assembler);
    const BlockAccumulator3& acc = *assembler.accumulator3();
    EXPECT_LE(acc.count, term.hessian_nnz_estimate());
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(x.size(), x.size());
    for (std::int64_t k = 0; k < acc.count; ++k) {
        const auto& b = acc.blocks[static_cast<std::size_t>(k)];
        // Block values are stored row by row, so r = 1, c = 2 reads values[5]. They are added, not
        // assigned, because two triangles sharing an edge push blocks for the same pair of nodes.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[static_cast<std::size_t>(3 * r + c)];
    }
    return H;
}

TEST(PressureCavityTerm, VolumeAtRestForEitherWindingAndSeveralComponents) {
    const BoxCavity b1 = box({1, 2, 3}), b2 = box({0.5, 0.5, 0.5});
    // No cavity here has volume -1, so the values checked after end_solve must have been written
    // by it.
    Eigen::VectorXd pressures(3), volumes = Eigen::VectorXd::Constant(3, -1.0);
    pressures << 1000.0, -20.0, 0.0;
    // Cavity 0: b1 as wound; cavity 1: b1 reversed; cavity 2: b1 and a
    // translated b2 as two components, the second reversed.
    bc::ResolvedCavities r = resolved({{&b1, false}, {&b1, true}}, identity_lift(iota(16), 0), 0);
    // First component of cavity 2, on points 0 to 7. Both boxes have 12 triangles, so b2's row
    // count also fits b1.
    for (Eigen::Index t = 0; t < b2.F.rows(); ++t) r.triangles.push_back({b1.F(t, 0), b1.F(t, 1), b1.F(t, 2), 1.0});
    for (Eigen::Index t = 0; t < b2.F.rows(); ++t)
        r.triangles.push_back({b2.F(t, 0) + 8, b2.F(t, 2) + 8, b2.F(t, 1) + 8, -1.0});
    // Closes the range of cavity 2: the starts are now 0, 12, 24, 48.
    r.triangle_starts.push_back(static_cast<std::int32_t>(r.triangles.size()));
    // The term works through these two addresses, so both vectors have to outlive it.
    auto term = bc::make_pressure_cavity_term(std::move(r), &pressures, &volumes);
    RowMatX3d X(16, 3);
    X.topRows(8) = b1.X;
    // Moving a closed component does not change its volume, so the shift separates the boxes and
    // b2 still counts 0.125.
    X.bottomRows(8) = b2.X.rowwise() + Eigen::RowVector3d(10, 10, 10);
    const Eigen::VectorXd x = flat(X);
    EXPECT_NEAR(term->volume(0, x), 6.0, 1e-12);
    EXPECT_NEAR(term->volume(1, x), 6.0, 1e-12);
    // 6 from b1 plus 0.5^3 = 0.125 from b2. If the reversed component's sign were ignored, the
    // result would be 5.875.
    EXPECT_NEAR(term->volume(2, x), 6.125, 1e-12);
    // The energy is minus the sum of pressure times volume: -6000 + 120 = -5880, with nothing from
    // cavity 2 at zero pressure.
    EXPECT_NEAR(term->energy(x), -1000.0 * 6.0 + 20.0 * 6.0, 1e-9);
    term->end_solve(x);
    EXPECT_NEAR(volumes[0], 6.0, 1e-12);
    EXPECT_NEAR(volumes[2], 6.125, 1e-12);
    EXPECT_EQ(term->name(), "boundary_conditions.pressure_cavity");
}

// A triangle adds p0 . (p1 x p2) / 6 to the volume. Over a closed surface its derivative at a
// corner sums to a third of the area vectors of the triangles around that corner, and the factor
// -p then gives -600 / 3 = -200.
TEST(PressureCavityTerm, CornerGradientIsMinusPOverThreeTimesTheAreaVectors) {
    const BoxCavity b = box({1, 2, 3});
    Eigen::VectorXd pressures = Eigen::VectorXd::Constant(1, 600.0), volumes(1);
    auto term = bc::make_pressure_cavity_term(resolved({{&b, false}}, identity_lift(iota(8), 0), 0), &pressures,
                                              &volumes);
    const Eigen::VectorXd x = flat(b.X);
    const Eigen::VectorXd g = term_gradient(*term, x);
    for (std::int32_t v = 0; v < 8; ++v) {
        Eigen::Vector3d area = Eigen::Vector3d::Zero();
        for (Eigen::Index t = 0; t < b.F.rows(); ++t) {
            bool has = false;
            for (int k = 0; k < 3; ++k) has = has || b.F(t, k) == v;
            if (!has) continue;
            const Eigen::Vector3d p0 = b.X.row(b.F(t, 0)), p1 = b.X.row(b.F(t, 1)), p2 = b.X.row(b.F(t, 2));
            // Half the cross product of two edges is the triangle's area times its outward normal.
            area += 0.5 * (p1 - p0).cross(p2 - p0);
        }
        EXPECT_LT((g.segment<3>(3 * v) - (-600.0 / 3.0) * area).norm(), 1e-10) << "corner " << v;
    }
}

// Lifts the derivatives must go through: identity rows, rows of two
// weighted nodes, and 12-DOF affine rows.
struct LiftCase {
    std::string name;
    Lift lift;
    // Length of the whole state vector, padding included, not just the DOFs the lift touches.
    std::int32_t dofs;
};
std::vector<LiftCase> lift_cases(const BoxCavity& b) {
    std::vector<LiftCase> out;
    // Offset 3 puts node 0 at DOF 3, so the state has 3 + 8 * 3 = 27 entries. Code that dropped
    // the offset would place its derivatives one node too early.
    Lift id = identity_lift(iota(8), 3);  // after one padding node
    out.push_back({"identity", id, 27});

    Lift mixed = id;  // each corner blends its own node and the next one
    // Row p's entries run from row_starts[p] to row_starts[p + 1]; with two per row the starts
    // become 0, 2, 4 and so on up to 16. The DOF offset and point count carry over from the copied
    // lift.
    mixed.row_starts = {0};
    mixed.entries.clear();
    for (std::int32_t p = 0; p < 8; ++p) {
        mixed.entries.push_back({p, 0.8, Eigen::Vector3d::Zero()});
        // The modulo makes corner 7 blend nodes 7 and 0. Corners of one triangle may now share a
        // node, so contributions can also land in diagonal blocks.
        mixed.entries.push_back({(p + 1) % 8, 0.2, Eigen::Vector3d::Zero()});
        mixed.row_starts.push_back(static_cast<std::int32_t>(mixed.entries.size()));
    }
    out.push_back({"two entries", mixed, 27});

    Lift affine;  // one 12-DOF node: p = c0 t + X_0 a0 + X_1 a1 + X_2 a2
    affine.dofs_per_node = 12;
    affine.dof_offset = 0;
    affine.num_points = 8;
    affine.row_starts = {0};
    for (std::int32_t p = 0; p < 8; ++p) {
        // The corners all hang on node 0 and differ only in the rest position stored with the
        // entry, so the whole Hessian belongs to one 12x12 block position.
        affine.entries.push_back({0, 1.0, b.X.row(p).transpose()});
        affine.row_starts.push_back(p + 1);
    }
    out.push_back({"affine", affine, 12});
    return out;
}

TEST(PressureCavityTerm, GradientAndHessianMatchCentralDifferencesThroughEveryLiftShape) {
    const BoxCavity b = box({1, 2, 3});
    for (const LiftCase& lc : lift_cases(b)) {
        SCOPED_TRACE(lc.name);
        Eigen::VectorXd pressures = Eigen::VectorXd::Constant(1, 1e3), volumes(1);
        auto term = bc::make_pressure_cavity_term(resolved({{&b, false}}, lc.lift, 0), &pressures, &volumes);
        // Eigen's Random draws from std::rand, so a fixed seed makes the state repeatable.
        std::srand(3);
        Eigen::VectorXd x = Eigen::VectorXd::Random(lc.dofs);
        // A translation followed by a near-identity matrix, which keeps the box well shaped where
        // random entries might flatten it.
        if (lc.dofs == 12) x << 0.1, -0.2, 0.3, 1.1, 0.1, 0.0, -0.1, 0.9, 0.2, 0.05, 0.1, 1.2;
        const Eigen::VectorXd g = term_gradient(*term, x);
        // The bound scales with the largest gradient entry and becomes an absolute 1e-5 when that
        // entry is below 1.
        EXPECT_LT(max_abs(g - fd_gradient(*term, x, 1e-6)), 1e-5 * std::max(1.0, max_abs(g)));
        Eigen::MatrixXd H;
        // A 12-DOF lift pushes 12x12 blocks, so it needs another assembler; its values are
        // unpacked row by row, as in the 3x3 helper.
        if (lc.dofs == 12) {
            Block12SpMatAssembler a12;
            a12.begin(term->hessian_nnz_estimate());
            term->hessian(x, a12);
            const BlockAccumulator12& acc = *a12.accumulator12();
            H = Eigen::MatrixXd::Zero(12, 12);
            for (std::int64_t k = 0; k < acc.count; ++k)
                for (int r = 0; r < 12; ++r)
                    for (int c = 0; c < 12; ++c)
                        H(12 * acc.blocks[k].row + r, 12 * acc.blocks[k].col + c) += acc.blocks[k].values[12 * r + c];
        } else {
            H = pushed_hessian(*term, x);
        }
        const Eigen::MatrixXd Hfd = fd_hessian(*term, x, 1e-6);
        EXPECT_LT(max_abs(H - Hfd), 1e-5 * std::max(1.0, max_abs(H)));
        // Symmetry does not depend on a difference step, so it is held to a far tighter bound than
        // the comparison above.
        EXPECT_LT(max_abs(H - H.transpose()), 1e-12 * std::max(1.0, max_abs(H)));
    }
}

// The volume is linear in each single corner, so second derivatives couple distinct corners: 3
// corners times 2 others give 6 blocks per triangle, 72 for 12 triangles. Pushing them at zero
// pressure too keeps the block count independent of the pressure.
TEST(PressureCavityTerm, ZeroPressureStillPushesSixZeroBlocksPerTriangle) {
    const BoxCavity b = box({1, 1, 1});
    Eigen::VectorXd pressures = Eigen::VectorXd::Zero(1), volumes(1);
    auto term = bc::make_pressure_cavity_term(resolved({{&b, false}}, identity_lift(iota(8), 0), 0), &pressures,
                                              &volumes);
    const Eigen::VectorXd x = flat(b.X);
    EXPECT_EQ(term->energy(x), 0.0);
    EXPECT_EQ(max_abs(term_gradient(*term, x)), 0.0);
    EXPECT_EQ(term->hessian_nnz_estimate(), 6 * 12);
    BlockSpMatAssembler assembler;
    assembler.begin(term->hessian_nnz_estimate());
    term->hessian(x, assembler);
    EXPECT_EQ(assembler.accumulator3()->count, 72);
    EXPECT_EQ(term->blocks().count, 72);
    for (std::int64_t k = 0; k < 72; ++k) {
        const auto& blk = term->blocks().blocks[k];
        // Holds because the identity lift puts distinct corners on distinct nodes.
        EXPECT_NE(blk.row, blk.col);
        for (double v : blk.values) EXPECT_EQ(v, 0.0);
    }
}

TEST(PressureCavityTerm, PressureIsReadAtEveryCallAndEmptyTermsDoNothing) {
    const BoxCavity b = box({1, 1, 1});
    Eigen::VectorXd pressures = Eigen::VectorXd::Constant(1, 5.0), volumes(1);
    auto term = bc::make_pressure_cavity_term(resolved({{&b, false}}, identity_lift(iota(8), 0), 0), &pressures,
                                              &volumes);
    const Eigen::VectorXd x = flat(b.X);
    EXPECT_NEAR(term->energy(x), -5.0, 1e-12);
    // Changed in the test's own vector, with no call on the term: at volume 1 the energy goes from
    // -5 to 7.
    pressures[0] = -7.0;
    EXPECT_NEAR(term->energy(x), 7.0, 1e-12);

    bc::ResolvedCavities none;
    // No cavities still need the leading 0, as there is one start more than there are cavities.
    none.triangle_starts = {0};
    Eigen::VectorXd p0(0), v0(0);
    auto empty = bc::make_pressure_cavity_term(std::move(none), &p0, &v0);
    EXPECT_EQ(empty->energy(x), 0.0);
    Block12SpMatAssembler no_acc3;  // nothing is requested when there is nothing to push
    no_acc3.begin(0);
    EXPECT_NO_THROW(empty->hessian(x, no_acc3));
    EXPECT_EQ(empty->hessian_nnz_estimate(), 0);

    // The same assembler with a term that has blocks to push: its 3-DOF lift needs the 3x3
    // accumulator, and the mismatch must raise an error that names the term.
    expect_throw_message<std::runtime_error>(
        [&] { term->hessian(x, no_acc3); },
        "EnergyTerm 'boundary_conditions.pressure_cavity' wants a BlockSize=3 accumulator but the active Assembler "
        "doesn't expose one");
}

// ---- through the world ------------------------------------------------------

// The pressure Hessian of a free body at rest is indefinite along its rigid
// rotations (they grow the volume at second order while the unstressed
// solid resists them only at fourth), so free bodies are driven to
// equilibrium by quasi-static steps, whose inertia keeps every Newton
// system positive definite: rho / dt^2 times the body's second moment must
// exceed about 3 p times the cavity volume.
WorldConfig quasi_static_config(double dt) {
    WorldConfig c = static_config();
    c.time_stepping = TimeStepping::QuasiStatic;
    c.timestep = dt;
    return c;
}

// Steps until the positions stop moving. Near the solution a step may end
// on a line search that finds no decrease below round-off; its gradient
// must be small all the same.
void step_until_settled(World& world, Entity body, double force_tolerance, int max_steps = 200) {
    RowMatX3d last = fem::read_positions(world, body);
    for (int k = 0; k < max_steps; ++k) {
        world.step();
        // A fatal assertion returns from this helper alone; the calling test carries on with its
        // own checks.
        ASSERT_LT(world.last_report().final_residual, force_tolerance) << "step " << k;
        const RowMatX3d now = fem::read_positions(world, body);
        // Compares with the previous step and not with the rest shape, so a body still creeping by
        // more than 1e-11 per step keeps the loop going.
        if (max_abs(now - last) < 1e-11) return;
        last = now;
    }
    ADD_FAILURE() << "did not settle in " << max_steps << " steps";
}

// The cavity is bounded by the body's own outer surface, so the enclosed volume is that of the
// solid and a positive pressure pushes its skin outward.
TEST(PressureCavityWorld, AWholeBoxSurfaceInflatesAndReportsItsVolume) {
    World world = make_world(quasi_static_config(0.3));
    const Entity body = add_box(world, {1, 1, 1}, {2, 2, 2}, LameParams{1e5, 1e5}, 1e4);
    const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
    const std::int32_t T = static_cast<std::int32_t>(fem::read_surface_triangles(world, body).rows());
    const Entity cavity = bc::add_pressure_cavity(world, body, iota(T), 0.0);
    // A volume can be read only after a step. At zero pressure the unit box stays at rest, so the
    // first reading is 1.
    world.step();
    EXPECT_NEAR(bc::cavity_volume(world, cavity), 1.0, 1e-9);

    bc::set_cavity_pressure(world, cavity, 5000.0);
    step_until_settled(world, body, 1e-4);
    const double inflated = bc::cavity_volume(world, cavity);
    EXPECT_GT(inflated, 1.0 + 1e-3);
    // The reported volume is that of the accepted positions.
    const RowMatX3d p = fem::read_positions(world, body);
    const RowMatX3i F = fem::read_surface_triangles(world, body);
    // Sums the signed tetrahedra from the origin to each triangle, which gives the volume
    // independently of the term; outward winding makes the total positive.
    double v = 0.0;
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        v += Eigen::Vector3d(p.row(F(t, 0))).dot(Eigen::Vector3d(p.row(F(t, 1))).cross(Eigen::Vector3d(p.row(F(t, 2))))) /
             6.0;
    EXPECT_NEAR(inflated, v, 1e-12);

    // With the load gone the elastic body returns to its rest shape, so the volume must come back
    // to 1.
    bc::set_cavity_pressure(world, cavity, 0.0);
    step_until_settled(world, body, 1e-4);
    EXPECT_NEAR(bc::cavity_volume(world, cavity), 1.0, 1e-9);
}

// A hollow sphere, inner radius a and outer b, meshed as a cubed sphere of
// hexes; n cells per cube-face edge, m layers through the wall.
HexMesh hollow_sphere(double a, double b, int n, int m) {
    // Neighbouring cube faces share edges and corners, so a node is looked up by direction and
    // layer before it is created; otherwise the six patches would not be joined. For n = 6 and m =
    // 4 this leaves 218 nodes per layer, 1090 in total.
    std::map<std::tuple<long long, long long, long long, int>, std::int32_t> ids;
    std::vector<Eigen::Vector3d> nodes;
    auto node = [&](const Eigen::Vector3d& dir, int k) {
        // Rounding absorbs last-digit differences: tan(M_PI / 4) need not be exactly 1, while the
        // adjoining cube face uses exactly 1 for the same coordinate.
        const auto key = std::make_tuple(std::llround(dir.x() * 1e9), std::llround(dir.y() * 1e9),
                                         std::llround(dir.z() * 1e9), k);
        const auto it = ids.find(key);
        if (it != ids.end()) return it->second;
        const std::int32_t id = static_cast<std::int32_t>(nodes.size());
        // The product is already a double when it is divided by m, so nothing is truncated: with a
        // = 1, b = 2, m = 4, layer 1 lies at radius 1.25.
        nodes.push_back((a + (b - a) * k / m) * dir);
        ids.emplace(key, id);
        return id;
    };
    auto direction = [&](int axis, double sign, int i, int j) {
        // Equal steps in angle, not in u, keep the cells more even after projection onto the
        // sphere; i = 0, n / 2, n give u = -1, 0, 1.
        const double u = std::tan(M_PI / 4 * (-1.0 + 2.0 * i / n)), v = std::tan(M_PI / 4 * (-1.0 + 2.0 * j / n));
        Eigen::Vector3d q;
        q[axis] = sign;
        q[(axis + 1) % 3] = u;
        q[(axis + 2) % 3] = v;
        return Eigen::Vector3d(q.normalized());
    };
    std::vector<std::array<std::int32_t, 8>> hexes;
    for (int axis = 0; axis < 3; ++axis)
        for (double sign : {-1.0, 1.0})
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    for (int k = 0; k < m; ++k) {
                        std::array<std::int32_t, 8> h{};
                        // Goes round the quad's corners in a ring; the inner layer fills h[0] to
                        // h[3] and the outer layer h[4] to h[7].
                        const int di[4] = {0, 1, 1, 0}, dj[4] = {0, 0, 1, 1};
                        for (int c = 0; c < 4; ++c) {
                            const Eigen::Vector3d d = direction(axis, sign, i + di[c], j + dj[c]);
                            h[c] = node(d, k);
                            h[c + 4] = node(d, k + 1);
                        }
                        const Eigen::Vector3d e1 = nodes[h[1]] - nodes[h[0]], e2 = nodes[h[3]] - nodes[h[0]],
                                              e3 = nodes[h[4]] - nodes[h[0]];
                        // The u and v axes follow the main axis cyclically, so cube faces with
                        // sign -1 come out left-handed. Swapping corners 1 and 3 in both rings
                        // reverses them and makes the triple product positive.
                        if (e1.cross(e2).dot(e3) < 0) {
                            std::swap(h[1], h[3]);
                            std::swap(h[5], h[7]);
                        }
                        hexes.push_back(h);
                    }
    HexMesh mesh;
    mesh.vertices.resize(static_cast<Eigen::Index>(nodes.size()), 3);
    for (std::size_t i = 0; i < nodes.size(); ++i) mesh.vertices.row(static_cast<Eigen::Index>(i)) = nodes[i];
    mesh.hexes.resize(static_cast<Eigen::Index>(hexes.size()), 8);
    for (std::size_t e = 0; e < hexes.size(); ++e)
        for (int c = 0; c < 8; ++c) mesh.hexes(static_cast<Eigen::Index>(e), c) = hexes[e][c];
    return mesh;
}

// Lame's thick sphere: u(a) = p a^3 / (E (b^3 - a^3)) ((1 - 2 nu) a + (1 + nu) b^3 / (2 a^2)).
TEST(PressureCavityWorld, ThickSphereInnerWallMovesAsLamesSolutionSays) {
    const double a = 1.0, b = 2.0, E = 1e6, nu = 0.25, p = 1e3;
    World world = make_world(quasi_static_config(0.5));
    const HexMesh mesh = hollow_sphere(a, b, 6, 4);
    const Entity body =
        fem::add_hex_solid(world, mesh, Corotational(LameParams::from_young_poisson(E, nu)), 1000.0);
    const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
    // The hollow solid's boundary has two closed components, and taking just the inner one makes
    // the hollow the cavity. Its triangles face away from the solid, towards the centre, so this
    // also exercises a component wound inward.
    const std::vector<std::int32_t> inner =
        faces_where(world, body, [&](const Eigen::Vector3d& x) { return std::abs(x.norm() - a) < 1e-9; });
    // 6 cube faces of 6 x 6 quads with two triangles each make 432; a smaller count would leave
    // holes in the wall.
    ASSERT_EQ(inner.size(), 6u * 6 * 6 * 2);
    const Entity cavity = bc::add_pressure_cavity(world, body, inner, p);
    step_until_settled(world, body, 1e-3);

    const RowMatX3d x = fem::read_positions(world, body);
    double sum = 0.0;
    int count = 0;
    for (Eigen::Index i = 0; i < rest.rows(); ++i) {
        // Chosen by rest radius, since the loaded positions have moved off radius a.
        if (std::abs(rest.row(i).norm() - a) > 1e-9) continue;
        sum += x.row(i).norm() - a;
        ++count;
    }
    // With these numbers 1e3 / (1e6 * 7) * (0.5 + 5) is about 7.86e-4, small enough against the
    // radius for a small-strain formula.
    const double lame = p * a * a * a / (E * (b * b * b - a * a * a)) * ((1 - 2 * nu) * a + (1 + nu) * b * b * b / (2 * a * a));
    EXPECT_NEAR(sum / count, lame, 0.05 * lame);
    // The cavity grew: its faceted volume at the accepted state exceeds rest.
    const double v = bc::cavity_volume(world, cavity);
    EXPECT_GT(v, 0.0);
    // The upper bound is a round ball whose radius grew by 1.5 times the predicted movement. The
    // lower one uses 0.5 times it and a further factor of 0.9, because flat facets with corners on
    // a sphere enclose less than the sphere.
    EXPECT_LT(v, 4.0 / 3.0 * M_PI * std::pow(a + 1.5 * lame, 3));
    EXPECT_GT(v, 0.9 * 4.0 / 3.0 * M_PI * std::pow(a + 0.5 * lame, 3));
}

}  // namespace
}  // namespace quoril::test
