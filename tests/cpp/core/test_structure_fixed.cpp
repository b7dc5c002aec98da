// Once a world's simulator is built its structure is fixed: every structural
// edit is refused at the call and leaves the world as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/sim_data_registry.hpp"
#include "core/world.hpp"
#include "test_support/exception_message.hpp"

using namespace quoril;
using quoril::test::message_of;

namespace {

struct Body {};
struct Target {
    double value = 0.0;
};

struct StubSimulator final : Simulator {
    int steps = 0;
    SolveReport report;
    SimDataRegistry data;
    void step(World&) override { ++steps; }
    Backend backend() const override { return Backend::CPU; }
    const SolveReport& last_report() const override { return report; }
    void set_observer(std::shared_ptr<SolverObserver>) override {}
    SimDataRegistry& published_data() override { return data; }
};

// Builds only once the world holds a body.
std::unique_ptr<Simulator> stub_factory(Registry& reg, const WorldConfig&) {
    if (!reg.any_of_type<Body>()) throw std::runtime_error("World::step: nothing to simulate. Add a body.");
    return std::make_unique<StubSimulator>();
}

std::string fixed_message(const std::string& scope) {
    return scope +
           ": the world's structure is fixed after its first step. The DOF layout, terms, and per-body slices are "
           "baked then; build the world's structure before stepping it";
}

struct Snapshot {
    std::size_t alive;
    std::uint64_t stamp;
    std::uint64_t next_ordinal;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const World& w) {
    const CreationCounter* c = w.registry.ctx().find<CreationCounter>();
    return {w.registry.alive(), structure_stamp(w.registry), c ? c->value : 0};
}

TEST(StructureFixed, OpenUntilASimulatorIsBuilt) {
    World w(WorldConfig{}, &stub_factory);
    EXPECT_FALSE(structure_fixed(w.registry));
    EXPECT_EQ(message_of([&] { check_structure_open(w, "x::add"); }), "<no exception>");
    // A failed build fixes nothing: the world can still be completed.
    EXPECT_THROW(w.step(), std::runtime_error);
    EXPECT_FALSE(structure_fixed(w.registry));
    w.registry.emplace<Body>(w.registry.create());
    w.step();
    EXPECT_TRUE(structure_fixed(w.registry));
    EXPECT_EQ(message_of([&] { check_structure_open(w, "x::add"); }), fixed_message("x::add"));
    EXPECT_EQ(message_of([&] { check_structure_open(w.registry, "y::pin"); }), fixed_message("y::pin"));
    EXPECT_THROW(check_structure_open(w, "x::add"), std::runtime_error);
}

// Entity creation, destruction and the stamp refuse by themselves, before
// anything changes, so an operation that forgot its own check still cannot
// strand the world.
TEST(StructureFixed, CreationDestructionAndStampRefuseUnchanged) {
    struct Case {
        const char* what;
        std::function<void(World&, Entity)> edit;
    };
    const Case cases[] = {
        {"create", [](World& w, Entity) { w.registry.create(); }},
        {"destroy", [](World& w, Entity e) { w.registry.destroy(e); }},
        {"bump", [](World& w, Entity) { bump_structure_stamp(w.registry); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(WorldConfig{}, &stub_factory);
        const Entity body = w.registry.create();
        w.registry.emplace<Body>(body);
        w.registry.emplace<Target>(body, Target{1.0});
        w.step();
        const Snapshot before = snapshot(w);
        EXPECT_EQ(message_of([&] { c.edit(w, body); }), fixed_message("World"));
        EXPECT_EQ(snapshot(w), before);
        EXPECT_TRUE(w.registry.valid(body));
        EXPECT_EQ(w.registry.get<Target>(body).value, 1.0);
        // Settings that leave the structure alone still go through, and the
        // world steps on.
        w.registry.get<Target>(body).value = 2.0;
        w.step();
        EXPECT_EQ(dynamic_cast<StubSimulator&>(*w.simulator).steps, 2);
    }
}

TEST(StructureFixed, TravelsWithAMovedWorld) {
    World a(WorldConfig{}, &stub_factory);
    a.registry.emplace<Body>(a.registry.create());
    a.step();
    World b(std::move(a));
    EXPECT_TRUE(structure_fixed(b.registry));
    EXPECT_EQ(message_of([&] { b.registry.create(); }), fixed_message("World"));
    EXPECT_EQ(b.registry.alive(), 1u);
}

TEST(StructureFixed, ABareRegistryIsNeverFixed) {
    Registry bare;
    bare.create();
    bump_structure_stamp(bare);
    EXPECT_FALSE(structure_fixed(bare));
    EXPECT_EQ(structure_stamp(bare), 1u);
}

}  // namespace
