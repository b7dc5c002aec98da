/*
 * Checks how `make_ipc_term` turns a list of contact surfaces and the settings gathered from a
 * world into a `ContactPolicy`, or which exception it throws. Small builders make surfaces and
 * settings, three functions put them into tables of `PolicyCase`, and `run` feeds each row through
 * the call and compares the result with the row's `Expected` or `Fault`. The remaining tests
 * compare the owner-based entry point with the surface-based one, query a policy filled in by
 * hand, and shuffle the settings to show that their order has no effect.
 */
#include "contact/contact_policy.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "world_side_test_support.hpp"

namespace quoril::test {
namespace {

using contact::BroadphaseKind;
using contact::ContactPolicy;
using contact::ContactWorldData;
using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

// A to D stand for bodies and W1, W2 for static walls. D never gets a surface in the tables, so a
// setting that names it exercises the handling of a body without one.
const Entity A = ent(1), B = ent(2), C = ent(3), D = ent(4), W1 = ent(10), W2 = ent(11);

// The last two parameters have the same type, so swapping them still compiles: first the bodies
// with self-contact off, then the excluded ones.
ContactWorldData world_data(std::vector<contact::EntityPair> pairs, std::vector<contact::EntityFriction> friction,
                            std::vector<Entity> no_self, std::vector<Entity> excluded) {
    ContactWorldData d;
    d.pair_exclusions = std::move(pairs);
    d.body_friction = std::move(friction);
    d.no_self_contact = std::move(no_self);
    d.excluded_bodies = std::move(excluded);
    return d;
}

// Keeps a valid owner and clears only the block id, so the missing block is the one fault this
// surface brings into a case.
ContactSurface unstamped_block(Entity owner) {
    ContactSurface s = deformable_surface(owner);
    s.parent_block_id = -1;
    return s;
}
// Starts from a static surface and adds one 3x2 block of zeros. The fault table expects the mere
// presence of dense rows to make a surface deformable, whatever their values, so that a block of
// -1 is then refused.
ContactSurface dense_only(Entity owner, std::int32_t block) {
    ContactSurface s = static_surface(owner);
    s.lift.dense.push_back(Eigen::Matrix<double, 3, Eigen::Dynamic>::Zero(3, 2));
    s.parent_block_id = block;
    return s;
}
// The callback does nothing to the lift. Having an evaluator set is expected to be enough for the
// surface to count as deformable and to need a block.
ContactSurface evaluator_only(Entity owner, std::int32_t block) {
    ContactSurface s = static_surface(owner);
    s.lift.refresh = [](Lift&) { return false; };
    s.parent_block_id = block;
    return s;
}
// The `true` is what the broadphase cases rely on: this surface passes the AffineRelative check
// for affine motion, while a plain `deformable_surface` fails it.
ContactSurface affine_surface(Entity owner) { return deformable_surface(owner, 0, true); }

// `surfaces` holds indices into the input list, and `friction` and `self_contact` run parallel to
// it. `excluded_pairs` holds positions within `surfaces`, not input indices: with inputs A, B, C
// and B excluded, `surfaces` is {0, 2} and the pair A-C is {0, 1}.
struct Expected {
    std::vector<std::int32_t> surfaces;
    std::vector<double> friction;
    std::vector<std::uint8_t> self_contact;
    Pairs excluded_pairs;
};

struct Fault {
    bool invalid_argument;  // else std::runtime_error
    std::string message;
};

// A row sets exactly one of `expected` and `fault`. Rows are filled by position, so a fault row
// has to pass `std::nullopt` for `expected` first, while a success row can leave `fault` to its
// default.
struct PolicyCase {
    const char* what;
    std::vector<ContactSurface> surfaces;
    ContactWorldData data;
    BroadphaseKind kind = BroadphaseKind::FlatQbvh;
    std::optional<Expected> expected = std::nullopt;
    std::optional<Fault> fault = std::nullopt;
};

const std::string missing_block =
    "make_ipc_term: a registered deformable ContactSurface has no `parent_block_id` (default-constructed). Every "
    "producer module must stamp `surf.parent_block_id` to the BlockId of the DOF block holding the surface's parent "
    "state.";
const std::string missing_owner =
    "make_ipc_term: a registered deformable ContactSurface names no owner. Every producer module must stamp "
    "`surf.owner` with the owning entity.";
const std::string no_surface = "make_ipc_term: no producer module published a contact surface";
const std::string all_excluded =
    "make_ipc_term: every contact surface belongs to a body passed to exclude_body_from_contact, leaving nothing to "
    "collide. Leave contact::enable uncalled instead.";
std::string two_surfaces(Entity e) {
    return "make_ipc_term: entity " + entity_to_string(e) +
           " publishes more than one contact surface. Contact policy is keyed by owner, so each owner must publish "
           "exactly one.";
}
std::string friction_without_surface(Entity e) {
    return "contact: the friction coefficient on body " + entity_to_string(e) +
           " cannot be applied -- the body publishes no contact surface. Build it with friction_mu = 0, or give it a "
           "surface.";
}
// The one policy fault that the tables expect as `std::invalid_argument` whatever the broadphase;
// the others outside the AffineRelative checks are runtime errors.
std::string pair_twice(Entity e) {
    return "contact: an excluded body pair names body " + entity_to_string(e) +
           " twice. A pair bars contact between two bodies; use contact::set_self_contact to stop a body colliding "
           "with itself.";
}
// Takes precedence over the self-contact message when a surface both deforms and collides with
// itself, as the row on the first offending position shows.
std::string affine_deforms(Entity e) {
    return "make_ipc_term: BroadphaseKind::AffineRelative needs every contact surface to move affinely, but " +
           entity_to_string(e) + " deforms; use BroadphaseKind::TwoLevel";
}
std::string affine_self(Entity e) {
    return "make_ipc_term: BroadphaseKind::AffineRelative has no self-contact query, but " + entity_to_string(e) +
           " collides with itself; use BroadphaseKind::TwoLevel or contact::set_self_contact(world, body, false)";
}

std::vector<PolicyCase> selection_cases() {
    // Returns a fresh vector per row, with A, B and C at input indices 0, 1 and 2.
    const auto abc = [] { return std::vector{deformable_surface(A), deformable_surface(B), deformable_surface(C)}; };
    // Pairs are turned into positions, put smaller first, then sorted and merged: {C,B}, {C,A},
    // {B,A} become {1,2}, {0,2}, {0,1} and come out as {0,1}, {0,2}, {1,2}. A pair with an end
    // that has no selected surface vanishes. The null entity matches no surface, so listing it
    // neither pairs the ownerless static surface nor turns off its self-contact.
    return {
        {"B excluded: its surface drops out, pairs naming it are ignored", abc(),
         world_data({{A, C}, {A, B}}, {}, {}, {B}), BroadphaseKind::FlatQbvh,
         Expected{{0, 2}, {0, 0}, {1, 1}, {{0, 1}}}},
        {"repeated and swapped pairs merge", abc(), world_data({{A, C}, {C, A}, {A, C}}, {}, {}, {B}),
         BroadphaseKind::FlatQbvh, Expected{{0, 2}, {0, 0}, {1, 1}, {{0, 1}}}},
        {"pairs sorted by first then second position", abc(), world_data({{C, B}, {C, A}, {B, A}}, {}, {}, {}),
         BroadphaseKind::FlatQbvh, Expected{{0, 1, 2}, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 2}, {1, 2}}}},
        {"friction reaches selected owners; an excluded body's is ignored", abc(),
         world_data({}, {{C, 0.7}, {B, 0.9}, {A, 0.3}}, {}, {B}), BroadphaseKind::FlatQbvh,
         Expected{{0, 2}, {0.3, 0.7}, {1, 1}, {}}},
        {"zero friction on a body without surface is accepted", abc(), world_data({}, {{D, 0.0}}, {}, {}),
         BroadphaseKind::FlatQbvh, Expected{{0, 1, 2}, {0, 0, 0}, {1, 1, 1}, {}}},
        {"friction on an excluded body without surface is accepted", abc(),
         world_data({}, {{D, 0.5}}, {}, {D}), BroadphaseKind::FlatQbvh,
         Expected{{0, 1, 2}, {0, 0, 0}, {1, 1, 1}, {}}},
        {"no self-contact on a body without surface is ignored", abc(), world_data({}, {}, {D, B}, {}),
         BroadphaseKind::FlatQbvh, Expected{{0, 1, 2}, {0, 0, 0}, {1, 0, 1}, {}}},
        {"two walls and a body", {static_surface(W1), static_surface(W2), deformable_surface(A)},
         world_data({{W1, W2}}, {{W1, 0.4}, {W2, 0.0}, {A, 0.1}}, {W1, W2}, {}), BroadphaseKind::FlatQbvh,
         Expected{{0, 1, 2}, {0.4, 0, 0.1}, {0, 0, 1}, {{0, 1}}}},
        {"a static surface without owner takes part but never pairs",
         {deformable_surface(A), static_surface(null_entity)}, world_data({{A, null_entity}}, {}, {null_entity}, {}),
         BroadphaseKind::FlatQbvh, Expected{{0, 1}, {0, 0}, {1, 1}, {}}},
        {"a wall below an excluded body keeps its position", {deformable_surface(A), static_surface(W1)},
         world_data({{A, W1}}, {}, {W1}, {A}), BroadphaseKind::FlatQbvh, Expected{{1}, {0}, {0}, {}}},
    };
}

// The later rows each hold two faults and so pin the order of the checks: missing block, owner of
// two surfaces, everything excluded, friction without surface, pair naming one body twice, and
// last the broadphase requirements. Reordering the checks changes which message a user sees and
// fails these rows.
std::vector<PolicyCase> fault_cases() {
    // Excluding a body does not hide a missing block, a second surface or a pair naming it twice.
    // It does excuse friction on a body without surface, as a row of `selection_cases` shows.
    return {
        {"no surface", {}, world_data({}, {}, {}, {}), BroadphaseKind::FlatQbvh, std::nullopt,
         Fault{false, no_surface}},
        {"the only surface is excluded", {deformable_surface(A)}, world_data({}, {}, {}, {A}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, all_excluded}},
        {"friction on a body without surface", {deformable_surface(A)}, world_data({}, {{D, 0.5}}, {}, {}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, friction_without_surface(D)}},
        {"a pair naming one body twice, even an excluded one", {deformable_surface(A), deformable_surface(B)},
         world_data({{A, B}, {B, B}}, {}, {}, {B}), BroadphaseKind::FlatQbvh, std::nullopt,
         Fault{true, pair_twice(B)}},
        {"an owner of two surfaces", {deformable_surface(A), deformable_surface(B), static_surface(A)},
         world_data({}, {}, {}, {}), BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, two_surfaces(A)}},
        {"an excluded owner of two surfaces", {deformable_surface(B), deformable_surface(A), deformable_surface(A)},
         world_data({}, {}, {}, {A}), BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, two_surfaces(A)}},
        {"two static surfaces of one owner", {static_surface(W1), static_surface(W1)}, world_data({}, {}, {}, {}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, two_surfaces(W1)}},
        {"deformable surface without block, even when excluded", {deformable_surface(A), unstamped_block(B)},
         world_data({}, {}, {}, {B}), BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, missing_block}},
        {"dense rows make a surface deformable", {dense_only(A, -1)}, world_data({}, {}, {}, {}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, missing_block}},
        {"an evaluator makes a surface deformable", {evaluator_only(A, -1)}, world_data({}, {}, {}, {}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, missing_block}},
        {"deformable surface without owner", {deformable_surface(null_entity)}, world_data({}, {}, {}, {}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, missing_owner}},
        {"any version of the null index is no owner", {deformable_surface(make_entity(entity_index_mask, 5))},
         world_data({}, {}, {}, {}), BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, missing_owner}},
        // The first fault met in the order of the checks wins.
        {"a missing block before an owner of two surfaces",
         {deformable_surface(A), deformable_surface(A), unstamped_block(B)}, world_data({}, {}, {}, {}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, missing_block}},
        {"an owner of two surfaces before everything excluded", {deformable_surface(A), deformable_surface(A)},
         world_data({}, {}, {}, {A}), BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, two_surfaces(A)}},
        {"everything excluded before bad friction", {deformable_surface(A)}, world_data({}, {{D, 1.0}}, {}, {A}),
         BroadphaseKind::FlatQbvh, std::nullopt, Fault{false, all_excluded}},
        {"bad friction before a pair naming one body twice", {deformable_surface(A)},
         world_data({{A, A}}, {{D, 1.0}}, {}, {}), BroadphaseKind::FlatQbvh, std::nullopt,
         Fault{false, friction_without_surface(D)}},
        {"a policy fault before the broadphase requirements", {deformable_surface(A)},
         world_data({{A, A}}, {}, {}, {}), BroadphaseKind::AffineRelative, std::nullopt, Fault{true, pair_twice(A)}},
    };
}

std::vector<PolicyCase> broadphase_cases() {
    // The body sits between the walls, so W1, body and W2 take positions 0, 1 and 2, and the
    // excluded wall pair comes out as {0, 2}.
    const auto walls = [](ContactSurface body) {
        return std::vector{static_surface(W1), std::move(body), static_surface(W2)};
    };
    // Both walls have self-contact off, which leaves the body in the middle to decide whether
    // AffineRelative accepts the scene.
    const ContactWorldData wall_data = world_data({{W1, W2}}, {}, {W1, W2}, {});
    ContactWorldData affine_no_self = wall_data;
    // The copy differs from `wall_data` only by this entry, so the first two rows differ in
    // nothing but the self-contact of A.
    affine_no_self.no_self_contact.push_back(A);
    return {
        {"an affine body without self-contact and walls", walls(affine_surface(A)), affine_no_self,
         BroadphaseKind::AffineRelative, Expected{{0, 1, 2}, {0, 0, 0}, {0, 0, 0}, {{0, 2}}}},
        {"an affine body that collides with itself", walls(affine_surface(A)), wall_data,
         BroadphaseKind::AffineRelative, std::nullopt, Fault{true, affine_self(A)}},
        {"a deforming body, self-contact off or not", walls(deformable_surface(A)), affine_no_self,
         BroadphaseKind::AffineRelative, std::nullopt, Fault{true, affine_deforms(A)}},
        {"the first offending position is reported", {affine_surface(B), deformable_surface(A)},
         world_data({}, {}, {B}, {}), BroadphaseKind::AffineRelative, std::nullopt, Fault{true, affine_deforms(A)}},
        {"an excluded deforming body is not checked", {affine_surface(B), deformable_surface(A)},
         world_data({}, {}, {B}, {A}), BroadphaseKind::AffineRelative, Expected{{0}, {0}, {0}, {}}},
        {"two-level takes deforming, self-colliding bodies", walls(deformable_surface(A)), wall_data,
         BroadphaseKind::TwoLevel, Expected{{0, 1, 2}, {0, 0, 0}, {0, 1, 0}, {{0, 2}}}},
    };
}

void run(const std::vector<PolicyCase>& cases) {
    for (const PolicyCase& c : cases) {
        // All rows share the assertions below, so the trace is what tells which row failed.
        SCOPED_TRACE(c.what);
        if (c.fault) {
            const auto call = [&] { contact::make_ipc_term(c.kind, c.data, c.surfaces); };
            if (c.fault->invalid_argument) {
                expect_throw<std::invalid_argument>(call, c.fault->message);
            } else {
                expect_throw<std::runtime_error>(call, c.fault->message);
            }
            // A fault row has no `expected`, so it must not reach the comparisons below.
            continue;
        }
        // Stops the whole table if a row sets neither outcome, since reading the empty optional
        // below would be undefined behaviour.
        ASSERT_TRUE(c.expected.has_value());
        const ContactPolicy p = contact::make_ipc_term(c.kind, c.data, c.surfaces);
        EXPECT_EQ(p.surfaces, c.expected->surfaces);
        // Compares doubles exactly: a coefficient must be carried over unchanged, not recomputed.
        EXPECT_EQ(p.friction, c.expected->friction);
        EXPECT_EQ(p.self_contact, c.expected->self_contact);
        EXPECT_EQ(p.excluded_pairs, c.expected->excluded_pairs);
    }
}

TEST(ContactPolicy, SelectsSurfacesAndAppliesSettings) { run(selection_cases()); }
TEST(ContactPolicy, ReportsTheFirstFaultMet) { run(fault_cases()); }
TEST(ContactPolicy, EnforcesTheAffineRelativeRequirements) { run(broadphase_cases()); }

TEST(ContactPolicy, BuildFromOwnersMatchesTheSurfaceEntryPoint) {
    const std::vector<ContactSurface> surfaces = {static_surface(W1), deformable_surface(A), deformable_surface(B)};
    const ContactWorldData d = world_data({{A, W1}}, {{B, 0.2}}, {W1}, {});
    const ContactPolicy via_owners = contact::build_contact_policy({W1, A, B}, d);
    // TwoLevel accepts deforming bodies that collide with themselves, so A and B pass here;
    // AffineRelative would throw.
    const ContactPolicy via_surfaces = contact::make_ipc_term(BroadphaseKind::TwoLevel, d, surfaces);
    EXPECT_EQ(via_owners.surfaces, via_surfaces.surfaces);
    EXPECT_EQ(via_owners.friction, via_surfaces.friction);
    EXPECT_EQ(via_owners.self_contact, via_surfaces.self_contact);
    EXPECT_EQ(via_owners.excluded_pairs, via_surfaces.excluded_pairs);
    // Agreement alone would also hold if both entry points dropped the pair, so the value is
    // pinned too: {A, W1} maps to positions 1 and 0 and is stored as {0, 1}.
    EXPECT_EQ(via_owners.excluded_pairs, (Pairs{{0, 1}}));
}

TEST(ContactPolicy, ExcludesAnythingOnlyWithPairsOrSelfContactOff) {
    ContactPolicy p;
    p.surfaces = {0, 1};
    p.friction = {0, 0};
    p.self_contact = {1, 1};
    EXPECT_FALSE(p.excludes_anything());
    // One surface with self-contact off is enough, even though no pair is excluded.
    p.self_contact = {1, 0};
    EXPECT_TRUE(p.excludes_anything());
    // Turns self-contact back on everywhere, so that the pair is the only reason left for the
    // answer to be true.
    p.self_contact = {1, 1};
    p.excluded_pairs = {{0, 1}};
    EXPECT_TRUE(p.excludes_anything());
}

// The order of the gathered lists carries no meaning: any shuffle gives the
// same policy.
TEST(ContactPolicy, ResultDoesNotDependOnTheOrderOfTheGatheredLists) {
    std::vector<Entity> owners;
    std::vector<ContactSurface> surfaces;
    for (std::uint32_t i = 0; i < 12; ++i) {
        owners.push_back(ent(100 + i));
        // Positions 3, 7 and 11 are static, so the settings below reach both kinds of surface.
        surfaces.push_back(i % 4 == 3 ? static_surface(owners.back()) : deformable_surface(owners.back()));
    }
    // The fixed seed repeats the same run with a given standard library; the distribution and
    // `std::shuffle` may draw differently in another one.
    std::mt19937 rng(42);
    ContactWorldData d;
    // The range includes both ends: 0 to 14 for 12 owners, where 12 to 14 become entities 912 to
    // 914, which own no surface.
    std::uniform_int_distribution<std::size_t> pick(0, owners.size() + 2);  // a few entities without surface
    const auto any_entity = [&] { const std::size_t k = pick(rng); return k < owners.size() ? owners[k] : ent(900 + static_cast<std::uint32_t>(k)); };
    for (int k = 0; k < 20; ++k) {
        const Entity a = any_entity();
        const Entity b = any_entity();
        // A pair naming one body twice would make the call throw, so equal draws are skipped and
        // the list may hold fewer than 20 pairs. Repeated pairs may occur and have to merge.
        if (a != b) d.pair_exclusions.push_back({a, b});
    }
    // Gives each even position its own coefficient, 0, 0.2, 0.4 up to 1.0, so a value that lands
    // on the wrong surface shows up. Each body is listed once; two different values for one body
    // could make the order matter.
    for (std::size_t k = 0; k < owners.size(); k += 2) d.body_friction.push_back({owners[k], 0.1 * static_cast<double>(k)});
    // Has to be zero: this entity has no surface and is not excluded, so any real friction on it
    // would be a fault.
    d.body_friction.push_back({ent(950), 0.0});
    d.no_self_contact = {owners[1], owners[5], ent(951), owners[3]};
    // Removes one static surface (7) and one deformable one (2), the latter also named in the
    // friction list. The third entity has no surface, so 12 - 2 = 10 remain.
    d.excluded_bodies = {owners[7], owners[2], ent(952)};

    const ContactPolicy reference = contact::make_ipc_term(BroadphaseKind::FlatQbvh, d, surfaces);
    EXPECT_EQ(reference.surfaces.size(), 10u);
    for (int trial = 0; trial < 10; ++trial) {
        // Each trial shuffles its own copy, so `d` stays as the reference saw it.
        ContactWorldData s = d;
        std::shuffle(s.pair_exclusions.begin(), s.pair_exclusions.end(), rng);
        // A pair has no direction either, so about half of them get their ends swapped.
        for (auto& p : s.pair_exclusions)
            if (rng() % 2) std::swap(p.a, p.b);
        std::shuffle(s.body_friction.begin(), s.body_friction.end(), rng);
        std::shuffle(s.no_self_contact.begin(), s.no_self_contact.end(), rng);
        std::shuffle(s.excluded_bodies.begin(), s.excluded_bodies.end(), rng);
        const ContactPolicy p = contact::make_ipc_term(BroadphaseKind::FlatQbvh, s, surfaces);
        EXPECT_EQ(p.surfaces, reference.surfaces);
        EXPECT_EQ(p.friction, reference.friction);
        EXPECT_EQ(p.self_contact, reference.self_contact);
        EXPECT_EQ(p.excluded_pairs, reference.excluded_pairs);
    }
    // Checking the reference is enough, since each trial was compared with it.
    EXPECT_TRUE(std::is_sorted(reference.excluded_pairs.begin(), reference.excluded_pairs.end()));
    // Looks only at neighbours, which finds every duplicate because the list is sorted.
    EXPECT_EQ(std::adjacent_find(reference.excluded_pairs.begin(), reference.excluded_pairs.end()),
              reference.excluded_pairs.end());
    // The smaller position comes first, which also rules out a surface paired with itself.
    for (const auto& [i, j] : reference.excluded_pairs) EXPECT_LT(i, j);
}

}  // namespace
}  // namespace quoril::test
