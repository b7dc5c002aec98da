// Material parameters that no law can use are refused with a clear message.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fem/fem_test_util.hpp"
#include "fem/material_validation.hpp"
#include "fem/solid_api.hpp"

namespace quoril {
namespace {

// Turns the outcome of check_material_finite into a string: the exception text if the field is
// refused, an empty string if it is accepted. The auto parameter lets it serve grids of LameParams
// and of FungParams alike. Only std::invalid_argument is caught, so an exception of another type
// escapes and fails the test.
std::string message_of(const auto& field) {
    try {
        fem::check_material_finite("fem::add_hex_solid", field);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// lam = E nu / ((1 + nu)(1 - 2 nu)) and mu = E / (2 (1 + nu)). At nu = 0.5 only lam divides by
// zero, so the message names lam. At nu = -1 both do, and mu is the one reported.
TEST(MaterialValidation, IncompressibleAndDegeneratePoissonRatiosAreRefused) {
    EXPECT_EQ(message_of(GridField<LameParams>(LameParams::from_young_poisson(1e6, 0.3))), "");
    EXPECT_EQ(message_of(GridField<LameParams>(LameParams::from_young_poisson(1e6, 0.5))),
              "fem::add_hex_solid: material parameter lam is not finite at grid value 0 (a Poisson ratio of 0.5 or -1 "
              "gives an infinite Lame parameter)");
    EXPECT_EQ(message_of(GridField<LameParams>(LameParams::from_young_poisson(1e6, -1.0))),
              "fem::add_hex_solid: material parameter mu is not finite at grid value 0 (a Poisson ratio of 0.5 or -1 "
              "gives an infinite Lame parameter)");
    // The first 60 characters end right after "at ", so the grid index and the hint behind it are
    // left open here.
    EXPECT_EQ(message_of(GridField<FungParams>(FungParams::from_young_poisson(1e6, 0.5))).substr(0, 60),
              "fem::add_hex_solid: material parameter lam is not finite at ");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(message_of(GridField<FungParams>(FungParams{1.0, 1.0, 1.0, nan})).find("gamma"), std::string::npos);
    // A graded grid names the offending value.
    const std::vector<LameParams> values{{1, 1}, {1, 1}, {2, std::numeric_limits<double>::infinity()}};
    // Three values along x. The index in the message counts from 0, so the infinite lam of the
    // third value is grid value 2.
    const GridField<LameParams> grid({3, 1, 1}, {0, 0, 0}, {1, 1, 1}, values);
    EXPECT_NE(message_of(grid).find("lam is not finite at grid value 2"), std::string::npos);
}

// Does for any callable what message_of does for one check: fn runs inside the try block, so
// callers wrap the call in a lambda to defer it. An empty result means that nothing was thrown,
// which is why accepted cases below carry an empty message.
template <class Fn>
std::string refusal(Fn&& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(MaterialValidation, YoungsModulusAndPoissonRatioRanges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double E, nu;
        std::string message;
    };
    const std::string E_range = "StableNeoHookean: youngs_modulus must be finite and > 0, got ";
    const std::string nu_range = "StableNeoHookean: poisson_ratio must lie in (-1, 0.5), got ";
    // fmt prints a double in its shortest round-trip form, so the expected number must be the very
    // double the check computes. The cases take it from young_poisson_to_lame or write it out, as
    // for mu = 1e160 / 2 = 5e159.
    const auto overflow = [](double E, double nu, const char* name, double value) {
        return fmt::format("StableNeoHookean: youngs_modulus {} with poisson_ratio {} gives {} = {}, a stiffness that "
                           "overflows the energy (the Lame parameters must stay below 1.341e+154 in magnitude)",
                           E, nu, name, value);
    };
    // Both ends of the Poisson range are exclusive, and NaN, for which every ordered comparison is
    // false, must be refused too. The bound 1.341e+154 is about the square root of the largest
    // double. E = 1e150 gives a lam near 5.8e149 and passes; E = 1e308 with nu = 0.3 puts mu and
    // lam both above the bound, and the message names lam.
    const Case cases[] = {
        {1e6, 0.3, ""},
        {1e-300, -0.999, ""},
        {1.0, 0.4999999, ""},
        {-1e5, 0.3, E_range + "-100000"},
        {0.0, 0.3, E_range + "0"},
        {nan, 0.3, E_range + "nan"},
        {inf, 0.3, E_range + "inf"},
        {1e6, 0.5, nu_range + "0.5"},
        {1e6, 0.7, nu_range + "0.7"},
        {1e6, -1.0, nu_range + "-1"},
        {1e6, nan, nu_range + "nan"},
        {1e150, 0.3, ""},
        // Finite moduli whose Lame parameters overflow the energy (or are themselves infinite).
        {1e308, 0.3, overflow(1e308, 0.3, "lam", young_poisson_to_lame(1e308, 0.3).lam)},
        {1e308, 0.49, overflow(1e308, 0.49, "lam", inf)},
        {1e160, 0.0, overflow(1e160, 0.0, "mu", 5e159)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(refusal([&] { fem::check_young_poisson("StableNeoHookean", c.E, c.nu); }), c.message);
        // Every accepted pair converts to a stiffness the grid check accepts.
        if (c.message.empty()) {
            EXPECT_EQ(refusal([&] {
                          fem::check_material_stiffness("x", MaterialModel::StableNeoHookean,
                                                        GridField<LameParams>(young_poisson_to_lame(c.E, c.nu)));
                      }),
                      "");
        }
    }
}

TEST(MaterialValidation, LameAndFungStiffnessMustNotBeNegative) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        MaterialModel model;
        LameParams p;
        std::string message;
    };
    // The bulk modulus is lam + 2 mu / 3, so lam may be negative down to -2 mu / 3. With mu = 3
    // that limit is -2: lam = -2 still passes, lam = -2.5 is refused.
    const std::string bulk = "lam must be finite and >= -2 mu / 3 = ";
    const Case cases[] = {
        {MaterialModel::StableNeoHookean, {0.0, 0.0}, ""},  // no energy at all
        {MaterialModel::Corotational, {3.0, -2.0}, ""},     // bulk modulus exactly 0
        {MaterialModel::NeohookeanBW, {-1.0, 5.0}, "B: mu must be finite and >= 0 (0: no shear stiffness), got -1"},
        {MaterialModel::StableNeoHookean, {3.0, -2.5}, "B: " + bulk + "-2 (a bulk modulus >= 0), got -2.5"},
        {MaterialModel::Corotational, {nan, 1.0}, "B: mu must be finite and >= 0 (0: no shear stiffness), got nan"},
        // ARAP reads only mu, QuadraticVolume only lam.
        {MaterialModel::ARAP, {1.0, -50.0}, ""},
        {MaterialModel::ARAP, {-1.0, 1.0}, "B: mu must be finite and >= 0 (0: no shear stiffness), got -1"},
        {MaterialModel::QuadraticVolume, {-5.0, 1.0}, ""},
        {MaterialModel::QuadraticVolume, {1.0, -1.0},
         "B: lam must be finite and >= 0 (the bulk modulus; 0: no stiffness), got -1"},
        // Finite moduli whose square overflows the energy, where the model reads them.
        {MaterialModel::StableNeoHookean, {1e200, 1.0},
         "B: mu must be at most 1.341e+154 in magnitude (a larger modulus overflows the energy), got 1e+200"},
        {MaterialModel::Corotational, {1.0, 1e155},
         "B: lam must be at most 1.341e+154 in magnitude (a larger modulus overflows the energy), got 1e+155"},
        {MaterialModel::ARAP, {1.0, 1e300}, ""},
        {MaterialModel::QuadraticVolume, {1e300, 1e150}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A field made from a single value has no index worth reporting, so these messages stop
        // after the offending number.
        EXPECT_EQ(refusal([&] { fem::check_material_stiffness("B", c.model, GridField<LameParams>(c.p)); }),
                  c.message);
    }
    // A graded grid names the offending value.
    const std::vector<LameParams> values{{1, 1}, {0, 0}, {1, -1}};
    // Value 1, with both moduli zero, is valid. Value 2 has mu = 1 and so a limit of -2/3, which
    // lam = -1 falls below; the message then gains a suffix with the index.
    const GridField<LameParams> grid({3, 1, 1}, {0, 0, 0}, {1, 1, 1}, values.data(), values.size(),
                                     GridInterpolation::Linear);
    EXPECT_EQ(refusal([&] { fem::check_material_stiffness("B", MaterialModel::StableNeoHookean, grid); }),
              "B: " + bulk + "-0.6666666666666666 (a bulk modulus >= 0), got -1 at grid value 2");

    struct FungCase {
        FungParams p;
        std::string message;
    };
    // mu0 and lam follow the Lame rule, so mu0 = 3 again allows lam down to -2. The hardening
    // terms mu1 and gamma may be zero but not negative. Each refused row breaks just one rule,
    // which fixes the name expected in its message.
    const FungCase fung[] = {
        {{1.0, 1.0, 0.0, 0.0}, ""},
        {{1.0, 1.0, 2.0, 3.0}, ""},
        {{-1.0, 1.0, 0.0, 0.0}, "F: mu0 must be finite and >= 0 (0: no shear stiffness), got -1"},
        {{3.0, -3.0, 0.0, 0.0}, "F: lam must be finite and >= -2 mu0 / 3 = -2 (a bulk modulus >= 0), got -3"},
        {{1.0, 1.0, -1.0, 3.0}, "F: mu1 must be finite and >= 0 (0: no hardening), got -1"},
        {{1.0, 1.0, 2.0, -3.0}, "F: gamma must be finite and >= 0 (0: no hardening), got -3"},
        {{1.0, 1.0, 2.0, nan}, "F: gamma must be finite and >= 0 (0: no hardening), got nan"},
    };
    for (const FungCase& c : fung) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(refusal([&] { fem::check_material_stiffness("F", GridField<FungParams>(c.p)); }), c.message);
    }
}

// Material objects built in C++ skip the Python constructors: the adders
// refuse what no law can use, before anything is created.
TEST(MaterialValidation, AddersRefuseNegativeStiffness) {
    World world = test::make_bare_world();
    fem::add_hex_solid(world, test::unit_cube_hex(), test::snh(), 1.0);
    // Both numbers are taken after one valid solid exists and before the refusals. They must read
    // the same afterwards, so a refused call may leave no entity behind.
    const std::size_t alive = world.registry.alive();
    const std::uint64_t stamp = structure_stamp(world.registry);
    EXPECT_EQ(refusal([&] { fem::add_hex_solid(world, test::unit_cube_hex(), test::snh(-1.0, 4e4), 1.0); }),
              "fem::add_hex_solid: mu must be finite and >= 0 (0: no shear stiffness), got -1");
    EXPECT_EQ(refusal([&] { fem::add_tet_solid(world, test::unit_tet(), QuadraticVolume(LameParams{1.0, -3.0}), 1.0); }),
              "fem::add_tet_solid: lam must be finite and >= 0 (the bulk modulus; 0: no stiffness), got -3");
    EXPECT_EQ(refusal([&] { fem::add_tet_solid(world, test::unit_tet(), StableFung(FungParams{1.0, 1.0, 1.0, -1.0}), 1.0); }),
              "fem::add_tet_solid: gamma must be finite and >= 0 (0: no hardening), got -1");
    EXPECT_EQ(world.registry.alive(), alive);
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    // Has to come after the comparisons, because this call succeeds and adds an entity. The
    // negative lam is no obstacle for this model.
    EXPECT_NO_THROW(fem::add_hex_solid(world, test::unit_cube_hex(), ARAP(LameParams{1.0, -10.0}), 1.0));
}

TEST(MaterialValidation, GradedFieldsNeedAFiniteOriginAndBoundedHardening) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<LameParams> lame{{1, 1}, {1, 1}};
    // The moduli are valid, so the origin alone causes the refusal. The bad number sits in y for
    // the Lame grid and in x for the Fung grid. The Fung grid has just one value, and its origin
    // is checked all the same.
    for (const double o : {nan, inf, -inf}) {
        const GridField<LameParams> grid({2, 1, 1}, {0, o, 0}, {1, 1, 1}, lame);
        EXPECT_EQ(refusal([&] { fem::check_material_stiffness("B", MaterialModel::StableNeoHookean, grid); }),
                  fmt::format("B: the material grid's origin must be finite, got (0, {}, 0)", o));
        const GridField<FungParams> fung({1, 1, 1}, {o, 0, 0}, {1, 1, 1}, std::vector<FungParams>{{1, 1, 0, 0}});
        EXPECT_EQ(refusal([&] { fem::check_material_stiffness("F", fung); }),
                  fmt::format("F: the material grid's origin must be finite, got ({}, 0, 0)", o));
    }
    // The hardening modulus mu1 has the same upper bound as the Lame parameters: 1e308 lies above
    // 1.341e+154, while 1e150 lies below it and passes.
    EXPECT_EQ(refusal([&] { fem::check_material_stiffness("F", GridField<FungParams>(FungParams{1, 1, 1e308, 1})); }),
              "F: mu1 must be at most 1.341e+154 in magnitude (a larger modulus overflows the energy), got 1e+308");
    EXPECT_EQ(refusal([&] { fem::check_material_stiffness("F", GridField<FungParams>(FungParams{1, 1, 1e150, 1})); }),
              "");
}

}  // namespace
}  // namespace quoril
