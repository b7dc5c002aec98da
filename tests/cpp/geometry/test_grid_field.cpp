/*
 * Checks material parameter conversion and the sampling of parameters stored on a regular voxel
 * grid. Values belong to voxel centres: linear sampling blends the neighbouring centres, nearest
 * sampling takes the voxel that holds the point, and both clamp points outside the grid to its
 * border voxels. Random points are compared with two slow oracles that search the voxels directly,
 * while hand-picked points cover centres, shared faces, NaN and huge coordinates. The ramp data
 * makes each sampled value reveal which voxels it came from.
 */
#include "geometry/grid_field.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/geometry_test_util.hpp"
#include "geometry/material_params.hpp"

using namespace quoril;

namespace {

// Voxel i holds mu = i and lam = 100 + 2i, so voxel 3 gives 3 and 106 and a wrong index cannot
// pass unnoticed.
std::vector<LameParams> ramp(int count) {
    std::vector<LameParams> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) v[i] = {double(i), 100.0 + 2.0 * i};
    return v;
}

// Trilinear interpolation written with hat functions over the clamped voxel coordinate.
LameParams hat_oracle(const GridField<LameParams>& g, const Eigen::Vector3d& p) {
    const int n[3] = {g.nx, g.ny, g.nz};
    double u[3];
    // Subtracting 0.5 puts whole numbers at voxel centres. With origin 0 and spacing 1, a
    // coordinate of 2.75 becomes 2.25, and -5 is clamped to 0.
    for (int a = 0; a < 3; ++a) u[a] = std::clamp((p[a] - g.origin[a]) / g.spacing[a] - 0.5, 0.0, double(n[a] - 1));
    LameParams out{};
    for (int k = 0; k < g.nz; ++k)
        for (int j = 0; j < g.ny; ++j)
            for (int i = 0; i < g.nx; ++i) {
                // At most two voxels per axis get a nonzero weight: u = 2.25 gives 0.75 to voxel 2
                // and 0.25 to voxel 3. The clamp above keeps the weights summing to one at the
                // border too.
                const double w = std::max(0.0, 1 - std::abs(u[0] - i)) * std::max(0.0, 1 - std::abs(u[1] - j)) *
                                 std::max(0.0, 1 - std::abs(u[2] - k));
                accumulate_scaled(out, w, g.values[g.voxel_index(i, j, k)]);
            }
    return out;
}

// The voxel whose box holds p (lower faces included), the boxes extended outward.
std::size_t box_oracle(const GridField<LameParams>& g, const Eigen::Vector3d& p) {
    const int n[3] = {g.nx, g.ny, g.nz};
    int c[3];
    for (int a = 0; a < 3; ++a) {
        c[a] = 0;
        // The last lower face at or below p wins. A point below the grid, or a NaN that fails each
        // comparison, leaves c at 0, and a point beyond the grid ends at the last voxel.
        for (int i = 1; i < n[a]; ++i)
            if (p[a] >= g.origin[a] + i * g.spacing[a]) c[a] = i;
    }
    return g.voxel_index(c[0], c[1], c[2]);
}

}  // namespace

TEST(MaterialParams, YoungPoissonConversion) {
    const LameParams l = LameParams::from_young_poisson(1e6, 0.3);
    // mu = E / (2 (1 + nu)) = 1e6 / 2.6, and lam = E nu / ((1 + nu)(1 - 2 nu)) = 3e5 / 0.52.
    EXPECT_NEAR(l.mu, 384615.3846153846, 1e-9);
    EXPECT_NEAR(l.lam, 576923.0769230769, 1e-9);
    const FungParams f = FungParams::from_young_poisson(1e6, 0.3);
    EXPECT_EQ(f.mu0, l.mu);
    EXPECT_EQ(f.lam, l.lam);
    EXPECT_EQ(f.mu1, 0.0);
    EXPECT_EQ(f.gamma, 0.0);
    // At nu = 0.5 the factor 1 - 2 nu is exactly zero, so the division gives infinity instead of
    // an error.
    EXPECT_TRUE(std::isinf(young_poisson_to_lame(1e6, 0.5).lam));
    const LameParams d{};
    EXPECT_EQ(d.mu, 0.0);
    EXPECT_EQ(d.lam, 0.0);
}

TEST(GridField, ConstructionChecks) {
    const auto v = ramp(6);
    struct Case {
        std::array<std::int32_t, 3> dims;
        std::array<double, 3> spacing;
        std::size_t count;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0, 1, 1}, {1, 1, 1}, 0, "quoril: GridField needs at least one voxel per axis"},
        {{1, 1, -2}, {1, 1, 1}, 1, "quoril: GridField needs at least one voxel per axis"},
        {{1, 1, 1}, {1, 0, 1}, 1, "quoril: GridField needs a positive spacing per axis"},
        {{1, 1, 1}, {1, 1, -1}, 1, "quoril: GridField needs a positive spacing per axis"},
        {{1, 1, 1}, {nan, 1, 1}, 1, "quoril: GridField needs a positive spacing per axis"},
        // Axis by axis: x's spacing is checked before y's count.
        {{1, 0, 1}, {0, 1, 1}, 1, "quoril: GridField needs a positive spacing per axis"},
        {{2, 3, 1}, {1, 1, 1}, 5, "quoril: GridField got 5 values for 6 voxels"},
        {{2, 3, 1}, {1, 1, 1}, 7, "quoril: GridField got 7 values for 6 voxels"},
    };
    // Seven values cover the largest count in the table, so no case claims more data than the
    // buffer holds.
    std::vector<LameParams> many = ramp(7);
    for (const Case& c : cases) {
        // Only std::invalid_argument is turned into a message here; another exception type would
        // escape and fail the test.
        EXPECT_EQ(test::error_of<std::invalid_argument>([&] {
                      GridField<LameParams>(c.dims, {0, 0, 0}, c.spacing, many.data(), c.count);
                  }),
                  c.message);
    }
    const GridField<LameParams> ok({2, 3, 1}, {1, 2, 3}, {0.5, 0.5, 2}, v, GridInterpolation::Nearest);
    EXPECT_EQ(ok.nx, 2);
    EXPECT_EQ(ok.ny, 3);
    EXPECT_EQ(ok.nz, 1);
    EXPECT_EQ(ok.values.size(), 6u);
    EXPECT_EQ(ok.interpolation, GridInterpolation::Nearest);
    // The x index runs fastest, then y, then z: 1 + 2 * (2 + 3 * 0) = 5.
    EXPECT_EQ(ok.voxel_index(1, 2, 0), 5u);
    const GridField<FungParams> uniform(FungParams{1, 2, 3, 4});
    // A single material makes a grid of one voxel with unit spacing.
    EXPECT_EQ(uniform.values.size(), 1u);
    EXPECT_EQ(uniform.spacing, (std::array<double, 3>{1, 1, 1}));
}

TEST(GridField, OneVoxelIsConstantInBothModes) {
    for (auto mode : {GridInterpolation::Linear, GridInterpolation::Nearest}) {
        const std::vector<LameParams> one = {{3.0, 4.0}};
        const GridField<LameParams> g({1, 1, 1}, {0, 0, 0}, {1, 1, 1}, one, mode);
        for (const Eigen::Vector3d& p : {Eigen::Vector3d(0.5, 0.5, 0.5), Eigen::Vector3d(-7, 3, 100), Eigen::Vector3d(0.1, 0.9, 0.2)}) {
            const LameParams s = g.sample(p);
            EXPECT_EQ(s.mu, 3.0);
            EXPECT_EQ(s.lam, 4.0);
        }
    }
}

TEST(GridField, LinearMatchesHatFunctionOracle) {
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> u(-1.0, 4.0);
    // The grid covers x from -0.5 to 1, y from 0.25 to 3.25 and z from 1 to 3.5, so points drawn
    // from -1 to 4 fall inside it and beyond both ends of each axis.
    const GridField<LameParams> g({3, 4, 2}, {-0.5, 0.25, 1.0}, {0.5, 0.75, 1.25}, ramp(24));
    for (int trial = 0; trial < 2000; ++trial) {
        const Eigen::Vector3d p(u(rng), u(rng), u(rng));
        const LameParams s = g.sample(p), o = hat_oracle(g, p);
        EXPECT_NEAR(s.mu, o.mu, 1e-12);
        EXPECT_NEAR(s.lam, o.lam, 1e-12);
    }
    // Exactly at a voxel centre: exactly that value.
    const LameParams c = g.sample(Eigen::Vector3d(-0.5 + 1.5 * 0.5, 0.25 + 2.5 * 0.75, 1.0 + 0.5 * 1.25));
    // This voxel has index 1 + 3 * 2 = 7, so mu is 7 and lam is 114, with no rounding allowed.
    EXPECT_EQ(c.mu, g.values[g.voxel_index(1, 2, 0)].mu);
    EXPECT_EQ(c.lam, g.values[g.voxel_index(1, 2, 0)].lam);
    // Midway between centres along x: the average.
    const LameParams m = g.sample(Eigen::Vector3d(-0.5 + 1.0 * 0.5, 0.25 + 0.5 * 0.75, 1.0 + 0.5 * 1.25));
    EXPECT_NEAR(m.mu, 0.5 * (g.values[0].mu + g.values[1].mu), 1e-15);
}

TEST(GridField, LinearClampsAndSkipsZeroWeightVoxels) {
    std::vector<LameParams> v = ramp(4);  // 4 x 1 x 1
    // NaN times zero is still NaN, so this value exposes a sampler that multiplies by a zero
    // weight instead of skipping the voxel.
    v[3].mu = std::numeric_limits<double>::quiet_NaN();
    const GridField<LameParams> g({4, 1, 1}, {0, 0, 0}, {1, 1, 1}, v);
    // Below the first centre along x: the first centre's value; NaN voxel never read.
    EXPECT_EQ(g.sample(Eigen::Vector3d(-5, 0.5, 0.5)).mu, 0.0);
    // The y and z axes have one voxel each, so 9 and -9 have no influence on the result.
    EXPECT_EQ(g.sample(Eigen::Vector3d(0.2, 9, -9)).mu, 0.0);
    // On the centre of voxel 2 the NaN neighbour has weight zero.
    EXPECT_EQ(g.sample(Eigen::Vector3d(2.5, 0.5, 0.5)).mu, 2.0);
    // Here voxel 3 has weight 0.25, so its NaN must reach the result.
    EXPECT_TRUE(std::isnan(g.sample(Eigen::Vector3d(2.75, 0.5, 0.5)).mu));
    // Non-finite and huge coordinates stay inside the grid.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN coordinate lands on the first voxel. These checks read lam because mu is NaN in the
    // last voxel, where lam is 106.
    EXPECT_EQ(g.sample(Eigen::Vector3d(nan, 0.5, 0.5)).lam, 100.0);
    EXPECT_EQ(g.sample(Eigen::Vector3d(1e300, 0.5, 0.5)).lam, 106.0);
    EXPECT_EQ(g.sample(Eigen::Vector3d(-1e300, 0.5, 0.5)).lam, 100.0);
    // Any interpolation value but Nearest samples as Linear.
    GridField<LameParams> other = g;
    other.interpolation = static_cast<GridInterpolation>(2);
    // x = 1 lies midway between the first two centres, giving (100 + 102) / 2 = 101.
    EXPECT_NEAR(other.sample(Eigen::Vector3d(1.0, 0.5, 0.5)).lam, 101.0, 1e-15);
}

TEST(GridField, NearestTakesTheContainingVoxel) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-2.0, 5.0);
    GridField<LameParams> g({3, 2, 4}, {0.5, -1.0, 0.0}, {1.0, 0.5, 0.75}, ramp(24), GridInterpolation::Nearest);
    for (int trial = 0; trial < 2000; ++trial) {
        const Eigen::Vector3d p(u(rng), u(rng), u(rng));
        EXPECT_EQ(g.sample(p).mu, g.values[box_oracle(g, p)].mu);
    }
    const Eigen::Vector3d o(0.5, -1.0, 0.0), h(1.0, 0.5, 0.75);
    EXPECT_EQ(g.sample(o).mu, g.values[0].mu);
    // One whole voxel below the origin on each axis still clamps to the first voxel.
    EXPECT_EQ(g.sample(o - h).mu, g.values[0].mu);
    // A shared face belongs to the upper voxel.
    EXPECT_EQ(g.sample(o + Eigen::Vector3d(1.0, 0.1, 0.1)).mu, g.values[g.voxel_index(1, 0, 0)].mu);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(g.sample(Eigen::Vector3d(nan, nan, nan)).mu, g.values[0].mu);
    EXPECT_EQ(g.sample(Eigen::Vector3d(1e300, 1e300, 1e300)).mu, g.values.back().mu);
    // Each axis clamps on its own: x and z go to 0 while y goes to 1, its last index.
    EXPECT_EQ(g.sample(Eigen::Vector3d(-1e300, 1e300, -1e300)).mu, g.values[g.voxel_index(0, 1, 0)].mu);
}

TEST(GridField, FungChannelsBlendLikeLame) {
    std::vector<FungParams> f(8);
    std::vector<LameParams> l(8);
    for (int i = 0; i < 8; ++i) {
        // The second and third channels are linear in the first, 2i + 1 and -3i, while gamma grows
        // with the square of i and so needs its own reference.
        f[i] = {1.0 * i, 2.0 * i + 1, -3.0 * i, 0.5 * i * i};
        l[i] = {f[i].mu0, f[i].gamma};
    }
    const GridField<FungParams> gf({2, 2, 2}, {0, 0, 0}, {1, 2, 3}, f);
    const GridField<LameParams> gl({2, 2, 2}, {0, 0, 0}, {1, 2, 3}, l);
    // In centre coordinates this is about (0.3, 0.35, 0.233), so all eight voxels contribute.
    const Eigen::Vector3d p(0.8, 1.7, 2.2);
    const FungParams s = gf.sample(p);
    const LameParams t = gl.sample(p);
    // Equality is exact because the same point and grid shape give both channels the same weights.
    EXPECT_EQ(s.mu0, t.mu);
    EXPECT_EQ(s.gamma, t.lam);
    // A blend whose weights sum to one preserves linear relations, the constant 1 included. The
    // small tolerance allows for rounding.
    EXPECT_NEAR(s.lam, 2.0 * s.mu0 + 1.0, 1e-14);
    EXPECT_NEAR(s.mu1, -3.0 * s.mu0, 1e-14);
}
