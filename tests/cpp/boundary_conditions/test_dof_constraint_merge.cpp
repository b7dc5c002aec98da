/*
 * Checks that merge_dof_eliminations folds several elimination records into one whose rows name
 * free DOFs wherever the chains end. node_record builds inputs with a scalar view and a node view,
 * scalar_row and node_row read the merged rows back as anchor maps, and expect_consistent checks
 * lists against lookup maps. Hand-made cases cover precedence, chaining, cancellation, cycles and
 * maps of unequal size, and a random test compares the merge with repeated evaluation of the input
 * rows.
 */
#include "boundary_conditions/dof_constraint_merge.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quoril::boundary_conditions {
namespace {

using NodeRow = std::pair<std::int32_t, std::vector<std::pair<std::int32_t, double>>>;

// A record that eliminates whole nodes, both views filled as every writer
// fills them, maps sized for num_nodes nodes.
DofConstraint node_record(std::int32_t num_nodes, const std::vector<NodeRow>& rows) {
    // In both maps -1 means free, and any other value is the index of the row that eliminates the
    // DOF or node.
    DofConstraint c;
    c.dof_row.assign(static_cast<std::size_t>(3 * num_nodes), -1);
    c.node_row.assign(static_cast<std::size_t>(num_nodes), -1);
    // Row r owns entries [offsets[r], offsets[r + 1]), so each offset list starts with 0 and is
    // one longer than its row list.
    c.row_offsets.push_back(0);
    c.node_row_offsets.push_back(0);
    for (const auto& [node, anchors] : rows) {
        // The row index is the list size before the push, so the map has to be written first.
        c.node_row[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(c.eliminated_nodes.size());
        c.eliminated_nodes.push_back(node);
        for (const auto& [a, w] : anchors) c.node_entries.push_back({a, w});
        c.node_row_offsets.push_back(static_cast<std::int32_t>(c.node_entries.size()));
        // Each axis gets its own scalar row with the same weights. Node 2 with anchor 1 at 0.75
        // ties DOFs 6, 7, 8 to DOFs 3, 4, 5.
        for (int k = 0; k < 3; ++k) {
            c.dof_row[static_cast<std::size_t>(3 * node + k)] = static_cast<std::int32_t>(c.eliminated_dofs.size());
            c.eliminated_dofs.push_back(3 * node + k);
            for (const auto& [a, w] : anchors) c.entries.push_back({3 * a + k, w});
            c.row_offsets.push_back(static_cast<std::int32_t>(c.entries.size()));
        }
    }
    c.has_eliminations = !c.eliminated_dofs.empty();
    return c;
}

// Anchors of the scalar row that eliminates dof, summed per anchor.
std::map<std::int32_t, double> scalar_row(const DofConstraint& c, std::int32_t dof) {
    // Summing into a map makes comparisons independent of entry order and of repeated anchors.
    std::map<std::int32_t, double> out;
    const std::int32_t r = c.dof_row.at(static_cast<std::size_t>(dof));
    EXPECT_GE(r, 0) << "DOF " << dof << " is not eliminated";
    // The expectation above does not stop the function, so this return prevents indexing with -1.
    if (r < 0) return out;
    for (std::int32_t k = c.row_offsets[r]; k < c.row_offsets[r + 1]; ++k) out[c.entries[k].dof] += c.entries[k].weight;
    return out;
}
std::map<std::int32_t, double> node_row(const DofConstraint& c, std::int32_t node) {
    std::map<std::int32_t, double> out;
    const std::int32_t r = c.node_row.at(static_cast<std::size_t>(node));
    EXPECT_GE(r, 0) << "node " << node << " is not eliminated";
    if (r < 0) return out;
    for (std::int32_t k = c.node_row_offsets[r]; k < c.node_row_offsets[r + 1]; ++k)
        out[c.node_entries[k].node] += c.node_entries[k].weight;
    return out;
}

void expect_row(const std::map<std::int32_t, double>& got, const std::map<std::int32_t, double>& want) {
    // Equal sizes plus every wanted anchor found means there are no extra anchors either.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [i, w] : want) {
        ASSERT_TRUE(got.count(i)) << "anchor " << i << " missing";
        EXPECT_NEAR(got.at(i), w, 1e-14) << "anchor " << i;
    }
}

// The maps are the inverses of the row lists and the offsets close the lists.
void expect_consistent(const DofConstraint& c) {
    // Fatal, because the checks below index the lists through these sizes.
    ASSERT_EQ(c.row_offsets.size(), c.eliminated_dofs.size() + 1);
    ASSERT_EQ(c.node_row_offsets.size(), c.eliminated_nodes.size() + 1);
    EXPECT_EQ(c.row_offsets.front(), 0);
    EXPECT_EQ(static_cast<std::size_t>(c.row_offsets.back()), c.entries.size());
    EXPECT_EQ(static_cast<std::size_t>(c.node_row_offsets.back()), c.node_entries.size());
    // Each mapped DOF must be listed by the row it points to. With the count equal to the number
    // of rows, no row is left without a map entry and no DOF has two rows.
    std::size_t mapped = 0;
    for (std::size_t d = 0; d < c.dof_row.size(); ++d) {
        if (c.dof_row[d] < 0) continue;
        ++mapped;
        EXPECT_EQ(c.eliminated_dofs[static_cast<std::size_t>(c.dof_row[d])], static_cast<std::int32_t>(d));
    }
    EXPECT_EQ(mapped, c.eliminated_dofs.size());
    mapped = 0;
    for (std::size_t n = 0; n < c.node_row.size(); ++n) {
        if (c.node_row[n] < 0) continue;
        ++mapped;
        EXPECT_EQ(c.eliminated_nodes[static_cast<std::size_t>(c.node_row[n])], static_cast<std::int32_t>(n));
    }
    EXPECT_EQ(mapped, c.eliminated_nodes.size());
}

TEST(MergeDofEliminations, FirstInputKeepsADofBothEliminate) {
    const DofConstraint first = node_record(6, {{2, {{0, 0.25}, {1, 0.75}}}});
    // Also eliminates node 2, but with anchor 4. That row must be dropped whole and not blended
    // with the first input's row.
    const DofConstraint second = node_record(6, {{2, {{4, 1.0}}}, {3, {{5, 1.0}}}});
    const DofConstraint m = merge_dof_eliminations({&first, &second});
    expect_consistent(m);
    EXPECT_TRUE(m.has_eliminations);
    // Node 3 appears in the second input alone, so its row is kept and follows the first input's.
    EXPECT_EQ(m.eliminated_nodes, (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(m.eliminated_dofs, (std::vector<std::int32_t>{6, 7, 8, 9, 10, 11}));
    for (int k = 0; k < 3; ++k) {
        expect_row(scalar_row(m, 6 + k), {{0 + k, 0.25}, {3 + k, 0.75}});
        expect_row(scalar_row(m, 9 + k), {{15 + k, 1.0}});
    }
    expect_row(node_row(m, 2), {{0, 0.25}, {1, 0.75}});
    expect_row(node_row(m, 3), {{5, 1.0}});
}

TEST(MergeDofEliminations, ChainsThroughAHangingNodeMultiplyAndSumWeights) {
    // Hanging node 4 = 0.5 n0 + 0.5 n1; a stitched node 7 rides on 4 and 1.
    const DofConstraint hanging = node_record(8, {{4, {{0, 0.5}, {1, 0.5}}}});
    const DofConstraint stitch = node_record(8, {{7, {{4, 0.6}, {1, 0.4}}}});
    // Node 7 = 0.6 (0.5 n0 + 0.5 n1) + 0.4 n1 = 0.3 n0 + 0.7 n1. Both paths to node 1 have to be
    // added up.
    const DofConstraint m = merge_dof_eliminations({&hanging, &stitch});
    expect_consistent(m);
    expect_row(node_row(m, 4), {{0, 0.5}, {1, 0.5}});
    expect_row(node_row(m, 7), {{0, 0.3}, {1, 0.7}});
    for (int k = 0; k < 3; ++k) expect_row(scalar_row(m, 21 + k), {{0 + k, 0.3}, {3 + k, 0.7}});
    // The merged record is what the solver applies: it must validate.
    EXPECT_NO_THROW(m.validate(24));
}

TEST(MergeDofEliminations, UnchangedRowsKeepTheirEntriesAsGivenDuplicatesIncluded) {
    // Anchor 0 is listed twice on purpose. None of its anchors is eliminated, so no substitution
    // takes place and the entries are not combined.
    const DofConstraint a = node_record(4, {{3, {{0, 0.5}, {0, 0.25}, {1, 0.25}}}});
    const DofConstraint b = node_record(4, {{2, {{1, 1.0}}}});
    const DofConstraint m = merge_dof_eliminations({&a, &b});
    // Node 3 comes before node 2, so rows follow the order of the inputs and not the node numbers.
    ASSERT_EQ(m.node_row_offsets, (std::vector<std::int32_t>{0, 3, 4}));
    EXPECT_EQ(m.node_entries[0].node, 0);
    EXPECT_EQ(m.node_entries[1].node, 0);
    EXPECT_EQ(m.node_entries[2].node, 1);
    // Node 3 has 3 entries on each of 3 axes and node 2 has one per axis, 12 in total.
    EXPECT_EQ(m.entries.size(), 3u * 3u + 3u);
}

TEST(MergeDofEliminations, CancellingWeightsAreDroppedAndAllEmptyRowsLeaveItInactive) {
    // Node 3 = n2 - n1 with n2 = n1: the chain cancels exactly.
    const DofConstraint a = node_record(4, {{2, {{1, 1.0}}}});
    const DofConstraint b = node_record(4, {{3, {{2, 1.0}, {1, -1.0}}}});
    const DofConstraint m = merge_dof_eliminations({&a, &b});
    expect_consistent(m);
    EXPECT_TRUE(m.has_eliminations);  // node 2 keeps its anchor
    // The row itself stays: node 3 is still eliminated, now with no anchors, so its value is zero.
    EXPECT_TRUE(node_row(m, 3).empty());
    EXPECT_TRUE(scalar_row(m, 9).empty());

    // A lone row that cancels: tiny weights on both sides of 1e-14.
    DofConstraint c = node_record(4, {{1, {{0, 1.0}}}});
    // Substituting n1 = n0 leaves 5e-15 on node 0 for node 2, which is dropped, and 2e-14 for node
    // 3, which is kept.
    DofConstraint d = node_record(4, {{2, {{1, 1.0}, {0, -1.0 + 5e-15}}}, {3, {{1, 1.0}, {0, -1.0 + 2e-14}}}});
    const DofConstraint m2 = merge_dof_eliminations({&c, &d});
    EXPECT_TRUE(node_row(m2, 2).empty());
    // The tolerance in expect_row is close to this weight, so the check mainly proves that the
    // anchor is present.
    expect_row(node_row(m2, 3), {{0, 2e-14}});

    // Every scalar row ends empty: DOF 3 rides on DOF 5, which has no anchor.
    DofConstraint lone;
    // Built by hand with the scalar view alone; the node lists stay empty.
    lone.dof_row.assign(6, -1);
    lone.dof_row[3] = 0;
    lone.dof_row[5] = 1;
    lone.eliminated_dofs = {3, 5};
    // Row 0 (DOF 3) holds one entry and row 1 (DOF 5) holds none.
    lone.row_offsets = {0, 1, 1};
    lone.entries = {{5, 1.0}};
    lone.has_eliminations = true;
    // The same record is passed twice, so each DOF must still end up with one row.
    const DofConstraint m3 = merge_dof_eliminations({&lone, &lone});
    EXPECT_EQ(m3.eliminated_dofs, (std::vector<std::int32_t>{3, 5}));
    EXPECT_EQ(m3.row_offsets, (std::vector<std::int32_t>{0, 0, 0}));
    // The flag depends on entries, not rows: two rows remain but nothing is left to apply.
    EXPECT_FALSE(m3.has_eliminations);
}

TEST(MergeDofEliminations, ACycleEndsAfterTheBudgetWithEliminatedAnchorsLeft) {
    // Node 0 rides on node 1 and node 1 on node 0, so substitution can't reach a free anchor. The
    // merge still has to return.
    const DofConstraint a = node_record(3, {{0, {{1, 1.0}}}});
    const DofConstraint b = node_record(3, {{1, {{0, 1.0}}}});
    const DofConstraint m = merge_dof_eliminations({&a, &b});
    expect_consistent(m);
    bool names_eliminated = false;
    // Looks for an anchor that is itself eliminated, the sign of an unresolved chain.
    for (const auto& e : m.entries) names_eliminated = names_eliminated || m.dof_row[e.dof] >= 0;
    EXPECT_TRUE(names_eliminated);
    // The solver refuses such a record rather than applying it.
    EXPECT_THROW(m.validate(9), std::invalid_argument);
}

TEST(MergeDofEliminations, MapsTakeTheLongestInputAndAnchorsBeyondItAreFree) {
    const DofConstraint short_rec = node_record(2, {{1, {{7, 1.0}}}});  // anchor past both maps
    const DofConstraint long_rec = node_record(5, {{4, {{1, 0.5}, {0, 0.5}}}});
    const DofConstraint m = merge_dof_eliminations({&short_rec, &long_rec});
    // The longer input has 5 nodes, hence 15 DOFs. Anchor 7 does not enlarge the maps.
    EXPECT_EQ(m.dof_row.size(), 15u);
    EXPECT_EQ(m.node_row.size(), 5u);
    expect_row(node_row(m, 1), {{7, 1.0}});
    // Node 4 = 0.5 n1 + 0.5 n0 and n1 = n7. Node 7 lies past the end of the map and is treated as
    // free instead of being looked up.
    expect_row(node_row(m, 4), {{7, 0.5}, {0, 0.5}});
    expect_row(scalar_row(m, 12), {{21, 0.5}, {0, 0.5}});
}

// Oracle: evaluating the input rows repeatedly (a fixed point over an acyclic
// chain) gives every eliminated DOF; the merged rows must give the same
// values in one pass over free DOFs only.
TEST(MergeDofEliminations, RandomAcyclicChainsMatchRepeatedEvaluation) {
    // The fixed seed makes the generated rows the same on each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> weight(-1.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        const std::int32_t n_nodes = 30;
        // Node i may only ride on nodes of smaller index: no cycle. Split the
        // rows over three inputs; some nodes appear in two inputs.
        std::vector<std::vector<NodeRow>> rows(3);
        // Starts at 5, so nodes 0 to 4 are free and every chain can end there.
        for (std::int32_t node = 5; node < n_nodes; ++node) {
            if (rng() % 3 == 0) continue;
            // A second copy has its own anchors, so when the copies land in different inputs the
            // order of the inputs decides.
            const int copies = 1 + static_cast<int>(rng() % 2);
            for (int c = 0; c < copies; ++c) {
                std::vector<std::pair<std::int32_t, double>> anchors;
                const int k = 1 + static_cast<int>(rng() % 3);
                // Anchors are drawn independently and may repeat within a row, which exercises the
                // summing of duplicates.
                for (int j = 0; j < k; ++j)
                    anchors.push_back({static_cast<std::int32_t>(rng() % static_cast<unsigned>(node)), weight(rng)});
                rows[rng() % 3].push_back({node, anchors});
            }
        }
        std::vector<DofConstraint> inputs;
        for (auto& list : rows) {
            // One row per node within an input.
            std::vector<NodeRow> unique;
            std::vector<bool> seen(n_nodes, false);
            for (auto& r : list)
                if (!seen[r.first]) {
                    seen[r.first] = true;
                    unique.push_back(r);
                }
            inputs.push_back(node_record(n_nodes, unique));
        }
        const DofConstraint m = merge_dof_eliminations({&inputs[0], &inputs[1], &inputs[2]});
        expect_consistent(m);

        // The winning row of every DOF: first input in order.
        Eigen::VectorXd x = Eigen::VectorXd::Zero(3 * n_nodes);
        std::uniform_real_distribution<double> value(-2.0, 2.0);
        for (std::int32_t d = 0; d < 3 * n_nodes; ++d) x[d] = value(rng);
        Eigen::VectorXd ref = x;
        // Each anchor has a smaller index than its node, so a chain has fewer than n_nodes links
        // and this many sweeps settles all of them.
        for (int sweep = 0; sweep < n_nodes; ++sweep) {
            // Reset in each sweep, so the first input to list a DOF wins every time, the same
            // precedence the merge must follow.
            std::vector<bool> done(3 * n_nodes, false);
            for (const DofConstraint& in : inputs)
                for (std::size_t r = 0; r < in.eliminated_dofs.size(); ++r) {
                    const std::int32_t d = in.eliminated_dofs[r];
                    if (done[d]) continue;
                    done[d] = true;
                    double s = 0.0;
                    for (std::int32_t k = in.row_offsets[r]; k < in.row_offsets[r + 1]; ++k)
                        s += in.entries[k].weight * ref[in.entries[k].dof];
                    ref[d] = s;
                }
        }
        for (std::size_t r = 0; r < m.eliminated_dofs.size(); ++r) {
            double s = 0.0;
            for (std::int32_t k = m.row_offsets[r]; k < m.row_offsets[r + 1]; ++k) {
                EXPECT_LT(m.dof_row[m.entries[k].dof], 0) << "merged anchors must be free";
                // Reads the original x and not ref. Free DOFs are equal in both, so a match shows
                // that one pass over the merged rows is enough.
                s += m.entries[k].weight * x[m.entries[k].dof];
            }
            EXPECT_NEAR(s, ref[m.eliminated_dofs[r]], 1e-10) << "trial " << trial;
        }
        // The node view says the same as the scalar view.
        for (std::size_t r = 0; r < m.eliminated_nodes.size(); ++r) {
            const std::int32_t node = m.eliminated_nodes[r];
            const auto by_node = node_row(m, node);
            for (int k = 0; k < 3; ++k) {
                const auto by_dof = scalar_row(m, 3 * node + k);
                std::map<std::int32_t, double> lifted;
                // Plain assignment is enough because node_row has already summed repeated anchors.
                // Anchor a on axis k becomes DOF 3a + k.
                for (const auto& [a, w] : by_node) lifted[3 * a + k] = w;
                ASSERT_EQ(by_dof.size(), lifted.size());
                for (const auto& [i, w] : lifted) EXPECT_NEAR(by_dof.at(i), w, 1e-12);
            }
        }
    }
}

}  // namespace
}  // namespace quoril::boundary_conditions
