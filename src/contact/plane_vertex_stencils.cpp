#include "contact/plane_vertex_stencils.hpp"

#include <cmath>
#include <limits>

#include "contact/lagged_friction.hpp"

namespace quoril::contact {

void build_plane_vertex_set(StencilSet<PlaneBarrierParams>& set, const PositionsView& X,
                            std::span<const std::int32_t> points, const PlaneRows& origins, const PlaneRows& normals,
                            std::span<const double> vertex_offsets, std::span<const double> vertex_weights,
                            double kappa, double dhat, std::vector<std::int32_t>& pv_planes) {
    const Eigen::Index P = origins.rows();
    set.clear();
    pv_planes.clear();
    const std::size_t worst = points.size() * static_cast<std::size_t>(P);
    set.records.reserve(worst);
    set.indices.reserve(worst);
    pv_planes.reserve(worst);
    for (const std::int32_t v : points) {
        const double e = vertex_offsets.empty() ? 0.0 : vertex_offsets[static_cast<std::size_t>(v)];
        const double dhat2 = (2.0 * e + dhat) * dhat;
        const double factor2 = dhat / (dhat2 * dhat2);
        const double offset2 = e * e;
        const double reach2 = (e + dhat) * (e + dhat);
        // A plane meets a point as a wall triangle larger than any patch: a
        // quarter of the point's own patch, as a wall pair weighs. Unweighted,
        // the same kappa made a plane far stiffer per point than a wall, so
        // the state a solve ends on carried a normal force far from the one
        // that acted through the step, and the next step's friction lags it.
        const double weight =
            vertex_weights.empty() ? 1.0 : 0.25 * vertex_weights[static_cast<std::size_t>(v)];
        const Vec3 x(X(v, 0), X(v, 1), X(v, 2));
        for (Eigen::Index j = 0; j < P; ++j) {
            const Vec3 o = origins.row(j).transpose();
            const Vec3 m = normals.row(j).transpose();
            // A plane without a direction has no side: every distance to it
            // would be 0 / 0 and poison the energy.
            if (!(m.dot(m) > 0.0)) continue;
            const double s = (x - o).dot(m);
            const double d2 = s * s / m.dot(m);
            if (d2 >= reach2) continue;  // NaN stays in
            PlaneBarrierParams r;
            r.weight = weight;
            r.kappa = kappa;
            r.scale = factor2;
            r.activation = dhat2;
            r.offset_sq = offset2;
            r.origin = o;
            r.normal = m;
            set.records.push_back(r);
            set.indices.push_back(v);
            pv_planes.push_back(static_cast<std::int32_t>(j));
        }
    }
}

void plane_tangent_basis(const Vec3& m, Vec3& t0, Vec3& t1) {
    const double W1 = m.y() * m.y() + m.z() * m.z();
    const double W2 = m.x() * m.x() + m.z() * m.z();
    Vec3 u;
    if (W1 > W2) {
        u = Vec3(0.0, -m.z(), m.y());
        t0 = W1 > 0.0 ? Vec3(u / std::sqrt(W1)) : u;
    } else {
        u = Vec3(m.z(), 0.0, -m.x());
        t0 = W2 > 0.0 ? Vec3(u / std::sqrt(W2)) : u;
    }
    const Vec3 w = m.cross(u);
    const double w2 = w.squaredNorm();
    t1 = w2 > 0.0 ? Vec3(w / std::sqrt(w2)) : w;
}

namespace {

double plane_d2(const PlaneBarrierParams& r, const PositionsView& X, std::int32_t v) {
    const Vec3 x(X(v, 0), X(v, 1), X(v, 2));
    const double sd = (x - r.origin).dot(r.normal);
    return sd * sd / r.normal.dot(r.normal);
}

}  // namespace

void build_plane_vertex_friction(StencilSet<FrictionRecordPV>& set, const StencilSet<PlaneBarrierParams>& contact,
                                 std::span<const double> mu, const PositionsView& X, double epsv_dt,
                                 const PositionsView* X_lin) {
    const std::size_t c = contact.records.size();
    set.indices.resize(c);
    set.records.clear();
    set.records.reserve(c);
    for (std::size_t i = 0; i < c; ++i) {
        const std::int32_t v = contact.indices[i];
        const PlaneBarrierParams& r = contact.records[i];
        FrictionRecordPV f;
        f.w = r.weight;
        f.mu = mu[i];
        // Without a linearisation point (NaN) this is the force at X; with
        // one, negative where the model pulls (see settled_normal_force).
        const double d2_lin = X_lin != nullptr ? plane_d2(r, *X_lin, v) : std::numeric_limits<double>::quiet_NaN();
        f.lambda = linear_normal_force(plane_d2(r, X, v), d2_lin, r.kappa, r.scale, r.activation, r.offset_sq);
        f.eps = epsv_dt;
        plane_tangent_basis(r.normal, f.t0, f.t1);
        f.x0[0] = Vec3(X(v, 0), X(v, 1), X(v, 2));
        set.records.push_back(f);
        set.indices[i] = v;
    }
}

}  // namespace quoril::contact
