// Construction of the contact term: members derived from the surfaces and
// the policy, plane checks, the sub-terms and the Hessian size estimate.

#include <gtest/gtest.h>

#include <stdexcept>

#include "contact/contact_world_data.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact/stencil_subterms.hpp"
#include "contact_test_util.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

// Checks what a contact term holds right after it is built from surfaces, a policy and optional
// planes, mostly without running an update. The fixture supplies two tets, B shifted by 3 along x.
// They share one face and edge list because their vertices are numbered alike, and B's DOFs start
// at 12, after A's four vertices of three DOFs. Tests of the size estimate write stencil lists
// into the term by hand, so they need no real contact. Rejected input is checked through the exact
// exception text.
struct TwoTets {
    RowMatX3d A = unit_tet({0, 0, 0});
    RowMatX3d B = unit_tet({3, 0, 0});
    FaceList F;
    EdgeList E;
    TwoTets() { tet_boundary(A, F, E); }
    std::vector<ContactSurface> surfaces(double offA = 0.0, double offB = 0.0) const {
        return {node_surface(A, E, F, 0, offA), node_surface(B, E, F, 12, offB)};
    }
};

// No update has run, so the stencil lists are empty and the Hessian estimate is 0. The sizes
// follow from two tets of four points: 8 points, 24 coordinates.
TEST(IpcContactTerm, NameCapabilityAndEmptyState) {
    const TwoTets s;
    auto term = make_term(s.surfaces(), make_policy(2));
    EXPECT_EQ(term->name(), "ipc_contact");
    EXPECT_EQ(term->capability_flag(), 0);
    EXPECT_EQ(term->point_count, 8);
    EXPECT_EQ(term->positions.size(), 24);
    EXPECT_EQ(term->surface_gradient.size(), 24);
    EXPECT_FALSE(term->candidates_from_ccd);
    EXPECT_TRUE(term->active.use_area_weights);
    EXPECT_FALSE(term->friction_enabled);
    EXPECT_EQ(term->hessian_nnz_estimate(), 0);
    EXPECT_EQ(term->vertex_surface, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
    // Stencil sub-terms in table order, each pointing at its own set.
    const char* names[] = {"ipc_contact_vv",  "ipc_contact_ev",  "ipc_contact_ee",  "ipc_contact_fv",
                           "ipc_contact_pv",  "ipc_friction_vv", "ipc_friction_ev", "ipc_friction_ee",
                           "ipc_friction_fv", "ipc_friction_pv"};
    // The order is part of the contract: five barrier terms, then five friction terms in the same
    // vv, ev, ee, fv, pv order. Code that picks friction as indices 5 to 9 relies on it.
    const auto subs = term->subterms();
    for (std::size_t i = 0; i < subs.size(); ++i) {
        ASSERT_NE(subs[i], nullptr);
        EXPECT_EQ(subs[i]->name(), names[i]);
    }
    const auto* ee = dynamic_cast<const IpcContactEE*>(subs[2]);
    ASSERT_NE(ee, nullptr);
    // Addresses are compared, not contents: the sub-term must read the term's own lists, so that
    // stencils written there later reach it without a copy.
    EXPECT_EQ(ee->stencils, &term->contact_ee.indices);
    EXPECT_EQ(ee->params, &term->contact_ee.records);
    EXPECT_EQ(ee->point_count, 8);
}

TEST(IpcContactTerm, EpsvTimesTimeStep) {
    const TwoTets s;
    Config c = small_config();
    c.epsv = 1e-3;
    auto term = make_term(s.surfaces(), make_policy(2), {}, c, 1.0 / 60.0);
    // With a step of 1/60 the product is about 1.67e-5. It is compared within a few units of
    // rounding, since 1e-3 * (1.0 / 60.0) need not have the same bits as 1e-3 / 60.0.
    EXPECT_DOUBLE_EQ(term->epsv_dt, 1e-3 / 60.0);
}

TEST(IpcContactTerm, MaxPairOffset) {
    const TwoTets s;
    // The bound is twice the largest offset, 0.25 + 0.25 = 0.5, and not the sum over the two
    // different surfaces, 0.35. It therefore also covers surface 1 meeting itself.
    EXPECT_EQ(make_term(s.surfaces(0.1, 0.25), make_policy(2))->max_pair_offset, 0.5);
    EXPECT_EQ(make_term(s.surfaces(), make_policy(2))->max_pair_offset, 0.0);
}

TEST(IpcContactTerm, ExcludedSurfacePairsFromThePolicy) {
    const TwoTets s;
    std::vector<ContactSurface> three = s.surfaces();
    three.push_back(node_surface(unit_tet({6, 0, 0}), s.E, s.F, 24));
    // Two sources feed the excluded set: the pair {0, 1} is passed on as given, and the 0 flag of
    // surface 2 turns into the pair of that surface with itself, {2, 2}.
    auto term = make_term(three, make_policy(3, {}, {1, 1, 0}, {{0, 1}}));
    using P = std::pair<std::int32_t, std::int32_t>;
    EXPECT_EQ(std::vector<P>(term->excluded_surface_pairs.begin(), term->excluded_surface_pairs.end()),
              (std::vector<P>{{0, 1}, {2, 2}}));
}

TEST(IpcContactTerm, MovingVerticesSkipWalls) {
    const TwoTets s;
    RowMatX3d W(3, 3);
    W << -5, -5, -1, 5, -5, -1, 0, 5, -1;
    FaceList WF(1, 3);
    WF << 0, 1, 2;
    // The wall comes first and takes points 0 to 2, so the tet's points are 3 to 6 although its
    // DOFs start at 0. Point numbers and DOF offsets are separate numberings.
    auto term = make_term({wall_surface(W, WF), node_surface(s.A, s.E, s.F, 0)}, make_policy(2));
    EXPECT_EQ(term->moving_vertices, (std::vector<std::int32_t>{3, 4, 5, 6}));
}

TEST(IpcContactTerm, PlaneFrictionChecks) {
    const TwoTets s;
    const Eigen::Vector3d o(0, 0, -1), n(0, 0, 1);
    struct Case {
        const char* what;
        Planes planes;
        std::vector<double> friction;
        // Empty means that construction must succeed. Otherwise this is the full message, and
        // friction_enabled of that row is not looked at, because the throw leaves the lambda
        // before the checks.
        std::string error;
        bool friction_enabled;
    } cases[] = {
        {"empty list becomes zeros", make_planes({{o, n}, {o, n}}), {}, "", false},
        {"three entries for two planes", make_planes({{o, n}, {o, n}}, {0.1, 0.2, 0.3}), {},
         "IpcContactTerm: Planes::friction_mu must have one entry per plane, or be empty for frictionless planes",
         false},
        {"a negative entry", make_planes({{o, n}}, {-0.5}), {}, "IpcContactTerm: Planes::friction_mu must be >= 0",
         false},
        {"a NaN entry", make_planes({{o, n}}, {std::numeric_limits<double>::quiet_NaN()}), {},
         "IpcContactTerm: Planes::friction_mu must be >= 0", false},
        {"a positive entry", make_planes({{o, n}}, {0.3}), {}, "", true},
        {"surface friction alone", make_planes({{o, n}}), {0.2, 0.0}, "", true},
    };
    // The NaN row matters because NaN < 0 is false, so a plain test for negative values would let
    // it through. The last row shows that surface friction alone is enough to enable friction when
    // the plane has none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = error_of<std::invalid_argument>([&] {
            auto term = make_term(s.surfaces(), make_policy(2, c.friction), c.planes);
            EXPECT_EQ(term->friction_enabled, c.friction_enabled);
            // An empty friction list must come out filled, one entry per plane: two planes without
            // friction give two zeros.
            EXPECT_EQ(term->planes.friction_mu.size(), c.planes.origins.rows());
            EXPECT_EQ(term->vertex_offsets.size(), 8u);
        });
        EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error);
    }
}

TEST(IpcContactTerm, MismatchedPlaneRowsAreIgnored) {
    const TwoTets s;
    Planes p = make_planes({{Eigen::Vector3d(0, 0, 0.2), Eigen::Vector3d(0, 0, 1)},
                            {Eigen::Vector3d(0, 0, 0.2), Eigen::Vector3d(0, 0, 1)}},
                           {-1.0, 0.5, 7.0});
    // Now there are two origins but three normals. Resizing keeps the first two rows and leaves
    // the third unset, hence the assignment that follows.
    p.normals.conservativeResize(3, 3);
    p.normals.row(2) << 0, 0, 1;
    // The friction list holds -1.0, which would be rejected for matching rows. Here construction
    // must not throw, and the positive entries 0.5 and 7.0 must not enable friction either.
    auto term = make_term(s.surfaces(), make_policy(2), p);
    EXPECT_FALSE(term->planes_usable());
    EXPECT_TRUE(term->vertex_offsets.empty());
    EXPECT_FALSE(term->friction_enabled);
    const Eigen::VectorXd x = dofs_of({&s.A, &s.B});
    term->update(x);
    EXPECT_EQ(term->contact_pv.rows(), 0);
    EXPECT_TRUE(term->pv_planes.empty());
}

TEST(IpcContactTerm, CurvesOfFaceFreeEdges) {
    // A triangle surface has no face-free edge.
    const TwoTets s;
    auto tri = make_term(s.surfaces(), make_policy(2));
    EXPECT_TRUE(tri->vertex_curve.empty());
    EXPECT_TRUE(tri->vertex_arc_length.empty());

    // A polyline 0-1-2 of lengths 1 and 2.
    RowMatX3d V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 2, 0;
    auto line = make_term({node_surface(V, edges({{0, 1}, {1, 2}}), FaceList(0, 3), 0)}, make_policy(1));
    EXPECT_EQ(line->vertex_curve, (std::vector<std::int32_t>{0, 0, 0}));
    // Arc length accumulates along the curve from vertex 0: 0, then 0 + 1, then 1 + 2 = 3. The
    // edges lie along the axes, so the lengths are exact and can be compared with ==.
    EXPECT_EQ(line->vertex_arc_length, (std::vector<double>{0.0, 1.0, 3.0}));

    // Closed loop.
    const std::string err = error_of<std::runtime_error>([&] {
        // The edge from 2 back to 0 leaves no free end to measure from: vertex 0 would have arc
        // length 0 and also 3 + sqrt(5). Construction has to throw.
        make_term({node_surface(V, edges({{0, 1}, {1, 2}, {2, 0}}), FaceList(0, 3), 0)}, make_policy(1));
    });
    EXPECT_EQ(err, "curve_arc_length: a curve closes on itself");
}

TEST(IpcContactTerm, HessianEstimateScalesWithLiftEntries) {
    // Three edge-edge stencils written by hand.
    const TwoTets s;
    auto term = make_term(s.surfaces(), make_policy(2));
    // Twelve indices make three stencils of four points, matched by three records. Each point has
    // one lift entry, so a stencil counts (1 + 1 + 1 + 1)^2 = 16 and the total is 3 * 16 = 48.
    term->contact_ee.indices.assign(12, 0);
    term->contact_ee.records.resize(3);
    EXPECT_EQ(term->hessian_nnz_estimate(), 48);
}

// Each stencil counts (r_1 + .. + r_k)^2 lifted blocks, r the entries of its
// own points: a point with many entries elsewhere in the surface (a particle
// on its grid nodes) does not multiply the stencils that do not touch it.
struct LiftedEstimateCase {
    const char* name;
    std::vector<std::int32_t> ee;  // edge-edge stencils, four points a row
    std::vector<std::int32_t> pv;  // plane-vertex stencils, one point a row
    // Count for one set of stencils. The test loads the same stencils as barrier and as friction
    // and expects twice this number.
    std::int64_t expected;
};

class HessianEstimateOfWidePoints : public ::testing::TestWithParam<LiftedEstimateCase> {};

TEST_P(HessianEstimateOfWidePoints, CountsEachStencilsOwnEntries) {
    // Point 4 (the second tet's first vertex) rides on four nodes; the other
    // seven points on one each.
    const TwoTets s;
    std::vector<ContactSurface> surfaces = s.surfaces();
    Lift& l = surfaces[1].lift;
    // The three added entries have weight 0, so they leave the point's position as it was and
    // change just the number of stored entries, which is what the estimate counts.
    l.entries.insert(l.entries.begin(), 3, LiftEntry{1, 0.0, {}});
    // The later row starts must move by the same 3, or the new entries would be read as rows of
    // other points. {0, 1, 2, 3, 4} becomes {0, 4, 5, 6, 7}.
    for (std::size_t i = 1; i < l.row_starts.size(); ++i) l.row_starts[i] += 3;
    auto term = make_term(surfaces, make_policy(2));
    ASSERT_EQ(term->lift->max_entries_per_point, 4);
    const LiftedEstimateCase& c = GetParam();
    term->contact_ee.indices = c.ee;
    term->contact_ee.records.resize(c.ee.size() / 4);
    term->contact_pv.indices = c.pv;
    term->contact_pv.records.resize(c.pv.size());
    term->friction_ee.indices = c.ee;
    term->friction_ee.records.resize(c.ee.size() / 4);
    term->friction_pv.indices = c.pv;
    term->friction_pv.records.resize(c.pv.size());
    // Barrier and friction stencils count alike.
    EXPECT_EQ(term->hessian_nnz_estimate(), 2 * c.expected);
}

// Worked through for one_wide_point: points 0, 1, 4, 5 have 1 + 1 + 4 + 1 = 7 entries, so 49
// blocks. Taking the largest row for all four points would give 16 * 16 = 256, the value that is
// right for wide_point_twice. Case names end up in test names, so they use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HessianEstimateOfWidePoints,
    ::testing::Values(LiftedEstimateCase{"plain_points", {0, 1, 5, 6, 1, 2, 6, 7}, {}, 16 + 16},
                      LiftedEstimateCase{"one_wide_point", {0, 1, 4, 5}, {}, 7 * 7},
                      LiftedEstimateCase{"wide_point_twice", {4, 4, 4, 4}, {}, 16 * 16},
                      LiftedEstimateCase{"plane_stencils", {}, {4, 0, 5}, 16 + 1 + 1},
                      LiftedEstimateCase{"none", {}, {}, 0}),
    [](const ::testing::TestParamInfo<LiftedEstimateCase>& i) { return std::string(i.param.name); });

TEST(IpcContactTerm, LiftCopiesTakeTheParentBlock) {
    const TwoTets s;
    std::vector<ContactSurface> surfaces = s.surfaces();
    surfaces[0].parent_block_id = 4;
    surfaces[1].parent_block_id = 7;
    // One member with a refresh callback is enough to set has_refresh on the whole stack; surface
    // 0 has none.
    surfaces[1].lift.refresh = [](Lift&) { return false; };
    auto term = make_term(surfaces, make_policy(2));
    ASSERT_EQ(term->lift->members.size(), 2u);
    EXPECT_EQ(term->lift->members[0].block_id, 4);
    EXPECT_EQ(term->lift->members[1].block_id, 7);
    EXPECT_TRUE(term->lift->has_refresh);
    EXPECT_EQ(term->lift->num_points, 8);
}

// The builder runs the policy first, then copies the selected surfaces in
// policy order.
TEST(IpcContactTerm, BuilderSelectsThroughThePolicy) {
    const TwoTets s;
    std::vector<ContactSurface> registry = s.surfaces();
    registry[0].owner = make_entity(1, 0);
    registry[1].owner = make_entity(2, 0);
    ContactWorldData data;
    // This matches the owner of registry[0], so that surface has to drop out before anything is
    // stacked, leaving four points.
    data.excluded_bodies.push_back(make_entity(1, 0));
    auto term = make_ipc_contact_term(data, registry, nullptr, 0.01, small_config());
    auto* ipc = dynamic_cast<IpcContactTerm*>(term.get());
    ASSERT_NE(ipc, nullptr);
    EXPECT_EQ(ipc->point_count, 4);
    // Comparing the vertices proves which surface was kept; the point count would be 4 for either
    // tet.
    EXPECT_EQ(ipc->surface.V, s.B);
}

}  // namespace
}  // namespace quoril::contact::test
