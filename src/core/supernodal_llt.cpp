/*
 * Factorises a sparse symmetric positive definite matrix as L L^T by the multifrontal method and
 * solves with the result. analyze reads the pattern alone: it fixes the elimination order, groups
 * columns into supernodes and sizes the storage. factorize then visits the supernodes with
 * children before parents, builds each dense front from the matrix values and its children's
 * updates on a stack, factorises its leading columns and pushes the remaining update. solve runs
 * forward and backward over the stored columns. analyze comes first and again whenever the pattern
 * changes, because factorize reads values through entry indices recorded there; solve needs a
 * factorize that returned true.
 */
#include "core/supernodal_llt.hpp"

#include <algorithm>
#include <stdexcept>

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <tbb/parallel_for.h>

namespace quoril {

namespace {

// Liu's elimination tree of the pattern whose rows list, for each row i, the
// columns j < i it has an entry in.
void elimination_tree(int n, const std::vector<int>& row_start, const std::vector<int>& row_cols,
                      std::vector<int>& parent) {
    // ancestor holds shortcuts towards the current root of each subtree, while parent holds the
    // real tree. Redirecting every visited node to k keeps later climbs short.
    std::vector<int> ancestor(static_cast<std::size_t>(n), -1);
    parent.assign(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < n; ++k) {
        for (int e = row_start[static_cast<std::size_t>(k)]; e < row_start[static_cast<std::size_t>(k) + 1]; ++e) {
            int i = row_cols[static_cast<std::size_t>(e)];
            while (i != -1 && i < k) {
                const int next = ancestor[static_cast<std::size_t>(i)];
                ancestor[static_cast<std::size_t>(i)] = k;
                // A node without an ancestor is a root so far, and k is the first row to reach it,
                // hence its parent. If rows 2 and 3 both have an entry in column 0, row 2 sets
                // parent[0] = 2; row 3 then climbs from 0 to 2 and sets parent[2] = 3.
                if (next == -1) parent[static_cast<std::size_t>(i)] = k;
                i = next;
            }
        }
    }
}

// The lower entries of A with its rows placed at position[row]: per column
// position j, the row positions i > j (strict), as rows: for each i its
// columns j < i. Both triangles of A are stored, so each pair is read once.
void strict_lower_rows(const Eigen::SparseMatrix<double>& A, const std::vector<int>& position,
                       std::vector<int>& row_start, std::vector<int>& row_cols) {
    const int n = static_cast<int>(A.cols());
    const int* outer = A.outerIndexPtr();
    const int* inner = A.innerIndexPtr();
    row_start.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int c = 0; c < n; ++c) {
        const int j = position[static_cast<std::size_t>(c)];
        for (int e = outer[c]; e < outer[c + 1]; ++e) {
            const int i = position[static_cast<std::size_t>(inner[e])];
            // Counts go one slot up, so that the running sum below turns row_start[i] into the
            // start of row i and row_start[n] into the total.
            if (i > j) ++row_start[static_cast<std::size_t>(i) + 1];
        }
    }
    for (int i = 0; i < n; ++i) row_start[static_cast<std::size_t>(i) + 1] += row_start[static_cast<std::size_t>(i)];
    row_cols.resize(static_cast<std::size_t>(row_start[static_cast<std::size_t>(n)]));
    // Separate write cursors leave row_start intact. Columns within a row come out in the order of
    // A's columns, not sorted by position; the tree and the row climbs do not depend on that
    // order.
    std::vector<int> at(row_start.begin(), row_start.end() - 1);
    for (int c = 0; c < n; ++c) {
        const int j = position[static_cast<std::size_t>(c)];
        for (int e = outer[c]; e < outer[c + 1]; ++e) {
            const int i = position[static_cast<std::size_t>(inner[e])];
            if (i > j) row_cols[static_cast<std::size_t>(at[static_cast<std::size_t>(i)]++)] = j;
        }
    }
}

// Rows and columns of a front's below-diagonal part handled as one piece:
// the work is cut into these pieces whatever the thread count, so the sums
// are the same on any number of threads.
constexpr int piece = 96;

// Below a front's factorised w x w diagonal block L11: L21 = F21 L11^-T, and
// the update F22 -= L21 L21^T on the lower triangle, piece by piece, the
// pieces in parallel where the front is large.
void update_front(Eigen::Map<Eigen::MatrixXd>& F, int w) {
    const int u = static_cast<int>(F.rows()) - w;
    // Rounded up, so the last piece may be short: u = 200 gives 3 pieces, covering 0 to 95, 96 to
    // 191 and 192 to 199.
    const int pieces = (u + piece - 1) / piece;
    const auto L11 = F.topLeftCorner(w, w);
    // Solves X L11^T = F21 in place for one band of rows. The bands share only L11, which is read,
    // so they can run at the same time.
    auto solve_rows = [&](int p) {
        const int r0 = p * piece, r1 = std::min(u, r0 + piece);
        auto rows = F.block(w + r0, 0, r1 - r0, w);
        L11.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(rows);
    };
    // Updates one band of columns from its own diagonal down. The square at the top of the band is
    // written in full, including entries above the diagonal, which later steps do not read.
    auto update_columns = [&](int p) {
        const int c0 = p * piece, c1 = std::min(u, c0 + piece);
        F.block(w + c0, w + c0, u - c0, c1 - c0).noalias() -=
            F.block(w + c0, 0, u - c0, w) * F.block(w + c0, 0, c1 - c0, w).transpose();
    };
    // Floating-point operations of a front's update below which it is one
    // piece on one thread: its sums then do not depend on the thread count
    // either.
    constexpr double pieced_flops = 2e7;
    // The choice rests on the front's size alone: u = 400 and w = 100 give 1.6e7 and stay in one
    // piece, u = 500 and w = 100 give 2.5e7 and are cut up.
    if (pieces <= 1 || static_cast<double>(u) * u * w < pieced_flops) {
        auto F21 = F.bottomLeftCorner(u, w);
        L11.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(F21);
        F.bottomRightCorner(u, u).selfadjointView<Eigen::Lower>().rankUpdate(F21, -1.0);
        return;
    }
    // The row solves must all finish before the column updates start, since a column band reads
    // L21 from its first row down to the last, across the other bands.
    tbb::parallel_for(0, pieces, solve_rows);
    tbb::parallel_for(0, pieces, update_columns);
}

}  // namespace

void SupernodalLLT::analyze(const Eigen::SparseMatrix<double>& A, const std::vector<int>& order_inverse) {
    // Compressed storage is required because the loops take outer[c + 1] as the end of column c.
    if (A.rows() != A.cols() || !A.isCompressed())
        throw std::invalid_argument("SupernodalLLT: the matrix must be square and compressed");
    const int n = static_cast<int>(A.cols());
    if (!order_inverse.empty() && order_inverse.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("SupernodalLLT: the order does not match the matrix");
    n_ = n;
    const auto N = static_cast<std::size_t>(n);

    // The fill-reducing order, then post-ordered along its elimination tree.
    std::vector<int> first_position(N);
    // order_inverse[r] is the elimination position of row r and must be a permutation of 0 to n -
    // 1; an empty one keeps the matrix's own order.
    for (int r = 0; r < n; ++r)
        first_position[static_cast<std::size_t>(r)] = order_inverse.empty() ? r : order_inverse[static_cast<std::size_t>(r)];
    std::vector<int> row_start, row_cols, parent;
    strict_lower_rows(A, first_position, row_start, row_cols);
    elimination_tree(n, row_start, row_cols, parent);
    std::vector<int> head(N, -1), next(N, -1);
    // Going down and inserting at the front leaves each node's children in ascending order.
    for (int j = n - 1; j >= 0; --j) {
        const int p = parent[static_cast<std::size_t>(j)];
        if (p == -1) continue;
        next[static_cast<std::size_t>(j)] = head[static_cast<std::size_t>(p)];
        head[static_cast<std::size_t>(p)] = j;
    }
    // An explicit stack replaces recursion, as the tree can be as deep as the matrix is large. A
    // node is emitted once its child list, used up through head, is empty. Parents 2, 3, 3 and
    // root for nodes 0 to 3 give the order 1, 0, 2, 3, which puts 0 right before its parent.
    std::vector<int> post;
    post.reserve(N);
    std::vector<int> stack;
    for (int root = 0; root < n; ++root) {
        // There may be several roots: uncoupled parts of the matrix form separate trees.
        if (parent[static_cast<std::size_t>(root)] != -1) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const int p = stack.back();
            const int child = head[static_cast<std::size_t>(p)];
            if (child == -1) {
                stack.pop_back();
                post.push_back(p);
            } else {
                head[static_cast<std::size_t>(p)] = next[static_cast<std::size_t>(child)];
                stack.push_back(child);
            }
        }
    }
    std::vector<int> first_inverse(N);
    for (int r = 0; r < n; ++r) first_inverse[static_cast<std::size_t>(first_position[static_cast<std::size_t>(r)])] = r;
    order_.resize(N);
    std::vector<int> position(N);
    for (int k = 0; k < n; ++k) {
        // Chains the two orders: post[k] names a position in the first order, and first_inverse
        // leads from there to the row of A. order_ thus maps final position to row, and position
        // is its inverse.
        order_[static_cast<std::size_t>(k)] = first_inverse[static_cast<std::size_t>(post[static_cast<std::size_t>(k)])];
        position[static_cast<std::size_t>(order_[static_cast<std::size_t>(k)])] = k;
    }

    // A's lower entries per elimination column, for assembling the fronts.
    const int* outer = A.outerIndexPtr();
    const int* inner = A.innerIndexPtr();
    a_start_.assign(N + 1, 0);
    for (int c = 0; c < n; ++c) {
        const int j = position[static_cast<std::size_t>(c)];
        for (int e = outer[c]; e < outer[c + 1]; ++e)
            if (position[static_cast<std::size_t>(inner[e])] >= j) ++a_start_[static_cast<std::size_t>(j) + 1];
    }
    for (int j = 0; j < n; ++j) a_start_[static_cast<std::size_t>(j) + 1] += a_start_[static_cast<std::size_t>(j)];
    a_row_.resize(static_cast<std::size_t>(a_start_[N]));
    a_value_.resize(a_row_.size());
    {
        std::vector<int> at(a_start_.begin(), a_start_.end() - 1);
        for (int c = 0; c < n; ++c) {
            const int j = position[static_cast<std::size_t>(c)];
            for (int e = outer[c]; e < outer[c + 1]; ++e) {
                const int i = position[static_cast<std::size_t>(inner[e])];
                // Of each off-diagonal pair only the copy in the earlier eliminated column is
                // kept; the other one is dropped here. Diagonal entries stay.
                if (i < j) continue;
                const auto slot = static_cast<std::size_t>(at[static_cast<std::size_t>(j)]++);
                a_row_[slot] = i;
                // Stores the entry's index instead of its value, so a new factorisation with the
                // same pattern needs no searching or sorting.
                a_value_[slot] = e;
            }
        }
    }

    // The tree in the final order, and each column's count below its
    // diagonal from the row subtrees.
    strict_lower_rows(A, position, row_start, row_cols);
    // The post-order renumbers the columns without changing the fill, but parent still holds the
    // old numbers and has to be rebuilt.
    elimination_tree(n, row_start, row_cols, parent);
    std::vector<int> below(N, 0), mark(N, -1);
    for (int i = 0; i < n; ++i) {
        // Row i of L has entries in the columns met when climbing from each entry of A's row i
        // towards i. Those columns are all descendants of i, so marking i itself ends every climb
        // before it could pass a root. With parent[0] = 1, parent[1] = 3 and an entry (3, 0), row
        // 3 adds one to below[0] and to below[1].
        mark[static_cast<std::size_t>(i)] = i;
        for (int e = row_start[static_cast<std::size_t>(i)]; e < row_start[static_cast<std::size_t>(i) + 1]; ++e)
            for (int t = row_cols[static_cast<std::size_t>(e)]; mark[static_cast<std::size_t>(t)] != i;
                 t = parent[static_cast<std::size_t>(t)]) {
                ++below[static_cast<std::size_t>(t)];
                mark[static_cast<std::size_t>(t)] = i;
            }
    }
    factor_nonzeros_ = n;
    for (int j = 0; j < n; ++j) factor_nonzeros_ += below[static_cast<std::size_t>(j)];

    // Column j joins j - 1's supernode where L's column j - 1 is j's with j
    // on top: j is j - 1's parent and one entry shorter.
    first_.clear();
    std::vector<int> super_of(N);
    for (int j = 0; j < n; ++j) {
        // A dense 4 x 4 matrix has counts 3, 2, 1, 0 along a chain of parents, so all four columns
        // form one supernode. Equal counts in neighbouring columns mean different row sets and
        // start a new one.
        const bool joins = j > 0 && parent[static_cast<std::size_t>(j) - 1] == j &&
                           below[static_cast<std::size_t>(j) - 1] == below[static_cast<std::size_t>(j)] + 1;
        if (!joins) first_.push_back(j);
        super_of[static_cast<std::size_t>(j)] = static_cast<int>(first_.size()) - 1;
    }
    // The closing entry n lets first_[s + 1] serve as the end of the last supernode too.
    first_.push_back(n);
    const int S = static_cast<int>(first_.size()) - 1;
    const auto SS = static_cast<std::size_t>(S);

    // Each front's rows: its columns, then its last column's rows below.
    row_start_.assign(SS + 1, 0);
    for (int s = 0; s < S; ++s) {
        const int last = first_[static_cast<std::size_t>(s) + 1] - 1;
        row_start_[static_cast<std::size_t>(s) + 1] = row_start_[static_cast<std::size_t>(s)] +
                                                      (last + 1 - first_[static_cast<std::size_t>(s)]) +
                                                      below[static_cast<std::size_t>(last)];
    }
    rows_.resize(static_cast<std::size_t>(row_start_[SS]));
    std::vector<int> at(SS);
    for (int s = 0; s < S; ++s) {
        int a = row_start_[static_cast<std::size_t>(s)];
        for (int j = first_[static_cast<std::size_t>(s)]; j < first_[static_cast<std::size_t>(s) + 1]; ++j)
            rows_[static_cast<std::size_t>(a++)] = j;
        at[static_cast<std::size_t>(s)] = a;
    }
    // The same climbs run again, now to record the rows instead of counting them, so the marks
    // must be reset first.
    std::fill(mark.begin(), mark.end(), -1);
    for (int i = 0; i < n; ++i) {
        mark[static_cast<std::size_t>(i)] = i;
        for (int e = row_start[static_cast<std::size_t>(i)]; e < row_start[static_cast<std::size_t>(i) + 1]; ++e)
            for (int t = row_cols[static_cast<std::size_t>(e)]; mark[static_cast<std::size_t>(t)] != i;
                 t = parent[static_cast<std::size_t>(t)]) {
                mark[static_cast<std::size_t>(t)] = i;
                const int s = super_of[static_cast<std::size_t>(t)];
                // Only a supernode's last column records row i, since its columns share their rows
                // below the block. As i ascends, each front's rows come out sorted, which the
                // parent lookup and the lower-triangle assembly rely on.
                if (t == first_[static_cast<std::size_t>(s) + 1] - 1)
                    rows_[static_cast<std::size_t>(at[static_cast<std::size_t>(s)]++)] = i;
            }
    }

    // The supernodal tree, each child's update rows placed in its parent's
    // front, the factor's storage and the largest front and stack.
    super_parent_.assign(SS, -1);
    child_start_.assign(SS + 1, 0);
    for (int s = 0; s < S; ++s) {
        const Front fr = front(s);
        if (fr.below() > 0) {
            // The first row below the block is the smallest, hence the tree parent of the last
            // column; the supernode holding it takes the update. A front with nothing below is a
            // root and keeps super_parent_ at -1.
            const int p = super_of[static_cast<std::size_t>(rows_[static_cast<std::size_t>(fr.row0 + fr.width)])];
            super_parent_[static_cast<std::size_t>(s)] = p;
            ++child_start_[static_cast<std::size_t>(p) + 1];
        }
    }
    for (int s = 0; s < S; ++s) child_start_[static_cast<std::size_t>(s) + 1] += child_start_[static_cast<std::size_t>(s)];
    children_.resize(static_cast<std::size_t>(child_start_[SS]));
    {
        std::vector<int> c_at(child_start_.begin(), child_start_.end() - 1);
        for (int s = 0; s < S; ++s) {
            const int p = super_parent_[static_cast<std::size_t>(s)];
            // Children are filed in ascending order, the same order in which factorize pushes
            // their updates.
            if (p >= 0) children_[static_cast<std::size_t>(c_at[static_cast<std::size_t>(p)]++)] = s;
        }
    }
    relative_.assign(rows_.size(), 0);
    value_start_.assign(SS + 1, 0);
    // The loop below replays the stack traffic of factorize without any values, so that the stack
    // can be allocated at its peak size once.
    std::int64_t largest_front = 0, top = 0, deepest = 0;
    int widest_below = 0;
    std::vector<int> local(N, -1);
    for (int s = 0; s < S; ++s) {
        const Front fr = front(s);
        const int r0 = fr.row0, m = fr.rows, w = fr.width;
        widest_below = std::max(widest_below, fr.below());
        // Maps a global row to its place in this front. Entries left from other fronts do no harm,
        // because a child's rows below its block all occur in its parent's front.
        for (int a = 0; a < m; ++a) local[static_cast<std::size_t>(rows_[static_cast<std::size_t>(r0 + a)])] = a;
        for (int e = child_start_[static_cast<std::size_t>(s)]; e < child_start_[static_cast<std::size_t>(s) + 1]; ++e) {
            const Front child = front(children_[static_cast<std::size_t>(e)]);
            for (int a = child.width; a < child.rows; ++a)
                relative_[static_cast<std::size_t>(child.row0 + a)] =
                    local[static_cast<std::size_t>(rows_[static_cast<std::size_t>(child.row0 + a)])];
            // The children's updates leave the stack before this front's own is pushed, in the
            // order factorize uses. Two leaves with 3 and 2 rows below occupy 9 + 4 = 13 values
            // until their parent removes them.
            top -= static_cast<std::int64_t>(child.below()) * child.below();
        }
        value_start_[static_cast<std::size_t>(s) + 1] = value_start_[static_cast<std::size_t>(s)] + static_cast<std::int64_t>(m) * w;
        largest_front = std::max<std::int64_t>(largest_front, static_cast<std::int64_t>(m) * m);
        top += static_cast<std::int64_t>(m - w) * (m - w);
        deepest = std::max(deepest, top);
    }
    values_.assign(static_cast<std::size_t>(value_start_[SS]), 0.0);
    front_.assign(static_cast<std::size_t>(largest_front), 0.0);
    stack_.assign(static_cast<std::size_t>(deepest), 0.0);
    position_.assign(N, 0);
    work_.resize(n);
    gathered_.resize(widest_below);
    failed_row_ = -1;
}

bool SupernodalLLT::factorize(const Eigen::SparseMatrix<double>& A) {
    using Map = Eigen::Map<Eigen::MatrixXd>;
    // A must have the pattern given to analyze, since its values are read below by stored index
    // and the pattern is not compared.
    failed_row_ = -1;
    const double* value = A.valuePtr();
    const int S = supernodes();
    std::int64_t top = 0;
    for (int s = 0; s < S; ++s) {
        const Front fr = front(s);
        const int f = fr.first, w = fr.width, m = fr.rows;
        const int* R = rows_.data() + fr.row0;
        Map F(front_.data(), m, m);
        // Fronts share one buffer and lay it out with their own row count m, so whatever an
        // earlier front left must be cleared.
        F.setZero();
        for (int a = 0; a < m; ++a) position_[static_cast<std::size_t>(R[a])] = a;
        for (int j = f; j < f + w; ++j)
            for (int e = a_start_[static_cast<std::size_t>(j)]; e < a_start_[static_cast<std::size_t>(j) + 1]; ++e)
                F(position_[static_cast<std::size_t>(a_row_[static_cast<std::size_t>(e)])], j - f) +=
                    value[a_value_[static_cast<std::size_t>(e)]];
        // The children's updates lie on top of the stack in their order.
        std::int64_t below = 0;
        for (int e = child_start_[static_cast<std::size_t>(s)]; e < child_start_[static_cast<std::size_t>(s) + 1]; ++e) {
            const int u = front(children_[static_cast<std::size_t>(e)]).below();
            below += static_cast<std::int64_t>(u) * u;
        }
        // Children come before their parent in post-order, with finished subtrees in between
        // reduced to a single update each, so this front's children fill exactly the top of the
        // stack. The first child's update starts at the bottom of that part.
        std::int64_t at = top - below;
        for (int e = child_start_[static_cast<std::size_t>(s)]; e < child_start_[static_cast<std::size_t>(s) + 1]; ++e) {
            const Front child = front(children_[static_cast<std::size_t>(e)]);
            const int u = child.below();
            const int* rel = relative_.data() + child.row0 + child.width;
            const double* U = stack_.data() + at;
            // Adds the child's lower triangle only. rel ascends, so it lands in the lower triangle
            // of F. With u = 2, rel = {1, 3} and m = 4, the child's column 0 goes to rows 1 and 3
            // of the column at offset 4, and its column 1 to row 3 of the column at offset 12.
            for (int b = 0; b < u; ++b) {
                double* Fcol = F.data() + static_cast<std::int64_t>(rel[b]) * m;
                const double* Ucol = U + static_cast<std::int64_t>(b) * u;
                for (int a = b; a < u; ++a) Fcol[rel[a]] += Ucol[a];
            }
            at += static_cast<std::int64_t>(u) * u;
        }
        // The updates are now summed into F, so their space is free for this front's own update.
        top -= below;

        auto F11 = F.topLeftCorner(w, w);
        // Eigen's routine returns -1 on success, otherwise the index of the column whose pivot is
        // not positive.
        const Eigen::Index failed = Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(F11);
        if (failed >= 0) {
            // Translates the failing column back to a row of A. Supernodes before this one already
            // hold new values, so the previous factor is lost and solve has to wait for a
            // successful factorize.
            failed_row_ = order_[static_cast<std::size_t>(f + failed)];
            return false;
        }
        if (m > w) {
            update_front(F, w);
            auto F22 = F.bottomRightCorner(m - w, m - w);
            // Packs the update into consecutive columns of m - w values, the layout its parent
            // reads; F itself has columns of length m.
            Map(stack_.data() + top, m - w, m - w) = F22;
            top += static_cast<std::int64_t>(m - w) * (m - w);
        }
        // Keeps L11 above L21. The entries above the diagonal of L11 are copied along but not part
        // of the factor, so readers must take the lower triangle only.
        Map(values_.data() + value_start_[static_cast<std::size_t>(s)], m, w) = F.leftCols(w);
    }
    return true;
}

void SupernodalLLT::solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    // work_ and gathered_ are shared scratch although the method is const, so one object can serve
    // only one solve at a time. b is fully read before x is written, so both may be the same
    // vector.
    Eigen::VectorXd& y = work_;
    for (Eigen::Index k = 0; k < n_; ++k) y[k] = b[order_[static_cast<std::size_t>(k)]];
    // Supernode s's block of L: its diagonal block over the rows below.
    auto block = [this](const Front& fr, int s) {
        return Eigen::Map<const Eigen::MatrixXd>(values_.data() + value_start_[static_cast<std::size_t>(s)], fr.rows,
                                                 fr.width);
    };
    const int S = supernodes();
    // Forward pass for L: a supernode's own unknowns are final once all earlier ones have
    // subtracted their share, so the order must ascend.
    for (int s = 0; s < S; ++s) {
        const Front fr = front(s);
        const auto L = block(fr, s);
        auto ys = y.segment(fr.first, fr.width);
        L.topRows(fr.width).triangularView<Eigen::Lower>().solveInPlace(ys);
        if (fr.below() == 0) continue;
        auto g = gathered_.head(fr.below());
        // The product is formed densely in gathered_ and then spread over the scattered rows R,
        // which keeps the indexed access out of the matrix product.
        g.noalias() = L.bottomRows(fr.below()) * ys;
        const int* R = rows_.data() + fr.row0 + fr.width;
        for (int a = 0; a < fr.below(); ++a) y[R[a]] -= g[a];
    }
    // Backward pass for L^T: a supernode depends on the rows below its block, which belong to
    // later supernodes and are already solved when the order descends.
    for (int s = S - 1; s >= 0; --s) {
        const Front fr = front(s);
        const auto L = block(fr, s);
        auto ys = y.segment(fr.first, fr.width);
        if (fr.below() > 0) {
            auto g = gathered_.head(fr.below());
            const int* R = rows_.data() + fr.row0 + fr.width;
            for (int a = 0; a < fr.below(); ++a) g[a] = y[R[a]];
            ys.noalias() -= L.bottomRows(fr.below()).transpose() * g;
        }
        L.topRows(fr.width).triangularView<Eigen::Lower>().transpose().solveInPlace(ys);
    }
    x.resize(n_);
    // Undoes the permutation applied when b was read in, returning the unknowns to A's numbering.
    for (Eigen::Index k = 0; k < n_; ++k) x[order_[static_cast<std::size_t>(k)]] = y[k];
}

}  // namespace quoril
