// A step that raises after its iterates moved takes the whole step back: the
// state vector, every module's and term's checkpoint, in a fixed order; once
// the cause is gone, the world steps on bit for bit like one that never raised.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/implicit_simulator.hpp"
#include "core/simulator_factory.hpp"
#include "core/step_checkpoint.hpp"
#include "simulation_test_support.hpp"

namespace quoril::test {
namespace {

// What a test switches on in one world.
struct Faults {
    bool in_hessian = false;    // the term raises from its second Hessian of a solve
    bool in_integrate = false;  // the module's integrate stage raises
    bool in_observer = false;   // the observer raises from its first on_iteration
};

// sum (x - t)^4 / 4 + c/2 |x - lagged|^2 over one node, its target t moving
// on with the module's step count: several Newton iterations per solve, and a point lagged from one solve into the next (as
// a friction term lags its linearisation), moved at each solve's first Hessian.
class LaggedTerm final : public EnergyTerm, public StepCheckpoint {
public:
    LaggedTerm(CallLog* log, const Faults* faults, std::int32_t offset, const int* steps)
        : log_(log), faults_(faults), offset_(offset), steps_(steps), lagged_(Eigen::Vector3d::Zero()) {}

    std::string_view name() const override { return "lagged"; }
    void begin_solve(const Eigen::VectorXd&) override {
        hessians_ = 0;
        target_ = Eigen::Vector3d(1.0, -2.0, 0.5) + *steps_ * Eigen::Vector3d(2.0, 1.0, -1.5);
    }
    double energy(const Eigen::VectorXd& x) override {
        const Eigen::Vector3d p = x.segment<3>(offset_);
        return 0.25 * (p - target_).array().pow(4).sum() + 0.5 * c_ * (p - lagged_).squaredNorm();
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const Eigen::Vector3d p = x.segment<3>(offset_);
        g.segment<3>(offset_) += Eigen::Vector3d((p - target_).array().pow(3)) + c_ * (p - lagged_);
    }
    std::int64_t hessian_nnz_estimate() const override { return 1; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        if (faults_->in_hessian && hessians_ == 1) throw std::runtime_error("hessian failed");
        const Eigen::Vector3d p = x.segment<3>(offset_);
        if (hessians_++ == 0) lagged_ = p;
        push_diagonal(assembler, name(), offset_, Eigen::VectorXd(3 * (p - target_).array().square() + c_));
    }
    void save_step_state() override {
        log_->push_back("lagged:save");
        saved_ = lagged_;
    }
    void restore_step_state() override {
        log_->push_back("lagged:restore");
        lagged_ = saved_;
    }

    const Eigen::Vector3d& lagged() const { return lagged_; }

private:
    CallLog* log_;
    const Faults* faults_;
    std::int32_t offset_;
    const int* steps_;
    Eigen::Vector3d target_;
    double c_ = 0.1;
    int hessians_ = 0;
    Eigen::Vector3d lagged_, saved_;
};

// One node in block "n"; integrate counts the steps and keeps the last
// accepted state as its history.
class HistoryModule final : public ScriptedModule, public StepCheckpoint {
public:
    HistoryModule(CallLog* log, const Faults* faults, LaggedTerm** term) : ScriptedModule("H", log), log_(log) {
        on_declare = [](StateLayout& layout, Registry&, const WorldConfig&) {
            layout.add_block({"n", 1, 3, BlockKind::Nodal, 1.0});
        };
        on_initialize = [](Registry&, const WorldConfig&, StateLayout& layout, SimDataRegistry&) {
            layout.x.setConstant(3.0);
        };
        on_terms = [=, this](const StateLayout& layout, SimDataRegistry&, const WorldConfig&) {
            std::vector<std::unique_ptr<EnergyTerm>> t;
            auto made = std::make_unique<LaggedTerm>(log, faults, layout.block_offset("n"), &steps);
            *term = made.get();
            t.push_back(std::move(made));
            return t;
        };
        add_all_stages();
        integrate.fn = [this, faults](StepContext& c) {
            ++steps;
            history = c.state->x;
            if (faults->in_integrate) throw std::runtime_error("integrate failed");
        };
    }
    void save_step_state() override {
        log_->push_back("H:save");
        saved_steps_ = steps;
        saved_history_ = history;
    }
    void restore_step_state() override {
        log_->push_back("H:restore");
        steps = saved_steps_;
        history = saved_history_;
    }

    int steps = 0;
    Eigen::VectorXd history = Eigen::VectorXd::Zero(3);

private:
    CallLog* log_;
    int saved_steps_ = 0;
    Eigen::VectorXd saved_history_;
};

class RaisingObserver final : public SolverObserver {
public:
    explicit RaisingObserver(const Faults* faults) : faults_(faults) {}
    void on_iteration(const IterReport&) override {
        if (faults_->in_observer) throw std::runtime_error("observer failed");
    }

private:
    const Faults* faults_;
};

std::function<std::unique_ptr<Simulator>(Registry&, const WorldConfig&)> g_build;
std::unique_ptr<Simulator> build(Registry& registry, const WorldConfig& config) { return g_build(registry, config); }

struct HistoryWorld {
    CallLog log;
    Faults faults;
    HistoryModule* module = nullptr;
    LaggedTerm* term = nullptr;
    World world;

    static WorldConfig config() {
        WorldConfig c;
        c.newton.max_iters = 100;
        return c;
    }

    HistoryWorld() : world(config(), &build) {
        g_build = [this](Registry& registry, const WorldConfig& config) {
            return sim::make_simulator(registry, config,
                                       {{"H", [this](const WorldConfig&) -> std::unique_ptr<SimModule> {
                                             auto m = std::make_unique<HistoryModule>(&log, &faults, &term);
                                             module = m.get();
                                             return m;
                                         }}});
        };
        world.set_observer(std::make_shared<RaisingObserver>(&faults));
        world.step();
    }
    ImplicitSimulator& sim() { return dynamic_cast<ImplicitSimulator&>(*world.simulator); }
};

// The sync-in and predictor stages and the checkpoint calls, in order.
CallLog only_checkpoints(const CallLog& log) {
    CallLog out;
    for (const std::string& s : log) {
        const bool checkpoint = s.size() > 5 && (s.ends_with(":save") || s.ends_with(":restore"));
        if (checkpoint || s == "stage:H.sync_in" || s == "stage:H.predictor") out.push_back(s);
    }
    return out;
}

struct FaultCase {
    const char* name;
    bool Faults::*switch_on;
    const char* message;
};

class StepCheckpointTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StepCheckpointTest, ARaisingStepIsTakenBackWhole) {
    const FaultCase& c = GetParam();
    HistoryWorld w, control;
    control.world.step();
    w.world.step();
    ASSERT_GT(w.world.last_report().iterations, 1);

    const Eigen::VectorXd x = w.sim().state().x;
    const Eigen::Vector3d lagged = w.term->lagged();
    const Eigen::VectorXd history = w.module->history;
    const int steps = w.module->steps;
    const std::int32_t count = w.sim().step_count();

    w.faults.*c.switch_on = true;
    w.log.clear();
    EXPECT_EQ(message_of([&] { w.world.step(); }), c.message);
    // The raise came after the iterates moved, from inside the solve or after it.
    EXPECT_NE(std::find(w.log.begin(), w.log.end(), "stage:H.predictor"), w.log.end());
    EXPECT_EQ(w.sim().state().x, x);
    EXPECT_EQ(w.term->lagged(), lagged);
    EXPECT_EQ(w.module->history, history);
    EXPECT_EQ(w.module->steps, steps);
    EXPECT_EQ(w.sim().step_count(), count);
    const CallLog kept = only_checkpoints(w.log);
    EXPECT_EQ(kept, (CallLog{"stage:H.sync_in", "H:save", "lagged:save", "stage:H.predictor", "H:restore",
                             "lagged:restore"}));

    w.faults.*c.switch_on = false;
    for (int n = 0; n < 3; ++n) {
        w.world.step();
        control.world.step();
        EXPECT_EQ(w.sim().state().x, control.sim().state().x);
        EXPECT_EQ(w.term->lagged(), control.term->lagged());
        EXPECT_EQ(w.module->history, control.module->history);
        EXPECT_EQ(w.module->steps, control.module->steps);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, StepCheckpointTest,
                         ::testing::Values(FaultCase{"Hessian", &Faults::in_hessian, "hessian failed"},
                                           FaultCase{"Integrate", &Faults::in_integrate, "integrate failed"},
                                           FaultCase{"Observer", &Faults::in_observer, "observer failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quoril::test
