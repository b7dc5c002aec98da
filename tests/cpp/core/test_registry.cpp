/*
 * Exercises the entity registry: handle layout, index reuse, component storage, context variables
 * and signals. Tests build their own registries, and small local component types supply the data.
 * The signal callbacks share two global counters, which the test that connects them resets first.
 * The expected orders follow from storage that is packed on insertion and walked from the back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/registry.hpp"

using namespace quoril;

namespace {
// Has no constructor, so emplace<Pos>(e, 1.0) has to build it as an aggregate from the bare value.
struct Pos {
    double x = 0;
};
struct Tag {};
struct Named {
    explicit Named(std::string s) : name(std::move(s)) {}
    std::string name;
};

// Global because the signal callbacks are plain functions and cannot capture a counter.
int g_created = 0;
int g_destroyed = 0;
void count_created(Registry&, Entity) { ++g_created; }
// Requires the signal to run before the handle is retired; valid(e) would already be false if it
// ran afterwards.
void count_destroyed(Registry& r, Entity e) {
    // Components are still readable while the destruction signal runs.
    EXPECT_TRUE(r.valid(e));
    ++g_destroyed;
}
}  // namespace

TEST(Entity, HandleBitsAndPrinting) {
    const Entity e = make_entity(5, 1);
    EXPECT_EQ(entity_index(e), 5u);
    EXPECT_EQ(entity_version(e), 1u);
    EXPECT_EQ(entity_to_string(make_entity(5, 0)), "Entity{5}");
    // The index fills the low 20 bits and the version the 12 above them, so version 1 with index 5
    // prints as 1 * 1048576 + 5 = 1048581. With version 0 the number is the bare index.
    EXPECT_EQ(entity_to_string(e), "Entity{1048581}");
    EXPECT_EQ(entity_to_string(null_entity), "Entity{4294967295}");
    EXPECT_EQ(entity_index(make_entity(0xFFFFF, 0xFFF)), 0xFFFFFu);
}

TEST(Registry, ReusesIndicesUnderANewVersion) {
    Registry r;
    const Entity a = r.create();
    const Entity b = r.create();
    EXPECT_EQ(to_integral(a), 0u);
    EXPECT_EQ(to_integral(b), 1u);
    r.destroy(a);
    EXPECT_FALSE(r.valid(a));
    // Slot 0 is handed out again under version 1, which is how the stale handle a stays invalid
    // while c is live.
    const Entity c = r.create();
    EXPECT_EQ(entity_index(c), 0u);
    EXPECT_EQ(entity_version(c), 1u);
    EXPECT_TRUE(r.valid(c));
    EXPECT_FALSE(r.valid(a));
    EXPECT_FALSE(r.valid(null_entity));
    EXPECT_FALSE(r.valid(make_entity(7, 0)));
    EXPECT_EQ(r.alive(), 2u);
    EXPECT_THROW(r.destroy(a), std::logic_error);
}

TEST(Registry, VersionWrapsWithoutIssuingTheNullVersion) {
    Registry r;
    Entity e = r.create();
    // Twelve version bits give 4096 values, so 5000 rounds on the same slot must wrap. The
    // all-ones version has to be skipped, because with an all-ones index it would equal
    // null_entity.
    for (int k = 0; k < 5000; ++k) {
        r.destroy(e);
        e = r.create();
        ASSERT_NE(entity_version(e), entity_version_mask);
        ASSERT_NE(e, null_entity);
    }
    EXPECT_EQ(entity_index(e), 0u);
}

TEST(Registry, ComponentsEmplaceReplaceRemove) {
    Registry r;
    const Entity e = r.create();
    r.emplace<Pos>(e, 1.0);
    EXPECT_THROW(r.emplace<Pos>(e, 2.0), std::logic_error);
    EXPECT_EQ(r.get<Pos>(e).x, 1.0);
    r.emplace_or_replace<Pos>(e, 3.0);
    EXPECT_EQ(r.get<Pos>(e).x, 3.0);
    r.emplace<Named>(e, "a");
    EXPECT_TRUE((r.all_of<Pos, Named>(e)));
    EXPECT_FALSE(r.all_of<Tag>(e));
    EXPECT_TRUE((r.any_of<Tag, Named>(e)));
    EXPECT_TRUE(r.remove<Pos>(e));
    EXPECT_FALSE(r.remove<Pos>(e));
    EXPECT_EQ(r.try_get<Pos>(e), nullptr);
    EXPECT_EQ(r.try_get<Tag>(e), nullptr);  // storage never created
    // The queries above must not create a storage as a side effect.
    EXPECT_EQ(r.find_storage<Tag>(), nullptr);
    r.destroy(e);
    EXPECT_EQ(r.try_get<Named>(e), nullptr);
    EXPECT_EQ(r.storage<Named>().size(), 0u);
    EXPECT_THROW(r.emplace<Pos>(e, 1.0), std::logic_error);
}

TEST(Registry, StorageYieldsMostRecentFirstAndStaysStable) {
    Registry r;
    std::vector<Entity> es;
    for (int k = 0; k < 5; ++k) es.push_back(r.create());
    for (int k = 0; k < 5; ++k) r.emplace<Pos>(es[k], double(k));
    Pos* first = &r.get<Pos>(es[0]);
    // Many additions make the storage grow; if growth relocated components, the pointer taken
    // above would dangle.
    for (int k = 0; k < 2000; ++k) r.emplace<Pos>(r.create(), -1.0);
    EXPECT_EQ(first, &r.get<Pos>(es[0]));  // address stable while others are added

    Registry s;
    std::vector<Entity> fs;
    for (int k = 0; k < 4; ++k) {
        fs.push_back(s.create());
        s.emplace<Pos>(fs.back(), double(k));
    }
    std::vector<Entity> order(s.storage<Pos>().begin(), s.storage<Pos>().end());
    EXPECT_EQ(order, (std::vector<Entity>{fs[3], fs[2], fs[1], fs[0]}));
    // Removal moves the last element into the hole.
    s.remove<Pos>(fs[1]);
    order.assign(s.storage<Pos>().begin(), s.storage<Pos>().end());
    // The packed order 0, 1, 2, 3 becomes 0, 3, 2 once 1 is removed, which reads 2, 3, 0 from the
    // back.
    EXPECT_EQ(order, (std::vector<Entity>{fs[2], fs[3], fs[0]}));
    EXPECT_EQ(s.get<Pos>(fs[3]).x, 3.0);

    std::vector<double> seen;
    s.storage<Pos>().each([&](Entity, Pos& p) { seen.push_back(p.x); });
    EXPECT_EQ(seen, (std::vector<double>{2.0, 3.0, 0.0}));
}

TEST(Registry, MultiComponentEachFiltersInFirstStorageOrder) {
    Registry r;
    const Entity a = r.create(), b = r.create(), c = r.create();
    r.emplace<Pos>(a, 1.0);
    r.emplace<Pos>(b, 2.0);
    r.emplace<Pos>(c, 3.0);
    r.emplace<Tag>(c);
    r.emplace<Tag>(a);
    std::vector<Entity> seen;
    r.each<Pos, Tag>([&](Entity e, Pos&, Tag&) { seen.push_back(e); });
    // Pos is named first, so its storage leads: c, b, a from the back, with b dropped for lack of
    // a Tag. Led by Tag, the order would be a, c.
    EXPECT_EQ(seen, (std::vector<Entity>{c, a}));
    EXPECT_TRUE(r.any_of_type<Tag>());
    EXPECT_FALSE(r.any_of_type<Named>());
}

TEST(Registry, ContextVariables) {
    Registry r;
    EXPECT_EQ(r.ctx().find<Pos>(), nullptr);
    r.ctx().emplace<Pos>(2.0);
    EXPECT_EQ(r.ctx().emplace<Pos>(5.0).x, 2.0);  // emplace keeps an existing value
    r.ctx().insert_or_assign(Pos{7.0});
    EXPECT_EQ(r.ctx().get<Pos>().x, 7.0);
    EXPECT_TRUE(r.ctx().erase<Pos>());
    EXPECT_FALSE(r.ctx().contains<Pos>());
    EXPECT_THROW(r.ctx().get<Pos>(), std::logic_error);
    r.ctx().emplace<Named>("x");
    EXPECT_EQ(r.ctx().get<Named>().name, "x");
}

TEST(Registry, SignalsSurviveAMove) {
    g_created = g_destroyed = 0;
    Registry r;
    r.on_create(&count_created);
    r.on_destroy(&count_destroyed);
    const Entity a = r.create();
    r.emplace<Pos>(a, 1.0);
    r.ctx().emplace<Pos>(9.0);
    Registry moved(std::move(r));
    const Entity b = moved.create();
    // Destroys an entity created before the move, so entities and callbacks must both have
    // travelled. The two creations counted below come from one call on each registry.
    moved.destroy(a);
    EXPECT_EQ(g_created, 2);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_TRUE(moved.valid(b));
    EXPECT_EQ(moved.ctx().get<Pos>().x, 9.0);
}
