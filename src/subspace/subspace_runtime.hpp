#pragma once
// The per-body solver record of a subspace body: its basis around the world
// body's rest shape, reduced mass and gravity, element group, and the reduced
// integration state the stages advance and the terms read.

#include <array>
#include <memory>

#include <Eigen/Core>

#include "core/world_config.hpp"
#include "fem/elastic_group.hpp"
#include "subspace/basis.hpp"

namespace quoril {

struct SubspaceBodyRuntime {
    Basis basis;                      // x0 replaced by the FEM solid's rest positions
    Eigen::MatrixXd reduced_mass;     // M_r = B^T diag(m) B, r x r
    Eigen::VectorXd reduced_gravity;  // g_r = -B^T (m o g)
    std::unique_ptr<ElasticGroup> elastic_group;
    Eigen::VectorXd z;
    Eigen::VectorXd z_prev;
    Eigen::VectorXd v;
    Eigen::VectorXd v_prev;
    bool has_history = false;
    Eigen::VectorXd z_tilde;  // predicted state the inertia terms pull towards
    Eigen::VectorXd z_hat;    // history combination the velocity update subtracts
    double h = 1.0 / 60.0;    // effective step of the current step (s)
    double dt = 1.0 / 60.0;   // step size of the current step (s)
    std::array<double, 3> gravity{0.0, 0.0, -9.81};
    TimeStepping time_stepping = TimeStepping::BackwardEuler;
};

namespace subspace {

// -B^T (m o g), m and g of length B.rows().
Eigen::VectorXd subspace_reduced_gravity(const Eigen::MatrixXd& B, const Eigen::VectorXd& m, const Eigen::VectorXd& g);

}  // namespace subspace
}  // namespace quoril
