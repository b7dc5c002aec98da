#pragma once
// Particle blocks, a Hessian sink and rate formatting shared by the MPM benchmarks.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include <Eigen/Core>

#include "core/assembler.hpp"

namespace quoril::bench {

// Keeps the 3x3 blocks of a Hessian push; nothing is assembled.
class Sink final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return &acc3; }
    BlockAccumulator<1, 1>* accumulator1() override { return nullptr; }
    BlockAccumulator<3, 3> acc3;
};

// A cube of about n particles at spacing h / 2, jittered so domains straddle cell faces.
inline Eigen::MatrixXd particle_cube(int n, double h) {
    const int side = static_cast<int>(std::lround(std::cbrt(static_cast<double>(n))));
    Eigen::MatrixXd X(side * side * side, 3);
    int r = 0;
    for (int k = 0; k < side; ++k)
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i, ++r)
                X.row(r) << 0.5 * h * i + 0.003 * std::sin(1.7 * r), 0.5 * h * j + 0.003 * std::cos(2.3 * r),
                    0.5 * h * k + 0.003 * std::sin(0.7 * r);
    return X;
}

// Particles per second, or "n/a" where the time is not positive.
inline std::string rate(double particles, double seconds) {
    if (!(seconds > 0.0)) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3e", particles / seconds);
    return buf;
}

}  // namespace quoril::bench
