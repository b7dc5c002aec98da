/*
 * Evaluates the pressure energy of cavities, its gradient and Hessian, and the enclosed volumes,
 * on triangles whose corners are lifted points. Each evaluation first gathers the state x into the
 * shared positions_ buffer, then walks each cavity's range in triangle_starts_ and sends
 * derivatives back through the lift. Pressures are read through a pointer at evaluation time, so a
 * changed value counts at the next evaluation without rebuilding the term. Volumes are stored for
 * outside use only in end_solve.
 */
#include "boundary_conditions/pressure_cavity_term.hpp"

#include <array>
#include <utility>

#include "core/lift_hessian_push.hpp"
#include "geometry/lifted_point_gather.hpp"

namespace quoril::boundary_conditions {

namespace {

// [v] u = v x u, row-major.
void cross_matrix(const Eigen::Vector3d& v, double k, std::array<double, 9>& out) {
    // The factor k is folded in so that one call fills a finished block: v = (0, 0, 1) with k = 2
    // gives -2 at row 0, column 1 and 2 at row 1, column 0.
    out = {0.0, -k * v.z(), k * v.y(), k * v.z(), 0.0, -k * v.x(), -k * v.y(), k * v.x(), 0.0};
}

}  // namespace

PressureCavityTerm::PressureCavityTerm(ResolvedCavities resolved, const Eigen::VectorXd* pressures,
                                       Eigen::VectorXd* volumes)
    : lift_(std::make_shared<StackedLift>(std::move(resolved.lifts))),
      triangles_(std::move(resolved.triangles)),
      triangle_starts_(std::move(resolved.triangle_starts)),
      pressures_(pressures),
      volumes_(volumes) {
    // With an empty list num_cavities() would return -1; the single 0 makes it 0.
    if (triangle_starts_.empty()) triangle_starts_.push_back(0);
    const Eigen::Index n = 3 * static_cast<Eigen::Index>(lift_->num_points);
    positions_ = Eigen::VectorXd::Zero(n);
    point_gradients_ = Eigen::VectorXd::Zero(n);
}

void PressureCavityTerm::gather(const Eigen::VectorXd& x) { gather_lifted_points(*lift_, x, positions_); }

double PressureCavityTerm::cavity_volume_at_gathered(std::int32_t cavity) const {
    double v = 0.0;
    for (std::int32_t t = triangle_starts_[cavity]; t < triangle_starts_[cavity + 1]; ++t) {
        const CavityTriangle& tri = triangles_[static_cast<std::size_t>(t)];
        // A sixth of the triple product is the signed volume of the tetrahedron spanned by the
        // origin and the triangle. The sum does not depend on the origin only because the
        // triangles close. For the unit corner tetrahedron the three faces through the origin add
        // 0 and the fourth adds 1/6.
        v += tri.sign * point(tri.a).dot(point(tri.b).cross(point(tri.c))) / 6.0;
    }
    return v;
}

double PressureCavityTerm::volume(std::int32_t cavity, const Eigen::VectorXd& x) {
    gather(x);
    return cavity_volume_at_gathered(cavity);
}

double PressureCavityTerm::energy(const Eigen::VectorXd& x) {
    if (num_cavities() <= 0) return 0.0;
    gather(x);
    double e = 0.0;
    for (std::int32_t i = 0; i < num_cavities(); ++i) e += -(*pressures_)[i] * cavity_volume_at_gathered(i);
    return e;
}

void PressureCavityTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    if (num_cavities() <= 0) return;
    gather(x);
    // Corners shared by several triangles accumulate below, so values left from the previous call
    // must be cleared.
    point_gradients_.setZero();
    for (std::int32_t i = 0; i < num_cavities(); ++i) {
        const double p = (*pressures_)[i];
        for (std::int32_t t = triangle_starts_[i]; t < triangle_starts_[i + 1]; ++t) {
            const CavityTriangle& tri = triangles_[static_cast<std::size_t>(t)];
            const double w = -p * tri.sign / 6.0;
            const Eigen::Vector3d x0 = point(tri.a), x1 = point(tri.b), x2 = point(tri.c);
            // The volume is linear in each corner, so its derivative is the cross product of the
            // other two. The cyclic order matters: swapping the factors flips the force.
            point_gradients_.segment<3>(3 * static_cast<Eigen::Index>(tri.a)) += w * x1.cross(x2);
            point_gradients_.segment<3>(3 * static_cast<Eigen::Index>(tri.b)) += w * x2.cross(x0);
            point_gradients_.segment<3>(3 * static_cast<Eigen::Index>(tri.c)) += w * x0.cross(x1);
        }
    }
    scatter_point_gradient(*lift_, point_gradients_, g);
}

std::int64_t PressureCavityTerm::hessian_nnz_estimate() const {
    // Each of the six blocks per triangle can spread to m * m entry pairs through the lift: 100
    // triangles with m = 3 give 5400.
    const std::int64_t m = lift_->max_entries_per_point;
    return 6 * static_cast<std::int64_t>(triangles_.size()) * m * m;
}

void PressureCavityTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    blocks_.reset();
    if (triangles_.empty()) return;
    gather(x);
    std::int64_t slot = blocks_.reserve_hessian_blocks(6 * static_cast<std::int64_t>(triangles_.size()));
    auto put = [&](std::int32_t r, std::int32_t c, const Eigen::Vector3d& v, double k) {
        HessianBlock3& b = blocks_.blocks[static_cast<std::size_t>(slot++)];
        b.row = r;
        b.col = c;
        cross_matrix(v, k, b.values);
    };
    for (std::int32_t i = 0; i < num_cavities(); ++i) {
        const double p = (*pressures_)[i];
        for (std::int32_t t = triangle_starts_[i]; t < triangle_starts_[i + 1]; ++t) {
            const CavityTriangle& tri = triangles_[static_cast<std::size_t>(t)];
            const double k = p * tri.sign / 6.0;
            const Eigen::Vector3d x0 = point(tri.a), x1 = point(tri.b), x2 = point(tri.c);
            // Diagonal blocks are zero because the volume is linear in each corner. Each pair
            // appears in both orders with opposite k, since transposing a cross matrix negates it;
            // this keeps the Hessian symmetric.
            put(tri.a, tri.b, x2, k);
            put(tri.b, tri.a, x2, -k);
            put(tri.b, tri.c, x0, k);
            put(tri.c, tri.b, x0, -k);
            put(tri.c, tri.a, x1, k);
            put(tri.a, tri.c, x1, -k);
        }
    }
    lift_hessian_push(*lift_, blocks_, assembler, name());
}

void PressureCavityTerm::end_solve(const Eigen::VectorXd& x) {
    if (num_cavities() <= 0) return;
    // positions_ may still hold the state of an earlier evaluation, so the accepted x is gathered
    // again.
    gather(x);
    for (std::int32_t i = 0; i < num_cavities(); ++i) (*volumes_)[i] = cavity_volume_at_gathered(i);
}


std::unique_ptr<PressureCavityTerm> make_pressure_cavity_term(ResolvedCavities resolved,
                                                              const Eigen::VectorXd* pressures,
                                                              Eigen::VectorXd* volumes) {
    return std::make_unique<PressureCavityTerm>(std::move(resolved), pressures, volumes);
}

}  // namespace quoril::boundary_conditions
