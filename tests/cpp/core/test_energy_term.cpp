#include <gtest/gtest.h>

#include <memory>

#include "core/accumulator_access.hpp"
#include "core/energy_term.hpp"
#include "core/linear_system.hpp"
#include "core/state_layout.hpp"

using namespace quoril;

namespace {

// A spring of stiffness k pulling node 0 to the origin: overrides only the
// five required operations.
class Spring final : public EnergyTerm {
public:
    std::string_view name() const override { return "spring"; }
    double energy(const Eigen::VectorXd& x) override { return 0.5 * k * x.head<3>().squaredNorm(); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override { g.head<3>() += k * x.head<3>(); }
    std::int64_t hessian_nnz_estimate() const override { return 1; }
    void hessian(const Eigen::VectorXd&, Assembler& a) override {
        auto& acc = accumulator3_or_throw(a, name());
        const auto i = acc.reserve_hessian_blocks(1);
        acc.blocks[static_cast<std::size_t>(i)] = {0, 0, {k, 0, 0, 0, k, 0, 0, 0, k}};
    }
    double k = 4.0;
};

TEST(EnergyTerm, BaseBehaviourOfTheOptionalOperations) {
    Spring s;
    std::unique_ptr<EnergyTerm> t = std::make_unique<Spring>();
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(3);
    const Eigen::VectorXd dx = -Eigen::VectorXd::Ones(3);
    t->update(x);
    t->begin_solve(x);
    t->end_solve(x);
    StateLayout layout;
    t->on_dofs_resized(layout);
    EXPECT_EQ(t->max_step(x, dx, 0.37), 0.37);
    EXPECT_EQ(t->max_step(x, dx, 1.0), 1.0);
    EXPECT_EQ(t->capability_flag(), 0);
    EXPECT_EQ(t->name(), "spring");
}

// One Newton step of the spring through a linear system lands on the
// minimum: term, assembler and solver fit together as the Newton loop uses them.
TEST(EnergyTerm, HessianFlowsThroughALinearSystem) {
    StateLayout layout;
    layout.add_block({"p", 1, 3, BlockKind::Nodal, 1.0});
    layout.allocate_state();
    layout.x << 1.0, -2.0, 0.5;
    Spring s;
    auto sys = make_assembled_system(WorldConfig{}, layout, nullptr);
    sys->analyze(layout);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(3);
    s.gradient(layout.x, g);
    sys->begin(s.hessian_nnz_estimate());
    s.hessian(layout.x, sys->assembler());
    sys->finalize(layout.fixed_mask);
    Eigen::VectorXd dx;
    sys->solve(-g, dx);
    EXPECT_TRUE((layout.x + dx).isZero(1e-15));
    EXPECT_DOUBLE_EQ(s.energy(layout.x + dx), 0.0);
}

}  // namespace
