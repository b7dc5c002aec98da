#pragma once
// Line muscles: polylines through via-points fixed to affine bodies. The
// tension follows a force-length law of the normalised fibre length scaled
// by a live activation; the solver sees the work of that tension along the
// path length as an energy.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"
#include "core/energy_term.hpp"
#include "core/indefinite_causes.hpp"

namespace quoril {
class Registry;
}

namespace quoril::affine {

struct AffineHost;

// Rebuilds line_muscle_map (muscles in creation order) and appends one
// compiled record per muscle to line_muscles.
void compile_affine_line_muscles(Registry& registry, AffineHost& host);

// m: segments shorter than this are taken at this length (their direction
// is then the scaled difference of their ends).
inline constexpr double kMuscleSegmentFloor = 1e-9;

// Tension, energy and path stiffness of a muscle at path length L.
struct MuscleResponse {
    double force = 0.0;      // F = dE/dL
    double energy = 0.0;     // E, zero at the optimal fibre length
    double stiffness = 0.0;  // S = dF/dL
};
MuscleResponse muscle_response(const CompiledLineMuscle& muscle, MuscleModel model, double length);

// World positions of the via-points from the state x ("affine" block at
// block_offset); points is resized to the via-point count.
void muscle_path_points(const Eigen::Ref<const Eigen::VectorXd>& x, std::int32_t block_offset,
                        const CompiledLineMuscle& muscle, std::vector<Eigen::Vector3d>& points);

// Sum of the segment lengths of a path.
double muscle_path_length(const std::vector<Eigen::Vector3d>& points);

// The two force-length laws share everything but the curves.
class AffineMuscleTerm : public EnergyTerm {
public:
    AffineMuscleTerm(std::int32_t block_offset, const AffineHost* host, std::vector<std::int32_t> muscle_indices,
                     bool project, MuscleModel model);

    std::string_view name() const override { return "affine_muscle"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return block_count_; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    // A pulling muscle's step stops where one of its segments is shortest
    // rather than carrying it through itself.
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;
    std::int32_t capability_flag() const override { return 1; }
    bool has_negative_actuation() const;
    // A pulling segment within kMuscleSegmentFloor of zero length resists
    // sideways motion with the tension over the floor, which rounds its
    // bodies' inertia away; so does any muscle whose path stiffness outweighs
    // the inertia of its lightest body beyond a double's precision.
    IndefiniteCause indefinite_cause(bool static_steps) const override;

    const std::vector<std::int32_t>& muscle_indices() const { return muscle_indices_; }

private:
    IndefiniteCause stiff_muscle_cause(bool static_steps) const;

    std::int32_t block_offset_;
    const AffineHost* host_;
    std::vector<std::int32_t> muscle_indices_;
    bool project_;
    std::int32_t block_count_ = 0;
    MuscleModel model_;
    std::vector<Eigen::Vector3d> points_;
    std::vector<Eigen::Vector3d> moves_;  // max_step's via-point displacements along dx
    std::vector<Eigen::Vector3d> units_;
    std::vector<double> lengths_;
    std::vector<Vector12d> body_gradients_;
    std::vector<Matrix12d> blocks_;
    // Of the last matrix: the largest tension of a muscle with a segment at
    // the floor, and that muscle's index (-1: none).
    double crushed_force_ = 0.0;
    std::int32_t crushed_muscle_ = -1;
    // Of the last matrix: the muscle whose path stiffness over the mass of
    // its lightest body is largest (-1: none pulls), with its path length,
    // shortest segment, tension, path stiffness and that mass.
    std::int32_t stiffest_muscle_ = -1;
    double stiffest_length_ = 0.0;
    double stiffest_shortest_ = 0.0;
    double stiffest_force_ = 0.0;
    double stiffest_stiffness_ = 0.0;
    double stiffest_mass_ = 0.0;
};

class AffineHillMuscleTerm final : public AffineMuscleTerm {
public:
    AffineHillMuscleTerm(std::int32_t block_offset, const AffineHost* host, std::vector<std::int32_t> muscle_indices,
                         bool project)
        : AffineMuscleTerm(block_offset, host, std::move(muscle_indices), project, MuscleModel::Hill) {}
};

class AffinePolynomialMuscleTerm final : public AffineMuscleTerm {
public:
    AffinePolynomialMuscleTerm(std::int32_t block_offset, const AffineHost* host,
                               std::vector<std::int32_t> muscle_indices, bool project)
        : AffineMuscleTerm(block_offset, host, std::move(muscle_indices), project, MuscleModel::Polynomial) {}
};

// Zero, one or two terms, the Hill term first.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_muscle_terms(const AffineHost& host, std::int32_t block_offset,
                                                                  bool project);

}  // namespace quoril::affine
