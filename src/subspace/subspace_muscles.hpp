#pragma once
// Subspace muscles: the world functions, the fibre check shared with the
// offline precompute, and the reduction of a muscle's full-space operator
// A_musc = sum_e sum_q k w_q (g g^T) (x) I3, g_a = grad N_a . d_e, into the
// body's reduced coordinates, element by element, without forming A_musc.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"
#include "fem/elastic_group.hpp"
#include "subspace/subspace_components.hpp"
#include "subspace/subspace_runtime.hpp"

namespace quoril::subspace {

// Creates the muscle entity {ParentBody{body}, muscle}. Refused, with nothing
// created: a body that is no live entity (the missing-component error), or
// neither a subspace body nor a linear hex or tet FEM solid; a stiffness that
// is negative or not finite; a non-finite actuation; a fibre field that
// validate_fiber_field refuses for the body's element count (prefix
// "subspace muscle"); all std::invalid_argument but the first.
Entity add_muscle(World& world, Entity body, SubspaceMuscle muscle);
// The missing-component error for an entity without SubspaceMuscle;
// std::invalid_argument for a value that is not finite.
void set_actuation(World& world, Entity muscle, double value);
double actuation(const World& world, Entity muscle);
// Muscles whose ParentBody is body (whole handle); validates nothing.
std::int32_t num_muscles(const World& world, Entity body);

// The unit directions of the muscle: one (uniform) or one per element.
// std::invalid_argument "<prefix>: ..." for an empty field, a count that is
// neither 1 nor num_elements, a direction that is not finite or of norm
// below 1e-12.
std::vector<Eigen::Vector3d> validate_fiber_field(const SubspaceMuscle& muscle, std::int32_t num_elements,
                                                  const char* prefix);
// std::invalid_argument "<prefix>: muscle stiffness must be finite and >= 0,
// got <k>": a negative gain makes the operator indefinite.
void validate_muscle_gain(double stiffness, const char* prefix);

// Adds every element's contribution of one muscle of gain stiffness into
// A_r, f_r and c0 (sized by the caller).
void reduce_muscle_operator(const SubspaceBodyRuntime& runtime, const ElasticGroup& group,
                            const std::vector<Eigen::Vector3d>& directions, Eigen::MatrixXd& A_r,
                            Eigen::VectorXd& f_r, double& c0, double stiffness);

// The reduced operators of one muscle on the runtime's body.
SubspaceMuscleRuntime build_subspace_muscle(const SubspaceBodyRuntime& runtime, const SubspaceMuscle& muscle);

// Fills every runtime's muscles list; runtimes are in the module's body order
// (creation order). Muscles of no body of the module are skipped.
void build_subspace_muscles(const Registry& registry, const std::vector<std::unique_ptr<SubspaceBodyRuntime>>& runtimes);

// Per element: K = sum_q (k w_q) g g^T for the unit fibre d.
template <class Record>
void muscle_element_matrix(const Record& record, const Eigen::Vector3d& d, double k,
                           Eigen::Matrix<double, Record::nodes, Record::nodes>& K) {
    K.setZero();
    for (int q = 0; q < Record::points; ++q) {
        const Eigen::Matrix<double, Record::nodes, 1> g = record.grad(q) * d;
        K.noalias() += (k * record.w_detJ[static_cast<std::size_t>(q)]) * (g * g.transpose());
    }
}

}  // namespace quoril::subspace
