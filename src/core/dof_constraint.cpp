/*
 * Checks the structure of the compressed elimination rows and, separately, whether a state vector
 * obeys them. Both checks stop by throwing at the first violation and modify nothing. The state
 * check runs the structural check first, because its own loops index the offsets, entries and
 * state without bounds tests. The structural check is ordered the same way: sizes and offsets are
 * settled before the later loops use them as indices. Only the DOF-level arrays are examined, not
 * the node-level ones.
 */
#include "core/dof_constraint.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace quoril {

namespace {

[[noreturn]] void invalid(const std::string& what) {
    throw std::invalid_argument("DofConstraint::validate: " + what);
}

std::string printf_f(double v) {
    // The largest double has 309 integer digits; with a sign, the point, six decimals and the
    // terminator that makes 318 characters.
    char buf[512];  // "%f" of any double fits
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

}  // namespace

void DofConstraint::validate(std::int32_t num_dofs, std::span<const std::uint8_t> fixed_mask) const {
    const std::size_t rows = eliminated_dofs.size();
    // A default-constructed constraint has no offsets at all and counts as zero rows, so the
    // leading 0 is optional here. Once there are rows, the closing offset is mandatory because row
    // r reads row_offsets[r + 1].
    if (rows == 0 && row_offsets.size() <= 1 && entries.empty()) {
        if (!row_offsets.empty() && row_offsets[0] != 0) invalid("row_offsets must end with the entry count 0");
    } else if (row_offsets.size() != rows + 1) {
        invalid("row_offsets holds " + std::to_string(row_offsets.size()) + " entries for " + std::to_string(rows) +
                " rows; it needs rows + 1");
    }
    for (std::size_t r = 0; r < rows; ++r) {
        if (row_offsets[r] < 0 || row_offsets[r] > row_offsets[r + 1]) {
            invalid("row_offsets must be non-negative and ascending (row " + std::to_string(r) + ")");
        }
    }
    // Together with the ascending offsets, this keeps every k of the anchor loop below inside
    // entries.
    if (rows > 0 && static_cast<std::size_t>(row_offsets[rows]) != entries.size()) {
        invalid("the last row offset " + std::to_string(row_offsets[rows]) + " differs from the " +
                std::to_string(entries.size()) + " entries");
    }
    // dof_row may be longer than the state as long as the surplus holds only negative values.
    // Clamping num_dofs at 0 stops a negative count from turning into a huge unsigned one.
    if (dof_row.size() > static_cast<std::size_t>(std::max(num_dofs, 0))) {
        for (std::size_t d = static_cast<std::size_t>(std::max(num_dofs, 0)); d < dof_row.size(); ++d) {
            if (dof_row[d] >= 0) {
                invalid("DOF " + std::to_string(d) + " is eliminated but the state has only " +
                        std::to_string(num_dofs) + " DOFs");
            }
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int32_t e = eliminated_dofs[r];
        if (e < 0 || e >= num_dofs) {
            invalid("eliminated DOF " + std::to_string(e) + " of row " + std::to_string(r) +
                    " is outside the state's " + std::to_string(num_dofs) + " DOFs");
        }
        // This also rejects duplicates: if rows 0 and 1 both eliminate DOF 4, dof_row[4] can match
        // only one of them.
        if (static_cast<std::size_t>(e) >= dof_row.size() || dof_row[static_cast<std::size_t>(e)] !=
                                                                  static_cast<std::int32_t>(r)) {
            invalid("dof_row does not map eliminated DOF " + std::to_string(e) + " to its row " + std::to_string(r));
        }
        // A DOF beyond the end of the mask counts as not fixed, so the default empty mask turns
        // this test off.
        if (static_cast<std::size_t>(e) < fixed_mask.size() && fixed_mask[static_cast<std::size_t>(e)] != 0) {
            invalid("DOF " + std::to_string(e) +
                    " is both eliminated and fixed. A stitched follower rides its anchor, so fix the anchor "
                    "instead.");
        }
    }
    // The reverse direction catches stale mappings that the row loop cannot see: with dof_row[7] =
    // 2 but eliminated_dofs[2] = 5, row 2 may be consistent while DOF 7 still claims it.
    for (std::size_t d = 0; d < dof_row.size(); ++d) {
        const std::int32_t r = dof_row[d];
        if (r < 0) continue;
        if (static_cast<std::size_t>(r) >= rows || eliminated_dofs[static_cast<std::size_t>(r)] !=
                                                        static_cast<std::int32_t>(d)) {
            invalid("dof_row maps DOF " + std::to_string(d) + " to row " + std::to_string(r) +
                    ", which eliminates another DOF");
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::int32_t k = row_offsets[r]; k < row_offsets[r + 1]; ++k) {
            const Entry& en = entries[static_cast<std::size_t>(k)];
            if (en.dof < 0 || en.dof >= num_dofs) {
                invalid("anchor DOF " + std::to_string(en.dof) + " of eliminated DOF " +
                        std::to_string(eliminated_dofs[r]) + " is outside the state's " + std::to_string(num_dofs) +
                        " DOFs");
            }
            // Rows must not chain: with every anchor uneliminated, each row can be evaluated on
            // its own, in any order.
            if (static_cast<std::size_t>(en.dof) < dof_row.size() && dof_row[static_cast<std::size_t>(en.dof)] >= 0) {
                invalid("anchor DOF " + std::to_string(en.dof) + " of eliminated DOF " +
                        std::to_string(eliminated_dofs[r]) + " is itself eliminated");
            }
            if (!std::isfinite(en.weight)) {
                invalid("anchor DOF " + std::to_string(en.dof) + " of eliminated DOF " +
                        std::to_string(eliminated_dofs[r]) + " has a non-finite weight");
            }
        }
    }
}

void DofConstraint::check_state(const Eigen::VectorXd& x) const {
    if (x.size() == 0) return;  // nothing to check yet
    // No mask is passed, so a DOF that is both fixed and eliminated is not detected here.
    // Structural errors surface as std::invalid_argument, a failed row as std::runtime_error.
    validate(static_cast<std::int32_t>(x.size()));
    double largest = 0.0;
    for (Eigen::Index i = 0; i < x.size(); ++i) largest = std::max(largest, std::abs(x[i]));
    // The tolerance is relative for large states and absolute for small ones: a largest magnitude
    // of 250 allows 2.5e-7, one of 0.3 allows 1e-9.
    const double tolerance = 1e-9 * std::max(1.0, largest);
    for (std::size_t r = 0; r < eliminated_dofs.size(); ++r) {
        const std::int32_t b = row_offsets[r];
        const std::int32_t c = row_offsets[r + 1];
        // A row without anchors is skipped, not compared with an empty sum of 0, so its DOF may
        // hold any value.
        if (b == c) continue;
        double s = 0.0;
        for (std::int32_t k = b; k < c; ++k) {
            const Entry& en = entries[static_cast<std::size_t>(k)];
            // Weights 0.25 and 0.75 on anchors at 2 and 6 give 5; an eliminated DOF at 5.1 then
            // misses by 0.1 and throws.
            s += x[en.dof] * en.weight;
        }
        const std::int32_t e = eliminated_dofs[r];
        const double miss = std::abs(x[e] - s);
        if (!(miss <= tolerance)) {  // a NaN state fails too
            throw std::runtime_error("DofConstraint: eliminated DOF " + std::to_string(e) + " starts " +
                                     printf_f(miss) +
                                     " from where its anchor carries it. A stitched follower rides its anchor, so "
                                     "place (or transform) the two together.");
        }
    }
}

}  // namespace quoril
