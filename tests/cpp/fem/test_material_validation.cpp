// Material parameters that no law can use are refused with a clear message.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fem/material_validation.hpp"

namespace quoril {
namespace {

std::string message_of(const auto& field) {
    try {
        fem::check_material_finite("fem::add_hex_solid", field);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(MaterialValidation, IncompressibleAndDegeneratePoissonRatiosAreRefused) {
    EXPECT_EQ(message_of(GridField<LameParams>(LameParams::from_young_poisson(1e6, 0.3))), "");
    EXPECT_EQ(message_of(GridField<LameParams>(LameParams::from_young_poisson(1e6, 0.5))),
              "fem::add_hex_solid: material parameter lam is not finite at grid value 0 (a Poisson ratio of 0.5 or -1 "
              "gives an infinite Lame parameter)");
    EXPECT_EQ(message_of(GridField<LameParams>(LameParams::from_young_poisson(1e6, -1.0))),
              "fem::add_hex_solid: material parameter mu is not finite at grid value 0 (a Poisson ratio of 0.5 or -1 "
              "gives an infinite Lame parameter)");
    EXPECT_EQ(message_of(GridField<FungParams>(FungParams::from_young_poisson(1e6, 0.5))).substr(0, 60),
              "fem::add_hex_solid: material parameter lam is not finite at ");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(message_of(GridField<FungParams>(FungParams{1.0, 1.0, 1.0, nan})).find("gamma"), std::string::npos);
    // A graded grid names the offending value.
    const std::vector<LameParams> values{{1, 1}, {1, 1}, {2, std::numeric_limits<double>::infinity()}};
    const GridField<LameParams> grid({3, 1, 1}, {0, 0, 0}, {1, 1, 1}, values);
    EXPECT_NE(message_of(grid).find("lam is not finite at grid value 2"), std::string::npos);
}

}  // namespace
}  // namespace quoril
