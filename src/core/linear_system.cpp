/*
 * Joins an assembler, a linear solver and an optional DOF constraint into the system a Newton
 * iteration drives. The expected order is analyze, begin, filling through assembler(), finalize,
 * then solve; solve_again can follow with another right-hand side. Both solves read the
 * assembler's matrix in place and share one path, which folds eliminated DOFs into their anchors
 * beforehand and expands them afterwards. The factory at the end matches the assembler type to the
 * constraint and the layout's blocks.
 */
#include "core/linear_system.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/dof_constraint.hpp"
#include "core/linear_solver.hpp"
#include "core/mixed_spmat_assembler.hpp"
#include "core/state_layout.hpp"
#include "core/zero_masked.hpp"

namespace quoril {

namespace {

// Holds the concrete assembler type A, which must derive from Assembler and offer analyze, begin,
// finalize, n and matrix. The constraint is null except when the factory pairs it with
// CoupledScalarAssembler.
template <class A>
class AssembledSystem final : public LinearSystem {
public:
    AssembledSystem(std::unique_ptr<DofConstraint> constraint, std::unique_ptr<A> assembler,
                    std::unique_ptr<LinearSolver> solver)
        : constraint_(std::move(constraint)), assembler_(std::move(assembler)), solver_(std::move(solver)) {}

    std::int32_t analyze(const StateLayout& layout) override {
        assembler_->analyze(layout);
        return assembler_->n;
    }

    void begin(std::int64_t count) override { assembler_->begin(count); }

    void finalize(std::span<const std::uint8_t> fixed_mask) override { assembler_->finalize(fixed_mask); }

    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& dx) override { solve_impl(rhs, dx, false); }

    bool solve_again(const Eigen::VectorXd& rhs, Eigen::VectorXd& dx) override { return solve_impl(rhs, dx, true); }

    // Shared body of solve and solve_again. With again set, the solver's kept factor is used and
    // false means it had none to offer; otherwise the result is true and failures arrive as
    // exceptions.
    bool solve_impl(const Eigen::VectorXd& rhs, Eigen::VectorXd& dx, bool again) {
        const Eigen::SparseMatrix<double>& K = assembler_->matrix;
        auto run = [&](const Eigen::VectorXd& b) {
            if (again) return solver_->resolve(b, dx);
            solver_->solve(K, b, dx);
            return true;
        };
        // With nothing eliminated, the right-hand side goes to the solver unchanged and without a
        // copy.
        if (!constraint_ || !constraint_->has_eliminations) return run(rhs);
        // Checked here because the fold below indexes work_ by DOF before the solver gets to
        // compare sizes.
        if (rhs.size() != K.rows()) {
            throw std::invalid_argument("LinearSystem::solve: right-hand side has " + std::to_string(rhs.size()) +
                                        " entries for a system of " + std::to_string(K.rows()) + " DOFs");
        }
        const DofConstraint& c = *constraint_;
        work_ = rhs;  // reallocates only when the DOF count changed
        // Fold each eliminated entry into its anchors (rows may share anchors:
        // sequential).
        for (std::size_t r = 0; r < c.eliminated_dofs.size(); ++r) {
            // This is the transpose of the expansion after the solve. An eliminated entry of 6
            // with anchor weights 0.25 and 0.75 adds 1.5 and 4.5 to its anchors and is then set to
            // zero, so its load is not counted twice.
            const std::int32_t e = c.eliminated_dofs[r];
            const double v = work_[e];
            for (std::int32_t k = c.row_offsets[r]; k < c.row_offsets[r + 1]; ++k) {
                const DofConstraint::Entry& en = c.entries[static_cast<std::size_t>(k)];
                work_[en.dof] += en.weight * v;
            }
            work_[e] = 0.0;
        }
        // A follower's pull on a fixed anchor must not move the anchor's
        // row of the solve: the follower would then drift off it.
        zero_fixed(work_);
        // On false, dx is left without the expansion, since there is no new solution to expand
        // from.
        if (!run(work_)) return false;
        const std::int64_t rows = static_cast<std::int64_t>(c.eliminated_dofs.size());
        // Rows can run in parallel because each writes its own eliminated DOF and reads its
        // anchors; this relies on no anchor being eliminated itself. The simple partitioner halves
        // ranges until they hold at most 2048 rows: 5000 rows become four pieces of 1250.
        tbb::parallel_for(
            tbb::blocked_range<std::int64_t>(0, rows, 2048),
            [&](const tbb::blocked_range<std::int64_t>& range) {
                for (std::int64_t r = range.begin(); r < range.end(); ++r) {
                    double s = 0.0;
                    for (std::int32_t k = c.row_offsets[r]; k < c.row_offsets[r + 1]; ++k) {
                        const DofConstraint::Entry& en = c.entries[static_cast<std::size_t>(k)];
                        // Anchor steps of 2 and 4 with weights 0.25 and 0.75 give the follower 0.5
                        // + 3 = 3.5.
                        s += en.weight * dx[en.dof];
                    }
                    dx[c.eliminated_dofs[static_cast<std::size_t>(r)]] = s;
                }
            },
            tbb::simple_partitioner());
        return true;
    }

    std::int32_t linear_report() override { return solver_->iterations(); }
    bool linear_converged() override { return solver_->converged(); }
    bool linear_indefinite() override { return solver_->met_negative_curvature(); }
    LinearSolver& linear_solver() override { return *solver_; }

    Assembler& assembler() override { return *assembler_; }

    void export_system(Eigen::SparseMatrix<double>& K) override {
        // Compression is applied to the copy, so the assembler's own matrix keeps its storage
        // layout.
        K = assembler_->matrix;
        K.makeCompressed();
    }

    // Walks the matrix as a graph from the failed pivot, using a stack of DOFs still to visit. If
    // K holds non-zero couplings 0-2 and 2-5, a failure at DOF 2 yields 0, 2 and 5.
    FailedPivot failed_pivot() override {
        FailedPivot out;
        const std::int64_t pivot = solver_->failed_pivot();
        const Eigen::SparseMatrix<double>& K = assembler_->matrix;
        // Covers the -1 of a successful or iterative solve; the result then keeps dof at -1 and an
        // empty list.
        if (pivot < 0 || pivot >= K.cols()) return out;
        out.dof = static_cast<std::int32_t>(pivot);
        // Both triangles are stored: a column lists every DOF its row couples to.
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(K.cols()), 0);
        std::vector<std::int32_t> open{out.dof};
        seen[static_cast<std::size_t>(out.dof)] = 1;
        while (!open.empty()) {
            const std::int32_t j = open.back();
            open.pop_back();
            out.coupled.push_back(j);
            for (Eigen::SparseMatrix<double>::InnerIterator it(K, j); it; ++it) {
                const auto i = static_cast<std::size_t>(it.index());
                // Stored entries whose value is zero do not couple anything. Marking a DOF when it
                // is pushed, not when it is popped, keeps it from entering the stack twice.
                if (it.value() != 0.0 && !seen[i]) {
                    seen[i] = 1;
                    open.push_back(static_cast<std::int32_t>(i));
                }
            }
        }
        std::sort(out.coupled.begin(), out.coupled.end());
        return out;
    }

private:
    // Does nothing for the other assemblers, and if constexpr spares them from having to provide
    // fixed_dofs().
    void zero_fixed(Eigen::VectorXd& v) const {
        if constexpr (std::is_same_v<A, CoupledScalarAssembler>) {
            zero_masked(v, assembler_->fixed_dofs());
        }
    }

    // Destroyed in reverse: work, solver, assembler, constraint.
    std::unique_ptr<DofConstraint> constraint_;
    // May hold a raw pointer into constraint_, so it has to stay declared after it.
    std::unique_ptr<A> assembler_;
    std::unique_ptr<LinearSolver> solver_;
    Eigen::VectorXd work_;
};

template <class A>
std::unique_ptr<LinearSystem> wrap(std::unique_ptr<LinearSolver> solver) {
    return std::make_unique<AssembledSystem<A>>(nullptr, std::make_unique<A>(), std::move(solver));
}

}  // namespace

// Eliminations take precedence over the layout's shape. Without them the block kinds and DOFs per
// node decide, and the order of the tests at the end matters.
std::unique_ptr<LinearSystem> make_assembled_system(const WorldConfig& config, const StateLayout& layout,
                                                    const DofConstraint* constraint) {
    LinearSolverSettings settings;
    if (config.newton.linear_solver == LinearSolverType::Pcg) {
        settings = {LinearSolverKind::JacobiPcg, config.newton.pcg_max_iters, config.newton.pcg_tolerance};
    } else {
        settings = {LinearSolverKind::SimplicialLLT, 0, 1e-8};
    }
    std::unique_ptr<LinearSolver> solver = make_linear_solver(settings);

    if (constraint != nullptr && constraint->has_eliminations) {
        // Refused here rather than discovered as drift during a solve.
        constraint->validate(layout.num_dofs(), layout.fixed_mask);
        // The assembler gets the address of this copy, not of the caller's object. Moving the
        // unique_ptr afterwards does not move the constraint itself, so that address stays valid.
        auto copy = std::make_unique<DofConstraint>(*constraint);
        auto assembler = std::make_unique<CoupledScalarAssembler>(copy.get());
        return std::make_unique<AssembledSystem<CoupledScalarAssembler>>(std::move(copy), std::move(assembler),
                                                                         std::move(solver));
    }

    int reduced = 0, nodal = 0, nodal12 = 0;
    bool has1 = false, has3 = false;
    for (const StateBlock& b : layout.blocks) {
        if (b.kind == BlockKind::Reduced) {
            ++reduced;
            continue;
        }
        ++nodal;
        if (b.dofs_per_node == 12) ++nodal12;
        if (b.dofs_per_node == 1) has1 = true;
        if (b.dofs_per_node == 3) has3 = true;
    }
    // Tested first, so a reduced block wins even beside 1- and 3-DOF blocks. Nodal blocks of 12
    // and 3 go here as well, 1 and 3 go to the mixed assembler, a single 12 to the 12-DOF one, and
    // 3 with 3 falls through to the last line.
    if (reduced > 0 || (nodal12 > 0 && nodal > 1)) return wrap<CoupledScalarAssembler>(std::move(solver));
    if (has1 && has3) return wrap<MixedSpMatAssembler>(std::move(solver));
    if (layout.blocks.size() == 1 && nodal12 == 1) return wrap<Block12SpMatAssembler>(std::move(solver));
    return wrap<BlockSpMatAssembler>(std::move(solver));
}

}  // namespace quoril
