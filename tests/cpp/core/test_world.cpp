#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/sim_data_registry.hpp"
#include "core/world.hpp"

using namespace quoril;

namespace {

struct Body {};

// A simulator that counts its steps and records the observer it was given.
struct CountingSimulator final : Simulator {
    int steps = 0;
    std::shared_ptr<SolverObserver> obs;
    SolveReport report;
    SimDataRegistry data;
    void step(World&) override {
        ++steps;
        report.iterations = steps;
    }
    Backend backend() const override { return Backend::CPU; }
    const SolveReport& last_report() const override { return report; }
    void set_observer(std::shared_ptr<SolverObserver> o) override { obs = std::move(o); }
    SimDataRegistry& published_data() override { return data; }
};

int g_factory_calls = 0;

// Refuses to build until the world holds a body, like the default factory.
std::unique_ptr<Simulator> body_factory(Registry& reg, const WorldConfig&) {
    ++g_factory_calls;
    if (!reg.any_of_type<Body>()) throw std::runtime_error("World::step: nothing to simulate. Add a body.");
    return std::make_unique<CountingSimulator>();
}

CountingSimulator& sim_of(World& w) { return dynamic_cast<CountingSimulator&>(*w.simulator); }

}  // namespace

TEST(World, NeedsAFactory) {
    try {
        World w(WorldConfig{}, nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "World: needs a simulator factory; construct one with quoril::make_world(cfg)");
    }
}

TEST(World, DefaultReportBeforeTheFirstStep) {
    World w(WorldConfig{}, &body_factory);
    const SolveReport& r = w.last_report();
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.final_residual, 0.0);
    EXPECT_TRUE(r.per_iteration.empty());
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(w.simulator_data(), nullptr);
}

TEST(World, CreationOrderAndStructureStamp) {
    World w(WorldConfig{}, &body_factory);
    const Entity a = w.registry.create();
    const Entity b = w.registry.create();
    const Entity c = w.registry.create();
    EXPECT_EQ(w.registry.get<CreationOrder>(a).value, 0u);
    EXPECT_EQ(w.registry.get<CreationOrder>(b).value, 1u);
    EXPECT_EQ(w.registry.get<CreationOrder>(c).value, 2u);
    w.registry.destroy(b);
    const Entity d = w.registry.create();
    EXPECT_EQ(w.registry.get<CreationOrder>(d).value, 3u);

    const std::uint64_t s0 = structure_stamp(w.registry);
    w.registry.destroy(w.registry.create());
    EXPECT_EQ(structure_stamp(w.registry), s0 + 2);
    bump_structure_stamp(w.registry);
    EXPECT_EQ(structure_stamp(w.registry), s0 + 3);

    Registry bare;
    EXPECT_EQ(structure_stamp(bare), 0u);
    bump_structure_stamp(bare);
    EXPECT_EQ(structure_stamp(bare), 1u);
}

TEST(World, FactoryIsRetriedAfterAFailedBuild) {
    g_factory_calls = 0;
    World w(WorldConfig{}, &body_factory);
    EXPECT_THROW(w.step(), std::runtime_error);
    EXPECT_EQ(w.simulator, nullptr);
    w.registry.emplace<Body>(w.registry.create());
    w.step();
    w.step();
    EXPECT_EQ(g_factory_calls, 2);
    EXPECT_EQ(sim_of(w).steps, 2);
    EXPECT_EQ(w.last_report().iterations, 2);
    EXPECT_NE(w.simulator_data(), nullptr);
}

TEST(World, ObserverReachesTheSimulator) {
    World w(WorldConfig{}, &body_factory);
    w.registry.emplace<Body>(w.registry.create());
    auto before = std::make_shared<SolverObserver>();
    w.set_observer(before);
    w.step();
    EXPECT_EQ(sim_of(w).obs, before);
    auto after = std::make_shared<SolverObserver>();
    w.set_observer(after);
    EXPECT_EQ(sim_of(w).obs, after);
    w.set_observer(nullptr);
    EXPECT_EQ(sim_of(w).obs, nullptr);
    EXPECT_EQ(w.observer, nullptr);
}

TEST(World, MovedFromWorldRefusesToStep) {
    WorldConfig cfg;
    cfg.timestep = 0.01;
    World a(cfg, &body_factory);
    const Entity body = a.registry.create();
    a.registry.emplace<Body>(body);
    World b(std::move(a));
    try {
        a.step();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "World::step: this world has no simulator factory -- it was moved from. Step the world that "
                     "was moved into.");
    }
    EXPECT_EQ(a.config.timestep, 0.01);
    b.step();
    EXPECT_TRUE(b.registry.valid(body));
    // Listeners keep working in the new world.
    const Entity next = b.registry.create();
    EXPECT_EQ(b.registry.get<CreationOrder>(next).value, 1u);

    World c(WorldConfig{}, &body_factory);
    c = std::move(b);
    EXPECT_EQ(sim_of(c).steps, 1);
    c.step();
    EXPECT_EQ(sim_of(c).steps, 2);
    EXPECT_THROW(b.step(), std::runtime_error);
    World& self = c;
    c = std::move(self);
    c.step();
    EXPECT_EQ(sim_of(c).steps, 3);
}

TEST(World, MissingComponentMessages) {
    World w(WorldConfig{}, &body_factory);
    const Entity e = w.registry.create();
    try {
        component_or_throw<Body>(w.registry, e);
        FAIL();
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), entity_to_string(e) + " has no ");
    }
    w.registry.destroy(e);
    try {
        component_or_throw<Body>(w.registry, e);
        FAIL();
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), "Entity{0} is not an entity of this world");
    }
    EXPECT_THROW(throw_missing_component(w.registry, null_entity, "x"), std::runtime_error);
}
