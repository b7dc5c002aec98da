#pragma once
// Twist of every rod at its interior vertices. Each edge's reference frame is
// carried by time-parallel transport from its tangent at the last accepted
// step; the twist of an element is the difference of its two edge angles plus
// the reference twist carried from earlier steps plus the signed area of the
// spherical quadrilateral swept by the two tangents this step, and the energy
// is (k / (2 L)) (m - m_rest)^2. Couples the "rod_position" and "rod_twist"
// blocks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/energy_term.hpp"
#include "fem/node_incidence.hpp"
#include "rods/rod_host.hpp"

namespace quoril::rods {

using Vec11 = Eigen::Matrix<double, 11, 1>;
using Mat11 = Eigen::Matrix<double, 11, 11>;

// Signed solid angle of the spherical triangle of three unit vectors.
double solid_angle(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c);

// H <- V diag(max(lambda, 0)) V^T of the symmetric part (H + H^T) / 2.
void project_psd_11x11(Mat11& H);

// One element in the local order (vertex before, interior vertex, vertex
// after, twist before, twist after).
double rod_twist_value(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                       double theta_before, double theta_after, const RodTwistElement& element);
// The solid angle swept by the element's two tangents since they were stored:
// what an accepted step adds to its reference twist.
double rod_reference_twist_change(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                                  const RodTwistElement& element);
double rod_twist_energy(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                        double theta_before, double theta_after, const RodTwistElement& element);
void rod_twist_gradient(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                        double theta_before, double theta_after, const RodTwistElement& element, Vec11& gradient);
void rod_twist_hessian(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                       double theta_before, double theta_after, const RodTwistElement& element, bool project,
                       Mat11& hessian);

class RodTwistTerm final : public EnergyTerm {
public:
    // The term retakes the host's transport frames within a solve (see
    // refresh_within_solve); the step's kept copy of them puts them back.
    RodTwistTerm(RodHost& host, std::int32_t position_offset, std::int32_t twist_offset, bool project);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 9 * std::int64_t(stencils_->rows()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }
    // Time-parallel transport is defined only while an edge turns less than
    // half a turn from the tangent its frame is carried from, and the
    // solid-angle formula grows singular on the way there. Once an edge of
    // the iterate x has turned a quarter turn or more, every edge's frame is
    // carried to x and each element's reference twist takes the solid angle
    // swept so far, as an accepted step does: the twist at x is unchanged,
    // and the frames follow the iterates' path instead of one jump.
    bool refresh_within_solve(const Eigen::VectorXd& x) override;

private:
    std::string name_ = "rod_twist";
    std::int32_t position_offset_;
    std::int32_t twist_offset_;
    const RowMatX5i* stencils_;
    std::vector<RodTwistElement>* elements_;
    bool project_;
    quoril::detail::NodeIncidence incidence_;
    std::vector<double> forces_;         // 9 position entries per element
    std::vector<double> twist_forces_;   // 2 twist entries per element
    std::vector<std::int32_t> edge_slots_;  // per edge: slot as edge after, slot as edge before (-1: none)
    std::vector<double> partial_;
    std::vector<double> retake_partial_;
};

std::unique_ptr<EnergyTerm> make_rod_twist_term(RodHost& host, std::int32_t position_offset,
                                                std::int32_t twist_offset, bool project);

}  // namespace quoril::rods
