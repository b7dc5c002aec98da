#pragma once
// The full-space operators a subspace basis is built from offline, read from
// a world holding exactly one linear hex or tet FEM solid: pinned DOFs,
// lumped masses, the elastic stiffness at rest, the muscle stiffness and
// their sum. Node n owns DOFs 3n, 3n + 1, 3n + 2. The world is only read.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "core/world.hpp"
#include "fem/elastic_group.hpp"
#include "fem/solid_data.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril::subspace {

using SparseOperator = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>;

struct MuscleTriplet {
    std::int32_t row = 0;
    std::int32_t col = 0;
    double value = 0.0;
};

// The world's single hex_q1 or tet_p1 solid, extracted; std::runtime_error
// "subspace::precompute::<name>: ..." otherwise.
fem::SolidData fetch_single_fem_solid(const World& world, const std::string& name);

std::vector<std::int32_t> fem_pinned_dofs(const World& world);
Eigen::VectorXd fem_mass_matrix(const World& world);
SparseOperator fem_muscle_stiffness_matrix(const World& world);
// At the rest configuration; pinned rows and columns are identity.
SparseOperator fem_elastic_stiffness_matrix(const World& world);
SparseOperator fem_rest_operator(const World& world);

// Every SubspaceMuscle of the world over every element group of the solid.
SparseOperator assemble_muscle_operator(const World& world, const fem::SolidData& solid);

// Appends one muscle's (K_e (x) I3) triplets of every element of the group.
void muscle_operator_elements(const ElasticGroup& group, const SubspaceMuscle& muscle,
                              std::vector<MuscleTriplet>& triplets, double k);

}  // namespace quoril::subspace
