#include "boundary_conditions/surface_load.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bc_test_support.hpp"
#include "core/sim_data_registry.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

RowMatX3d tractions_of(std::initializer_list<std::array<double, 3>> rows) {
    RowMatX3d m(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& r : rows) m.row(i++) << r[0], r[1], r[2];
    return m;
}

// ---- world functions --------------------------------------------------------

TEST(SurfaceLoadApi, CreatesALoadEntityKeepingFacesAsGiven) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const std::uint64_t stamp = structure_stamp(world.registry);
    const RowMatX3d t = tractions_of({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // A duplicate face is kept (it is loaded twice), the last triangle is in range.
    const Entity load = bc::attach_surface_load(world, body, {3, 3, 11}, t);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    EXPECT_EQ(world.registry.get<ParentBody>(load).body, body);
    EXPECT_EQ(world.registry.get<SurfaceLoad>(load).load_faces, (std::vector<std::int32_t>{3, 3, 11}));
    EXPECT_EQ(bc::tractions(world, load), t);
    EXPECT_EQ(bc::num_loaded_faces(world, load), 3);
    bc::set_tractions(world, load, -t);
    EXPECT_EQ(bc::tractions(world, load), -t);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

TEST(SurfaceLoadApi, RefusesBadInputAndLeavesTheWorldUnchanged) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity not_body = world.registry.create();
    const Entity dead = world.registry.create();
    world.registry.destroy(dead);
    const RowMatX3d one = tractions_of({{0, 0, 1}});
    const std::vector<RefusalCase> cases = {
        {"not a body", [&] { bc::attach_surface_load(world, not_body, {}, RowMatX3d()); },
         entity_to_string(not_body) + " has no BodyTag"},
        {"dead", [&] { bc::attach_surface_load(world, dead, {0}, one); },
         entity_to_string(dead) + " is not an entity of this world"},
        {"no faces", [&] { bc::attach_surface_load(world, body, {}, RowMatX3d()); },
         "attach_surface_load: load_faces is empty"},
        {"rows", [&] { bc::attach_surface_load(world, body, {0, 1}, one); },
         "attach_surface_load: expected one traction row per load face"},
    };
    expect_refusals_change_nothing(world, cases);
    const Entity load = bc::attach_surface_load(world, body, {0}, one);
    expect_throw_message<std::runtime_error>([&] { bc::set_tractions(world, load, RowMatX3d::Zero(2, 3)); },
                                             "boundary_conditions::set_tractions: expected one row per loaded face");
    EXPECT_EQ(bc::tractions(world, load), one);
    const std::string no = entity_to_string(body) + " has no ";
    expect_throw_message<std::runtime_error>([&] { bc::set_tractions(world, body, one); }, no + "SurfaceLoad");
    expect_throw_message<std::runtime_error>([&] { bc::tractions(world, body); }, no + "SurfaceLoad");
    expect_throw_message<std::runtime_error>([&] { bc::num_loaded_faces(world, body); }, no + "SurfaceLoad");
}

// ---- resolution and the term on hand-made surfaces ----------------------------

// A closed tetrahedron surface of four vertices riding on nodes
// first .. first + 3 of a 3-DOF block at scalar offset dof_offset.
ContactSurface tet_surface(Entity owner, std::int32_t block, std::int32_t dof_offset, std::int32_t first) {
    ContactSurface s;
    s.mesh.V.resize(4, 3);
    s.mesh.V << 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4;
    s.mesh.F.resize(4, 3);
    s.mesh.F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    s.lift = identity_lift({first, first + 1, first + 2, first + 3}, dof_offset);
    s.lift.block_id = 99;  // the resolution stamps the surface's block instead
    s.parent_block_id = block;
    s.owner = owner;
    return s;
}

bc::LoadBake bake_of(std::vector<Entity> bodies, std::vector<std::vector<std::int32_t>> faces,
                     std::vector<RowMatX3d> tractions) {
    bc::LoadBake b;
    for (std::size_t k = 0; k < bodies.size(); ++k) b.entities.push_back(make_entity(100 + k, 0));
    b.bodies = std::move(bodies);
    b.faces = std::move(faces);
    b.tractions = std::move(tractions);
    return b;
}

TEST(SurfaceLoadResolve, MatchesTheFirstSurfaceOfTheBodyAndChecksFaces) {
    const Entity a = make_entity(1, 0), b = make_entity(2, 0), c = make_entity(3, 0);
    SurfaceRegistry surfaces;
    surfaces.push_back(tet_surface(a, 0, 0, 0));
    surfaces.push_back(tet_surface(b, 0, 0, 4));
    surfaces.push_back(tet_surface(b, 0, 0, 8));  // a second surface of b is never chosen
    const bc::LoadBake bake = bake_of({b, a}, {{1, 3}, {0}}, {RowMatX3d::Zero(2, 3), RowMatX3d::Zero(1, 3)});
    const std::vector<bc::ResolvedLoad> r = bc::resolve_surface_loads(bake, surfaces);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].surface, &surfaces[1]);
    EXPECT_EQ(r[1].surface, &surfaces[0]);
    EXPECT_EQ(r[0].faces, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(r[0].tractions, &bake.tractions[0]);

    expect_throw_message<std::runtime_error>(
        [&] { bc::resolve_surface_loads(bake_of({c}, {{0}}, {RowMatX3d::Zero(1, 3)}), surfaces); },
        "surface load: no boundary surface published for the loaded body (its module publishes none on this "
        "backend)");
    for (std::int32_t bad : {4, -1})
        expect_throw_message<std::runtime_error>(
            [&] { bc::resolve_surface_loads(bake_of({a}, {{0, bad}}, {RowMatX3d::Zero(2, 3)}), surfaces); },
            "surface load: load_face index out of range for the loaded body");
}

TEST(SurfaceLoadTerm, BuilderRefusesInconsistentInput) {
    const ContactSurface s = tet_surface(make_entity(1, 0), 0, 0, 0);
    const RowMatX3d t1 = RowMatX3d::Zero(1, 3), t2 = RowMatX3d::Zero(2, 3);
    struct Case {
        std::vector<bc::ResolvedLoad> loads;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "make_surface_load_term: no loads"},
        {{{nullptr, {0}, &t1}}, "make_surface_load_term: null surface"},
        {{{&s, {}, &t1}}, "make_surface_load_term: empty load_faces"},
        {{{&s, {0}, nullptr}}, "make_surface_load_term: traction field does not span load_faces"},
        {{{&s, {0}, &t2}}, "make_surface_load_term: traction field does not span load_faces"},
        {{{&s, {0}, &t1}, {&s, {4}, &t1}}, "make_surface_load_term: load_face index out of range"},
        {{{&s, {-1}, &t1}}, "make_surface_load_term: load_face index out of range"},
    };
    for (const Case& c : cases)
        expect_throw_message<std::runtime_error>([&] { bc::make_surface_load_term(c.loads); }, c.message);
}

TEST(SurfaceLoadTerm, DeadLoadForcesFromRestAreasAndTheirGradient) {
    // Two surfaces of one block; the second rides on weighted pairs of nodes
    // so that the gradient goes through general lift rows.
    ContactSurface s1 = tet_surface(make_entity(1, 0), 2, 6, 0);
    ContactSurface s2 = tet_surface(make_entity(2, 0), 2, 6, 4);
    s2.lift.row_starts = {0, 2, 4, 6, 8};
    s2.lift.entries = {{4, 0.5, {}}, {5, 0.5, {}}, {5, 1.0, {}}, {6, 0.25, {}},
                       {6, 1.0, {}}, {7, -0.5, {}}, {7, 2.0, {}}, {4, 1.0, {}}};
    const RowMatX3d ta = tractions_of({{1, 0, 0}, {0, 2, 0}, {1, 0, 0}});
    const RowMatX3d tb = tractions_of({{0, 0, -3}});
    const RowMatX3d tc = tractions_of({{0.5, 0.5, 0.5}});
    // Load a on s1 with face 1 twice, load b on s2, load c on s1 again.
    const std::vector<bc::ResolvedLoad> loads = {{&s1, {1, 3, 1}, &ta}, {&s2, {2}, &tb}, {&s1, {0}, &tc}};
    bc::SurfaceLoadSetup setup = bc::make_surface_load_term(loads);
    ASSERT_EQ(setup.lifts.size(), 2u);  // s1 is shared by loads a and c
    EXPECT_EQ(setup.lifts[0].block_id, 2);
    EXPECT_EQ(setup.num_points, 8);
    ASSERT_EQ(setup.groups.size(), 3u);
    const bc::LoadTriangle& tri = setup.groups[1].triangles[0];  // face 2 of s2: (0, 3, 2), offset 4
    EXPECT_EQ((std::array<std::int32_t, 3>{tri.a, tri.b, tri.c}), (std::array<std::int32_t, 3>{4, 7, 6}));
    EXPECT_NEAR(tri.third_area, 0.5 * 3 * 4 / 3.0, 1e-14);
    EXPECT_EQ(setup.groups[2].triangles[0].a, 0);

    bc::SurfaceLoadTerm term = bc::SurfaceLoadTerm(std::move(setup));
    const Eigen::VectorXd x = Eigen::VectorXd::Random(6 + 3 * 8);
    EXPECT_EQ(term.energy(x), 0.0);  // forces are zero until begin_solve
    term.begin_solve(x);

    // Expected forces, face by face: a third of traction x rest area per corner.
    Eigen::VectorXd f = Eigen::VectorXd::Zero(24);
    auto add = [&](std::int32_t o, const ContactSurface& s, std::int32_t face, const Eigen::Vector3d& t) {
        const Eigen::Vector3d p0 = s.mesh.V.row(s.mesh.F(face, 0)), p1 = s.mesh.V.row(s.mesh.F(face, 1)),
                              p2 = s.mesh.V.row(s.mesh.F(face, 2));
        const double area = 0.5 * (p1 - p0).cross(p2 - p0).norm();
        for (int k = 0; k < 3; ++k) f.segment<3>(3 * (o + s.mesh.F(face, k))) += area / 3.0 * t;
    };
    add(0, s1, 1, ta.row(0));
    add(0, s1, 3, ta.row(1));
    add(0, s1, 1, ta.row(2));
    add(4, s2, 2, tb.row(0));
    add(0, s1, 0, tc.row(0));
    EXPECT_LT(max_abs(term.forces() - f), 1e-13);

    // The energy is -f . p at the lifted points.
    double e = 0.0;
    for (std::int32_t p = 0; p < 8; ++p) e -= f.segment<3>(3 * p).dot(term.lift().position(p, x));
    EXPECT_NEAR(term.energy(x), e, 1e-12);
    const Eigen::VectorXd g = term_gradient(term, x);
    EXPECT_LT(max_abs(g - fd_gradient(term, x, 1e-6)), 1e-7);
    EXPECT_EQ(g.head<6>(), Eigen::VectorXd::Zero(6));
    EXPECT_EQ(term.hessian_nnz_estimate(), 0);
    EXPECT_EQ(term.name(), "boundary_conditions.surface_load");
}

TEST(SurfaceLoadTerm, TractionsAreReadAtEachBeginSolve) {
    const ContactSurface s = tet_surface(make_entity(1, 0), 0, 0, 0);
    RowMatX3d t = tractions_of({{1, 1, 1}});
    auto term = bc::build_surface_load_term(bc::make_surface_load_term({{&s, {3}, &t}}));
    const Eigen::VectorXd x = Eigen::VectorXd::Random(12);
    term->begin_solve(x);
    EXPECT_NE(term->energy(x), 0.0);
    t.setZero();
    EXPECT_NE(term->energy(x), 0.0);  // still the forces of the last begin_solve
    term->begin_solve(x);
    EXPECT_EQ(term->energy(x), 0.0);
    EXPECT_EQ(max_abs(term_gradient(*term, x)), 0.0);
}

TEST(SurfaceLoadSync, RefreshCopiesInPlaceAndRefusesAnotherRowCount) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity l1 = bc::attach_surface_load(world, body, {0, 1}, tractions_of({{1, 0, 0}, {2, 0, 0}}));
    const Entity l2 = bc::attach_surface_load(world, body, {2}, tractions_of({{3, 0, 0}}));
    bc::LoadBake bake = bc::gather_surface_loads(world.registry);
    ASSERT_EQ(bake.entities, (std::vector<Entity>{l1, l2}));
    EXPECT_EQ(bake.bodies, (std::vector<Entity>{body, body}));
    const double* storage = bake.tractions[0].data();
    bc::set_tractions(world, l1, tractions_of({{0, 5, 0}, {0, 6, 0}}));
    bc::refresh_surface_loads(world.registry, bake);
    EXPECT_EQ(bake.tractions[0], tractions_of({{0, 5, 0}, {0, 6, 0}}));
    EXPECT_EQ(bake.tractions[0].data(), storage);
    world.registry.get<SurfaceLoad>(l2).tractions = RowMatX3d::Zero(2, 3);
    expect_throw_message<std::runtime_error>([&] { bc::refresh_surface_loads(world.registry, bake); },
                                             "boundary_conditions sync_in: loaded face count changed since the bake");
    world.registry.remove<SurfaceLoad>(l2);
    expect_throw_message<std::runtime_error>([&] { bc::refresh_surface_loads(world.registry, bake); },
                                             entity_to_string(l2) + " has no SurfaceLoad");
}

// ---- through the world ------------------------------------------------------

// A bar along x, clamped at x = 0, pulled by a traction on its x = L end.
// With Poisson's ratio 0 a corotational bar under a uniform end stress is in
// uniaxial stress and its sections move by t x / E. The loaded quads are
// split in two triangles whose thirds weigh the diagonal corners twice, so
// the end sees that stress only on average: the section midway and the
// end's mean displacement match, node by node the end matches to a fraction.
TEST(SurfaceLoadWorld, EndTractionStretchesABarByTLOverE) {
    const double E = 1e6, L = 2.0, t = 1e3;
    World world = make_world(static_config());
    const Entity bar = fem::add_hex_solid(world, make_beam_hex_mesh({L, 0.5, 0.5}, {8, 2, 2}),
                                          Corotational(LameParams{E / 2, 0.0}), 1000.0);
    fem::pin_face(world, bar, 0, 0.0);
    const std::vector<std::int32_t> end = faces_where(world, bar, [&](const Eigen::Vector3d& p) {
        return std::abs(p.x() - L) < 1e-9;
    });
    ASSERT_EQ(end.size(), 8u);
    RowMatX3d tr(static_cast<Eigen::Index>(end.size()), 3);
    tr.rowwise() = Eigen::RowVector3d(t, 0, 0);
    const Entity load = bc::attach_surface_load(world, bar, end, tr);

    // Loaded faces are rows of the published surface: the same triangles.
    const SurfaceRegistry& surfaces = *simulator_of(world).published_data().find<SurfaceRegistry>();
    ASSERT_EQ(surfaces.size(), 1u);
    const RowMatX3i F = fem::read_surface_triangles(world, bar);
    const RowMatX3d rest = world.registry.get<RestPositions>(bar).value;
    for (std::int32_t f : end)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(surfaces[0].mesh.V.row(surfaces[0].mesh.F(f, k)), rest.row(F(f, k)));

    world.step();
    ASSERT_TRUE(world.last_report().converged);
    const RowMatX3d u = fem::read_positions(world, bar) - rest;
    const double tip = t * L / E;
    double end_mean = 0.0;
    int end_count = 0;
    for (Eigen::Index i = 0; i < u.rows(); ++i) {
        const double x = rest(i, 0);
        if (std::abs(x - L / 2) < 1e-9) {
            EXPECT_NEAR(u(i, 0), tip / 2, 1e-3 * tip) << "node " << i;
            EXPECT_NEAR(u.row(i).tail<2>().norm(), 0.0, 1e-3 * tip);
        }
        if (std::abs(x - L) < 1e-9) {
            end_mean += u(i, 0);
            ++end_count;
            EXPECT_NEAR(u(i, 0), tip, 0.1 * tip);
        }
    }
    ASSERT_EQ(end_count, 9);
    EXPECT_NEAR(end_mean / end_count, tip, 1e-3 * tip);

    // Tractions set to zero between steps remove the load from the next step.
    bc::set_tractions(world, load, RowMatX3d::Zero(8, 3));
    world.step();
    EXPECT_LT(max_abs(fem::read_positions(world, bar) - rest), 1e-9);

    // Twice the traction, twice the stretch, up to the small rotations the
    // uneven end load makes.
    bc::set_tractions(world, load, 2.0 * tr);
    world.step();
    EXPECT_LT(max_abs(fem::read_positions(world, bar) - rest - 2.0 * u), 1e-3 * tip);
}

// The boundary of a FEM body is known at the call, so a face index equal to
// its triangle count is refused there; the world then steps as if the call had
// never been made.
TEST(SurfaceLoadWorld, AFaceIndexEqualToTheTriangleCountIsRefusedAtTheCall) {
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    fem::pin_face(world, body, 2, 0.0);
    const std::int32_t T = static_cast<std::int32_t>(fem::read_surface_triangles(world, body).rows());
    const WorldFingerprint before = fingerprint(world);
    expect_throw_message<std::invalid_argument>(
        [&] { bc::attach_surface_load(world, body, {T - 1, T}, tractions_of({{0, 0, 1}, {0, 0, 1}})); },
        "surface load: load_face index out of range for the loaded body");
    EXPECT_TRUE(fingerprint(world) == before);
    world.step();
    EXPECT_TRUE(world.last_report().converged);
}

// A body no module publishes a surface for is only found out at the first
// step; the step builds nothing, and once the load is removed the world steps
// as one that never had it.
TEST(SurfaceLoadWorld, ALoadOnABodyWithoutSurfaceFailsTheFirstStepAndCanBeRemoved) {
    WorldConfig c;
    c.timestep = 0.01;
    c.gravity = {0.0, 0.0, -9.81};
    const auto scene = [&](World& w) { return add_box(w, {1, 1, 1}, {1, 1, 1}); };
    World control = make_world(c);
    const Entity control_box = scene(control);
    control.step();

    World world = make_world(c);
    const Entity box = scene(world);
    const Entity bare = world.registry.create();
    world.registry.emplace<BodyTag>(bare);
    const Entity load = bc::attach_surface_load(world, bare, {0}, tractions_of({{0, 0, 1}}));
    for (int k = 0; k < 2; ++k) {
        expect_throw_message<std::runtime_error>(
            [&] { world.step(); },
            "surface load: no boundary surface published for the loaded body (its module publishes none on this "
            "backend)");
        EXPECT_EQ(world.simulator, nullptr);
    }
    world.registry.destroy(load);
    world.step();
    EXPECT_EQ(fem::read_positions(world, box), fem::read_positions(control, control_box));
    EXPECT_LT(fem::read_positions(world, box).col(2).maxCoeff(), 1.0 - 1e-4);  // it fell
}

}  // namespace
}  // namespace quoril::test
