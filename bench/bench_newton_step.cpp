// Where the time of one implicit step goes: a hanging mass-spring sheet of
// about 100k DOFs (structural, shear and bending springs on a square grid,
// the top row pinned, gravity), stepped with backward Euler through the
// whole pipeline. Prints the share of the step spent in term evaluation (gradients
// and Hessian pushes), assembly (sparse matrix build), factorisation (the
// linear solve) and the line search, for the given thread counts.
//
// usage: bench_newton_step [--pcg] [steps=3] [threads...]   (default: 1 and all)
//   --pcg: Jacobi-preconditioned conjugate gradients instead of the direct
//          Cholesky solver.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "bench_options.hpp"
#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/energy_term.hpp"
#include "core/implicit_simulator.hpp"
#include "core/newton_solver.hpp"
#include "core/sim_module.hpp"
#include "core/simulator_factory.hpp"
#include "core/stage.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"

namespace {

using namespace quoril;

// Largest number of items a range may hold before it is no longer split. The 33489 nodes of the
// sheet halve six times into 64 chunks of 523 or 524.
constexpr std::int64_t grain = 1024;

// Springs and rest lengths are parallel arrays indexed by spring. Mass is per node, and k is the
// same for all springs.
struct Lattice {
    int nx = 0, ny = 0;
    double spacing = 0.05;
    double mass = 0.01;
    double k = 2000.0;
    std::vector<std::array<std::int32_t, 2>> springs;
    std::vector<double> rest;
    // Node -> incident springs (CSR); sign +1 when the node is the spring's first end.
    std::vector<std::int32_t> node_start;
    // The entries of node v lie at node_start[v] up to, but not including, node_start[v + 1], in
    // both this array and node_sign.
    std::vector<std::int32_t> node_spring;
    std::vector<std::int8_t> node_sign;

    int nodes() const { return nx * ny; }
    // Nodes are numbered along x first, so row j = 0, the one that gets pinned, holds the ids 0 to
    // nx - 1.
    int id(int i, int j) const { return j * nx + i; }
};

// Lists the springs first, then inverts the list into the node-to-spring table that lets
// SpringTerm::gradient sum per node in parallel.
Lattice make_lattice(int nx, int ny) {
    Lattice L;
    L.nx = nx;
    L.ny = ny;
    // Structural, shear and bending springs.
    const int offsets[][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}, {2, 0}, {0, 2}};
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            for (const auto& o : offsets) {
                // The offsets cover half of the neighbourhood, (1, 0) but not (-1, 0), so each
                // pair of nodes is joined once. A partner beyond the border is skipped, which
                // leaves border nodes with fewer springs.
                const int a = i + o[0], b = j + o[1];
                if (a < 0 || a >= nx || b < 0 || b >= ny) continue;
                L.springs.push_back({L.id(i, j), L.id(a, b)});
                // Rest lengths equal the distances in the initial flat sheet: 0.05 along an edge,
                // about 0.0707 on a diagonal and 0.1 for bending. The sheet therefore starts
                // without spring forces.
                L.rest.push_back(L.spacing * std::sqrt(double(o[0] * o[0] + o[1] * o[1])));
            }
    const int n = L.nodes();
    std::vector<std::int32_t> degree(static_cast<std::size_t>(n) + 1, 0);
    for (const auto& s : L.springs) {
        // Counts go one slot to the right so that the running sum below turns them into start
        // positions. Three nodes joined in a triangle give 0, 2, 2, 2 and then 0, 2, 4, 6; the
        // last value is twice the spring count.
        ++degree[static_cast<std::size_t>(s[0]) + 1];
        ++degree[static_cast<std::size_t>(s[1]) + 1];
    }
    for (int v = 0; v < n; ++v) degree[static_cast<std::size_t>(v) + 1] += degree[static_cast<std::size_t>(v)];
    L.node_start = degree;
    L.node_spring.resize(static_cast<std::size_t>(degree.back()));
    L.node_sign.resize(static_cast<std::size_t>(degree.back()));
    // Write cursors, one per node, starting at the node's first slot. They are a copy because
    // node_start must keep the starts while the cursors advance.
    std::vector<std::int32_t> fill(degree.begin(), degree.end() - 1);
    for (std::size_t e = 0; e < L.springs.size(); ++e)
        for (int end = 0; end < 2; ++end) {
            const auto v = static_cast<std::size_t>(L.springs[e][static_cast<std::size_t>(end)]);
            L.node_spring[static_cast<std::size_t>(fill[v])] = static_cast<std::int32_t>(e);
            L.node_sign[static_cast<std::size_t>(fill[v])] = end == 0 ? 1 : -1;
            ++fill[v];
        }
    return L;
}

// The state that the module, its two stages and its three terms have in common. initialize sets
// offset and h and sizes the vectors; the predictor then writes x_start and x_hat before the
// solve, the terms read them during it, and the integrate stage writes v afterwards. offset counts
// scalars and is divided by 3 where a block index is needed.
struct Shared {
    Lattice lattice;
    std::int32_t offset = 0;
    double h = 0.0;
    Eigen::Vector3d gravity{0, 0, -9.81};
    // All three hold the lattice's own 3 * nodes scalars, without the offset. The terms and stages
    // take their size from x_hat.
    Eigen::VectorXd x_hat, x_start, v;
};

// The quadratic m / (2 h^2) * |x - x_hat|^2, whose minimum together with gravity and the springs
// is the backward-Euler position. With m = 0.01 and h = 1/60 the gradient and Hessian factor m /
// h^2 is 36, and the energy factor is 18.
class InertiaTerm final : public EnergyTerm {
public:
    explicit InertiaTerm(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::string_view name() const override { return "inertia"; }
    double energy(const Eigen::VectorXd& x) override {
        const auto n = s_->x_hat.size();
        const double c = s_->lattice.mass / (2 * s_->h * s_->h);
        // The deterministic reduction splits and joins the range the same way for any thread
        // count, so the rounding of the energy does not change between runs on 1 and on all
        // threads. The range counts scalars, hence three times the grain.
        return tbb::parallel_deterministic_reduce(
            tbb::blocked_range<Eigen::Index>(0, n, 3 * grain), 0.0,
            [&](const tbb::blocked_range<Eigen::Index>& r, double acc) {
                for (Eigen::Index i = r.begin(); i < r.end(); ++i) {
                    const double d = x[s_->offset + i] - s_->x_hat[i];
                    acc += c * d * d;
                }
                return acc;
            },
            std::plus<>());
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const double c = s_->lattice.mass / (s_->h * s_->h);
        const auto n = s_->x_hat.size();
        // Adds to g instead of assigning, since the other terms contribute to the same entries.
        g.segment(s_->offset, n) += c * (x.segment(s_->offset, n) - s_->x_hat);
    }
    // Counted in 3x3 blocks, one per node.
    std::int64_t hessian_nnz_estimate() const override { return s_->x_hat.size() / 3; }
    void hessian(const Eigen::VectorXd&, Assembler& assembler) override {
        BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name());
        const std::int64_t n = s_->x_hat.size() / 3;
        // Reserves all slots in one call before the loop. Block i then belongs to one task alone,
        // so the parallel writes need no lock.
        const std::int64_t first = acc.reserve_hessian_blocks(n);
        const double c = s_->lattice.mass / (s_->h * s_->h);
        const std::int32_t node0 = s_->offset / 3;
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, grain), [&](const tbb::blocked_range<std::int64_t>& r) {
            for (std::int64_t i = r.begin(); i < r.end(); ++i) {
                auto& b = acc.blocks[static_cast<std::size_t>(first + i)];
                // Block rows and columns count nodes, not scalars, which is why node0 is the
                // offset divided by 3.
                b.row = b.col = node0 + static_cast<std::int32_t>(i);
                b.values = {c, 0, 0, 0, c, 0, 0, 0, c};
            }
        });
    }

private:
    std::shared_ptr<Shared> s_;
};

// The potential -m g . x, linear in x: the gradient is constant and the Hessian is zero, so no
// blocks are announced or pushed. Raising one node by 1 adds 0.01 * 9.81 = 0.0981 to the energy.
class GravityTerm final : public EnergyTerm {
public:
    explicit GravityTerm(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::string_view name() const override { return "gravity"; }
    double energy(const Eigen::VectorXd& x) override {
        const std::int64_t n = s_->x_hat.size() / 3;
        return tbb::parallel_deterministic_reduce(
            tbb::blocked_range<std::int64_t>(0, n, grain), 0.0,
            [&](const tbb::blocked_range<std::int64_t>& r, double acc) {
                for (std::int64_t i = r.begin(); i < r.end(); ++i)
                    acc -= s_->lattice.mass * s_->gravity.dot(x.segment<3>(s_->offset + 3 * i));
                return acc;
            },
            std::plus<>());
    }
    void gradient(const Eigen::VectorXd&, Eigen::VectorXd& g) override {
        const std::int64_t n = s_->x_hat.size() / 3;
        for (std::int64_t i = 0; i < n; ++i) g.segment<3>(s_->offset + 3 * i) -= s_->lattice.mass * s_->gravity;
    }
    std::int64_t hessian_nnz_estimate() const override { return 0; }
    void hessian(const Eigen::VectorXd&, Assembler&) override {}

private:
    std::shared_ptr<Shared> s_;
};

// Hookean springs with energy k / 2 * (l - rest)^2. The lattice must be complete before
// construction, because the scratch vector is sized from its springs here.
class SpringTerm final : public EnergyTerm {
public:
    explicit SpringTerm(std::shared_ptr<Shared> s) : s_(std::move(s)) {
        force_.resize(3 * static_cast<Eigen::Index>(s_->lattice.springs.size()));
    }
    std::string_view name() const override { return "springs"; }
    double energy(const Eigen::VectorXd& x) override {
        const Lattice& L = s_->lattice;
        return tbb::parallel_deterministic_reduce(
            tbb::blocked_range<std::size_t>(0, L.springs.size(), grain), 0.0,
            [&](const tbb::blocked_range<std::size_t>& r, double acc) {
                for (std::size_t e = r.begin(); e < r.end(); ++e) {
                    const double l = (pos(x, L.springs[e][0]) - pos(x, L.springs[e][1])).norm();
                    // A spring stretched from 0.05 to 0.06 stores 0.5 * 2000 * 0.01^2 = 0.1.
                    acc += 0.5 * L.k * (l - L.rest[e]) * (l - L.rest[e]);
                }
                return acc;
            },
            std::plus<>());
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const Lattice& L = s_->lattice;
        // Per spring, then gathered per node: no two tasks write one entry.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, L.springs.size(), grain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t e = r.begin(); e < r.end(); ++e) {
                                  const Eigen::Vector3d d = pos(x, L.springs[e][0]) - pos(x, L.springs[e][1]);
                                  const double l = d.norm();
                                  // Holds the derivative with respect to the spring's first end;
                                  // the second end gets its negative through node_sign. Stretching
                                  // from 0.05 to 0.06 gives length 20 along d. Coinciding ends
                                  // have no direction and contribute zero instead of dividing by
                                  // zero.
                                  force_.segment<3>(3 * static_cast<Eigen::Index>(e)) =
                                      l > 0 ? Eigen::Vector3d(L.k * (l - L.rest[e]) / l * d) : Eigen::Vector3d::Zero();
                              }
                          });
        // Starts after the first loop has finished, as parallel_for returns only when its tasks
        // are done. Each node adds its springs in table order, so the sum does not depend on the
        // thread count.
        tbb::parallel_for(tbb::blocked_range<int>(0, L.nodes(), grain), [&](const tbb::blocked_range<int>& r) {
            for (int v = r.begin(); v < r.end(); ++v) {
                Eigen::Vector3d sum = Eigen::Vector3d::Zero();
                for (std::int32_t k = L.node_start[static_cast<std::size_t>(v)];
                     k < L.node_start[static_cast<std::size_t>(v) + 1]; ++k)
                    sum += L.node_sign[static_cast<std::size_t>(k)] *
                           force_.segment<3>(3 * static_cast<Eigen::Index>(L.node_spring[static_cast<std::size_t>(k)]));
                g.segment<3>(s_->offset + 3 * v) += sum;
            }
        });
    }
    std::int64_t hessian_nnz_estimate() const override {
        return 4 * static_cast<std::int64_t>(s_->lattice.springs.size());
    }
    // Pushes four 3x3 blocks per spring, two on the diagonal and two coupling its ends. Springs
    // that share a node push separate blocks for the same diagonal position, so a block is one
    // contribution and not a final matrix entry.
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        const Lattice& L = s_->lattice;
        BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name());
        const std::int64_t first = acc.reserve_hessian_blocks(4 * static_cast<std::int64_t>(L.springs.size()));
        const std::int32_t node0 = s_->offset / 3;
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, L.springs.size(), grain), [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t e = r.begin(); e < r.end(); ++e) {
                    const std::int32_t a = L.springs[e][0], b = L.springs[e][1];
                    const Eigen::Vector3d d = pos(x, a) - pos(x, b);
                    const double l = d.norm();
                    const Eigen::Vector3d n = d / l;
                    // Projected to positive semi-definite: no negative stiffness across the spring.
                    const double t = std::max(0.0, 1.0 - L.rest[e] / l);
                    // Stiffness k along the spring and t * k across it. At rest length 0.05, a
                    // spring of length 0.06 has t = 1/6, about 333 across; one pressed to 0.04
                    // would have -0.25, which is clamped to 0.
                    const Eigen::Matrix3d K =
                        L.k * (n * n.transpose() + t * (Eigen::Matrix3d::Identity() - n * n.transpose()));
                    const std::array<std::array<std::int32_t, 2>, 4> at = {{{a, a}, {b, b}, {a, b}, {b, a}}};
                    for (int q = 0; q < 4; ++q) {
                        // Spring e owns the slots first + 4e to first + 4e + 3, so e = 2 writes
                        // first + 8 to first + 11 and no two tasks touch the same block.
                        auto& blk = acc.blocks[static_cast<std::size_t>(first + 4 * static_cast<std::int64_t>(e) + q)];
                        blk.row = node0 + at[static_cast<std::size_t>(q)][0];
                        blk.col = node0 + at[static_cast<std::size_t>(q)][1];
                        // The first two positions are (a, a) and (b, b) and take +K, the coupling
                        // ones take -K. Each block row sums to zero, so moving the whole spring
                        // costs nothing.
                        const double sign = q < 2 ? 1.0 : -1.0;
                        for (int i = 0; i < 3; ++i)
                            for (int j = 0; j < 3; ++j) blk.values[static_cast<std::size_t>(3 * i + j)] = sign * K(i, j);
                    }
                }
            });
    }

private:
    // Maps a lattice node to its three scalars in the full state vector, past whatever precedes
    // the lattice block.
    Eigen::Vector3d pos(const Eigen::VectorXd& x, std::int32_t node) const {
        return x.segment<3>(s_->offset + 3 * static_cast<Eigen::Index>(node));
    }
    std::shared_ptr<Shared> s_;
    Eigen::VectorXd force_;
};

// Runs before the solve and sets the inertial target x_start + h * v that InertiaTerm pulls
// towards.
class Predictor final : public Stage {
public:
    explicit Predictor(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::string_view name() const override { return "lattice.predictor"; }
    void run(StepContext& ctx) override {
        const auto n = s_->x_hat.size();
        // Copies the positions, because the solve moves the state and Integrate needs the old
        // values to form the velocity.
        s_->x_start = ctx.state->x.segment(s_->offset, n);
        // Gravity is left out here since GravityTerm already carries it in the energy; adding h^2
        // * g as well would count it twice.
        s_->x_hat = s_->x_start + s_->h * s_->v;
    }

private:
    std::shared_ptr<Shared> s_;
};

// Runs after the solve and takes the velocity from the distance moved: 0.001 in a step of 1/60
// gives 0.06. A node that stayed in place gets zero, so its next target is its own position.
class Integrate final : public Stage {
public:
    explicit Integrate(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::string_view name() const override { return "lattice.integrate"; }
    void run(StepContext& ctx) override {
        s_->v = (ctx.state->x.segment(s_->offset, s_->x_hat.size()) - s_->x_start) / s_->h;
    }

private:
    std::shared_ptr<Shared> s_;
};

// Connects the lattice to the simulator. One Shared goes to every stage and term made here, which
// is how the velocity of one step reaches the target of the next.
class LatticeModule final : public SimModule {
public:
    explicit LatticeModule(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::string_view name() const override { return "lattice"; }
    // Reserves the block that initialize looks up again, so the name must be the same in both.
    void declare_state(StateLayout& layout, Registry&, const WorldConfig&) override {
        layout.add_block({"lattice_position", s_->lattice.nodes(), 3, BlockKind::Nodal, 1.0});
    }
    void initialize(Registry&, const WorldConfig& config, StateLayout& layout, SimDataRegistry&) override {
        const Lattice& L = s_->lattice;
        s_->offset = layout.block_offset("lattice_position");
        s_->h = config.timestep;
        auto x = layout.block_values("lattice_position");
        auto fixed = layout.block_span("lattice_position");
        // A vertical sheet in the x-z plane hanging from its top row.
        for (int j = 0; j < L.ny; ++j)
            for (int i = 0; i < L.nx; ++i) {
                const int v = L.id(i, j);
                x(v, 0) = i * L.spacing;
                x(v, 1) = 0.0;
                // Rows go down in z, the direction of gravity, so the sheet starts hanging
                // straight: 182 gaps of 0.05 make it 9.1 wide and high.
                x(v, 2) = -j * L.spacing;
                if (j == 0)
                    for (int a = 0; a < 3; ++a) fixed[static_cast<std::size_t>(3 * v + a)] = 1;
            }
        // Zero velocity makes the first target equal to the starting positions. x_hat needs its
        // full size already here, because the predictor reads that size before it assigns the
        // vector.
        s_->v = Eigen::VectorXd::Zero(3 * L.nodes());
        s_->x_hat = Eigen::VectorXd::Zero(3 * L.nodes());
    }
    std::unique_ptr<Stage> make_predictor_stage() override { return std::make_unique<Predictor>(s_); }
    std::unique_ptr<Stage> make_integrate_stage() override { return std::make_unique<Integrate>(s_); }
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout&, SimDataRegistry&,
                                                               const WorldConfig&) override {
        std::vector<std::unique_ptr<EnergyTerm>> t;
        t.push_back(std::make_unique<InertiaTerm>(s_));
        t.push_back(std::make_unique<GravityTerm>(s_));
        t.push_back(std::make_unique<SpringTerm>(s_));
        return t;
    }

private:
    std::shared_ptr<Shared> s_;
};

// run assigns the simulator itself, so the factory handed to World has nothing to create.
std::unique_ptr<Simulator> no_factory(Registry&, const WorldConfig&) { return nullptr; }

// Builds a fresh lattice, world and simulator for each thread count, so all counts step the same
// problem from the same start. The thread limit is declared first and holds until the function
// returns.
void run(int threads, int steps, bool pcg) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    auto shared = std::make_shared<Shared>();
    // Gives 33489 nodes, 100467 DOFs and 199106 springs.
    shared->lattice = make_lattice(183, 183);

    WorldConfig cfg;
    cfg.timestep = 1.0 / 60.0;
    cfg.newton.tolerance = 1e-2;
    if (pcg) cfg.newton.linear_solver = LinearSolverType::Pcg;
    World world(cfg, &no_factory);
    world.simulator = sim::make_simulator(world.registry, cfg,
                                          {{"lattice", [shared](const WorldConfig&) -> std::unique_ptr<SimModule> {
                                                return std::make_unique<LatticeModule>(shared);
                                            }}});
    auto& simulator = dynamic_cast<ImplicitSimulator&>(*world.simulator);
    auto& solver = dynamic_cast<NewtonSolver&>(simulator.nonlinear_stage()->solver());

    world.step();  // warm-up: first allocations and the symbolic analysis
    // Both the phase times and the clock start after the warm-up, so the shares are taken over the
    // same steps.
    solver.reset_phase_times();
    int iterations = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) {
        world.step();
        // Counts assembled systems: a converged step adds one to its reported iterations, so 4
        // iterations count as 5.
        iterations += world.last_report().iterations + (world.last_report().converged ? 1 : 0);
    }
    const double step_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const NewtonPhaseTimes& t = solver.phase_times();
    const double terms = t.gradient + t.hessian;
    // What the wall clock saw beyond the solver's five phases, obtained by subtraction and not
    // measured itself.
    const double other = step_time - terms - t.assembly - t.linear_solve - t.line_search;
    // Percentages use the total over all steps, whereas the printed milliseconds are divided by
    // the step count.
    auto share = [&](double v) { return 100.0 * v / step_time; };
    std::printf("threads %2d | %s | %d DOFs, %zu springs | %d steps, %d Newton iterations (assembled systems)\n", threads,
                pcg ? "Jacobi PCG" : "sparse Cholesky", simulator.state().num_dofs(), shared->lattice.springs.size(), steps, iterations);
    std::printf("  step           %8.2f ms\n", 1e3 * step_time / steps);
    std::printf("  term evaluation%8.2f ms  %5.1f %%  (gradient %.2f ms, Hessian push %.2f ms)\n",
                1e3 * terms / steps, share(terms), 1e3 * t.gradient / steps, 1e3 * t.hessian / steps);
    std::printf("  assembly       %8.2f ms  %5.1f %%\n", 1e3 * t.assembly / steps, share(t.assembly));
    std::printf("  factorisation  %8.2f ms  %5.1f %%  (analysis, factorisation and solve)\n",
                1e3 * t.linear_solve / steps, share(t.linear_solve));
    std::printf("  line search    %8.2f ms  %5.1f %%\n", 1e3 * t.line_search / steps, share(t.line_search));
    std::printf("  other          %8.2f ms  %5.1f %%  (stages, vector work)\n", 1e3 * other / steps, share(other));
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_newton_step [--pcg] [steps=3] [threads...]   (default: 1 and all)\n"
                                      "  Where the time of an implicit step of a 100k-DOF spring sheet goes.\n"
                                      "  --pcg: Jacobi-preconditioned conjugate gradients instead of Cholesky.\n",
                                      {"--pcg"}, {}, 16);
    const bool pcg = args.flag("--pcg");
    const std::vector<long long> numbers = args.positionals(1);
    // The first number is the step count and the rest are thread counts: 5 1 4 runs five steps on
    // one thread and then on four.
    const int steps = numbers.empty() ? 3 : static_cast<int>(numbers[0]);
    std::vector<int> threads;
    for (std::size_t i = 1; i < numbers.size(); ++i) threads.push_back(static_cast<int>(numbers[i]));
    // The default pair applies only when no thread count was given, even if a step count was.
    if (threads.empty()) threads = {1, static_cast<int>(std::thread::hardware_concurrency())};
    for (int n : threads) run(n, steps, pcg);
    return 0;
}
