// Subspace muscles: the world functions, the fibre check, the reduced
// operators against the full-space operator, the muscle terms (finite
// differences, pushes, skipped actuations), the module's wiring and the
// refusals at the first step.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/assembler.hpp"
#include "core/parent_body.hpp"
#include "fem/solid_api.hpp"
#include "subspace/subspace_module_support.hpp"
#include "subspace/subspace_muscle_term.hpp"
#include "subspace/subspace_muscles.hpp"
#include "subspace/subspace_precompute.hpp"
#include "subspace/subspace_elastic_support.hpp"
#include "subspace/subspace_stages.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

// Directions are stored exactly as given, not normalised, so tests can pass lengths such as 2 or
// 1e-13 and see how the code under test treats them. Without a third argument the muscle is
// passive, with actuation 0.
SubspaceMuscle muscle_of(std::vector<Eigen::Vector3d> directions, double k, double alpha = 0.0) {
    SubspaceMuscle m;
    m.directions = std::move(directions);
    m.stiffness = k;
    m.actuation = alpha;
    return m;
}

// The accepted inputs show what the check returns: unit directions, with a uniform field kept as
// one entry.
TEST(SubspaceMuscles, FiberFieldChecksInOrder) {
    const char* p = "subspace muscle";
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::validate_fiber_field(muscle_of({}, 1.0), 3, p); }, "subspace muscle: empty fiber field");
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::validate_fiber_field(muscle_of({{1, 0, 0}, {0, 1, 0}}, 1.0), 1, p); },
        "subspace muscle: muscle fiber field has 2 directions, expected 1 (uniform) or num_elements (1)");
    // Three directions for three elements pass the count check, so the length check is what
    // refuses this field. The second entry is tiny but not zero, which shows that the test is a
    // threshold and not a comparison with exact zero.
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::validate_fiber_field(muscle_of({{1, 0, 0}, {0, 1e-13, 0}, {0, 0, 0}}, 1.0), 3, p); },
        "subspace muscle: muscle fiber direction is (near) zero");
    // One direction for seven elements means a uniform field. It comes back as a single entry
    // scaled to unit length, not as seven copies, so a caller has to handle a result of size 1.
    const auto one = subspace::validate_fiber_field(muscle_of({{0, 0, 2}}, 1.0), 7, p);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], Eigen::Vector3d(0, 0, 1));
    // With one element the uniform and per-element readings coincide. The length of (3, 4, 0) is
    // 5, which gives (0.6, 0.8, 0).
    const auto each = subspace::validate_fiber_field(muscle_of({{3, 4, 0}}, 1.0), 1, p);
    EXPECT_TRUE(each[0].isApprox(Eigen::Vector3d(0.6, 0.8, 0)));
    const double inf = std::numeric_limits<double>::infinity();
    // The bad direction comes second, after a valid one, so a check that looked at the first entry
    // alone would miss it. The NaN case also has an ordinary component of 1.
    for (const Eigen::Vector3d& d : {Eigen::Vector3d(std::nan(""), 0, 1), Eigen::Vector3d(0, -inf, 0)})
        expect_throw_message<std::invalid_argument>(
            [&] { subspace::validate_fiber_field(muscle_of({{1, 0, 0}, d}, 1.0), 2, p); },
            "subspace muscle: muscle fiber direction is not finite");
    // A finite direction whose squared norm overflows is still a direction.
    const auto huge = subspace::validate_fiber_field(muscle_of({{3e200, -4e200, 0}}, 1.0), 1, p);
    // Squaring 3e200 gives 9e400, beyond the range of a double, so a plain norm would be infinite
    // and the division would yield zeros. The true length is 5e200, hence 0.6 and -0.8.
    EXPECT_TRUE(huge[0].isApprox(Eigen::Vector3d(0.6, -0.8, 0)));
    expect_throw_message<std::invalid_argument>([&] { subspace::validate_muscle_gain(-1.0, p); },
                                                "subspace muscle: muscle stiffness must be finite and >= 0, got -1");
    // Zero is the inclusive lower bound. There is no expectation here because a throw would fail
    // the test by itself.
    subspace::validate_muscle_gain(0.0, p);
}

TEST(SubspaceMuscles, WorldFunctions) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    const Entity body = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    EXPECT_EQ(subspace::num_muscles(world, body), 0);
    // The stamp stands for the structure of the registry. A refused call has to leave it as it
    // was, while a successful add has to change it.
    const std::uint64_t stamp = structure_stamp(world.registry);
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::add_muscle(world, body, muscle_of({}, 1.0)); }, "subspace::add_muscle: empty fiber field");
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    const Entity m = subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, 2.0, 0.25));
    EXPECT_NE(structure_stamp(world.registry), stamp);
    EXPECT_EQ(world.registry.get<ParentBody>(m).body, body);
    EXPECT_EQ(subspace::actuation(world, m), 0.25);
    // Negative actuation is accepted; finiteness is the condition that the refusal cases further
    // down test for.
    subspace::set_actuation(world, m, -1.5);
    EXPECT_EQ(subspace::actuation(world, m), -1.5);
    EXPECT_EQ(subspace::num_muscles(world, body), 1);
    expect_throw_message<std::runtime_error>(
        [&] { subspace::add_muscle(world, Entity{777}, muscle_of({{1, 0, 0}}, 2.0)); },
        "Entity{777} is not an entity of this world");
    // Counting is lenient where adding is strict: an unknown entity has zero muscles and raises
    // nothing.
    EXPECT_EQ(subspace::num_muscles(world, Entity{777}), 0);
    EXPECT_EQ(subspace::num_muscles(world, body), 1);
    // A muscle is an entity of its own, linked to its body through ParentBody. Asking for the
    // muscles of a muscle therefore gives zero.
    EXPECT_EQ(subspace::num_muscles(world, m), 0);
    // A live entity without the component and a handle unknown to the world give different
    // messages, so both are tested.
    expect_throw_message<std::runtime_error>([&] { subspace::actuation(world, body); },
                                             entity_to_string(body) + " has no SubspaceMuscle");
    expect_throw_message<std::runtime_error>([&] { subspace::set_actuation(world, Entity{4000}, 1.0); },
                                             "Entity{4000} is not an entity of this world");
}

// The full-space muscle operator of a group, densely.
Eigen::MatrixXd full_operator(const ElasticGroup& group, const SubspaceMuscle& muscle, std::int64_t n3) {
    std::vector<subspace::MuscleTriplet> t;
    subspace::muscle_operator_elements(group, muscle, t, muscle.stiffness);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n3, n3);
    // Elements that share vertices produce the same row and column more than once, so the values
    // have to be summed. Plain assignment would keep just the last contribution.
    for (const auto& e : t) A(e.row, e.col) += e.value;
    return A;
}

// With positions x = x0 + B z, the form x'Ax expands to c0 + 2 f_r.z + z'A_r z, where A_r = B'AB,
// f_r = B'A x0 and c0 = x0'A x0. The test compares these three quantities with the dense operator,
// on hex and tet meshes and for uniform and per-element fibres.
TEST(SubspaceMuscles, ReducedOperatorsProjectTheFullOperator) {
    const HexMesh hex = make_beam_hex_mesh(Eigen::Vector3d(2.0, 1.0, 0.5), Eigen::Vector3i(2, 2, 1));
    const TetMesh tet = make_beam_tet_mesh(Eigen::Vector3d(1.0, 0.5, 0.5), Eigen::Vector3i(2, 1, 1));
    for (const bool use_tet : {false, true}) {
        SCOPED_TRACE(use_tet ? "tet" : "hex");
        World world = make_world(WorldConfig{});
        const RowMatX3d& rest = use_tet ? tet.vertices : hex.vertices;
        const Entity body = use_tet ? add_body_any_rank(world, tet, snh(), 1000.0, modal_basis(rest, 6))
                                    : add_body_any_rank(world, hex, snh(), 1000.0, modal_basis(rest, 6));
        BuiltModule built(world);
        const SubspaceBodyRuntime& rt = *built.module.data().runtimes[0];
        const std::int32_t E = rt.elastic_group->element_count();
        std::vector<Eigen::Vector3d> per_element;
        // These directions turn from element to element and have length sqrt(1 + 0.09), not 1. A
        // wrong element order or a missing normalisation would therefore show up in the
        // comparison.
        for (std::int32_t e = 0; e < E; ++e) per_element.emplace_back(std::cos(0.7 * e), std::sin(0.7 * e), 0.3);
        // Box volumes from the mesh sizes above: 1.0 * 0.5 * 0.5 = 0.25 for the tets and 2.0 * 1.0
        // * 0.5 = 1.0 for the hexes.
        const double volume = use_tet ? 0.25 : 1.0;
        for (const auto& dirs : {std::vector<Eigen::Vector3d>{{0, 0, 2}}, per_element}) {
            const SubspaceMuscle muscle = muscle_of(dirs, 3.5, 0.4);
            // The record is built directly from the body's runtime, so no muscle entity has to
            // exist in the world.
            const SubspaceMuscleRuntime r = subspace::build_subspace_muscle(rt, muscle);
            const Eigen::MatrixXd A = full_operator(*rt.elastic_group, muscle, rt.basis.x0.size());
            const Eigen::MatrixXd& B = rt.basis.B;
            const Eigen::VectorXd& x0 = rt.basis.x0;
            // Rounding error grows with the entries of A and, twice over, with those of B, so the
            // tolerances are relative to this product and to the element count.
            const double scale = A.cwiseAbs().maxCoeff() * B.cwiseAbs().maxCoeff() * B.cwiseAbs().maxCoeff();
            EXPECT_LT((r.A_r - B.transpose() * A * B).cwiseAbs().maxCoeff(), 1e-12 * scale * E);
            EXPECT_LT((r.f_r - B.transpose() * A * x0).cwiseAbs().maxCoeff(), 1e-11 * scale * E);
            // At rest a unit fibre has stretch 1, so the integral reduces to stiffness times
            // volume: 3.5 for the hexes and 0.875 for the tets.
            EXPECT_NEAR(r.c0, 3.5 * volume, 1e-12 * 3.5 * volume);  // k V at rest, whatever the direction
            EXPECT_NEAR(r.c0, x0.dot(A * x0), 1e-12);
            EXPECT_EQ(r.actuation, 0.4);
            // Rigid translations do not load it.
            for (int c = 0; c < 3; ++c) {
                Eigen::VectorXd t = Eigen::VectorXd::Zero(x0.size());
                // Coordinates are interleaved as x, y, z per vertex, so a stride of 3 starting at
                // c moves the whole mesh by one unit along axis c.
                for (Eigen::Index i = c; i < t.size(); i += 3) t[i] = 1.0;
                // Fibre stretch depends on differences between vertex positions, so a uniform
                // shift lies in the null space of A. This is also why a body with a purely
                // translational basis feels no muscle force.
                EXPECT_LT((A * t).cwiseAbs().maxCoeff(), 1e-12 * A.cwiseAbs().maxCoeff());
            }
        }
        (void)body;
    }
}

// Makes a runtime without a world or mesh, filling in just the reduced size and the muscle
// records. The index m shifts the matrix, the vector and the constant, so a term that mixed up two
// muscles would give different numbers.
SubspaceBodyRuntime runtime_with_muscles(int r, const std::vector<double>& alphas) {
    SubspaceBodyRuntime rt;
    rt.basis.r_modal = r;
    for (std::size_t m = 0; m < alphas.size(); ++m) {
        SubspaceMuscleRuntime rec;
        Eigen::MatrixXd G(r, r);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < r; ++j) G(i, j) = std::sin(1.0 + 0.3 * m + 0.9 * i + 0.4 * j);
        // G'G is symmetric and positive semidefinite, as a projected fibre operator is. Symmetry
        // matters for the derivative tests: the gradient of z'Az/2 equals Az only when A is
        // symmetric.
        rec.A_r = G.transpose() * G;
        rec.f_r.resize(r);
        for (int i = 0; i < r; ++i) rec.f_r[i] = std::cos(0.5 * i + m);
        rec.c0 = 2.0 + m;
        rec.actuation = alphas[m];
        rt.muscles.push_back(rec);
    }
    return rt;
}

// Gives a repeatable state with entries between -0.5 and 0.5. Entry 0 is exactly zero because
// sin(0) is zero.
Eigen::VectorXd state_vector(int n) {
    Eigen::VectorXd x(n);
    for (int i = 0; i < n; ++i) x[i] = std::sin(2.1 * i) * 0.5;
    return x;
}

TEST(SubspaceMuscleTerm, EnergyGradientAndHessianAgainstFiniteDifferences) {
    const SubspaceBodyRuntime rt = runtime_with_muscles(5, {0.7, -0.3, 0.0});
    // The term starts at offset 7 and has 5 coordinates, so it owns entries 7 to 11 of the 14. The
    // entries on both sides make a wrong offset visible.
    subspace::SubspaceMuscleTerm term(7, &rt);
    EXPECT_EQ(term.name(), "subspace_muscle");
    EXPECT_EQ(term.capability_flag(), 1);
    const Eigen::VectorXd x = state_vector(14);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(14);
    term.gradient(x, g);
    EXPECT_LT((g - fd_gradient(term, x, 1e-6)).cwiseAbs().maxCoeff(), 1e-6);
    // The 7 entries before the block and the 2 after it belong to other unknowns and must stay
    // untouched.
    EXPECT_TRUE(g.head(7).isZero() && g.tail(2).isZero());
    ReducedTestAssembler a;
    a.begin(0);
    term.hessian(x, a);
    // The generic term pushes scalar blocks, so 5 reduced coordinates give 5 * 5 = 25 of them. The
    // estimate has to agree with the number actually pushed.
    ASSERT_EQ(a.acc1.count, 25);
    EXPECT_EQ(term.hessian_nnz_estimate(), 25);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(14, 14);
    for (std::int64_t k = 0; k < 25; ++k) {
        const HessianBlock1& b = a.acc1.blocks[static_cast<std::size_t>(k)];
        // Blocks arrive row by row. For example, k = 7 is local row 1 and column 2, which is
        // global row 8 and column 9.
        EXPECT_EQ(b.row, 7 + k / 5);
        EXPECT_EQ(b.col, 7 + k % 5);
        H(b.row, b.col) += b.values[0];
    }
    EXPECT_LT((H - fd_hessian(term, x, 1e-4)).cwiseAbs().maxCoeff(), 1e-5);
    // At z = 0 a muscle holds (alpha / 2) c0 and pulls with alpha f_r.
    Eigen::VectorXd x0 = x;
    x0.segment(7, 5).setZero();
    // The constants c0 are 2 and 3 for the first two muscles, so the energy is 0.7 - 0.45 = 0.25.
    // The third has zero actuation and adds nothing.
    EXPECT_NEAR(term.energy(x0), 0.5 * 0.7 * 2.0 - 0.5 * 0.3 * 3.0, 1e-14);
}

TEST(SubspaceMuscleTerm, ZeroAndCancellingActuations) {
    // Both signs of zero are used, since -0.0 must count as zero too. Twelve coordinates fit the
    // generic term as well as a single handle, so the two terms can share this runtime, at offsets
    // 0 and 12.
    SubspaceBodyRuntime rt = runtime_with_muscles(12, {0.0, -0.0});
    subspace::SubspaceMuscleTerm generic(0, &rt);
    subspace::SubspaceHandlesMuscleTerm handles(12, &rt);
    const Eigen::VectorXd x = state_vector(24);
    EXPECT_EQ(generic.energy(x), 0.0);
    // The gradient adds into the caller's vector. Starting from 3.0 instead of zero reveals a term
    // that overwrites entries or clears them.
    Eigen::VectorXd g = Eigen::VectorXd::Constant(24, 3.0);
    generic.gradient(x, g);
    EXPECT_TRUE((g.array() == 3.0).all());
    ReducedTestAssembler a;
    a.begin(0);
    generic.hessian(x, a);
    handles.hessian(x, a);
    // Zero actuation drops the energy and gradient work but not the Hessian blocks: 12 * 12 = 144
    // scalar blocks and one 12 by 12 block are still pushed, holding zeros in the generic case.
    // The sparsity pattern thus stays the same when an actuation moves to or from zero.
    EXPECT_EQ(a.acc1.count, 144);
    EXPECT_EQ(a.acc12.count, 1);
    for (std::int64_t k = 0; k < a.acc1.count; ++k) EXPECT_EQ(a.acc1.blocks[static_cast<std::size_t>(k)].values[0], 0.0);
    // Equal operators with actuations 1 and -1 cancel.
    rt.muscles[1] = rt.muscles[0];
    // The terms were given the address of this runtime, so editing the records here is enough and
    // no term has to be rebuilt.
    rt.muscles[0].actuation = 1.0;
    rt.muscles[1].actuation = -1.0;
    // Exact equality is justified: the two contributions are the same number with opposite signs,
    // and their sum is exactly zero in floating point.
    EXPECT_EQ(generic.energy(x), 0.0);
    g.setZero();
    generic.gradient(x, g);
    EXPECT_TRUE(g.isZero());
}

TEST(SubspaceMuscleTerm, HandlesPushTwelveByTwelveBlocks) {
    const SubspaceBodyRuntime rt = runtime_with_muscles(24, {0.5});
    subspace::SubspaceHandlesMuscleTerm term(24, &rt);
    // Twenty-four coordinates make two handles of 12, so the estimate counts 2 * 2 = 4 dense
    // blocks and not 576 scalars.
    EXPECT_EQ(term.hessian_nnz_estimate(), 4);
    ReducedTestAssembler a;
    a.begin(0);
    term.hessian(state_vector(48), a);
    expect_two_handle_blocks(a.acc12, 0.5 * rt.muscles[0].A_r);
}

TEST(SubspaceMuscleModule, RecordsTermsAndActuationsFollowTheWorld) {
    World world = make_world(gravity_config());
    const HexMesh hex = two_hexes();
    const Entity a = subspace::add_hex_body(world, hex, snh(), 1000.0, handles_basis(hex.vertices, 1));
    const Entity b = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    const Entity plain = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    // The muscles of body b are created on either side of the one for body a. Records must
    // therefore be grouped by body while keeping creation order within a body.
    const Entity mb2 = subspace::add_muscle(world, b, muscle_of({{1, 0, 0}}, 2.0));
    // Two directions, one for each of the two elements, exercise the per-element field through the
    // full build.
    const Entity ma = subspace::add_muscle(world, a, muscle_of({{0, 1, 0}, {0, 0, 1}}, 1.0, 0.5));
    const Entity mb1 = subspace::add_muscle(world, b, muscle_of({{0, 0, 1}}, 3.0));
    const Entity solid = fem::add_hex_solid(world, hex, snh(), 1000.0);
    // A linear FEM solid is a valid parent for the add call, but the subspace module must not give
    // this muscle to one of its own bodies.
    subspace::add_muscle(world, solid, muscle_of({{1, 0, 0}}, 1.0));  // no body of the module
    BuiltModule built(world);
    const SubspaceModuleData& d = built.module.data();
    ASSERT_EQ(d.runtimes[0]->muscles.size(), 1u);
    ASSERT_EQ(d.runtimes[1]->muscles.size(), 2u);
    EXPECT_TRUE(d.runtimes[2]->muscles.empty());
    EXPECT_EQ(d.runtimes[0]->muscles[0].entity, ma);
    EXPECT_EQ(d.runtimes[1]->muscles[0].entity, mb2);  // creation order
    EXPECT_EQ(d.runtimes[1]->muscles[1].entity, mb1);
    EXPECT_EQ(d.runtimes[0]->muscles[0].actuation, 0.5);
    EXPECT_EQ(d.runtimes[0]->muscles[0].A_r.rows(), 12);
    const auto terms = built.module.make_energy_terms(built.layout, built.published, world.config);
    std::vector<std::string> names;
    for (const auto& t : terms) names.emplace_back(t->name());
    // Terms are listed body by body, with the muscle term last. Body b has two muscles but a
    // single muscle term, and the body without muscles has none, which gives 4 + 4 + 3 = 11 names.
    EXPECT_EQ(names, (std::vector<std::string>{"subspace_inertia", "subspace_gravity", "subspace_elastic",
                                               "subspace_muscle", "subspace_inertia", "subspace_gravity",
                                               "subspace_elastic", "subspace_muscle", "subspace_inertia",
                                               "subspace_gravity", "subspace_elastic"}));
    // Both muscle terms report the same name, so a cast is needed to tell them apart. The handles
    // basis selects the block version and the translation basis the generic one.
    EXPECT_NE(dynamic_cast<const subspace::SubspaceHandlesMuscleTerm*>(terms[3].get()), nullptr);
    EXPECT_NE(dynamic_cast<const subspace::SubspaceMuscleTerm*>(terms[7].get()), nullptr);
    // The sync-in rule copies the live actuations.
    subspace::set_actuation(world, mb1, 0.75);
    // Setting an actuation changes the value in the world, while the terms read the copy in the
    // runtime. This call carries the value across without rebuilding the reduced operators.
    subspace::copy_muscle_actuations(world.registry, built.module.data());
    EXPECT_EQ(d.runtimes[1]->muscles[1].actuation, 0.75);
    EXPECT_EQ(d.runtimes[1]->muscles[0].actuation, 0.0);
    (void)plain;
}

TEST(SubspaceMuscleModule, ActuationSetBetweenStepsActsFromTheNextStep) {
    WorldConfig config = gravity_config();
    // With gravity off, the muscle is the one load that can move the body away from rest.
    config.gravity = {0.0, 0.0, 0.0};
    World world = make_world(config);
    const HexMesh hex = two_hexes();
    // A modal basis is needed because it can deform. Under a pure translation basis the muscle
    // would exert no reduced force and the last expectation would fail.
    const Entity body = subspace::add_hex_body(world, hex, snh(), 1000.0, modal_basis(hex.vertices, 4));
    const Entity m = subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, 1e3));
    world.step();
    // The muscle exists but has actuation 0, so the first step must leave the reduced state at
    // exactly zero.
    EXPECT_TRUE(subspace::read_state(world, body).z.isZero());
    subspace::set_actuation(world, m, 1.0);
    world.step();
    EXPECT_FALSE(subspace::read_state(world, body).z.isZero());
}

// Everything the module's build would refuse is refused at the call, with the
// same message and nothing created; a control body then falls as it would
// in a world that never saw the calls.
TEST(SubspaceMuscleModule, BadMusclesAreRefusedAtTheCall) {
    const HexMesh hex = unit_cube_hex();
    // Both the tested world and the control world are filled by this one function, so that their
    // final states can be compared bit for bit.
    auto make = [&](World& world) {
        const Entity body = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
        const Entity m = subspace::add_muscle(world, body, muscle_of({{0, 0, 1}}, 10.0, 0.5));
        return std::pair{body, m};
    };
    World world = make_world(gravity_config());
    // The pair is unpacked into named constants because the lambdas below capture them, and C++17
    // does not let a lambda capture a structured binding.
    const std::pair<Entity, Entity> made = make(world);
    const Entity body = made.first;
    const Entity muscle = made.second;
    World stale_world = make_world(gravity_config());
    const Entity gone = subspace::add_hex_body(stale_world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    stale_world.registry.destroy(gone);
    // Creating another body after the destroy makes the stale handle a harder case: it must still
    // be refused even if the registry hands its slot out again.
    const Entity stale = subspace::add_hex_body(stale_world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    (void)stale;
    const Entity quadratic = fem::add_hex_solid(world, hex, snh(), 1000.0, ElementOrder::Quadratic);
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // The message is the full expected text. The flag picks the exception type: bad handles raise
    // runtime_error, while bad values and unsuitable parents raise invalid_argument, the default.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
        bool invalid_argument = true;
    };
    // The calls are stored here and run in the loop below, so the worlds they capture by reference
    // must outlive the table. The gain limit of 1.341e+154 is about the square root of the largest
    // double, so 1e300 is refused although it is finite.
    const std::vector<Case> cases = {
        {"never-returned handle", [&] { subspace::add_muscle(world, Entity{4321}, muscle_of({{1, 0, 0}}, 1.0)); },
         "Entity{4321} is not an entity of this world", false},
        {"stale handle", [&] { subspace::add_muscle(stale_world, gone, muscle_of({{1, 0, 0}}, 1.0)); },
         entity_to_string(gone) + " is not an entity of this world", false},
        {"a muscle as body", [&] { subspace::add_muscle(world, muscle, muscle_of({{1, 0, 0}}, 1.0)); },
         "subspace::add_muscle: " + entity_to_string(muscle) +
             " is neither a subspace body nor a linear hex or tet FEM solid"},
        {"quadratic solid", [&] { subspace::add_muscle(world, quadratic, muscle_of({{1, 0, 0}}, 1.0)); },
         "subspace::add_muscle: " + entity_to_string(quadratic) +
             " is neither a subspace body nor a linear hex or tet FEM solid"},
        {"NaN gain", [&] { subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, nan)); },
         "subspace::add_muscle: muscle stiffness must be finite and >= 0, got nan"},
        {"infinite gain", [&] { subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, inf)); },
         "subspace::add_muscle: muscle stiffness must be finite and >= 0, got inf"},
        {"negative gain", [&] { subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, -0.5)); },
         "subspace::add_muscle: muscle stiffness must be finite and >= 0, got -0.5"},
        // Finite, but its fibre energy and forces overflow at every step.
        {"gain 1e300", [&] { subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, 1e300)); },
         "subspace::add_muscle: muscle stiffness 1e+300 gives fibre forces that overflow the energy (it must stay "
         "below 1.341e+154)"},
        {"NaN actuation", [&] { subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, 1.0, nan)); },
         "subspace::add_muscle: actuation must be finite"},
        {"two directions on one element",
         [&] { subspace::add_muscle(world, body, muscle_of({{1, 0, 0}, {0, 1, 0}}, 1.0)); },
         "subspace muscle: muscle fiber field has 2 directions, expected 1 (uniform) or num_elements (1)"},
        {"near-zero direction", [&] { subspace::add_muscle(world, body, muscle_of({{0, 0, 1e-13}}, 1.0)); },
         "subspace muscle: muscle fiber direction is (near) zero"},
        {"infinite direction", [&] { subspace::add_muscle(world, body, muscle_of({{inf, 0, 0}}, 1.0)); },
         "subspace muscle: muscle fiber direction is not finite"},
        {"NaN actuation set", [&] { subspace::set_actuation(world, muscle, nan); },
         "subspace::set_actuation: value must be finite"},
        {"infinite actuation set", [&] { subspace::set_actuation(world, muscle, -inf); },
         "subspace::set_actuation: value must be finite"},
    };
    // The baselines are taken after the whole setup, including the quadratic solid, so a
    // difference inside the loop comes from a refused call.
    const std::size_t alive = world.registry.alive();
    const std::uint64_t stamp = structure_stamp(world.registry);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.invalid_argument) {
            expect_throw_message<std::invalid_argument>(c.call, c.message);
        } else {
            expect_throw_message<std::runtime_error>(c.call, c.message);
        }
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(subspace::num_muscles(world, body), 1);
        // A refused actuation must also leave the earlier value in place, not store the bad one
        // and then throw.
        EXPECT_EQ(subspace::actuation(world, muscle), 0.5);
    }
    // The quadratic solid served the refusal case alone. It is removed before stepping so that
    // this world holds the same body and muscle as the control.
    world.registry.destroy(quadratic);
    World control = make_world(gravity_config());
    const Entity control_body = make(control).first;
    for (int i = 0; i < 3; ++i) {
        world.step();
        control.step();
    }
    // The comparison is exact, with no tolerance, because both worlds should carry out identical
    // arithmetic.
    EXPECT_EQ(subspace::read_state(world, body).z, subspace::read_state(control, control_body).z);
    // Guards against a hollow match: two bodies that both stayed at rest would pass the equality
    // above.
    EXPECT_LT(subspace::read_state(world, body).z[2], 0.0);
}

TEST(SubspaceMuscleModule, AMuscleThatLostItsParentIsRefusedAtTheFirstStep) {
    const HexMesh hex = unit_cube_hex();
    World world = make_world(gravity_config());
    const Entity body = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    const Entity m = subspace::add_muscle(world, body, muscle_of({{1, 0, 0}}, 1.0));
    // Removing the component directly goes round the checks of the add call and leaves a live
    // muscle that names no body. The step must report it instead of skipping it silently.
    world.registry.remove<ParentBody>(m);
    expect_throw_message<std::runtime_error>([&] { world.step(); }, entity_to_string(m) + " has no ParentBody");
}

TEST(SubspaceModuleLayout, GenericBodiesBesideAResizedParticleGridAreRefused) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    subspace::add_hex_body(world, hex, snh(), 1000.0, handles_basis(hex.vertices, 1));
    {
        // The second argument is false and the test calls initialize itself, because the extra
        // block has to be added and the state allocated first.
        BuiltModule handles_only(world, false);
        handles_only.layout.add_block(StateBlock{"mpm_grid", 5, 3, BlockKind::Nodal, 1.0});
        handles_only.layout.allocate_state();
        // A world with just a handles body must be accepted beside the grid block. A throw here
        // would fail the test, so no expectation is written.
        handles_only.module.initialize(world.registry, world.config, handles_only.layout, handles_only.published);
    }
    // One body with a translation basis is enough to bring in the generic path, even though the
    // handles body is still present.
    subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    BuiltModule built(world, false);
    built.layout.add_block(StateBlock{"mpm_grid", 5, 3, BlockKind::Nodal, 1.0});
    built.layout.allocate_state();
    expect_throw_message<std::runtime_error>(
        [&] { built.module.initialize(world.registry, world.config, built.layout, built.published); },
        "SubspaceModule: subspace bodies on the generic (reduced-block) path cannot share a world with MPM "
        "particles: the particle grid is resized before every step, which moves the reduced coordinates that their "
        "contact surfaces, lifts and boundary conditions address. Simulate them in separate worlds, or give the "
        "subspace bodies a handles basis (basis_kind \"handles\").");
}

}  // namespace
}  // namespace quoril::test
