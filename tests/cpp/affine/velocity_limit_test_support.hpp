/*
 * Builds three box bodies in one world, adds joints of a chosen kind between them, and compiles
 * the registry into an AffineHost for the velocity-limit tests. The bodies exist once a scene is
 * constructed, but the host stays empty until compile() runs, so joints and limits are added
 * first, then compile() is called, then the state helpers. Those helpers share one vector layout:
 * a filler block followed by twelve entries per body.
 */
#pragma once
// A three-body world for the velocity-limit tests: bodies, joints of every
// kind, and a host compiled from them.

#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "affine/affine_api.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/velocity_limit_compilation.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine::test {

constexpr std::int32_t kVelOffset = 12;

struct VelocityScene {
    World world = make_world(WorldConfig{});
    Entity b[3];
    AffineHost host;
    VelocityScene() {
        for (int k = 0; k < 3; ++k) {
            const auto box = box_surface(Eigen::Vector3d(1.0, 0.5 + 0.25 * k, 0.8), Eigen::Vector3d(2.0 * k, 0.1 * k, -0.3));
            b[k] = add_affine_body(world, box.V, box.F);
        }
    }
    // Reads the compiled host, so compile() must have run; rest() and perturbed() inherit that
    // precondition.
    Eigen::Vector3d c(int k) const { return host.centers_of_mass[std::size_t(k)]; }
    void compile() {
        // A fresh host keeps a second compile() from building on the first one's data. Bodies are
        // gathered before the joints and limits that refer to them.
        host = AffineHost{};
        gather_affine_bodies(world.registry, host);
        compile_affine_joints(world.registry, host);
        compile_affine_velocity_limits(world.registry, host);
    }
    std::string compile_error() {
        try {
            compile();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
    Eigen::VectorXd rest() const {
        // The vector has 48 entries: 0 to 11 keep the filler -3.0, and body k starts at 12 + 12k,
        // so body 2 fills 36 to 47.
        Eigen::VectorXd x = Eigen::VectorXd::Constant(kVelOffset + 36, -3.0);
        for (int k = 0; k < 3; ++k) x.segment<12>(kVelOffset + 12 * k) = body_state(c(k), Eigen::Matrix3d::Identity());
        return x;
    }
    Eigen::VectorXd perturbed(std::mt19937& rng, double scale) const {
        Eigen::VectorXd x = rest();
        for (int k = 0; k < 3; ++k) x.segment<12>(kVelOffset + 12 * k) = perturbed_state(c(k), rng, scale);
        return x;
    }
    // Host states (12 x 3) from the affine block of x.
    AffineStates states_of(const Eigen::VectorXd& x) const {
        AffineStates s(12, 3);
        for (int k = 0; k < 3; ++k) s.col(k) = x.segment<12>(kVelOffset + 12 * k);
        return s;
    }
};

inline const Eigen::Vector3d kVelP0(0.5, 0.3, 0.1);
// Not of unit length: its squared norm is 0.04 + 0.16 + 0.81 = 1.01.
inline const Eigen::Vector3d kVelAxis(0.2, -0.4, 0.9);

inline Entity add_kind_joint(VelocityScene& s, AffineJointKind kind, int bi, int bj) {
    // A negative bj gives the joint no second body.
    const std::optional<Entity> j = bj < 0 ? std::nullopt : std::optional<Entity>(s.b[bj]);
    switch (kind) {
        case AffineJointKind::Spherical:
            return add_spherical_joint(s.world, s.b[bi], kVelP0, j);
        case AffineJointKind::Revolute:
            return add_revolute_joint(s.world, s.b[bi], kVelP0, kVelP0 + kVelAxis, j);
        case AffineJointKind::Prismatic:
            return add_prismatic_joint(s.world, s.b[bi], kVelP0, kVelAxis, j);
        case AffineJointKind::Fixed:
            return add_fixed_joint(s.world, s.b[bi], kVelP0, kVelAxis, Eigen::Vector3d(1, 0, 0), j);
    }
    return null_entity;
}

}  // namespace quoril::affine::test
