#pragma once
// The gradient an energy term adds at x, starting from zero.

#include <Eigen/Core>

#include "core/energy_term.hpp"

namespace quoril::test {

inline Eigen::VectorXd term_gradient(EnergyTerm& term, const Eigen::VectorXd& x) {
    Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
    term.gradient(x, g);
    return g;
}

}  // namespace quoril::test
