#pragma once
// Shared pieces of the joint tests: states of rotated and perturbed bodies,
// central finite differences, and minimal assemblers.

#include <cstdint>
#include <functional>
#include <random>
#include <span>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "affine/affine_compiled_records.hpp"
#include "affine/affine_components.hpp"
#include "core/assembler.hpp"
#include "core/world.hpp"
#include "core/energy_term.hpp"
#include "test_support/finite_difference.hpp"
#include "test_support/term_gradient.hpp"

namespace quoril::affine::test {

// 12 DOFs of a body with translation t and linear part A.
inline Vector12d body_state(const Eigen::Vector3d& t, const Eigen::Matrix3d& A) {
    Vector12d q;
    q.head<3>() = t;
    q.tail<9>() = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(A.data());
    return q;
}

inline Eigen::Matrix3d rotation(const Eigen::Vector3d& axis, double angle) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// A generic, non-rigid state near (t, I).
inline Vector12d perturbed_state(const Eigen::Vector3d& t, std::mt19937& rng, double scale = 0.2) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::Matrix3d A = rotation(Eigen::Vector3d(u(rng), u(rng), u(rng)), 2.0 * u(rng));
    for (int k = 0; k < 9; ++k) A.data()[k] += scale * u(rng);
    const Eigen::Vector3d dt(u(rng), u(rng), u(rng));
    return body_state(t + scale * dt, A);
}

// Central differences of a scalar function.
inline Eigen::VectorXd fd_gradient(const std::function<double(const Eigen::VectorXd&)>& f, const Eigen::VectorXd& x,
                                   double h = 1e-6) {
    return quoril::test::fd_gradient(f, x, h);
}

// Central differences of a vector function: column i is d f / d x_i.
inline Eigen::MatrixXd fd_jacobian(const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f,
                                   const Eigen::VectorXd& x, double h = 1e-6) {
    return quoril::test::fd_jacobian(f, x, h);
}

// |a - b| relative to the larger magnitude of the two, with a floor.
inline double rel_error(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double floor = 1.0) {
    return (a - b).cwiseAbs().maxCoeff() / std::max({a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff(), floor});
}

inline double min_eigenvalue(const Eigen::MatrixXd& H) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(0.5 * (H + H.transpose()));
    return es.eigenvalues().minCoeff();
}

// An assembler that exposes only a BlockSize=12 accumulator and can expand
// its blocks into a dense matrix.
class Dense12Assembler final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override { acc.reset(); }
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<12, 12>* accumulator12() override { return &acc; }

    Eigen::MatrixXd dense(Eigen::Index n) const {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
        for (std::int64_t k = 0; k < acc.count; ++k) {
            const auto& b = acc.blocks[static_cast<std::size_t>(k)];
            if (b.row < 0) continue;
            for (int a = 0; a < 12; ++a)
                for (int c = 0; c < 12; ++c) H(12 * b.row + a, 12 * b.col + c) += b.values[std::size_t(12 * a + c)];
        }
        return H;
    }

    BlockAccumulator12 acc;
};

// An assembler without any block accumulator.
class NoBlockAssembler final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
};

// The term's gradient at x as a fresh vector.
using quoril::test::term_gradient;

inline Eigen::MatrixXd term_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    Dense12Assembler a;
    term.hessian(x, a);
    return a.dense(x.size());
}

// A component placed straight into the registry, past the checks of the
// world API: a record the compile steps must still refuse (components are
// public and may be edited after creation).
template <class T>
Entity raw_entity(World& world, const T& component) {
    const Entity e = world.registry.create();
    world.registry.emplace<T>(e, component);
    return e;
}

// The call is refused with std::invalid_argument and exactly this message.
template <class Fn>
void expect_refused(Fn&& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "accepted; expected: " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not std::invalid_argument: " << e.what();
    }
}

inline AffineActuator actuator_record(Entity joint, double stiffness = 1e6) {
    AffineActuator a;
    a.joint = joint;
    a.stiffness = stiffness;
    return a;
}

inline Entity raw_joint(World& world, AffineJointKind kind, Entity body_i, const Eigen::Vector3d& p0,
                        const Eigen::Vector3d& u, const Eigen::Vector3d& w = Eigen::Vector3d::Zero(),
                        std::optional<Entity> body_j = std::nullopt, double stiffness = 1e8) {
    AffineJoint J;
    J.kind = kind;
    J.body_i = body_i;
    J.p0 = p0;
    J.u = u;
    J.w = w;
    J.grounded = !body_j.has_value();
    J.body_j = body_j.value_or(null_entity);
    J.stiffness = stiffness;
    return raw_entity(world, J);
}

}  // namespace quoril::affine::test
