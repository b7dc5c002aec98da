#pragma once
// The per-body solver record of a subspace body: its basis around the world
// body's rest shape, reduced mass and gravity, element group, and the reduced
// integration state the stages advance and the terms read.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/world_config.hpp"
#include "fem/elastic_group.hpp"
#include "subspace/basis.hpp"

namespace quoril {

// One muscle's operators in the body's reduced coordinates (gain included):
// E(z) = (alpha / 2) (c0 + 2 f_r . z + z^T A_r z).
struct SubspaceMuscleRuntime {
    Entity entity = null_entity;
    Eigen::MatrixXd A_r;  // B^T A_musc B
    Eigen::VectorXd f_r;  // B^T A_musc x0
    double c0 = 0.0;      // x0^T A_musc x0
    double actuation = 0.0;
};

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
    std::vector<SubspaceMuscleRuntime> muscles;  // in creation order
};

namespace subspace {

// -B^T (m o g), m and g of length B.rows().
Eigen::VectorXd subspace_reduced_gravity(const Eigen::MatrixXd& B, const Eigen::VectorXd& m, const Eigen::VectorXd& g);

}  // namespace subspace
}  // namespace quoril
