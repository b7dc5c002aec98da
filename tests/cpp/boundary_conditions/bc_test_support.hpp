#pragma once
// Shared by the pin, load, cavity and module tests: world fingerprints for "nothing changed" checks, and access to the
// simulator a world built.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "boundary_conditions/bc_module.hpp"
#include "core/energy_term.hpp"
#include "core/implicit_simulator.hpp"
#include "core/newton_solver.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {

inline double max_abs(const Eigen::MatrixXd& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

// What a failed world call must leave as it was.
struct WorldFingerprint {
    std::size_t alive = 0;
    std::uint64_t stamp = 0;
    bool operator==(const WorldFingerprint&) const = default;
};
inline WorldFingerprint fingerprint(const World& world) {
    return {world.registry.alive(), structure_stamp(world.registry)};
}

// A world call that must be refused with exactly `message`, as a
// std::invalid_argument or else a std::runtime_error.
struct RefusalCase {
    std::string name;
    std::function<void()> call;
    std::string message;
    bool invalid_argument = false;
};

// Runs every case in order, each against the world as the last one left it,
// and expects each to leave it unchanged.
inline void expect_refusals_change_nothing(const World& world, const std::vector<RefusalCase>& cases) {
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const WorldFingerprint before = fingerprint(world);
        if (c.invalid_argument)
            expect_throw_message<std::invalid_argument>(c.call, c.message);
        else
            expect_throw_message<std::runtime_error>(c.call, c.message);
        EXPECT_TRUE(fingerprint(world) == before);
    }
}

inline ImplicitSimulator& simulator_of(World& world) {
    if (!world.simulator) world.simulator = world.factory(world.registry, world.config);
    auto* sim = dynamic_cast<ImplicitSimulator*>(world.simulator.get());
    if (sim == nullptr) throw std::runtime_error("test: not an ImplicitSimulator");
    return *sim;
}

inline BoundaryConditionsModule* bc_module_of(World& world) {
    for (const auto& m : simulator_of(world).modules())
        if (auto* bc = dynamic_cast<BoundaryConditionsModule*>(m.get())) return bc;
    return nullptr;
}

inline const std::vector<std::unique_ptr<EnergyTerm>>& terms_of(World& world) {
    return dynamic_cast<NewtonSolver&>(simulator_of(world).nonlinear_stage()->solver()).terms();
}

inline std::vector<std::string> term_names(World& world) {
    std::vector<std::string> out;
    for (const auto& t : terms_of(world)) out.emplace_back(t->name());
    return out;
}

inline std::vector<std::string> stage_names(World& world) {
    std::vector<std::string> out;
    for (const auto& s : simulator_of(world).stages()) out.emplace_back(s->name());
    return out;
}

inline EnergyTerm* find_term(World& world, const std::string& name) {
    for (const auto& t : terms_of(world))
        if (t->name() == name) return t.get();
    return nullptr;
}

inline WorldConfig static_config(Eigen::Vector3d gravity = Eigen::Vector3d::Zero()) {
    WorldConfig c;
    c.time_stepping = TimeStepping::Static;
    c.gravity = {gravity.x(), gravity.y(), gravity.z()};
    c.newton.max_iters = 50;
    c.newton.tolerance = 1e-7;  // N, gradient inf-norm: far below the test loads
    c.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    return c;
}

// A hex box body of the given size and resolution, its corner at the origin.
inline Entity add_box(World& world, const Eigen::Vector3d& size, const Eigen::Vector3i& res,
                      const LameParams& lame = LameParams{1e4, 4e4}, double density = 1000.0) {
    return fem::add_hex_solid(world, make_beam_hex_mesh(size, res), StableNeoHookean(lame), density);
}

// The surface triangles (rows of the body's surface F, body-local nodes)
// whose three corners satisfy pred at rest.
template <class Pred>
std::vector<std::int32_t> faces_where(const World& world, Entity body, Pred pred) {
    const RowMatX3i F = fem::read_surface_triangles(world, body);
    const RowMatX3d& X = world.registry.get<RestPositions>(body).value;
    std::vector<std::int32_t> out;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        bool all = true;
        for (int k = 0; k < 3; ++k) all = all && pred(Eigen::Vector3d(X.row(F(t, k)).transpose()));
        if (all) out.push_back(static_cast<std::int32_t>(t));
    }
    return out;
}

}  // namespace quoril::test
