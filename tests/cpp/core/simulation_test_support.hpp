/*
 * Supplies energies with simple derivatives for solver tests, and recorders that append a string
 * to a log owned by the test. The terms add into a gradient shared by all terms and push 3x3 node
 * blocks into the assembler, so several can act on one state vector. The mass-spring stages and
 * terms share one Data object. Its initialize fixes the offset and timestep, the predictor sets
 * the inertia target that the energy reads during the solve, and integrate turns the solved
 * positions into velocities and history for the next step. The predictor must run before the
 * inertia term is evaluated, because inertia_h starts at zero and is a divisor.
 */
#pragma once
// Small energy terms, observers and modules that drive the Newton solver and
// the simulator in tests, with a shared call log to check calling order.

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/energy_term.hpp"
#include "core/indefinite_causes.hpp"
#include "core/logger.hpp"
#include "core/sim_data_registry.hpp"
#include "core/sim_module.hpp"
#include "core/solver_observer.hpp"
#include "core/stage.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"
#include "test_support/exception_message.hpp"
#include "test_support/log_capture.hpp"

namespace quoril::test {

using CallLog = std::vector<std::string>;

// Pushes a per-DOF diagonal Hessian as 3x3 node blocks starting at `offset`.
inline void push_diagonal(Assembler& assembler, std::string_view name, std::int32_t offset,
                          const Eigen::VectorXd& diag) {
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name);
    const std::int64_t nodes = diag.size() / 3;
    // Reserves the whole run of blocks at once; the loop then fills indices first to first + nodes
    // - 1.
    const std::int64_t first = acc.reserve_hessian_blocks(nodes);
    for (std::int64_t i = 0; i < nodes; ++i) {
        auto& b = acc.blocks[static_cast<std::size_t>(first + i)];
        // The division by 3 turns a DOF offset into a node index, so offset must be a multiple of
        // 3. With offset 6, the block for i = 1 lands on node 3.
        b.row = b.col = static_cast<std::int32_t>(offset / 3 + i);
        // Clears the block first, so its six off-diagonal entries are zero whatever the reserved
        // storage held.
        b.values = {};
        // Index 4a walks the diagonal of a 3x3 block: 0, 4 and 8 for a = 0, 1 and 2.
        for (int a = 0; a < 3; ++a) b.values[static_cast<std::size_t>(4 * a)] = diag[3 * i + a];
    }
}

// An energy over a slice [offset, offset + size) of the state, given by
// callbacks on that slice; its Hessian is the diagonal the callback returns.
class FunctionTerm : public EnergyTerm {
public:
    using Energy = std::function<double(const Eigen::VectorXd&)>;
    using Gradient = std::function<Eigen::VectorXd(const Eigen::VectorXd&)>;
    using Diagonal = std::function<Eigen::VectorXd(const Eigen::VectorXd&)>;
    using MaxStep = std::function<double(const Eigen::VectorXd&, const Eigen::VectorXd&, double)>;

    // Both offset and size should be multiples of 3, since the Hessian is pushed by whole nodes
    // and any remainder would be dropped.
    FunctionTerm(std::string name, std::int32_t offset, std::int32_t size, Energy e, Gradient g, Diagonal h)
        : name_(std::move(name)), offset_(offset), size_(size), e_(std::move(e)), g_(std::move(g)), h_(std::move(h)) {}

    std::string_view name() const override { return name_; }
    // The callback gets a vector holding just the slice, so its element 0 is x[offset_].
    double energy(const Eigen::VectorXd& x) override { return e_(x.segment(offset_, size_)); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        // Adds instead of assigning, because other terms contribute to the same gradient vector.
        g.segment(offset_, size_) += g_(x.segment(offset_, size_));
    }
    // One diagonal block per node, which is the number push_diagonal reserves when the callback
    // returns size_ values.
    std::int64_t hessian_nnz_estimate() const override { return size_ / 3; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        push_diagonal(assembler, name_, offset_, h_(x.segment(offset_, size_)));
    }
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override {
        // This callback sees the full x and dx, not the slice. With none set, the proposed alpha
        // passes through unshortened.
        return max_step_ ? max_step_(x, dx, alpha) : alpha;
    }
    void update(const Eigen::VectorXd& x) override {
        updates.push_back(x);
    }
    IndefiniteCause indefinite_cause(bool static_steps) const override {
        // The flag takes precedence: when it is set, cause_ is not consulted.
        if (negative_actuation) return negative_actuation_cause();
        return cause_ ? cause_(static_steps) : IndefiniteCause{};
    }
    // Like max_step_, the callback is given the full state. Without one the answer is false.
    bool refresh_within_solve(const Eigen::VectorXd& x) override { return refresh_ ? refresh_(x) : false; }

    bool negative_actuation = false;
    // The optional callbacks below are public, so a test can set them after construction; an empty
    // one selects the default in the method that uses it.
    MaxStep max_step_;
    std::function<IndefiniteCause(bool)> cause_;
    std::function<bool(const Eigen::VectorXd&)> refresh_;
    std::vector<Eigen::VectorXd> updates;  // every state update() saw

private:
    std::string name_;
    std::int32_t offset_;
    std::int32_t size_;
    Energy e_;
    Gradient g_;
    Diagonal h_;
};

// 1/2 sum_i d_i (x_i - t_i)^2 over a slice.
inline std::unique_ptr<FunctionTerm> make_diagonal_quadratic(std::string name, std::int32_t offset,
                                                             Eigen::VectorXd d, Eigen::VectorXd t) {
    const auto size = static_cast<std::int32_t>(d.size());
    // The callbacks capture d and t by value because the term outlives this function's arguments.
    // For one DOF with d = 2, t = 1 and x = 4, the energy is 9, the gradient 6 and the Hessian
    // entry 2.
    return std::make_unique<FunctionTerm>(
        std::move(name), offset, size,
        [d, t](const Eigen::VectorXd& x) { return 0.5 * (d.array() * (x - t).array().square()).sum(); },
        [d, t](const Eigen::VectorXd& x) { return Eigen::VectorXd(d.array() * (x - t).array()); },
        [d](const Eigen::VectorXd&) { return d; });
}

// 1/2 x^T A x - b^T x over the whole state (size a multiple of 3), pushed as
// full 3x3 blocks between every pair of nodes.
class DenseQuadraticTerm : public EnergyTerm {
public:
    // A must be square and symmetric, and b must have as many entries as A has rows. The gradient
    // A x - b matches the energy only for symmetric A.
    DenseQuadraticTerm(Eigen::MatrixXd A, Eigen::VectorXd b) : A_(std::move(A)), b_(std::move(b)) {}
    std::string_view name() const override { return "dense_quadratic"; }
    double energy(const Eigen::VectorXd& x) override { return 0.5 * x.dot(A_ * x) - b_.dot(x); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override { g += A_ * x - b_; }
    std::int64_t hessian_nnz_estimate() const override {
        const std::int64_t n = A_.rows() / 3;
        return n * n;
    }
    void hessian(const Eigen::VectorXd&, Assembler& assembler) override {
        BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name());
        const std::int32_t n = static_cast<std::int32_t>(A_.rows() / 3);
        // Widening n to 64 bits before the multiplication keeps the block count from overflowing
        // 32 bits.
        const std::int64_t first = acc.reserve_hessian_blocks(std::int64_t{n} * n);
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t j = 0; j < n; ++j) {
                // Blocks are laid out row by row over the node pairs. With n = 2, the pair (1, 0)
                // goes to first + 2.
                auto& blk = acc.blocks[static_cast<std::size_t>(first + std::int64_t{i} * n + j)];
                blk.row = i;
                blk.col = j;
                // Entries inside a block are row-major as well, so a = 1 and c = 2 writes
                // values[5].
                for (int a = 0; a < 3; ++a)
                    for (int c = 0; c < 3; ++c) blk.values[static_cast<std::size_t>(3 * a + c)] = A_(3 * i + a, 3 * j + c);
            }
        }
    }

private:
    Eigen::MatrixXd A_;
    Eigen::VectorXd b_;
};

// A diagonal quadratic 1/2 |x - t|^2 over a slice that logs every call.
class RecordingTerm : public EnergyTerm {
public:
    // The log is not owned and must outlive the term, whose destructor still writes to it. The
    // length of target sets the size of the slice.
    RecordingTerm(std::string name, CallLog* log, std::int32_t offset, Eigen::VectorXd target)
        : name_(std::move(name)), log_(log), offset_(offset), target_(std::move(target)) {}
    // Logging destruction lets a test check when, and in which order, terms are released.
    ~RecordingTerm() override { log_->push_back("~term:" + name_); }

    std::string_view name() const override { return name_; }
    void update(const Eigen::VectorXd&) override { note("update"); }
    void begin_solve(const Eigen::VectorXd&) override { note("begin_solve"); }
    double energy(const Eigen::VectorXd& x) override {
        note("energy");
        return 0.5 * (x.segment(offset_, size()) - target_).squaredNorm();
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        note("gradient");
        g.segment(offset_, size()) += x.segment(offset_, size()) - target_;
    }
    std::int64_t hessian_nnz_estimate() const override {
        // Writes through the pointer directly because note() is not const and cannot be called
        // from this const method.
        log_->push_back(name_ + ":hessian_nnz_estimate");
        return size() / 3;
    }
    void hessian(const Eigen::VectorXd&, Assembler& assembler) override {
        note("hessian");
        // The second derivative of 1/2 |x - t|^2 is the identity, so each diagonal entry is 1
        // whatever x is.
        push_diagonal(assembler, name_, offset_, Eigen::VectorXd::Ones(size()));
    }
    void end_solve(const Eigen::VectorXd&) override { note("end_solve"); }
    double max_step(const Eigen::VectorXd&, const Eigen::VectorXd&, double alpha) override {
        note("max_step");
        // Logs the query but never limits the step.
        return alpha;
    }
    void on_dofs_resized(const StateLayout&) override { note("on_dofs_resized"); }

private:
    std::int32_t size() const { return static_cast<std::int32_t>(target_.size()); }
    void note(const char* what) { log_->push_back(name_ + ":" + what); }

    std::string name_;
    CallLog* log_;
    std::int32_t offset_;
    Eigen::VectorXd target_;
};

// Logs each callback under the prefix "obs:" and stores the reports it is given. The answers to
// the two wants_ queries are fixed at construction, so a test chooses up front which optional data
// to ask for.
class RecordingObserver : public SolverObserver {
public:
    explicit RecordingObserver(CallLog* log, bool linear_system = false, bool term_energy = false)
        : log_(log), linear_system_(linear_system), term_energy_(term_energy) {}

    void on_iteration(const IterReport& r) override {
        log_->push_back("obs:on_iteration");
        iterations.push_back(r);
    }
    bool wants_linear_system() override {
        log_->push_back("obs:wants_linear_system");
        // The query is logged whatever the answer, so the log also shows how often the solver
        // asked.
        return linear_system_;
    }
    void on_linear_system(const LinearSystemReport& r) override {
        log_->push_back("obs:on_linear_system");
        systems.push_back(r);
    }
    bool wants_term_energy() override {
        log_->push_back("obs:wants_term_energy");
        return term_energy_;
    }
    void on_step_end(const SolveReport& r) override {
        log_->push_back("obs:on_step_end");
        steps.push_back(r);
    }

    // Reports are appended in call order, so index 0 holds the first one received.
    std::vector<IterReport> iterations;
    std::vector<LinearSystemReport> systems;
    std::vector<SolveReport> steps;

private:
    CallLog* log_;
    bool linear_system_;
    bool term_energy_;
};

// A stage that logs its runs and hands the context to an optional callback.
class RecordingStage : public Stage {
public:
    // The log must outlive the stage. With the default empty fn, a run does nothing beyond
    // logging.
    RecordingStage(std::string name, CallLog* log, std::function<void(StepContext&)> fn = {})
        : name_(std::move(name)), log_(log), fn_(std::move(fn)) {}
    ~RecordingStage() override { log_->push_back("~stage:" + name_); }
    std::string_view name() const override { return name_; }
    void run(StepContext& context) override {
        log_->push_back("stage:" + name_);
        // The stage's own entry is already in the log here, so anything the callback records comes
        // after it.
        if (fn_) fn_(context);
    }

private:
    std::string name_;
    CallLog* log_;
    std::function<void(StepContext&)> fn_;
};

// A module assembled from callbacks; every operation it overrides is logged.
// With no callbacks it declares no block, adds no stage and no term.
class ScriptedModule : public SimModule {
public:
    // A new module has every callback empty and every stage disabled; a test fills in the public
    // members before handing it over.
    ScriptedModule(std::string name, CallLog* log) : name_(std::move(name)), log_(log) {}
    ~ScriptedModule() override { log_->push_back("~module:" + name_); }

    std::string_view name() const override { return name_; }
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig& config) override {
        note("declare_state");
        // The call is logged before the callback runs, so the entry is present even if the
        // callback throws.
        if (on_declare) on_declare(layout, registry, config);
    }
    std::int32_t query_block_size(std::string_view block) override {
        // Returns -1 when no callback is set. Unlike the other operations, this query leaves no
        // entry in the log.
        return on_query ? on_query(block) : -1;
    }
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override {
        note("initialize");
        if (on_initialize) on_initialize(registry, config, layout, published);
    }
    std::unique_ptr<Stage> make_predictor_stage() override { return make_stage("make_predictor_stage", predictor); }
    std::unique_ptr<Stage> make_integrate_stage() override { return make_stage("make_integrate_stage", integrate); }
    std::unique_ptr<Stage> make_sync_in_stage() override { return make_stage("make_sync_in_stage", sync_in); }
    std::unique_ptr<Stage> make_sync_out_stage() override { return make_stage("make_sync_out_stage", sync_out); }
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override {
        note("make_energy_terms");
        // The callback's terms pass straight to the caller, which takes ownership of them.
        if (on_terms) return on_terms(layout, published, config);
        return {};
    }

    // A stage named "<module>.<role>" is made for every role given a callback
    // (an empty callback still makes the stage).
    struct StageSpec {
        // This flag alone decides whether the stage is created. Setting fn while make stays false
        // still yields no stage.
        bool make = false;
        std::function<void(StepContext&)> fn;
    };
    // Enables the four roles without touching their callbacks, so a stage whose fn is empty just
    // logs its runs.
    void add_all_stages() { predictor.make = integrate.make = sync_in.make = sync_out.make = true; }

    std::function<void(StateLayout&, Registry&, const WorldConfig&)> on_declare;
    std::function<std::int32_t(std::string_view)> on_query;
    std::function<void(Registry&, const WorldConfig&, StateLayout&, SimDataRegistry&)> on_initialize;
    std::function<std::vector<std::unique_ptr<EnergyTerm>>(const StateLayout&, SimDataRegistry&, const WorldConfig&)>
        on_terms;
    StageSpec predictor, integrate, sync_in, sync_out;

private:
    std::unique_ptr<Stage> make_stage(const char* what, const StageSpec& spec) {
        // The request is logged even when the role is disabled and nullptr is returned.
        note(what);
        if (!spec.make) return nullptr;
        std::string role = what;
        // Drops the 5 characters of "make_" and the 6 of "_stage". For "make_predictor_stage", of
        // length 20, this takes 9 characters from position 5, giving "predictor".
        role = role.substr(5, role.size() - 11);  // "make_<role>_stage"
        // The stage receives its own copy of the callback, so changing the spec afterwards does
        // not affect a stage already made.
        return std::make_unique<RecordingStage>(name_ + "." + role, log_, spec.fn);
    }
    void note(const char* what) { log_->push_back(name_ + ":" + what); }

    std::string name_;
    CallLog* log_;
};

// Particles of mass m on zero-length springs of stiffness k to the origin,
// under a constant force f per particle, in block "ms_position". Inertia uses
// backward Euler, BDF2 once a history exists, none under Static; integrate
// zeroes velocities under QuasiStatic. Sync-out copies positions into the
// MassSpringState of the world entity given.
struct MassSpringState {
    std::vector<Eigen::Vector3d> positions;
};

// The module, its stages and its terms each hold a shared pointer to the same Data, so the state
// stays alive while any of them exists and each sees what the others wrote.
class MassSpringModule : public SimModule {
public:
    // The fields down to sink are inputs chosen by the test. Those after it are filled by
    // initialize and the stages.
    struct Data {
        double mass = 1.0;
        double k = 1.0;
        Eigen::Vector3d force = Eigen::Vector3d::Zero();
        // The length of x0 sets the number of particles.
        std::vector<Eigen::Vector3d> x0;
        // May be empty, meaning all at rest; otherwise it needs an entry for each particle, since
        // initialize indexes it by particle.
        std::vector<Eigen::Vector3d> v0;
        std::vector<std::uint8_t> pinned;  // per particle, may be empty
        Entity sink = null_entity;         // receives MassSpringState in sync-out

        // Solver-side state.
        std::int32_t offset = 0;
        double h = 0.0;
        TimeStepping scheme = TimeStepping::BackwardEuler;
        Eigen::VectorXd x_prev, v, v_prev, x_hat;  // x_prev: positions before this step
        Eigen::VectorXd x_start;                     // positions at the start of the step
        // Becomes true at the end of the first integrate. Until then x_prev and v_prev are unset,
        // so BDF2 has to start with a backward Euler step.
        bool has_history = false;
        double inertia_h = 0.0;  // h for BE, 2h/3 for BDF2
    };

    explicit MassSpringModule(Data d) : d_(std::make_shared<Data>(std::move(d))) {}

    std::string_view name() const override { return "mass_spring"; }
    void declare_state(StateLayout& layout, Registry&, const WorldConfig&) override {
        // Three DOFs per particle, which is what allows the terms to push 3x3 node blocks.
        layout.add_block({"ms_position", static_cast<std::int32_t>(d_->x0.size()), 3, BlockKind::Nodal, 1.0});
    }
    void initialize(Registry&, const WorldConfig& config, StateLayout& layout, SimDataRegistry&) override {
        const std::int32_t n = static_cast<std::int32_t>(d_->x0.size());
        // The offset comes from the block that declare_state added, so that call has to come
        // first.
        d_->offset = layout.block_offset("ms_position");
        d_->h = config.timestep;
        d_->scheme = config.time_stepping;
        auto values = layout.block_values("ms_position");
        auto mask = layout.block_span("ms_position");
        d_->v = Eigen::VectorXd::Zero(3 * n);
        for (std::int32_t i = 0; i < n; ++i) {
            for (int a = 0; a < 3; ++a) {
                values(i, a) = d_->x0[static_cast<std::size_t>(i)][a];
                if (!d_->v0.empty()) d_->v[3 * i + a] = d_->v0[static_cast<std::size_t>(i)][a];
                // A pinned particle has all three axes marked in the mask. The index counts from
                // the start of this block, not of the whole state.
                if (!d_->pinned.empty() && d_->pinned[static_cast<std::size_t>(i)]) mask[3 * i + a] = 1;
            }
        }
        // Sized here because the terms and stages take the DOF count from x_hat. The predictor
        // replaces the zeros before each solve.
        d_->x_hat = Eigen::VectorXd::Zero(3 * n);
    }
    std::unique_ptr<Stage> make_predictor_stage() override;
    std::unique_ptr<Stage> make_integrate_stage() override;
    std::unique_ptr<Stage> make_sync_out_stage() override;
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout&, SimDataRegistry&,
                                                               const WorldConfig& config) override;

    // Gives tests the live object, so edits are seen by stages and terms already created.
    std::shared_ptr<Data> data() const { return d_; }

private:
    std::shared_ptr<Data> d_;
};

namespace mass_spring_detail {

using Data = MassSpringModule::Data;

// Backward Euler and BDF2 share this quadratic pull towards x_hat, with weight mass / inertia_h^2.
// The scheme enters only through the two values set by the predictor.
class Inertia : public EnergyTerm {
public:
    explicit Inertia(std::shared_ptr<Data> d) : d_(std::move(d)) {}
    std::string_view name() const override { return "inertia"; }
    double energy(const Eigen::VectorXd& x) override {
        // With mass 2, inertia_h 0.5 and one DOF displaced by 1, c is 4 and so is the energy; the
        // gradient and Hessian use twice that, 8.
        const double c = d_->mass / (2.0 * d_->inertia_h * d_->inertia_h);
        return c * (x.segment(d_->offset, d_->x_hat.size()) - d_->x_hat).squaredNorm();
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const double c = d_->mass / (d_->inertia_h * d_->inertia_h);
        g.segment(d_->offset, d_->x_hat.size()) += c * (x.segment(d_->offset, d_->x_hat.size()) - d_->x_hat);
    }
    std::int64_t hessian_nnz_estimate() const override { return d_->x_hat.size() / 3; }
    void hessian(const Eigen::VectorXd&, Assembler& a) override {
        const double c = d_->mass / (d_->inertia_h * d_->inertia_h);
        // Uses the same factor as the gradient. It does not depend on x, so the Hessian stays
        // constant during a solve.
        push_diagonal(a, name(), d_->offset, Eigen::VectorXd::Constant(d_->x_hat.size(), c));
    }

private:
    std::shared_ptr<Data> d_;
};

// Each particle is independent and its energy is smallest at force / k. With k = 4 and a force of
// -8 along z, it rests at z = -2.
class Spring : public EnergyTerm {
public:
    explicit Spring(std::shared_ptr<Data> d) : d_(std::move(d)) {}
    std::string_view name() const override { return "spring"; }
    double energy(const Eigen::VectorXd& x) override {
        double e = 0.0;
        const Eigen::Index n = d_->x_hat.size() / 3;
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Vector3d p = x.segment<3>(d_->offset + 3 * i);
            e += 0.5 * d_->k * p.squaredNorm() - d_->force.dot(p);
        }
        return e;
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const Eigen::Index n = d_->x_hat.size() / 3;
        for (Eigen::Index i = 0; i < n; ++i)
            g.segment<3>(d_->offset + 3 * i) += d_->k * x.segment<3>(d_->offset + 3 * i) - d_->force;
    }
    std::int64_t hessian_nnz_estimate() const override { return d_->x_hat.size() / 3; }
    void hessian(const Eigen::VectorXd&, Assembler& a) override {
        // The constant force is linear in the energy, so only the stiffness appears in the second
        // derivative.
        push_diagonal(a, name(), d_->offset, Eigen::VectorXd::Constant(d_->x_hat.size(), d_->k));
    }

private:
    std::shared_ptr<Data> d_;
};

// Sets the target and effective step for Inertia. Its choice of formula must agree with Integrate,
// or the velocities would not match the solved motion.
class Predictor : public Stage {
public:
    explicit Predictor(std::shared_ptr<Data> d) : d_(std::move(d)) {}
    std::string_view name() const override { return "mass_spring.predictor"; }
    void run(StepContext& ctx) override {
        const Eigen::Index n = d_->x_hat.size();
        Eigen::VectorXd x = ctx.state->x.segment(d_->offset, n);
        // Keeps the positions from before the solve; Integrate needs them once the state holds the
        // new ones.
        d_->x_start = x;
        const double h = d_->h;
        if (d_->scheme == TimeStepping::BDF2 && d_->has_history) {
            // A particle moving steadily at 1 with h = 0.3, from x_prev = 0.7 to x = 1, gets 1.1
            // from the positions and 0.2 from the velocities. The target is 1.3, which is x + h v.
            d_->x_hat = (4.0 / 3.0) * x - (1.0 / 3.0) * d_->x_prev +
                        (2.0 / 3.0) * h * ((4.0 / 3.0) * d_->v - (1.0 / 3.0) * d_->v_prev);
            d_->inertia_h = 2.0 * h / 3.0;
        } else {
            // Also taken by the first BDF2 step, which has no history yet. Under Static the result
            // is unused by the energy because no Inertia term is made.
            d_->x_hat = x + h * d_->v;
            d_->inertia_h = h;
        }
    }

private:
    std::shared_ptr<Data> d_;
};

// Runs after the solve, while x_start still holds the positions saved by Predictor.
class Integrate : public Stage {
public:
    explicit Integrate(std::shared_ptr<Data> d) : d_(std::move(d)) {}
    std::string_view name() const override { return "mass_spring.integrate"; }
    void run(StepContext& ctx) override {
        const Eigen::Index n = d_->x_hat.size();
        const Eigen::VectorXd x = ctx.state->x.segment(d_->offset, n);
        Eigen::VectorXd v_new;
        if (ctx.quasi_static || d_->scheme == TimeStepping::Static) {
            v_new = Eigen::VectorXd::Zero(n);
        } else if (d_->scheme == TimeStepping::BDF2 && d_->has_history) {
            // Continuing the predictor's example, x = 1.3, x_start = 1 and x_prev = 0.7 give a
            // bracket of 0.2; multiplied by 3 / 0.6 this returns the velocity 1.
            v_new = (x - (4.0 / 3.0) * d_->x_start + (1.0 / 3.0) * d_->x_prev) * (3.0 / (2.0 * d_->h));
        } else {
            v_new = (x - d_->x_start) / d_->h;
        }
        // The history moves only after v_new is computed, since the BDF2 formula reads the old
        // x_prev. Likewise v is saved to v_prev before it is overwritten.
        d_->x_prev = d_->x_start;
        d_->v_prev = d_->v;
        d_->v = v_new;
        d_->has_history = true;
    }

private:
    std::shared_ptr<Data> d_;
};

class SyncOut : public Stage {
public:
    explicit SyncOut(std::shared_ptr<Data> d) : d_(std::move(d)) {}
    std::string_view name() const override { return "mass_spring.sync_out"; }
    void run(StepContext& ctx) override {
        // With no sink chosen, the stage has nothing to publish.
        if (d_->sink == null_entity) return;
        // The component is looked up and not added here, so the test has to attach it to the sink
        // entity beforehand.
        MassSpringState& out = component_or_throw<MassSpringState>(ctx.world->registry, d_->sink);
        const Eigen::Index n = d_->x_hat.size() / 3;
        out.positions.resize(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i) out.positions[static_cast<std::size_t>(i)] = ctx.state->x.segment<3>(d_->offset + 3 * i);
    }

private:
    std::shared_ptr<Data> d_;
};

}  // namespace mass_spring_detail

// These factories are defined after the detail namespace because make_unique needs the complete
// stage and term types.
inline std::unique_ptr<Stage> MassSpringModule::make_predictor_stage() {
    return std::make_unique<mass_spring_detail::Predictor>(d_);
}
inline std::unique_ptr<Stage> MassSpringModule::make_integrate_stage() {
    return std::make_unique<mass_spring_detail::Integrate>(d_);
}
inline std::unique_ptr<Stage> MassSpringModule::make_sync_out_stage() {
    return std::make_unique<mass_spring_detail::SyncOut>(d_);
}
inline std::vector<std::unique_ptr<EnergyTerm>> MassSpringModule::make_energy_terms(const StateLayout&,
                                                                                    SimDataRegistry&,
                                                                                    const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    // Without inertia a Static solve minimises the spring energy alone, so the starting velocity
    // has no influence on the result.
    if (config.time_stepping != TimeStepping::Static)
        terms.push_back(std::make_unique<mass_spring_detail::Inertia>(d_));
    terms.push_back(std::make_unique<mass_spring_detail::Spring>(d_));
    return terms;
}

}  // namespace quoril::test
