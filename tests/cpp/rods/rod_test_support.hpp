#pragma once
// Shared helpers of the rod tests: a recording assembler that exposes only
// the accumulators asked for, the dense matrix of a term's pushes, central
// finite differences, and small rod worlds.

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/assembler.hpp"
#include "core/energy_term.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "rods/rod_api.hpp"
#include "rods/rod_host.hpp"
#include "test_support/exception_message.hpp"
#include "test_support/finite_difference.hpp"
#include "test_support/term_gradient.hpp"

namespace quoril::rods::test {

using quoril::test::message_of;

// Keeps pushed blocks without building a matrix.
class RecordingAssembler final : public Assembler {
public:
    RecordingAssembler(bool with3 = true, bool with1 = true) : with3_(with3), with1_(with1) {}
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return with3_ ? &acc3 : nullptr; }
    BlockAccumulator<1, 1>* accumulator1() override { return with1_ ? &acc1 : nullptr; }
    // Couplings to 1-DOF nodes come with the 1x1 accumulator.
    BlockAccumulator<3, 1>* rect_accumulator_3x1() override { return with1_ ? &acc31 : nullptr; }
    BlockAccumulator<1, 3>* rect_accumulator_1x3() override { return with1_ ? &acc13 : nullptr; }

    // Sum of every written slot at its scalar address.
    Eigen::MatrixXd dense(Eigen::Index n) const {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
        for (std::int64_t k = 0; k < acc3.count; ++k) {
            const auto& b = acc3.blocks[static_cast<std::size_t>(k)];
            if (b.row < 0) continue;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[static_cast<std::size_t>(3 * r + c)];
        }
        for (std::int64_t k = 0; k < acc1.count; ++k) {
            const auto& b = acc1.blocks[static_cast<std::size_t>(k)];
            if (b.row < 0) continue;
            H(b.row, b.col) += b.values[0];
        }
        for (std::int64_t k = 0; k < acc31.count; ++k) {
            const auto& b = acc31.blocks[static_cast<std::size_t>(k)];
            if (b.row < 0) continue;
            for (int r = 0; r < 3; ++r) H(3 * b.row + r, b.col) += b.values[static_cast<std::size_t>(r)];
        }
        for (std::int64_t k = 0; k < acc13.count; ++k) {
            const auto& b = acc13.blocks[static_cast<std::size_t>(k)];
            if (b.row < 0) continue;
            for (int c = 0; c < 3; ++c) H(b.row, 3 * b.col + c) += b.values[static_cast<std::size_t>(c)];
        }
        return H;
    }

    BlockAccumulator<3, 3> acc3;
    BlockAccumulator<1, 1> acc1;
    BlockAccumulator<3, 1> acc31;
    BlockAccumulator<1, 3> acc13;

private:
    bool with3_, with1_;
};

inline Eigen::MatrixXd dense_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    RecordingAssembler a;
    term.hessian(x, a);
    return a.dense(x.size());
}

using quoril::test::term_gradient;

inline Eigen::VectorXd fd_gradient(EnergyTerm& term, const Eigen::VectorXd& x, double h = 1e-6) {
    return quoril::test::fd_gradient([&](const Eigen::VectorXd& y) { return term.energy(y); }, x, h);
}

inline Eigen::MatrixXd fd_hessian(EnergyTerm& term, const Eigen::VectorXd& x, double h = 1e-6) {
    return quoril::test::fd_jacobian([&](const Eigen::VectorXd& y) { return term_gradient(term, y); }, x, h);
}

// A rod of n vertices along a gently curved, non-planar arc.
inline Eigen::MatrixXd curved_polyline(int n, double spacing = 0.1, double bend = 0.3, double lift = 0.05) {
    Eigen::MatrixXd X(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = bend * i;
        X.row(i) << spacing * std::cos(a) * i * 0.5 + spacing * i, spacing * std::sin(a) * i * 0.5, lift * i * i * 0.1;
    }
    return X;
}

inline Eigen::MatrixXd straight_polyline(int n, double length, const Eigen::Vector3d& dir = Eigen::Vector3d::UnitX()) {
    Eigen::MatrixXd X(n, 3);
    for (int i = 0; i < n; ++i) X.row(i) = (length * i / (n - 1)) * dir.transpose();
    return X;
}

inline WorldConfig config_with(TimeStepping scheme, double dt = 1.0 / 60.0) {
    WorldConfig c;
    c.time_stepping = scheme;
    c.timestep = dt;
    return c;
}

// The host of a world holding one default-material rod per polyline.
inline RodHost host_of(const std::vector<Eigen::MatrixXd>& rods) {
    World world = make_world(WorldConfig{});
    for (const auto& X : rods) add_rod(world, X, RodMaterial{});
    return extract_rod_host(world.registry);
}

// The state vector a host would be seeded with: positions, then twists.
inline Eigen::VectorXd host_state(const RodHost& host, const Eigen::VectorXd& twists) {
    const Eigen::Index n = 3 * host.vertex_count();
    Eigen::VectorXd x(n + twists.size());
    x.head(n) = host.positions.reshaped<Eigen::RowMajor>();
    x.tail(twists.size()) = twists;
    return x;
}

}  // namespace quoril::rods::test
