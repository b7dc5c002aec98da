// Whole worlds stepped by the Newton solver keep every motion the solve
// computes: free bodies follow the integrator's recurrence exactly, whatever
// their speed against the tolerance, and a hinged pendulum swings and decays
// as backward Euler predicts.

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine/affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "fem/solid_api.hpp"
#include "rods/rod_api.hpp"
#include "rods/rod_components.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_components.hpp"

namespace quoril::test {
namespace {

enum class Kind { Fem, Affine, Shell, Rod };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Fem: return "fem";
        case Kind::Affine: return "affine";
        case Kind::Shell: return "shell";
        case Kind::Rod: return "rod";
    }
    return "?";
}

// A small body of the given kind, its points at rest, moving at v0; read()
// returns the points it has now.
struct Body {
    RowMatX3d rest;
    std::function<RowMatX3d()> read;
};

Body add_moving_body(World& world, Kind kind, const Eigen::Vector3d& v0) {
    const Eigen::Vector3d origin(0.3, -0.2, 0.5);
    Body b;
    switch (kind) {
        case Kind::Fem: {
            const HexMesh mesh = make_beam_hex_mesh({0.2, 0.1, 0.1}, {2, 1, 1}, origin);
            const Entity e = fem::add_hex_solid(world, mesh, StableNeoHookean(LameParams{1e5, 4e5}), 1000.0);
            RowMatX3d v(mesh.vertices.rows(), 3);
            v.rowwise() = v0.transpose();
            fem::set_velocity(world, e, v);
            b.rest = mesh.vertices;
            b.read = [&world, e] { return fem::read_positions(world, e); };
            break;
        }
        case Kind::Affine: {
            const auto box = affine::test::box_surface(Eigen::Vector3d(0.2, 0.1, 0.1), origin);
            const Entity e = affine::add_affine_body(world, box.V, box.F, 1000.0, 1e6);
            affine::set_velocity(world, e, v0);
            b.rest = box.V;
            b.read = [&world, e] { return affine::surface(world, e).first; };
            break;
        }
        case Kind::Shell: {
            RowMatX3d V(6, 3);
            V << 0, 0, 0, 0.1, 0, 0, 0.2, 0, 0, 0, 0.1, 0, 0.1, 0.1, 0, 0.2, 0.1, 0.0;
            V.rowwise() += origin.transpose();
            RowMatX3i F(4, 3);
            F << 0, 1, 4, 0, 4, 3, 1, 2, 5, 1, 5, 4;
            // Thin: the bending gradient of a thicker free sheet rounds at 1e-12
            // of its positions per step, and nothing damps the drift it starts.
            shells::ShellConfig sc;
            sc.thickness = 2e-4;
            const Entity e = shells::add_shell(world, V, F, sc);
            RowMatX3d v(V.rows(), 3);
            v.rowwise() = v0.transpose();
            shells::set_velocity(world, e, v);
            b.rest = V;
            b.read = [&world, e] { return shells::read_positions(world, e); };
            break;
        }
        case Kind::Rod: {
            Eigen::MatrixXd X(4, 3);
            X << 0, 0, 0, 0.1, 0.01, 0, 0.2, 0, 0.01, 0.3, 0.02, 0.0;
            X.rowwise() += origin.transpose();
            const Entity e = rods::add_rod(world, X, RodMaterial{});
            // No setter: the velocity is read from the component at the first step.
            world.registry.get<RodVelocities>(e).value.rowwise() = v0.transpose();
            b.rest = X;
            b.read = [&world, e] { return rods::read_positions(world, e); };
            break;
        }
    }
    return b;
}

// The centre-of-mass trajectory of a free body under constant gravity g (one
// axis), as the integrator's recurrence gives it: backward Euler, or BDF2
// after one backward-Euler step.
std::vector<double> free_displacements(TimeStepping scheme, double h, double v0, double g, int steps) {
    std::vector<double> x{0.0}, v{v0};
    for (int n = 0; n < steps; ++n) {
        double xn, vn;
        if (scheme == TimeStepping::BDF2 && n > 0) {
            vn = 4.0 / 3.0 * v[n] - 1.0 / 3.0 * v[n - 1] + 2.0 / 3.0 * h * g;
            xn = 4.0 / 3.0 * x[n] - 1.0 / 3.0 * x[n - 1] + 2.0 / 3.0 * h * vn;
        } else {
            vn = v[n] + h * g;
            xn = x[n] + h * vn;
        }
        x.push_back(xn);
        v.push_back(vn);
    }
    return x;
}

struct MotionCase {
    std::string what;
    double h;
    Eigen::Vector3d v0;
    double gravity;  // along -z
    int steps;
};

// The default velocity tolerance is 1e-3 m/s: a drift of 5e-4 m/s converges
// at the first test of every step, one of 0.8 m/s needs an iteration; at
// h = 1e-4 gravity adds only 9.81e-4 m/s per step.
TEST(NewtonMotion, FreeBodiesFollowTheIntegratorRecurrence) {
    const MotionCase cases[] = {
        {"slow drift", 1.0 / 60.0, Eigen::Vector3d(5e-4, -3e-4, 2e-4), 0.0, 40},
        {"fast drift", 1.0 / 60.0, Eigen::Vector3d(0.8, -0.3, 0.2), 0.0, 40},
        {"free fall", 1e-4, Eigen::Vector3d::Zero(), 9.81, 60},
    };
    for (const MotionCase& c : cases) {
        for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2}) {
            for (Kind kind : {Kind::Fem, Kind::Affine, Kind::Shell, Kind::Rod}) {
                SCOPED_TRACE(c.what + ", " + (scheme == TimeStepping::BDF2 ? "bdf2" : "backward Euler") + ", " +
                             kind_name(kind));
                WorldConfig config;
                config.timestep = c.h;
                config.time_stepping = scheme;
                config.gravity = {0.0, 0.0, -c.gravity};
                World world = make_world(config);
                const Body body = add_moving_body(world, kind, c.v0);
                std::vector<std::vector<double>> paths;
                for (int a = 0; a < 3; ++a)
                    paths.push_back(free_displacements(scheme, c.h, c.v0[a], a == 2 ? -c.gravity : 0.0, c.steps));
                double worst = 0.0, scale = 0.0;
                for (int n = 1; n <= c.steps; ++n) {
                    world.step();
                    ASSERT_TRUE(world.last_report().converged) << "step " << n;
                    const RowMatX3d p = body.read();
                    for (Eigen::Index i = 0; i < p.rows(); ++i)
                        for (int a = 0; a < 3; ++a) {
                            const double expected = body.rest(i, a) + paths[static_cast<std::size_t>(a)][n];
                            worst = std::max(worst, std::abs(p(i, a) - expected));
                            scale = std::max(scale, std::abs(expected));
                        }
                }
                EXPECT_LE(worst, 1e-12 * scale);
                // The motion itself is far above that bound.
                double moved = 0.0;
                for (int a = 0; a < 3; ++a) moved = std::max(moved, std::abs(paths[static_cast<std::size_t>(a)].back()));
                EXPECT_GT(moved, 1e-6);
            }
        }
    }
}

// A cube of 1 kg hanging 1 m below a hinge about +y.
constexpr double kSide = 0.1;
constexpr double kArm = 1.0;
constexpr double kG = 9.81;

struct Pendulum {
    World world;
    Entity body;
    Pendulum(double h, double theta0) : world(make_world([&] {
                                            WorldConfig c;
                                            c.timestep = h;
                                            c.gravity = {0.0, 0.0, -kG};
                                            c.time_stepping = TimeStepping::BackwardEuler;
                                            return c;  // default tolerance and criterion
                                        }())) {
        const Eigen::Vector3d centre(kArm * std::sin(theta0), 0.0, -kArm * std::cos(theta0));
        const auto cube =
            affine::test::box_surface(Eigen::Vector3d::Constant(kSide), centre - Eigen::Vector3d::Constant(kSide / 2));
        body = affine::add_affine_body(world, cube.V, cube.F, 1000.0, 1e8);
        affine::add_revolute_joint(world, body, Eigen::Vector3d(0, -0.05, 0), Eigen::Vector3d(0, 0.05, 0));
    }
    double angle() {
        const AffineBodyTransform& tf = world.registry.get<AffineBodyTransform>(body);
        const Eigen::Vector3d c = tf.A * affine::center_of_mass(world, body) + tf.t;
        return std::atan2(c.x(), -c.z());
    }
};

// Small-angle frequency of the physical pendulum: I_pivot = m (d^2 + s^2 / 6).
double pendulum_omega() { return std::sqrt(kG * kArm / (kArm * kArm + kSide * kSide / 6.0)); }

// Backward Euler on theta'' = -w^2 theta, from rest at theta0.
std::vector<double> linear_backward_euler(double w, double h, double theta0, int steps) {
    std::vector<double> theta{theta0};
    double th = theta0, om = 0.0;
    for (int n = 0; n < steps; ++n) {
        // [1, -h; h w^2, 1] (th', om') = (th, om)
        const double det = 1.0 + h * h * w * w;
        const double th1 = (th + h * om) / det;
        const double om1 = (om - h * w * w * th) / det;
        th = th1;
        om = om1;
        theta.push_back(th);
    }
    return theta;
}

// At h = 1 ms the velocity near a turning point is below the default
// tolerance for many steps; the pendulum must swing through them.
TEST(NewtonMotion, PendulumAtSmallStepsKeepsSwinging) {
    const double h = 1e-3, theta0 = -0.035;  // 2 degrees: 3.4e-4 m/s after the first step
    const double w = pendulum_omega();
    const double period = 2.0 * std::numbers::pi / w;
    const int steps = static_cast<int>(2.25 * period / h);
    Pendulum p(h, theta0);
    // Small-amplitude backward Euler over the first 0.2 s.
    const int early = 200;
    const std::vector<double> expected = linear_backward_euler(w, h, theta0, early);
    double worst_early = 0.0, last_max = 0.0, prev = p.angle();
    int crossings = 0;
    for (int n = 1; n <= steps; ++n) {
        p.world.step();
        ASSERT_TRUE(p.world.last_report().converged) << "step " << n;
        const double a = p.angle();
        if (n <= early) worst_early = std::max(worst_early, std::abs(a - expected[static_cast<std::size_t>(n)]));
        if ((prev < 0.0) != (a < 0.0)) ++crossings;
        if (n > steps - static_cast<int>(period / h)) last_max = std::max(last_max, std::abs(a));
        prev = a;
    }
    EXPECT_LT(worst_early, 0.01 * std::abs(theta0));
    // Two full periods: four crossings, and the amplitude of the last period
    // close to the start (backward Euler takes about 0.3 % per period here).
    EXPECT_GE(crossings, 4);
    EXPECT_GT(last_max, 0.97 * std::abs(theta0));
}

TEST(NewtonMotion, PendulumDecaysPerPeriodAsBackwardEulerPredicts) {
    const double h = 1.0 / 60.0, theta0 = 0.1;
    const double w = pendulum_omega();
    // Backward Euler multiplies the linear oscillator by 1 / (1 - i w h) per
    // step: modulus (1 + w^2 h^2)^(-1/2), phase atan(w h).
    const double steps_per_period = 2.0 * std::numbers::pi / std::atan(w * h);
    const double predicted = std::pow(1.0 + w * w * h * h, -0.5 * steps_per_period);

    Pendulum p(h, theta0);
    const int steps = static_cast<int>(5.2 * steps_per_period);
    std::vector<double> theta{p.angle()};
    for (int n = 1; n <= steps; ++n) {
        p.world.step();
        ASSERT_TRUE(p.world.last_report().converged) << "step " << n;
        theta.push_back(p.angle());
    }
    // Positive peaks, refined by the parabola through the sample and its neighbours.
    std::vector<double> peaks;
    for (std::size_t n = 1; n + 1 < theta.size(); ++n) {
        const double a = theta[n - 1], b = theta[n], c = theta[n + 1];
        if (b > 0.0 && b >= a && b > c) {
            const double d = a - 2.0 * b + c;
            peaks.push_back(b - (a - c) * (a - c) / (8.0 * d));
        }
    }
    ASSERT_GE(peaks.size(), 4u);
    const double k = static_cast<double>(peaks.size() - 1);
    const double measured = std::pow(peaks.back() / peaks.front(), 1.0 / k);
    EXPECT_NEAR(measured, predicted, 0.01 * predicted) << "predicted " << predicted;
}

}  // namespace
}  // namespace quoril::test
