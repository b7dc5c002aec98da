/*
 * Evaluates a mass-weighted quadratic penalty between a slice of the DOF vector and a predicted
 * target, along with its derivatives. The three evaluators recompute their factor from the
 * pointed-to step size on each call and must stay consistent: gradient is the derivative of
 * energy, hessian that of gradient. The gradient and Hessian loops run in parallel, with each
 * iteration writing a slot of its own.
 */
#include "shells/shell_inertia_term.hpp"

#include <algorithm>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "shells/shell_chunked_sum.hpp"

namespace quoril::shells {

ScalarInertiaTerm::ScalarInertiaTerm(std::int32_t dof_offset, std::string name, std::int32_t count,
                                     const double* masses, const double* predicted, const double* dt)
    : dof_offset_(dof_offset), name_(std::move(name)), count_(count), masses_(masses), predicted_(predicted), dt_(dt) {}

double ScalarInertiaTerm::energy(const Eigen::VectorXd& x) {
    if (count_ <= 0) return 0.0;
    const double h = *dt_;
    // The half belongs to the energy alone, since differentiating d * d brings a factor 2: with h
    // = 0.1 this c is 50, while gradient and hessian use 100.
    const double c = (1.0 / (h * h)) * 0.5;
    const double* p = x.data() + dof_offset_;
    return detail::chunked_sum(count_, grain_, partial_, [&](std::int32_t i) {
        const double d = p[i] - predicted_[i];
        return c * masses_[i] * d * d;
    });
}

void ScalarInertiaTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    if (count_ <= 0) return;
    const double h = *dt_;
    const double c = 1.0 / (h * h);
    const double* p = x.data() + dof_offset_;
    // Contributions are added to g, not assigned, so what is already there is kept.
    double* out = g.data() + dof_offset_;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, count_, static_cast<std::size_t>(grain_)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t i = r.begin(); i != r.end(); ++i)
                              out[i] += c * masses_[i] * (p[i] - predicted_[i]);
                      });
}

void ScalarInertiaTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator1& acc = accumulator1_or_throw(assembler, name_);
    if (count_ <= 0) return;
    const double h = *dt_;
    const double c = 1.0 / (h * h);
    // Reserving the whole range before the loop gives each DOF a fixed slot, so threads need no
    // lock: with first = 40, i = 2 fills block 42.
    const std::int64_t first = acc.reserve_hessian_blocks(count_);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, count_, static_cast<std::size_t>(grain_)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t i = r.begin(); i != r.end(); ++i) {
                              auto& b = acc.blocks[static_cast<std::size_t>(first + i)];
                              b.row = dof_offset_ + i;
                              b.col = dof_offset_ + i;
                              b.values[0] = c * masses_[i];
                          }
                      });
}

}  // namespace quoril::shells
