#pragma once
// The two cable energy terms, both named "boundary_conditions.cable".
//
// With L the current length of a cable's polyline, a Tension cable adds T L
// to the step's incremental potential, and a Length cable adds
// 0.5 k (L - l)^2 while L > l and nothing while it is slack. Points ride on
// the body through the cable's lift; the terms read the set-points from the
// module's CableBake and leave the measured length, tension and points of the
// final iterate there.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/cable_bake.hpp"
#include "core/block_accumulator.hpp"
#include "core/energy_term.hpp"
#include "geometry/lift.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::boundary_conditions {

// Segments shorter than this keep their true length in L but use it in the
// derivatives, so a zero-length segment has no direction and a finite
// curvature.
inline constexpr double kCableSegmentFloor = 1e-9;

// Length of the polyline p_0 .. p_{n-1} given as 3n doubles, point-major.
double polyline_length(const double* points, std::int32_t n);

// dL/dp_i for every point, 3n doubles, point-major.
void polyline_length_gradient(const double* points, std::int32_t n, double* gradient);

// The 3x3 block d2L / (dp_i dp_j) (zero for |i - j| > 1).
Eigen::Matrix3d polyline_length_hessian_block(const double* points, std::int32_t n, std::int32_t i,
                                              std::int32_t j);

// Pairs (i, j) of a cable of n points that carry Hessian blocks: the
// tridiagonal band for Tension cables, every pair for Length cables.
void build_adjacent_pairs(std::int32_t n, std::vector<std::int32_t>& rows, std::vector<std::int32_t>& cols);
void build_all_pairs(std::int32_t n, std::vector<std::int32_t>& rows, std::vector<std::int32_t>& cols);

class CableTerm : public EnergyTerm {
public:
    std::string_view name() const override { return "boundary_conditions.cable"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    void end_solve(const Eigen::VectorXd& x) override;
    // A Tension cable's step that carries a segment's end back past its
    // start stops where the segment is shortest: past it the segment has
    // turned through itself and lengthens again, so the pull's energy rises.
    // T L has no curvature along the segment, so a Newton step that crushes
    // the body runs past that point by about the pull over the body's
    // stiffness, far beyond what the line search bisects back.
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;
    // A pulled segment within kCableSegmentFloor of zero length resists
    // sideways motion with its force over that floor, which can round the
    // stiffness of the body it crushes away.
    IndefiniteCause indefinite_cause(bool static_steps) const override;

    const StackedLift& lift() const { return lift_; }
    const std::vector<std::int32_t>& cable_indices() const { return cable_indices_; }
    const std::vector<std::int32_t>& point_offsets() const { return point_offsets_; }
    const std::vector<std::int32_t>& pair_offsets() const { return pair_offsets_; }
    const std::vector<std::int32_t>& pair_rows() const { return pair_row_; }
    const std::vector<std::int32_t>& pair_cols() const { return pair_col_; }

protected:
    // lifts: the lifts of the cables named by cable_indices, in that order.
    CableTerm(CableMode mode, std::vector<Lift> lifts, std::vector<std::int32_t> cable_indices, CableBake* bake);

private:
    void evaluate(const Eigen::VectorXd& x);
    std::int32_t cable_point_count(std::size_t t) const;
    const double* cable_positions(std::size_t t) const;
    // The pulling force along the cable at length L (0 when a Length cable is slack).
    double force(std::size_t t, double L) const;

    CableMode mode_;
    StackedLift lift_;
    std::vector<std::int32_t> cable_indices_;
    std::vector<std::int32_t> point_offsets_;
    CableBake* bake_ = nullptr;
    std::vector<std::int32_t> pair_offsets_;
    std::vector<std::int32_t> pair_cable_;
    std::vector<std::int32_t> pair_row_;
    std::vector<std::int32_t> pair_col_;
    Eigen::VectorXd positions_;
    Eigen::VectorXd point_gradients_;
    Eigen::VectorXd trial_x_;          // max_step's x + alpha dx
    Eigen::VectorXd trial_positions_;  // max_step's points there
    BlockAccumulator<3, 3> blocks_;
};

// T L summed over the Tension cables; the band of 3n - 2 pairs per cable.
class CableTensionTerm final : public CableTerm {
public:
    CableTensionTerm(std::vector<Lift> lifts, std::vector<std::int32_t> cable_indices, CableBake* bake)
        : CableTerm(CableMode::Tension, std::move(lifts), std::move(cable_indices), bake) {}
};

// 0.5 k (L - l)^2 while taut, summed over the Length cables; n^2 pairs per
// cable (the taut Hessian couples every pair of points).
class CableLengthTerm final : public CableTerm {
public:
    CableLengthTerm(std::vector<Lift> lifts, std::vector<std::int32_t> cable_indices, CableBake* bake)
        : CableTerm(CableMode::Length, std::move(lifts), std::move(cable_indices), bake) {}
};

// The Tension term first when any cable pulls by tension, then the Length
// term when any is length-controlled; nothing without cables. The terms keep
// a pointer to bake.
std::vector<std::unique_ptr<EnergyTerm>> make_cable_terms(const std::vector<Lift>& cable_lifts, CableBake& bake);

}  // namespace quoril::boundary_conditions
