/*
 * Pins down what a module inherits when it overrides only the required methods of SimModule, and
 * how a ModuleSpec pairs a name with a function that builds the module.
 */
#include "core/sim_module.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "core/module_spec.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"

namespace quoril {
namespace {

// Overrides only what every module must implement.
class MinimalModule : public SimModule {
public:
    std::string_view name() const override { return "minimal"; }
    void initialize(Registry&, const WorldConfig&, StateLayout&, SimDataRegistry&) override { ++initialized; }
    std::unique_ptr<Stage> make_predictor_stage() override { return nullptr; }
    std::unique_ptr<Stage> make_integrate_stage() override { return nullptr; }
    int initialized = 0;
};

TEST(SimModule, DefaultsDeclareNothingAndContributeNothing) {
    MinimalModule m;
    StateLayout layout;
    Registry registry;
    WorldConfig cfg;
    m.declare_state(layout, registry, cfg);
    EXPECT_TRUE(layout.blocks.empty());
    // A block the module does not know is reported as -1, which stays distinct from 0, the size of
    // an empty block.
    EXPECT_EQ(m.query_block_size("anything"), -1);
    EXPECT_EQ(m.query_block_size(""), -1);
    // Null means the module has no such stage, so a caller must test the result before using it.
    EXPECT_EQ(m.make_sync_in_stage(), nullptr);
    EXPECT_EQ(m.make_sync_out_stage(), nullptr);
    SimDataRegistry published;
    EXPECT_TRUE(m.make_energy_terms(layout, published, cfg).empty());
}

TEST(ModuleSpec, NamesAModuleAndBuildsItFromTheConfiguration) {
    ModuleSpec spec{"minimal", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                        return std::make_unique<MinimalModule>();
                    }};
    std::unique_ptr<SimModule> m = spec.cpu_factory(WorldConfig{});
    EXPECT_EQ(m->name(), spec.name);
    // An empty braced initializer leaves the std::function without a target. Calling it would
    // throw std::bad_function_call, so it has to be tested first.
    EXPECT_FALSE(static_cast<bool>(ModuleSpec{"empty", {}}.cpu_factory));
}

}  // namespace
}  // namespace quoril
