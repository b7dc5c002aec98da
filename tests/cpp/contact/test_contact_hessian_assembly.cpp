/*
 * Checks the path from contact stencils to the Hessian over the degrees of freedom. The first
 * tests merge 3x3 blocks that share a point pair and demand the bits of a serial sum. The next
 * ones build random stencils of ten kinds, carry their point Hessian H through a lift with
 * Jacobian J, and compare the assembled matrix with a dense J^T H J for several lift shapes and
 * assemblers. The last ones drive the contact term itself and compare its Hessian with central
 * differences of its gradient, with and without a step base for friction.
 */
#include "contact/contact_hessian_assembly.hpp"

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "contact/contact_test_util.hpp"
#include "contact/ipc_term_test_support.hpp"
#include "contact/kernel_test_util.hpp"
#include "contact/stencil_test_support.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/lift_test_support.hpp"
#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::contact {
namespace {

using test::MatX;
using test::Rng;
using test::VecX;
using namespace test::stencils;

// ---------------------------------------------------------------------------
// Merging equal point pairs

HessianBlock3 block(std::int32_t row, std::int32_t col, double seed) {
    HessianBlock3 b;
    b.row = row;
    b.col = col;
    for (int k = 0; k < 9; ++k) b.values[static_cast<std::size_t>(k)] = seed * (k + 1) + 1.0 / (k + 3);
    return b;
}

BlockAccumulator3 list_of(const std::vector<HessianBlock3>& blocks) {
    BlockAccumulator3 list;
    // The reservation returns the first slot of the new range, and the copies are placed relative
    // to it.
    const std::int64_t first = list.reserve_hessian_blocks(static_cast<std::int64_t>(blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i) list.blocks[static_cast<std::size_t>(first) + i] = blocks[i];
    return list;
}

TEST(ContactHessianMerge, KeysOrderRowThenColumnThenPosition) {
    // The row sits in the upper 32 bits and the column in the lower ones, so one integer
    // comparison orders by row first: (0, 5) gives 5, while (1, 0) gives 2^32. The index settles
    // ties between equal pairs, which keeps them in list order whatever sort is used.
    EXPECT_EQ(block_sort_key(1, 0), std::uint64_t{1} << 32);
    EXPECT_LT((BlockSortKey{block_sort_key(0, 5), 9}), (BlockSortKey{block_sort_key(1, 0), 0}));
    EXPECT_LT((BlockSortKey{block_sort_key(2, 2), 3}), (BlockSortKey{block_sort_key(2, 2), 7}));
    EXPECT_FALSE((BlockSortKey{block_sort_key(2, 2), 7}) < (BlockSortKey{block_sort_key(2, 2), 3}));

    const std::vector<HessianBlock3> blocks = {block(4, 9, 1.0)};
    BlockSortKey key;
    make_block_sort_keys(blocks.data(), 0, 1, &key);
    EXPECT_EQ(key.key, (std::uint64_t{4} << 32) | 9u);
    EXPECT_EQ(key.index, 0);
}

TEST(ContactHessianMerge, EqualPairsAreSummedInListOrder) {
    std::vector<HessianBlock3> blocks;
    // The remainder i % 3 yields the pairs (0, 2), (1, 1) and (2, 0) in turn. After slots 3, 7 and
    // 9 are replaced below, blocks 0 and 6 share the first pair, 1 and 4 the second, and 2, 5 and
    // 8 the third.
    for (int i = 0; i < 10; ++i) blocks.push_back(block(i % 3, 2 - i % 3, 0.1 * i));
    blocks[3] = block(3, 5, 1e16);
    blocks[7] = block(3, 5, 1.0);
    // Entry 0 now depends on the order of summing. In list order 1e16 and -1e16 cancel first and
    // leave block 9's 0.5 + 1/3. Adding block 9 to either large value first would lose it to
    // rounding and give 0.
    blocks[7].values[0] = -1e16;
    blocks[9] = block(3, 5, 0.5);
    const BlockAccumulator3 input = list_of(blocks);
    BlockAccumulator3 output;
    HessianMergeScratch scratch;
    merge_hessian_blocks(input, output, scratch);

    // (0,2), (1,1), (2,0), (3,5): sorted by row, then column.
    ASSERT_EQ(output.count, 4);
    const HessianBlock3& m = output.blocks[3];
    EXPECT_EQ(m.row, 3);
    EXPECT_EQ(m.col, 5);
    for (int k = 0; k < 9; ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        // Summed as ((block 3 + block 7) + block 9), which the large
        // magnitudes make visible.
        EXPECT_EQ(m.values[kk], (blocks[3].values[kk] + blocks[7].values[kk]) + blocks[9].values[kk]) << k;
    }
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(output.blocks[static_cast<std::size_t>(r)].row, r);
        EXPECT_EQ(output.blocks[static_cast<std::size_t>(r)].col, 2 - r);
    }
}

TEST(ContactHessianMerge, OneBlockAndNoBlock) {
    const BlockAccumulator3 one = list_of({block(7, 2, 3.0)});
    BlockAccumulator3 output;
    // The output starts with a count of 5, so the merge has to replace the old contents; appending
    // would give a count of 6.
    output.reserve_hessian_blocks(5);  // left over from an earlier call
    HessianMergeScratch scratch;
    merge_hessian_blocks(one, output, scratch);
    ASSERT_EQ(output.count, 1);
    EXPECT_EQ(output.blocks[0].row, 7);
    EXPECT_EQ(output.blocks[0].col, 2);
    EXPECT_TRUE(output.blocks[0].values == one.blocks[0].values);
    ASSERT_EQ(scratch.run_starts.size(), 2u);

    // The output still holds one block and the scratch its earlier run, so an empty input must
    // reset the count rather than return early with old data.
    merge_hessian_blocks(BlockAccumulator3{}, output, scratch);
    EXPECT_EQ(output.count, 0);
}

// Against a serial map of sums in input order, on both sort paths, and the
// same bits on one and eight threads.
TEST(ContactHessianMerge, MatchesSerialSumsForAnyThreadCount) {
    // Both sizes are bound to repeat pairs: 40 blocks fall on 5 x 5 = 25 possible pairs, and 20000
    // on 61 x 61 = 3721.
    for (const int n : {40, 20000}) {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> p(0, n < 100 ? 4 : 60);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<HessianBlock3> blocks;
        std::map<std::pair<int, int>, HessianBlock3> ref;
        for (int i = 0; i < n; ++i) {
            HessianBlock3 b;
            b.row = p(rng);
            b.col = p(rng);
            // The exponent runs from -4 to 4, so values of very different size meet in one sum.
            // Rounding then depends on the order of the additions, which gives the exact
            // comparison below its force.
            for (double& v : b.values) v = u(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 4);
            blocks.push_back(b);
            // try_emplace stores the block if the pair is new and otherwise leaves the stored one
            // alone, so the loop below adds later blocks to it one by one in input order.
            auto [it, fresh] = ref.try_emplace({b.row, b.col}, b);
            if (!fresh)
                for (int k = 0; k < 9; ++k) it->second.values[static_cast<std::size_t>(k)] += b.values[static_cast<std::size_t>(k)];
        }
        const BlockAccumulator3 input = list_of(blocks);
        auto run = [&](int threads) {
            // The limit holds while this object lives. It ends with the lambda call, so the limit
            // of one thread does not carry over into the run with eight; TBB applies the smallest
            // limit that is alive.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            BlockAccumulator3 out;
            HessianMergeScratch scratch;
            merge_hessian_blocks(input, out, scratch);
            return out;
        };
        const BlockAccumulator3 one = run(1), many = run(8);
        ASSERT_EQ(one.count, static_cast<std::int64_t>(ref.size()));
        ASSERT_EQ(many.count, one.count);
        std::size_t k = 0;
        // The map iterates by row and then by column, the same order the merged list must have, so
        // a single counter k walks both.
        for (const auto& [key, b] : ref) {
            ASSERT_EQ(one.blocks[k].row, key.first);
            ASSERT_EQ(one.blocks[k].col, key.second);
            ASSERT_TRUE(one.blocks[k].values == b.values) << n << " " << k;
            ASSERT_TRUE(many.blocks[k].values == b.values) << n << " " << k;
            ++k;
        }
    }
}

// ---------------------------------------------------------------------------
// The point Hessian of all ten sub-terms carried onto the DOFs

struct KindSet {
    // The sets are owned through pointers to this base, so the destructor must be virtual for the
    // index and parameter vectors of KindSetOf to be released.
    virtual ~KindSet() = default;
    std::unique_ptr<EnergyTerm> term;
    // Adds every stencil's local Hessian, straight from the kernel, into the
    // dense point Hessian.
    virtual void add_dense(const double* P, bool project, MatX& H) const = 0;
};

// Ties one stencil kind to the non-template base, so that sets of different kinds fit in one
// vector. The same random stencils feed both the term under test and the dense reference, so a
// difference between the two results comes from the assembly and not from the input.
template <class Case>
struct KindSetOf final : KindSet {
    using Kind = typename Case::Kind;
    std::vector<std::int32_t> indices;
    std::vector<typename Kind::Params> params;

    KindSetOf(Rng& rng, const double* P, int points, int count, bool project) {
        random_stencils<Case>(rng, P, points, count, indices, params);
        // The term receives the addresses of this object's own vectors. The object must therefore
        // stay in place while the term is used; PointScene creates it on the heap, so growing its
        // list of sets does not move it.
        term = std::make_unique<typename Case::Term>(Case::name, 0, points, &indices, &params, project);
    }

    void add_dense(const double* P, bool project, MatX& H) const override {
        constexpr int k = Kind::points;
        typename Kind::Hessian Hl;
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Stencil i takes k consecutive point indices from position k * i; with four points
            // per stencil, stencil 2 starts at index 8.
            const std::int32_t* s = indices.data() + k * i;
            Kind::hessian(P, s, params[i], project, Hl);
            // Local point p maps to global point s[p], whose three coordinates start at row 3 *
            // s[p]. The blocks are added, not assigned, because several stencils can touch the
            // same pair of points.
            for (int p = 0; p < k; ++p)
                for (int q = 0; q < k; ++q) H.block<3, 3>(3 * s[p], 3 * s[q]) += Hl.template block<3, 3>(3 * p, 3 * q);
        }
    }
};

// Random stencils of every kind over a random point cloud.
struct PointScene {
    int points;
    bool project;
    VecX positions;
    std::vector<std::unique_ptr<KindSet>> sets;

    PointScene(unsigned seed, int points, int per_kind, bool project) : points(points), project(project) {
        Rng rng(seed);
        // The positions must be filled before the first add call, since each one hands them to the
        // random stencil generator.
        positions = VecX::Zero(3 * points);
        for (Eigen::Index i = 0; i < positions.size(); ++i) positions[i] = rng.uniform(-1.0, 1.0);
        add<VV>(rng, per_kind);
        add<EV>(rng, per_kind);
        add<EE>(rng, per_kind);
        add<FV>(rng, per_kind);
        add<PV>(rng, per_kind);
        add<FVV>(rng, per_kind);
        add<FEV>(rng, per_kind);
        add<FEE>(rng, per_kind);
        add<FFV>(rng, per_kind);
        add<FPV>(rng, per_kind);
    }

    template <class Case>
    void add(Rng& rng, int count) {
        sets.push_back(std::make_unique<KindSetOf<Case>>(rng, positions.data(), points, count, project));
    }

    // The pointers are borrowed from the sets, so the scene has to outlive the returned list.
    std::vector<EnergyTerm*> subterms() const {
        std::vector<EnergyTerm*> out;
        for (const auto& s : sets) out.push_back(s->term.get());
        return out;
    }

    // The sum runs over the ten kinds with the scene's own projection flag, the one its terms were
    // built with; otherwise the reference would describe a different matrix.
    MatX dense_point_hessian() const {
        MatX H = MatX::Zero(3 * points, 3 * points);
        for (const auto& s : sets) s->add_dense(positions.data(), project, H);
        return H;
    }
};

StateLayout layout_of(std::vector<StateBlock> blocks) {
    StateLayout l;
    for (auto& b : blocks) l.add_block(std::move(b));
    l.allocate_state();
    return l;
}

// Repeats the cycle until n values are reached: n = 5 with {1, 2} gives 1, 2, 1, 2, 1. The cycle
// must not be empty, as its size is the divisor of the remainder.
std::vector<int> repeat(int n, std::vector<int> cycle) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(cycle[static_cast<std::size_t>(i) % cycle.size()]);
    return out;
}

Lift wall_lift(int points) {
    Lift l;
    l.num_points = points;
    // With points + 1 row starts that are all zero, the entry range of each point is empty. The
    // points then depend on no degree of freedom and sit at their constant positions, so they add
    // nothing to the Jacobian.
    l.row_starts.assign(static_cast<std::size_t>(points) + 1, 0);
    for (int i = 0; i < points; ++i) l.vertex_const.push_back(Eigen::Vector3d(i, 0, 0));
    return l;
}

Lift reduced_lift(int points, std::int32_t block, std::int32_t dof_offset) {
    Lift l;
    l.block_id = block;
    l.dofs_per_node = 4;
    l.dof_offset = dof_offset;
    l.num_points = points;
    for (int i = 0; i < points; ++i) {
        l.dense.push_back(Eigen::Matrix<double, 3, Eigen::Dynamic>::Random(3, 4));
        // The points alternate between bodies 0 and 1, which matches the two nodes of four degrees
        // of freedom in the subspace block of the mixed layout.
        l.body_row.push_back(i % 2);
    }
    return l;
}

// A lift shape over `points` points, the layout it lives in and the
// assembler the solver would pick for it.
struct LiftCase {
    std::string label;
    std::vector<StateBlock> blocks;
    // Builds the lifts for the given number of points. Their point counts must add up to that
    // number, because the stencils index the stacked points directly.
    std::function<std::vector<Lift>(std::mt19937&, const StateLayout&, int)> lifts;
    std::function<std::unique_ptr<Assembler>()> assembler;
    // The answer merges_before_push must give for the stacked lift. It also decides whether the
    // merged list is expected to be filled or to stay empty.
    bool merges;
};

std::vector<LiftCase> lift_cases() {
    using quoril::test::random_lift;
    const std::vector<StateBlock> fem = {{"fem_displacement", 30, 3, BlockKind::Nodal, 1.0}};
    const std::vector<StateBlock> affine = {{"affine", 3, 12, BlockKind::Nodal, 1.0}};
    // The blocks hold 2 x 12 + 30 x 3 + 2 x 4 = 122 degrees of freedom. The lifts below ask the
    // layout for the offsets of the second and third block instead of assuming them.
    const std::vector<StateBlock> mixed = {{"affine", 2, 12, BlockKind::Nodal, 1.0},
                                           {"fem_displacement", 30, 3, BlockKind::Nodal, 1.0},
                                           {"subspace", 2, 4, BlockKind::Reduced, 1.0}};
    auto block3 = [] { return std::unique_ptr<Assembler>(new BlockSpMatAssembler); };
    auto block12 = [] { return std::unique_ptr<Assembler>(new Block12SpMatAssembler); };
    auto coupled = [] { return std::unique_ptr<Assembler>(new CoupledScalarAssembler(nullptr)); };
    return {
        {"3-DOF FEM nodes, one per point", fem,
         [](std::mt19937& rng, const StateLayout&, int n) {
             // The last argument lists the number of entries per point, here one for each. The
             // cases with longer rows are the ones expected to merge first.
             return std::vector<Lift>{random_lift(rng, 0, 3, 0, 30, repeat(n, {1}))};
         },
         block3, false},
        {"3-DOF nodes, eight per point", fem,
         [](std::mt19937& rng, const StateLayout&, int n) {
             return std::vector<Lift>{random_lift(rng, 0, 3, 0, 30, repeat(n, {8}))};
         },
         block3, true},
        {"3-DOF nodes and a static wall", fem,
         [](std::mt19937& rng, const StateLayout&, int n) {
             // Six points go to the wall and n - 6 to the nodes, so the stacked lift still covers
             // n points.
             return std::vector<Lift>{random_lift(rng, 0, 3, 0, 30, repeat(n - 6, {1})), wall_lift(6)};
         },
         block3, false},
        {"12-DOF affine lifts, one per point", affine,
         [](std::mt19937& rng, const StateLayout&, int n) {
             return std::vector<Lift>{random_lift(rng, 0, 12, 0, 3, repeat(n, {1}))};
         },
         block12, false},
        {"12-DOF affine lifts, rows of one or two", affine,
         [](std::mt19937& rng, const StateLayout&, int n) {
             return std::vector<Lift>{random_lift(rng, 0, 12, 0, 3, repeat(n, {1, 2}))};
         },
         block12, true},
        {"mixed affine, FEM and subspace points", mixed,
         [](std::mt19937& rng, const StateLayout& l, int n) {
             // The integer division leaves a remainder, which the reduced lift takes up: 40 points
             // split into 13, 13 and 14.
             const int a = n / 3, b = n / 3;
             return std::vector<Lift>{random_lift(rng, 0, 12, 0, 2, repeat(a, {1})),
                                      random_lift(rng, 1, 3, l.block_offset("fem_displacement"), 30, repeat(b, {1, 2})),
                                      reduced_lift(n - a - b, 2, l.block_offset("subspace"))};
         },
         coupled, true},
    };
}


// Closes the assembly with a zero flag for each of the n degrees of freedom and copies the result
// to a dense matrix. The concrete type is found by trial; the last cast is to a reference, so an
// assembler of a fourth kind throws std::bad_cast instead of yielding an empty matrix.
MatX finalized(Assembler& a, std::int32_t n) {
    a.finalize(std::vector<std::uint8_t>(static_cast<std::size_t>(n), 0));
    if (auto* b = dynamic_cast<BlockSpMatAssembler*>(&a)) return MatX(b->matrix);
    if (auto* b = dynamic_cast<Block12SpMatAssembler*>(&a)) return MatX(b->matrix);
    return MatX(dynamic_cast<CoupledScalarAssembler&>(a).matrix);
}

TEST(ContactHessianAssembly, EveryAssemblerKindEqualsDenseJtHJ) {
    for (const bool project : {false, true}) {
        const PointScene scene(7, 40, 12, project);
        const MatX H = scene.dense_point_hessian();
        const std::vector<EnergyTerm*> subterms = scene.subterms();
        for (const LiftCase& lc : lift_cases()) {
            // The generator is seeded anew for each case, so a case's draws do not depend on the
            // cases before it.
            std::mt19937 rng(11);
            const StateLayout layout = layout_of(lc.blocks);
            const std::vector<Lift> members = lc.lifts(rng, layout, scene.points);
            const StackedLift lift(members);
            ASSERT_EQ(lift.num_points, scene.points) << lc.label;
            // Guards the meaning of the case: if the choice of path changed, the matrix could
            // still be right while one of the two paths went untested.
            ASSERT_EQ(merges_before_push(lift), lc.merges) << lc.label;

            std::unique_ptr<Assembler> a = lc.assembler();
            a->analyze(layout);
            a->begin(0);
            BlockSpMatAssembler collector;
            BlockAccumulator3 merged;
            HessianMergeScratch scratch;
            assemble_point_hessian(subterms, scene.positions, lift, collector, merged, *a, "ipc_contact", scratch);

            std::int64_t estimate = 0;
            for (const EnergyTerm* t : subterms) estimate += t->hessian_nnz_estimate();
            // The estimates have to match the number of collected blocks exactly here, not merely
            // bound it.
            EXPECT_EQ(collector.accumulator3()->count, estimate) << lc.label;
            if (lc.merges) {
                EXPECT_GT(merged.count, 0) << lc.label;
                // Fewer blocks than collected means that equal pairs were really summed. In the
                // other cases the merged list must stay untouched.
                EXPECT_LT(merged.count, estimate) << lc.label;
            } else {
                EXPECT_EQ(merged.count, 0) << lc.label;
            }

            const MatX J = quoril::test::dense_jacobian(members, layout.num_dofs());
            // The lift is linear in the degrees of freedom, so the chain rule leaves J^T H J with
            // no second derivative of the lift.
            const MatX ref = J.transpose() * H * J;
            const MatX K = finalized(*a, layout.num_dofs());
            // A zero reference would compare nothing and would turn the relative bounds below into
            // zero.
            ASSERT_GT(ref.cwiseAbs().maxCoeff(), 0.0) << lc.label;
            EXPECT_LT((K - ref).cwiseAbs().maxCoeff(), 1e-10 * ref.cwiseAbs().maxCoeff())
                << lc.label << (project ? " (projected)" : "");
            // Without projection the stencil blocks may be indefinite, so the sign of the
            // eigenvalues is tested for projected ones alone. The small negative bound leaves room
            // for rounding.
            if (project) {
                // J^T H J of positive semi-definite stencil blocks stays so.
                EXPECT_GE(test::min_eigenvalue(K), -1e-9 * ref.cwiseAbs().maxCoeff()) << lc.label;
            }
        }
    }
}

TEST(ContactHessianAssembly, SameBlocksOnOneAndEightThreads) {
    // 600 stencils of each of ten kinds make 6000 in all, enough work to be divided among threads.
    const PointScene scene(8, 400, 600, true);
    const std::vector<EnergyTerm*> subterms = scene.subterms();
    for (const LiftCase& lc : lift_cases()) {
        // Searching backwards from position 0 tests for a prefix. The cases left use the 3x3 and
        // 12x12 block assemblers, whose block lists can be compared below.
        if (lc.label.rfind("mixed", 0) == 0) continue;
        std::mt19937 rng(12);
        const StateLayout layout = layout_of(lc.blocks);
        const StackedLift lift(lc.lifts(rng, layout, scene.points));
        auto run = [&](int threads) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            // This assembler is never analyzed or finalized. The test reads the pushed blocks slot
            // by slot, so a changed order fails even where the summed matrix would be equal.
            std::unique_ptr<Assembler> a = lc.assembler();
            BlockSpMatAssembler collector;
            BlockAccumulator3 merged;
            HessianMergeScratch scratch;
            assemble_point_hessian(subterms, scene.positions, lift, collector, merged, *a, "ipc_contact", scratch);
            return a;
        };
        const std::unique_ptr<Assembler> one = run(1), many = run(8);
        // The arguments are generic so that one body serves both block sizes. A failed ASSERT
        // returns from this lambda alone, not from the test.
        auto same = [&](const auto* x, const auto* y) {
            ASSERT_EQ(x->count, y->count) << lc.label;
            ASSERT_GT(x->count, 0) << lc.label;
            for (std::int64_t i = 0; i < x->count; ++i) {
                const auto& p = x->blocks[static_cast<std::size_t>(i)];
                const auto& q = y->blocks[static_cast<std::size_t>(i)];
                ASSERT_EQ(p.row, q.row) << lc.label;
                ASSERT_EQ(p.col, q.col) << lc.label;
                ASSERT_TRUE(p.values == q.values) << lc.label << " slot " << i;
            }
        };
        if (one->accumulator3() != nullptr) same(one->accumulator3(), many->accumulator3());
        if (one->accumulator12() != nullptr) same(one->accumulator12(), many->accumulator12());
    }
}

TEST(ContactHessianAssembly, NoStencilsRequestNoAccumulator) {
    const PointScene scene(9, 10, 0, true);
    // All ten points follow node 0 with weight 1, three degrees of freedom per node, so any block
    // pushed would need a 3x3 accumulator, which the 12x12 assembler lacks.
    const StackedLift lift({quoril::test::make_lift(0, 3, 0, std::vector<std::vector<quoril::test::E>>(10, {{0, 1.0}}))});
    Block12SpMatAssembler affine_only;
    BlockSpMatAssembler collector;
    BlockAccumulator3 merged;
    HessianMergeScratch scratch;
    // With zero stencils the call must finish before it asks for that accumulator; otherwise a
    // scene without contacts would fail on an assembler that does not offer one.
    EXPECT_EQ(test::error_of([&] {
                  assemble_point_hessian(scene.subterms(), scene.positions, lift, collector, merged, affine_only,
                                         "ipc_contact", scratch);
              }),
              "<no error>");
    EXPECT_EQ(affine_only.accumulator12()->count, 0);

    // Three stencils of each kind are now present, and the same lift and assembler must raise the
    // error, with the name passed by the caller in it.
    const PointScene some(9, 10, 3, true);
    EXPECT_EQ(test::error_of([&] {
                  assemble_point_hessian(some.subterms(), some.positions, lift, collector, merged, affine_only,
                                         "ipc_contact", scratch);
              }),
              "EnergyTerm 'ipc_contact' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
}


// ---------------------------------------------------------------------------
// Through the contact term itself: its Hessian at fixed stencils equals the
// central differences of its own gradient, on every assembler kind.

// The vertices of V ride on one 12-DOF affine node: t + X a1 + Y a2 + Z a3.
ContactSurface affine_surface(const RowMatX3d& V, const EdgeList& E, const FaceList& F, std::int32_t dof_offset,
                              std::int32_t node, std::int32_t block) {
    ContactSurface s;
    s.mesh.V = V;
    s.mesh.E = E;
    s.mesh.F = F;
    s.lift.block_id = block;
    s.lift.dofs_per_node = 12;
    s.lift.dof_offset = dof_offset;
    s.lift.num_points = static_cast<std::int32_t>(V.rows());
    s.lift.row_starts.push_back(0);
    for (Eigen::Index i = 0; i < V.rows(); ++i) {
        // Each vertex has a single entry: the shared node, weight 1 and its rest position. The row
        // starts therefore count up by one, 0, 1, 2, 3, 4 for a tet.
        s.lift.entries.push_back({node, 1.0, V.row(i).transpose()});
        s.lift.row_starts.push_back(static_cast<std::int32_t>(i) + 1);
    }
    s.parent_block_id = block;
    return s;
}

// The DOFs that put an affine node at the identity map.
void place_affine(Eigen::VectorXd& x, std::int32_t at) {
    // The first three values are the translation t = 0, followed by a1, a2 and a3 as the unit
    // axes, so a vertex (X, Y, Z) lands on itself.
    x.segment<12>(at) << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
}

// One pairing of two tets, A above B. The flags say which of them rides on an affine node, and the
// layout and assembler must suit that choice.
struct TermScene {
    std::string label;
    std::vector<StateBlock> blocks;
    bool a_affine;
    bool b_affine;
    std::function<std::unique_ptr<Assembler>()> assembler;
};

TEST(ContactHessianAssembly, TermHessianMatchesCentralDifferencesOfItsGradient) {
    const std::vector<TermScene> scenes = {
        {"two FEM tets", {{"fem_displacement", 8, 3, BlockKind::Nodal, 1.0}}, false, false,
         [] { return std::unique_ptr<Assembler>(new BlockSpMatAssembler); }},
        {"two affine tets", {{"affine", 2, 12, BlockKind::Nodal, 1.0}}, true, true,
         [] { return std::unique_ptr<Assembler>(new Block12SpMatAssembler); }},
        {"an FEM tet on an affine tet",
         {{"affine", 1, 12, BlockKind::Nodal, 1.0}, {"fem_displacement", 4, 3, BlockKind::Nodal, 1.0}}, false, true,
         [] { return std::unique_ptr<Assembler>(new CoupledScalarAssembler(nullptr)); }},
    };
    for (const TermScene& sc : scenes) {
        const StateLayout layout = layout_of(sc.blocks);
        FaceList F;
        EdgeList E;
        const RowMatX3d A = test::unit_tet({0, 0, 0});
        test::tet_boundary(A, F, E);
        const RowMatX3d B = test::unit_tet({0.21, 0.18, -1.05});  // apex 0.05 below A's bottom face
        Eigen::VectorXd x = Eigen::VectorXd::Zero(layout.num_dofs());
        // Besides returning the surface, this writes the body's start pose into x, so both
        // surfaces must be built before x is first passed to the term.
        auto surface_of = [&](const RowMatX3d& V, bool affine, int index) {
            if (affine) {
                const std::int32_t block = layout.find_block("affine");
                // Two affine bodies share one block and take nodes 0 and 1; a lone affine body is
                // node 0 even when it is the second surface.
                const std::int32_t node = sc.a_affine && sc.b_affine ? index : 0;
                place_affine(x, layout.block_offset_at(block) + 12 * node);
                return affine_surface(V, E, F, layout.block_offset_at(block), node, block);
            }
            const std::int32_t block = layout.find_block("fem_displacement");
            // A tet has four nodes of three degrees of freedom, so a second FEM tet starts 12
            // further on. Beside an affine body the FEM tet is alone in its block and starts at 0.
            const std::int32_t at = layout.block_offset_at(block) + (sc.a_affine || sc.b_affine ? 0 : 12 * index);
            for (Eigen::Index i = 0; i < V.rows(); ++i) x.segment<3>(at + 3 * i) = V.row(i).transpose();
            return test::node_surface(V, E, F, at, 0.0, block);
        };
        const std::vector<ContactSurface> surfaces = {surface_of(A, sc.a_affine, 0), surface_of(B, sc.b_affine, 1)};
        // A floor 0.06 below B's base; friction everywhere.
        Planes planes = test::make_planes({{Eigen::Vector3d(0, 0, -1.11), Eigen::Vector3d(0, 0, 2)}}, {0.4});
        Config config = test::small_config();
        // Projection would alter the Hessian wherever a block is indefinite, and it would no
        // longer be the derivative of the gradient that the differences measure.
        config.project_positive_definite = false;
        auto term = test::make_term(surfaces, test::make_policy(2, {0.3, 0.5}), std::move(planes), config);

        term->update(x);
        term->begin_solve(x);
        // Move a little within the solve: friction sees a slip.
        std::mt19937 rng(4);
        std::uniform_real_distribution<double> u(-1e-3, 1e-3);
        Eigen::VectorXd y = x;
        for (Eigen::Index i = 0; i < y.size(); ++i) y[i] += u(rng);
        // The stencils are refreshed at y while the solve began at x, so the Hessian and the
        // differences below are both taken at y.
        term->update(y);
        // These checks make sure that body contact, floor contact and floor friction are all
        // present; without them the comparison could pass on terms that never act.
        ASSERT_GT(term->contact_fv.rows() + term->contact_ev.rows() + term->contact_vv.rows(), 0) << sc.label;
        ASSERT_GT(term->contact_pv.rows(), 0) << sc.label;
        ASSERT_GT(term->friction_pv.rows(), 0) << sc.label;

        std::unique_ptr<Assembler> a = sc.assembler();
        a->analyze(layout);
        a->begin(term->hessian_nnz_estimate());
        term->hessian(y, *a);
        const MatX K = finalized(*a, layout.num_dofs());
        const MatX fd = test::fd_jacobian([&](const VecX& z) { return test::term_gradient(*term, z); }, y, 1e-7);
        const double scale = fd.cwiseAbs().maxCoeff();
        ASSERT_GT(scale, 0.0) << sc.label;
        EXPECT_LT((K - fd).cwiseAbs().maxCoeff(), 1e-5 * scale) << sc.label;
    }
}

// Friction measured from a step base (BDF2) has the exact Hessian of its
// energy in every Newton model of a solve, as without a base.
TEST(ContactHessianAssembly, FrictionUnderAStepBaseTakesTheExactHessian) {
    // Both layouts have 24 degrees of freedom, 2 x 12 or 8 x 3, so the same steps below serve the
    // two cases.
    for (const bool affine : {false, true}) {
        const StateLayout layout = affine ? layout_of({{"affine", 2, 12, BlockKind::Nodal, 1.0}})
                                          : layout_of({{"fem_displacement", 8, 3, BlockKind::Nodal, 1.0}});
        FaceList F;
        EdgeList E;
        const RowMatX3d A = test::unit_tet({0, 0, 0});
        test::tet_boundary(A, F, E);
        const RowMatX3d B = test::unit_tet({0.21, 0.18, -1.05});  // apex 0.05 below A's bottom face
        Eigen::VectorXd x = Eigen::VectorXd::Zero(layout.num_dofs());
        std::vector<ContactSurface> surfaces;
        if (affine) {
            const std::int32_t block = layout.find_block("affine");
            for (int i = 0; i < 2; ++i) place_affine(x, 12 * i);
            surfaces = {affine_surface(A, E, F, 0, 0, block), affine_surface(B, E, F, 0, 1, block)};
        } else {
            for (Eigen::Index i = 0; i < 4; ++i) {
                // Tet A fills entries 0 to 11 and tet B entries 12 to 23, which is why B's surface
                // is given the offset 12.
                x.segment<3>(3 * i) = A.row(i).transpose();
                x.segment<3>(12 + 3 * i) = B.row(i).transpose();
            }
            const std::int32_t block = layout.find_block("fem_displacement");
            surfaces = {test::node_surface(A, E, F, 0, 0.0, block), test::node_surface(B, E, F, 12, 0.0, block)};
        }
        Planes planes = test::make_planes({{Eigen::Vector3d(0, 0, -1.11), Eigen::Vector3d(0, 0, 2)}}, {0.4});
        Config config = test::small_config();
        config.project_positive_definite = false;
        auto term = test::make_term(surfaces, test::make_policy(2, {0.3, 0.5}), std::move(planes), config);
        StepBase base;
        // The term holds a plain pointer to the base, so the later set and clear calls reach it
        // without attaching it again. The base must outlive its use by the term.
        term->step_base = &base;
        // Each call starts with a new assembler and the same x, so two results can differ only
        // through state kept in the term.
        auto assemble = [&] {
            std::unique_ptr<Assembler> a(affine ? static_cast<Assembler*>(new Block12SpMatAssembler)
                                                : static_cast<Assembler*>(new BlockSpMatAssembler));
            a->analyze(layout);
            a->begin(term->hessian_nnz_estimate());
            term->hessian(x, *a);
            return finalized(*a, layout.num_dofs());
        };
        // The bodies moved since their bases, their points' slips within a
        // few of friction's sticking zones (epsv 2h/3 = 1e-3 here).
        const double h = 0.15, he = 2.0 * h / 3.0;
        Eigen::VectorXd xb = x;
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> lead(-1e-3, 1e-3);
        // Each degree of freedom of the base lies within 1e-3 of x, so x itself already carries a
        // slip and the test needs no second state.
        for (Eigen::Index i = 0; i < xb.size(); ++i) xb[i] -= lead(rng);
        base.set(0, x.data(), xb.data(), x.size(), he, h, x.size());
        // A solve before, with the same loads: friction held the bodies over
        // their last step, so their records measure from the base.
        for (int solve = 0; solve < 2; ++solve) {
            term->update(x);
            term->begin_solve(x);
        }
        ASSERT_GT(term->friction_pv.rows() + term->friction_fv.rows() + term->friction_ee.rows(), 0);
        // The two models are assembled in a row with no update between them, so a first model
        // treated differently from the later ones would show up here.
        const MatX first = assemble(), second = assemble();
        const MatX fd = test::fd_jacobian([&](const VecX& z) { return test::term_gradient(*term, z); }, x, 1e-8);
        const double scale = fd.cwiseAbs().maxCoeff();
        // The first model is the one held against the differences; the exact equality below then
        // extends the result to the second.
        EXPECT_LT((first - fd).cwiseAbs().maxCoeff(), 1e-5 * scale) << affine;
        EXPECT_TRUE(first == second) << affine;

        // Without a step base (backward Euler, static) the first model is the exact one, bit for bit.
        base.clear();
        // The stencils and friction records are rebuilt after the base is cleared, so the models
        // below do not rest on records measured from it.
        term->update(x);
        term->begin_solve(x);
        const MatX plain_first = assemble(), plain_second = assemble();
        EXPECT_TRUE(plain_first == plain_second) << affine;
    }
}

}  // namespace
}  // namespace quoril::contact
