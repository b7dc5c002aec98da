// The subspace module: body order, the path rule and handles check, block
// names and offsets, the force-scalar variable, initialisation (M_r, g_r,
// rest shape, locations) and its refusals, and the terms per body.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_module.hpp"
#include "subspace/subspace_elastic_term.hpp"
#include "subspace/subspace_module_support.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

std::vector<std::string> module_names(const Registry& registry) {
    std::vector<std::string> names;
    for (const ModuleSpec& s : default_module_specs(registry)) names.push_back(s.name);
    return names;
}

// The same registry is asked twice: before the FEM solid is added the list holds the subspace
// module alone, afterwards it also holds fem, after subspace.
TEST(SubspaceModule, OnlySubspaceBodiesNeedNoFemModule) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    EXPECT_EQ(module_names(world.registry), (std::vector<std::string>{"subspace"}));
    fem::add_hex_solid(world, hex, snh(), 1000.0);
    EXPECT_EQ(module_names(world.registry), (std::vector<std::string>{"subspace", "fem"}));
}

TEST(SubspaceModule, NoBodiesIsRefused) {
    World world = make_world(WorldConfig{});
    SubspaceModule module;
    StateLayout layout;
    expect_throw_message<std::invalid_argument>(
        [&] { module.declare_state(layout, world.registry, world.config); },
        "SubspaceModule: no world entities carry a SubspaceBody component. Add a body with `subspace::add_hex_body` "
        "/ `subspace::add_tet_body` before constructing the simulator.");
    // The refusal must come before any block is declared, or the caller would be left with a
    // half-filled layout.
    EXPECT_TRUE(layout.blocks.empty());
}

// The cube has 8 nodes and so 24 rows, fewer than the 40 and 52 columns, so these bases have
// dependent columns. What is checked is grouping: bodies 0 and 2 share the 40-dof block although
// body 1 was added between them.
TEST(SubspaceModule, GenericBodiesShareOneBlockPerReducedSizeInOrderOfFirstAppearance) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    const Entity b0 = add_body_any_rank(world, hex, snh(), 1000.0, modal_basis(hex.vertices, 40));
    const Entity b1 = add_body_any_rank(world, hex, snh(), 1000.0, modal_basis(hex.vertices, 52));
    const Entity b2 = add_body_any_rank(world, hex, snh(), 1000.0, modal_basis(hex.vertices, 40));
    BuiltModule built(world);
    const SubspaceModuleData& d = built.module.data();
    ASSERT_EQ(d.groups.size(), 2u);
    EXPECT_EQ(d.groups[0].name, "subspace_r40");
    EXPECT_EQ(d.groups[1].name, "subspace_r52");
    EXPECT_EQ(d.groups[0].members, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(d.groups[1].members, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(d.index_in_group, (std::vector<std::int32_t>{0, 0, 1}));
    EXPECT_EQ(d.group_of, (std::vector<std::int32_t>{0, 1, 0}));
    // -1 marks a body, or a block, that has no place on the handles path.
    EXPECT_EQ(d.handle_base, (std::vector<std::int32_t>{-1, -1, -1}));
    EXPECT_EQ(d.affine_block, -1);
    EXPECT_FALSE(built.layout.has_block("affine_subspace"));
    const StateBlock& blk40 = built.layout.block("subspace_r40");
    EXPECT_EQ(blk40.count, 2);
    EXPECT_EQ(blk40.dofs_per_node, 40);
    EXPECT_EQ(blk40.kind, BlockKind::Reduced);
    const std::int32_t o40 = built.layout.block_offset("subspace_r40");
    const std::int32_t o52 = built.layout.block_offset("subspace_r52");
    // A body's first dof is its block's offset plus its index in the group times r, which for body
    // 2 is o40 + 1 * 40.
    EXPECT_EQ(d.dof_offset, (std::vector<std::int32_t>{o40, o52, o40 + 40}));
    EXPECT_EQ(d.entities, (std::vector<Entity>{b0, b1, b2}));
    // The location counts in block nodes: a generic body is one node of r dofs, so body 2 is node
    // 1 of the 40-dof block.
    const BodyDofLocation& loc2 = world.registry.get<BodyDofLocation>(b2);
    EXPECT_EQ(loc2.block, d.groups[0].block);
    EXPECT_EQ(loc2.first_node, 1);
    EXPECT_EQ(loc2.node_count, 1);
}

TEST(SubspaceModule, OneReducedSizeGivesTheBlockNamedSubspace) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    BuiltModule built(world);
    ASSERT_EQ(built.layout.blocks.size(), 1u);
    // With a single reduced size the name carries no _r suffix. The translation basis has 3
    // columns, so the second body starts at dof 3.
    EXPECT_EQ(built.layout.blocks[0].name, "subspace");
    EXPECT_EQ(built.layout.blocks[0].count, 2);
    EXPECT_EQ(built.module.data().dof_offset, (std::vector<std::int32_t>{0, 3}));
}

// Handles bodies are laid end to end in one block of 12-dof nodes, one node per handle: 3 + 5 = 8
// nodes, with bases 0 and 3. The generic body keeps its own block and gets no handle base.
TEST(SubspaceModule, HandlesBodiesShareTheAffineSubspaceBlock) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = two_hexes();
    const Entity generic = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    const Entity h3 = add_body_any_rank(world, hex, snh(), 1000.0, handles_basis(hex.vertices, 3));
    const Entity h5 = add_body_any_rank(world, hex, snh(), 1000.0, handles_basis(hex.vertices, 5));
    BuiltModule built(world);
    const SubspaceModuleData& d = built.module.data();
    EXPECT_EQ(d.path, (std::vector<SubspacePath>{SubspacePath::Generic, SubspacePath::Handles, SubspacePath::Handles}));
    EXPECT_EQ(d.total_handles, 8);
    EXPECT_EQ(d.handles_body_count, 2);
    EXPECT_EQ(d.handle_base, (std::vector<std::int32_t>{-1, 0, 3}));
    EXPECT_EQ(d.affine_block_name, "affine_subspace");
    const StateBlock& blk = built.layout.block("affine_subspace");
    EXPECT_EQ(blk.count, 8);
    EXPECT_EQ(blk.dofs_per_node, 12);
    EXPECT_EQ(blk.kind, BlockKind::Nodal);
    EXPECT_EQ(d.affine_offset, built.layout.block_offset("affine_subspace"));
    EXPECT_EQ(d.dof_offset[1], d.affine_offset);
    EXPECT_EQ(d.dof_offset[2], d.affine_offset + 36);
    // The affine block does not count as a reduced size, so the one generic size still gets the
    // plain name.
    EXPECT_EQ(d.dof_offset[0], built.layout.block_offset("subspace"));
    EXPECT_EQ(d.group_of, (std::vector<std::int32_t>{0, -1, -1}));
    const BodyDofLocation& loc = world.registry.get<BodyDofLocation>(h5);
    EXPECT_EQ(loc.block, d.affine_block);
    EXPECT_EQ(loc.first_node, 3);
    EXPECT_EQ(loc.node_count, 5);
    EXPECT_EQ(world.registry.get<BodyDofLocation>(h3).first_node, 0);
    EXPECT_EQ(world.registry.get<BodyDofLocation>(generic).node_count, 1);
}

// A basis takes the handles path when its kind matches exactly and it has no modal columns: the
// trailing space in "handles " and r_modal = 2 each send a body to the generic path, where the
// structure check does not run.
TEST(SubspaceModule, PathRuleAndForceScalarVariable) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    Basis handles = handles_basis(hex.vertices, 2);
    Basis with_modal = handles;  // a "handles" basis with modal columns stays generic, unchecked
    with_modal.r_modal = 2;
    with_modal.B.conservativeResize(Eigen::NoChange, 26);
    with_modal.B.rightCols(2).setOnes();
    with_modal.B(1, 0) = 5.0;  // would fail the structure check
    Basis other_kind = handles;
    other_kind.basis_kind = "handles ";
    add_body_any_rank(world, hex, snh(), 1000.0, handles);
    add_body_any_rank(world, hex, snh(), 1000.0, with_modal);
    add_body_any_rank(world, hex, snh(), 1000.0, other_kind);
    {
        BuiltModule built(world, false);
        EXPECT_EQ(built.module.data().path,
                  (std::vector<SubspacePath>{SubspacePath::Handles, SubspacePath::Generic, SubspacePath::Generic}));
        std::vector<std::string> names;
        for (const StateBlock& b : built.layout.blocks) names.push_back(b.name);
        // The affine block comes first, then the generic sizes by first appearance: 26 from the
        // second body, 24 from the third.
        EXPECT_EQ(names, (std::vector<std::string>{"affine_subspace", "subspace_r26", "subspace_r24"}));
    }
    for (const char* value : {"", "1"}) {
        // Declared before built, so the variable is in place during the build and env outlives the
        // module.
        ScopedEnv env(force_scalar_env, value);
        BuiltModule built(world);
        const SubspaceModuleData& d = built.module.data();
        EXPECT_EQ(d.path, std::vector<SubspacePath>(3, SubspacePath::Generic));
        EXPECT_EQ(d.affine_block, -1);
        EXPECT_EQ(d.handles_body_count, 0);
        // Forced onto the generic path, the first body has the same 24 columns as the third, so
        // they share a block and the third starts 24 dofs in.
        EXPECT_EQ(built.layout.block("subspace_r24").count, 2);
        EXPECT_EQ(d.dof_offset[2], built.layout.block_offset("subspace_r24") + 24);
    }
}

// For node i and handle k, each 3 x 3 block of a handles basis must be one scalar times the
// identity. With 12 nodes and 3 handles B is 36 x 36, and the edits index it as row 3i + c, column
// 12k + 3j + c.
TEST(SubspaceModule, HandlesStructureCheck) {
    const RowMatX3d rest = two_hexes().vertices;  // 12 nodes
    const Basis good = handles_basis(rest, 3);
    const std::string group_major = "subspace: handles basis is not group-major B[3i+c, 12k+3j+c] = w_k(i) * aug_j(i)";
    struct Case {
        const char* name;
        std::function<void(Eigen::MatrixXd&)> edit;
        std::string message;  // empty: passes
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Negative zero passes because it compares equal to zero, and an all-zero block is still a
    // multiple of the identity. NaN compares unequal even to itself, so it must be refused both as
    // the first diagonal entry of a block and as a later one. Empty matrices pass: 0 is a multiple
    // of 3 and of 12, and no block is left to check.
    const std::vector<Case> cases = {
        {"good", [](Eigen::MatrixXd&) {}, ""},
        {"negative zero off the diagonal", [](Eigen::MatrixXd& B) { B(3 * 4 + 1, 12 * 1 + 3 * 2) = -0.0; }, ""},
        {"zero diagonal block", [](Eigen::MatrixXd& B) { B.block(3 * 2, 12 * 2 + 3, 3, 3).setZero(); }, ""},
        {"off-diagonal at node 4 handle 1, a later node's lower handle too",
         [](Eigen::MatrixXd& B) {
             B(3 * 4 + 1, 12 * 1 + 3 * 2) = 1e-3;
             // Column 1 in row 21 is off the diagonal too, for node 7 and handle 0. Node 4 must
             // still be reported, so the scan goes through nodes first and handles within a node.
             B(3 * 7, 12 * 0 + 1) = 2.0;
         },
         group_major + " (node 4, handle 1)"},
        {"unequal diagonal", [](Eigen::MatrixXd& B) { B(3 * 9 + 2, 12 * 2 + 3 * 3 + 2) += 1.0; },
         group_major + " (node 9, handle 2)"},
        {"NaN diagonal", [nan](Eigen::MatrixXd& B) { B(3 * 0, 12 * 0) = nan; }, group_major + " (node 0, handle 0)"},
        {"NaN on a later diagonal", [nan](Eigen::MatrixXd& B) { B(3 * 5 + 1, 12 * 2 + 1) = nan; },
         group_major + " (node 5, handle 2)"},
        {"rows not a multiple of 3", [](Eigen::MatrixXd& B) { B.conservativeResize(35, Eigen::NoChange); },
         "subspace: a handles basis must be 3N x 12K, got 35 x 36"},
        {"columns not a multiple of 12", [](Eigen::MatrixXd& B) { B.conservativeResize(Eigen::NoChange, 30); },
         "subspace: a handles basis must be 3N x 12K, got 36 x 30"},
        {"no nodes", [](Eigen::MatrixXd& B) { B.resize(0, 36); }, ""},
        {"no handles", [](Eigen::MatrixXd& B) { B.resize(36, 0); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::MatrixXd B = good.B;
        c.edit(B);
        if (c.message.empty()) {
            EXPECT_NO_THROW(subspace::check_handles_basis(B));
        } else {
            expect_throw_message<std::invalid_argument>([&] { subspace::check_handles_basis(B); }, c.message);
        }
    }
}

TEST(SubspaceModule, BodiesFollowCreationOrderNotEntityIndex) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    const Entity plain = fem::add_hex_solid(world, hex, snh(), 1000.0);
    const Entity first = add_body_any_rank(world, hex, snh(), 1000.0, modal_basis(hex.vertices, 4));
    // Destroying the solid frees its low index for the second body, so sorting by entity index
    // would put the second body ahead of the first. The assert below makes sure the reuse took
    // place.
    world.registry.destroy(plain);
    const Entity second = add_body_any_rank(world, hex, snh(), 1000.0, modal_basis(hex.vertices, 6));
    ASSERT_LT(entity_index(second), entity_index(first));
    BuiltModule built(world);
    EXPECT_EQ(built.module.data().entities, (std::vector<Entity>{first, second}));
    EXPECT_EQ(built.module.data().groups[0].r, 4);
}

TEST(SubspaceModule, InitializationBuildsReducedMassAndGravityAroundTheMeshRestShape) {
    WorldConfig config = gravity_config();
    World world = make_world(config);
    const HexMesh hex = two_hexes();
    Basis basis = modal_basis(hex.vertices, 4);
    basis.x0.setConstant(123.0);  // the file's rest shape is not used
    const Entity e = subspace::add_hex_body(world, hex, snh(), 700.0, basis);
    BuiltModule built(world);
    const SubspaceBodyRuntime& rt = *built.module.data().runtimes.at(0);
    // Lumped masses: each hex's mass split over its eight nodes.
    Eigen::VectorXd m(36);
    for (int j = 0; j < 12; ++j) {
        // Nodes at x = 1 belong to both hexes. Each unit hex weighs 700, giving 87.5 per node and
        // 175 at the four shared ones; the total is 8 * 87.5 + 4 * 175 = 1400.
        const bool shared = hex.vertices(j, 0) == 1.0;
        m.segment<3>(3 * j).setConstant(700.0 / 8.0 * (shared ? 2.0 : 1.0));
    }
    const Eigen::MatrixXd expected_mass = basis.B.transpose() * m.asDiagonal() * basis.B;
    EXPECT_LT((rt.reduced_mass - expected_mass).norm(), 1e-10 * expected_mass.norm());
    Eigen::VectorXd g(36);
    for (int j = 0; j < 12; ++j) g.segment<3>(3 * j) << config.gravity[0], config.gravity[1], config.gravity[2];
    // The minus sign makes this the gradient of the gravity potential with respect to z, not the
    // force.
    const Eigen::VectorXd expected_gravity = -(basis.B.transpose() * m.cwiseProduct(g));
    EXPECT_LT((rt.reduced_gravity - expected_gravity).norm(), 1e-10 * expected_gravity.norm());
    for (int j = 0; j < 12; ++j)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(rt.basis.x0[3 * j + c], hex.vertices(j, c));
    EXPECT_EQ(rt.h, config.timestep);
    EXPECT_EQ(rt.dt, config.timestep);
    EXPECT_EQ(rt.gravity, config.gravity);
    EXPECT_FALSE(rt.has_history);
    EXPECT_EQ(rt.z, Eigen::VectorXd::Zero(4));
    ASSERT_TRUE(rt.elastic_group);
    EXPECT_EQ(rt.elastic_group->element_count(), 2);
    EXPECT_EQ(rt.elastic_group->name, "elastic_hex_q1_stable_neohookean");
    // The published entry is the module's own data object, not a copy, so it must not be used
    // after the module is gone.
    EXPECT_EQ(built.published.find<SubspaceModuleData>(), &built.module.data());
    (void)e;
}

TEST(SubspaceModule, SingleColumnBasisAndZeroGravity) {
    WorldConfig config;
    config.gravity = {0.0, 0.0, 0.0};
    World world = make_world(config);
    const TetMesh tet = unit_tet();
    Basis b = modal_basis(tet.vertices, 1);
    subspace::add_tet_body(world, tet, snh(), 600.0, b);
    BuiltModule built(world);
    const SubspaceBodyRuntime& rt = *built.module.data().runtimes.at(0);
    ASSERT_EQ(rt.reduced_mass.rows(), 1);
    double expected = 0.0;
    // The unit tet has volume 1/6, so its mass is 100 and each of the four nodes gets 25; with one
    // column the reduced mass is 25 times the sum of squared entries.
    for (int k = 0; k < 12; ++k) expected += 600.0 / 6.0 / 4.0 * b.B(k, 0) * b.B(k, 0);
    EXPECT_NEAR(rt.reduced_mass(0, 0), expected, 1e-12 * expected);
    EXPECT_EQ(rt.reduced_gravity, Eigen::VectorXd::Zero(1));
}

// Each body contributes a run of terms in body order with its elastic term last. Static drops the
// inertia term, QuasiStatic keeps it.
TEST(SubspaceModule, TermsPerBodyInBodyOrderAndNoInertiaWhenStatic) {
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2, TimeStepping::QuasiStatic,
                                TimeStepping::Static}) {
        World world = make_world(gravity_config(scheme));
        const HexMesh hex = unit_cube_hex();
        subspace::add_hex_body(world, hex, snh(), 1000.0, handles_basis(hex.vertices, 1), false);
        subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices), true);
        BuiltModule built(world);
        std::vector<std::string> names;
        const auto terms = built.module.make_energy_terms(built.layout, built.published, world.config);
        for (const auto& t : terms) names.emplace_back(t->name());
        if (scheme == TimeStepping::Static) {
            EXPECT_EQ(names, (std::vector<std::string>{"subspace_gravity", "subspace_elastic", "subspace_gravity",
                                                       "subspace_elastic"}));
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"subspace_inertia", "subspace_gravity", "subspace_elastic",
                                                       "subspace_inertia", "subspace_gravity", "subspace_elastic"}));
        }
        // The handles body gets the handles class, each with its own projection flag.
        using Handles = subspace::SubspaceHandlesElasticTerm<SolidDiscretization::hex_q1, MaterialModel::StableNeoHookean>;
        using Generic = subspace::SubspaceElasticTerm<SolidDiscretization::hex_q1, MaterialModel::StableNeoHookean>;
        // Run length is 3, or 2 for Static, so the elastic terms of the two bodies sit at indices
        // 2 and 5, or 1 and 3.
        const std::size_t per_body = terms.size() / 2;
        // dynamic_cast gives null for another class, so the assert checks both the class and,
        // through its template arguments, the element and material.
        const auto* h = dynamic_cast<const Handles*>(terms[per_body - 1].get());
        const auto* g = dynamic_cast<const Generic*>(terms[2 * per_body - 1].get());
        ASSERT_TRUE(h && g);
        EXPECT_FALSE(h->project_positive_definite());
        EXPECT_TRUE(g->project_positive_definite());
        EXPECT_EQ(h->dof_offset(), built.module.data().dof_offset[0]);
        EXPECT_EQ(g->dof_offset(), built.module.data().dof_offset[1]);
        std::vector<std::string> stages;
        // The range needs one common pointer type, and release() hands over ownership, so each
        // stage is deleted once its name has been copied.
        for (auto* s : {built.module.make_sync_in_stage().release(), built.module.make_predictor_stage().release(),
                        built.module.make_integrate_stage().release(), built.module.make_sync_out_stage().release()}) {
            stages.emplace_back(s->name());
            delete s;
        }
        EXPECT_EQ(stages, (std::vector<std::string>{"subspace.sync_in", "subspace_predictor", "subspace_integrate",
                                                    "subspace.sync_out"}));
    }
}

// Refusals at the first step: the message, and a world left as it was. The
// adders refuse these bases (test_subspace_api); a record edited since is
// still refused here.
TEST(SubspaceModule, FirstStepRefusalsLeaveTheWorldUnchanged) {
    const HexMesh hex = unit_cube_hex();
    struct Case {
        const char* name;
        std::function<void(World&)> add;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"broken handles basis",
         [&](World& w) {
             const Entity e = subspace::add_hex_body(w, hex, snh(), 1000.0, handles_basis(hex.vertices, 2));
             // Row 18, column 13 is node 6, handle 1, off the diagonal of its block. The adder has
             // already accepted the basis, so the check at the first step is the one that catches
             // this.
             w.registry.get<SubspaceBody>(e).basis.B(3 * 6, 12 + 1) = 0.5;
         },
         "subspace: handles basis is not group-major B[3i+c, 12k+3j+c] = w_k(i) * aug_j(i) (node 6, handle 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = make_world(gravity_config());
        // A valid body goes in first, so a step that changed bodies one at a time before checking
        // them all would leave traces on it. It is also the first entity of the world, which the
        // reads through Entity{0} below rely on.
        subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
        c.add(world);
        const std::size_t alive = world.registry.alive();
        const std::uint64_t stamp = structure_stamp(world.registry);
        try {
            world.step();
            ADD_FAILURE() << "stepped";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        // The storage may not exist or may exist empty; both mean that no body was given a
        // location.
        const Storage<BodyDofLocation>* locations = world.registry.find_storage<BodyDofLocation>();
        EXPECT_TRUE(locations == nullptr || locations->empty());
        // Three zeros, one per column of the translation basis, and with z at zero the deformed
        // positions equal the rest vertices exactly.
        EXPECT_EQ(subspace::read_state(world, Entity{0}).z, Eigen::VectorXd::Zero(3));
        EXPECT_EQ(subspace::deformed_positions(world, Entity{0}).value, hex.vertices);
    }
}

}  // namespace
}  // namespace quoril::test
