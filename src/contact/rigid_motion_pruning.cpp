/*
 * Decides which edge-edge and face-vertex candidates can be dropped because their start gap
 * exceeds all the motion the step can bring. prune_by_rigid_motion first fills the per-vertex and
 * per-surface bounds from X0 and X1, then runs both candidate lists through one shared test,
 * prunable. The bounds must come from the same mesh data and X0 as the pairs tested against them,
 * since the test pairs gaps at X0 with motion measured from there.
 */
#include "contact/rigid_motion_pruning.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/SVD>

namespace quoril::contact {

namespace {

Eigen::Vector3d at(const PositionsView& x, std::int32_t v) { return {x(v, 0), x(v, 1), x(v, 2)}; }

// Distance between the boxes of two vertex sets at X0.
template <std::size_t NA, std::size_t NB>
double box_gap(const PositionsView& X0, const std::array<std::int32_t, NA>& a, const std::array<std::int32_t, NB>& b) {
    // The gaps along the three axes combine as a Euclidean length: gaps 3, 4 and 0 give 5. Each
    // primitive lies inside the box of its vertices, so the result never exceeds the true
    // distance, which is the side pruning has to err on.
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        double lo_a = X0(a[0], k), hi_a = lo_a, lo_b = X0(b[0], k), hi_b = lo_b;
        for (std::int32_t v : a) lo_a = std::min(lo_a, X0(v, k)), hi_a = std::max(hi_a, X0(v, k));
        for (std::int32_t v : b) lo_b = std::min(lo_b, X0(v, k)), hi_b = std::max(hi_b, X0(v, k));
        // At most one of the two differences is positive; overlap on this axis makes both
        // non-positive and the axis adds nothing.
        const double g = std::max({0.0, lo_a - hi_b, lo_b - hi_a});
        sum += g * g;
    }
    return std::sqrt(sum);
}

template <std::size_t NA, std::size_t NB>
bool prunable(const CcdMeshData& data, const std::array<std::int32_t, 4>& v, bool edge_edge,
              const std::array<std::int32_t, NA>& first, const std::array<std::int32_t, NB>& second,
              const PositionsView& X0, const RigidMotionBounds& bounds) {
    const double xi = pair_minimum_separation(data, v, edge_edge);
    // The surface is read from the first vertex alone, so all vertices of a primitive must belong
    // to one surface.
    const std::int32_t sa = data.vertex_surface[static_cast<std::size_t>(first[0])];
    const bool same_surface = sa == data.vertex_surface[static_cast<std::size_t>(second[0])];
    const std::vector<double>& m = same_surface ? bounds.rigid_residual : bounds.displacement;
    // A point of an edge or face is a weighted mean of its vertices, so it strays no further than
    // the vertex that strays most; the maximum therefore covers the whole primitive.
    double mA = 0.0, mB = 0.0;
    for (std::int32_t k : first) mA = std::max(mA, m[static_cast<std::size_t>(k)]);
    for (std::int32_t k : second) mB = std::max(mB, m[static_cast<std::size_t>(k)]);
    // Within one surface, the interpolated rotation may bring the two
    // primitives closer by up to its factor before the residuals act.
    const double shrink = same_surface ? bounds.rotation_factor[static_cast<std::size_t>(sa)] : 1.0;
    // Both sides may close in, hence the sum. With gap 0.5, factor 0.9 and motions 0.1 and 0.2,
    // 0.45 - 0.3 leaves 0.15, so the pair goes if xi is 0.01 and stays if xi is 0.15 or more.
    return xi < shrink * box_gap(X0, first, second) - (mA + mB);
}

}  // namespace

Eigen::Matrix3d best_fit_rotation(const Eigen::Matrix3d& H) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    // Eigen sorts singular values in decreasing order, so column 2 belongs to the smallest one and
    // flipping it costs the least alignment.
    if ((V * U.transpose()).determinant() < 0.0) V.col(2) = -V.col(2);
    return V * U.transpose();
}

void measure_rigid_motion_bounds(const CcdMeshData& data, const SurfacePairSet& excluded, const PositionsView& X0,
                                 const PositionsView& X1, RigidMotionBounds& bounds) {
    const auto n = static_cast<std::size_t>(X0.rows());
    // Starting at -1 gives zero surfaces for an empty mesh; otherwise surface ids index the
    // per-surface arrays directly.
    std::int32_t largest = -1;
    for (std::int32_t s : data.vertex_surface) largest = std::max(largest, s);
    const auto nsurf = static_cast<std::size_t>(largest + 1);
    bounds.fits.assign(nsurf, SurfaceRigidFit{});
    bounds.rotation_factor.assign(nsurf, 1.0);
    bounds.displacement.resize(n);
    bounds.rigid_residual.assign(n, 0.0);

    auto self_off = [&](std::int32_t s) { return excluded.count({s, s}) != 0; };
    // One surface with self contact on is enough to require the fitting passes.
    bool needed = false;
    for (std::size_t s = 0; s < nsurf; ++s) needed = needed || !self_off(static_cast<std::int32_t>(s));
    if (needed) {
        // c0 and c1 first gather plain sums for every surface and become centroids only after the
        // division below.
        std::vector<std::int32_t> count(nsurf, 0);
        for (std::size_t j = 0; j < n; ++j) {
            const auto s = static_cast<std::size_t>(data.vertex_surface[j]);
            bounds.fits[s].c0 += at(X0, static_cast<std::int32_t>(j));
            bounds.fits[s].c1 += at(X1, static_cast<std::int32_t>(j));
            ++count[s];
        }
        std::vector<Eigen::Matrix3d> H(nsurf, Eigen::Matrix3d::Zero());
        for (std::size_t s = 0; s < nsurf; ++s) {
            // Discards the sums of surfaces that get no fit, and keeps an id without vertices from
            // dividing by zero.
            if (count[s] == 0 || self_off(static_cast<std::int32_t>(s))) {
                bounds.fits[s] = SurfaceRigidFit{};
                continue;
            }
            bounds.fits[s].c0 /= count[s];
            bounds.fits[s].c1 /= count[s];
        }
        // Needs the finished centroids, hence a second pass: offsets from them remove the
        // translation and leave only rotation for H.
        for (std::size_t j = 0; j < n; ++j) {
            const auto s = static_cast<std::size_t>(data.vertex_surface[j]);
            if (count[s] == 0 || self_off(static_cast<std::int32_t>(s))) continue;
            H[s] += (at(X0, static_cast<std::int32_t>(j)) - bounds.fits[s].c0) *
                    (at(X1, static_cast<std::int32_t>(j)) - bounds.fits[s].c1).transpose();
        }
        for (std::size_t s = 0; s < nsurf; ++s) {
            if (count[s] == 0 || self_off(static_cast<std::int32_t>(s))) continue;
            bounds.fits[s].R = best_fit_rotation(H[s]);
            // trace R = 1 + 2 cos(theta), so cos(theta / 2) = sqrt(1 + trace R) / 2.
            bounds.rotation_factor[s] = 0.5 * std::sqrt(std::max(0.0, 1.0 + bounds.fits[s].R.trace()));
        }
    }
    // Runs even without fits, because pairs of two surfaces still need the displacements.
    measure_vertex_motion(X0, X1, data.vertex_surface, bounds.fits, needed, bounds.displacement,
                          bounds.rigid_residual);
}

bool edge_edge_prunable(const CcdMeshData& data, const CandidatePair& pair, const PositionsView& X0,
                        const RigidMotionBounds& bounds) {
    const EdgeList& E = data.mesh->E;
    const std::array<std::int32_t, 2> a{E(pair[0], 0), E(pair[0], 1)};
    const std::array<std::int32_t, 2> b{E(pair[1], 0), E(pair[1], 1)};
    return prunable(data, {a[0], a[1], b[0], b[1]}, true, a, b, X0, bounds);
}

bool face_vertex_prunable(const CcdMeshData& data, const CandidatePair& pair, const PositionsView& X0,
                          const RigidMotionBounds& bounds) {
    const FaceList& F = data.mesh->F;
    // A face-vertex pair holds the face first and the vertex second, while the stencil passed on
    // puts the point first.
    const std::array<std::int32_t, 1> p{pair[1]};
    const std::array<std::int32_t, 3> t{F(pair[0], 0), F(pair[0], 1), F(pair[0], 2)};
    return prunable(data, {p[0], t[0], t[1], t[2]}, false, p, t, X0, bounds);
}

void prune_by_rigid_motion(const CcdMeshData& data, const SurfacePairSet& excluded, const PositionsView& X0,
                           const PositionsView& X1, std::vector<CandidatePair>& ee, std::vector<CandidatePair>& fv,
                           RigidMotionBounds& scratch) {
    measure_rigid_motion_bounds(data, excluded, X0, X1, scratch);
    ee.erase(std::remove_if(ee.begin(), ee.end(),
                            [&](const CandidatePair& p) { return edge_edge_prunable(data, p, X0, scratch); }),
             ee.end());
    fv.erase(std::remove_if(fv.begin(), fv.end(),
                            [&](const CandidatePair& p) { return face_vertex_prunable(data, p, X0, scratch); }),
             fv.end());
}

}  // namespace quoril::contact
