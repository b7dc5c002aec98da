/*
 * Computes the elastic twist energy at the interior vertices of rods, with its exact derivatives.
 * The twist of an element is the difference of its two edge angles plus a stored reference twist
 * plus the solid angle swept by its edge tangents since they were last stored. That solid angle is
 * written once as a template and evaluated either with plain doubles or with small
 * forward-derivative numbers. The term class loops over the stencils, scatters the local 11-entry
 * results into positions and edge angles, and can move the stored tangents forward during a solve.
 */
#include "rods/rod_twist_term.hpp"

#include <cmath>

#include <Eigen/Eigenvalues>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "rods/rod_element_loops.hpp"
#include "rods/translation_free_projection.hpp"

namespace quoril::rods {
namespace {

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

// A value with its exact first (and, when H, second) derivatives with respect
// to the six coordinates of the two edge vectors (d_b, d_a).
template <bool H>
struct Jet {
    double v = 0.0;
    Vec6 g = Vec6::Zero();
    using HMat = Eigen::Matrix<double, H ? 6 : 0, H ? 6 : 0>;
    // Shrinks to a 0x0 matrix when H is false, so a gradient evaluation neither stores nor
    // computes second derivatives.
    HMat h = HMat::Zero();

    static Jet constant(double value) {
        Jet j;
        j.v = value;
        return j;
    }
    // Seeds an independent coordinate: derivative 1 with respect to itself, 0 to the other five,
    // and no second derivative.
    static Jet variable(double value, int index) {
        Jet j;
        j.v = value;
        j.g[index] = 1.0;
        return j;
    }
};

template <bool H>
Jet<H> operator+(const Jet<H>& a, const Jet<H>& b) {
    Jet<H> r;
    r.v = a.v + b.v;
    r.g = a.g + b.g;
    if constexpr (H) r.h = a.h + b.h;
    return r;
}
template <bool H>
Jet<H> operator-(const Jet<H>& a, const Jet<H>& b) {
    Jet<H> r;
    r.v = a.v - b.v;
    r.g = a.g - b.g;
    if constexpr (H) r.h = a.h - b.h;
    return r;
}
// A constant shifts the value and leaves the derivatives as they are, so they are copied over.
template <bool H>
Jet<H> operator+(const Jet<H>& a, double c) {
    Jet<H> r = a;
    r.v += c;
    return r;
}
template <bool H>
Jet<H> operator*(double c, const Jet<H>& a) {
    Jet<H> r;
    r.v = c * a.v;
    r.g = c * a.g;
    if constexpr (H) r.h = c * a.h;
    return r;
}
template <bool H>
Jet<H> operator*(const Jet<H>& a, double c) {
    return c * a;
}
// Needed by omega, where the dot product of the two stored tangents is a plain double added to a
// jet.
template <bool H>
Jet<H> operator+(double c, const Jet<H>& a) {
    return a + c;
}
template <bool H>
Jet<H> operator*(const Jet<H>& a, const Jet<H>& b) {
    Jet<H> r;
    r.v = a.v * b.v;
    r.g = a.v * b.g + b.v * a.g;
    // Product rule to second order; both outer products are needed to keep h symmetric.
    if constexpr (H) r.h = a.v * b.h + b.v * a.h + a.g * b.g.transpose() + b.g * a.g.transpose();
    return r;
}
// f(a) from f, f' and f'' at a.v.
template <bool H>
Jet<H> chain(const Jet<H>& a, double f, double df, double ddf) {
    Jet<H> r;
    r.v = f;
    r.g = df * a.g;
    // The curvature of f enters through the outer product of the gradient, the slope of f through
    // the curvature of a.
    if constexpr (H) r.h = df * a.h + ddf * (a.g * a.g.transpose());
    return r;
}
// Derivatives of 1 / v are -1 / v^2 and 2 / v^3; at v = 2 the three numbers are 0.5, -0.25 and
// 0.25.
template <bool H>
Jet<H> inverse(const Jet<H>& a) {
    const double i = 1.0 / a.v;
    return chain(a, i, -i * i, 2.0 * i * i * i);
}
template <bool H>
Jet<H> sqrt(const Jet<H>& a) {
    const double s = std::sqrt(a.v);
    return chain(a, s, 0.5 / s, -0.25 / (s * a.v));
}
template <bool H>
Jet<H> atan2(const Jet<H>& y, const Jet<H>& x) {
    const double r2 = x.v * x.v + y.v * y.v;
    // Partial derivatives of the angle with respect to y and x. Both divide by r2, so the point
    // (0, 0) has no derivative.
    const double fy = x.v / r2, fx = -y.v / r2;
    Jet<H> r;
    r.v = std::atan2(y.v, x.v);
    r.g = fy * y.g + fx * x.g;
    if constexpr (H) {
        const double r4 = r2 * r2;
        const double fyy = -2.0 * x.v * y.v / r4, fxx = 2.0 * x.v * y.v / r4;
        const double fxy = (y.v * y.v - x.v * x.v) / r4;
        r.h = fy * y.h + fx * x.h + fyy * (y.g * y.g.transpose()) + fxx * (x.g * x.g.transpose()) +
              fxy * (y.g * x.g.transpose() + x.g * y.g.transpose());
    }
    return r;
}

// Three components that are plain doubles for constants and jets for quantities being
// differentiated.
template <class T>
struct V3 {
    T x, y, z;
};

// Mixed arguments keep constant vectors as plain doubles, which spares the
// derivative work of their products.
template <class A, class B>
auto dot(const V3<A>& a, const V3<B>& b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}
// The element type follows from the product, so a constant crossed with a jet vector yields a jet
// vector.
template <class A, class B>
auto cross(const V3<A>& a, const V3<B>& b) -> V3<decltype(a.x * b.x)> {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// n(v) = v / |v| when |v|^2 > 0, v itself otherwise.
V3<double> normalized(const V3<double>& a) {
    const double n2 = dot(a, a);
    if (!(n2 > 0.0)) return a;
    const double s = 1.0 / std::sqrt(n2);
    return {a.x * s, a.y * s, a.z * s};
}
template <bool H>
V3<Jet<H>> normalized(const V3<Jet<H>>& a) {
    const Jet<H> n2 = dot(a, a);
    // Written as a negated comparison so that NaN is caught as well as zero. The input comes back
    // with its own derivatives, and inverse(sqrt(n2)) is not evaluated at zero.
    if (!(n2.v > 0.0)) return a;
    const Jet<H> s = inverse(sqrt(n2));
    return {s * a.x, s * a.y, s * a.z};
}

// Overloads under one name let omega call the same function for doubles and for jets.
double atan2_of(double y, double x) { return std::atan2(y, x); }
template <bool H>
Jet<H> atan2_of(const Jet<H>& y, const Jet<H>& x) {
    return atan2(y, x);
}

// Signed solid angle of the spherical triangle with unit corners a, b, c, from tan(angle / 2) =
// a.(b x c) / (1 + a.b + b.c + c.a). For the three coordinate axes both parts are 1, so the result
// is 2 * pi / 4 = pi / 2, an eighth of the sphere. Swapping two corners flips the sign. The
// two-argument arctangent keeps the right branch when the denominator is negative.
template <class A, class B, class C>
auto omega(const V3<A>& a, const V3<B>& b, const V3<C>& c) {
    const auto num = dot(a, cross(b, c));
    const auto den = ((dot(a, b) + dot(b, c)) + dot(c, a)) + 1.0;
    return 2.0 * atan2_of(num, den);
}

// The two solid angles of the quadrilateral u_b, u_a, t_a, t_b as a function
// of the current edge vectors.
template <class T>
T transported_twist(const V3<T>& db, const V3<T>& da, const V3<double>& ub, const V3<double>& ua) {
    const V3<T> tb = normalized(db), ta = normalized(da);
    // The quadrilateral is cut along the diagonal from ub to ta. When the current tangents equal
    // the stored ones, both triangles have repeated corners and the sum is zero.
    return omega(ub, ua, ta) + omega(ub, ta, tb);
}

V3<double> to_v3(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
// Three neighbouring coordinates starting at first: 0 for the edge before the vertex, 3 for the
// edge after it.
template <bool H>
V3<Jet<H>> variable_v3(const Eigen::Vector3d& v, int first) {
    return {Jet<H>::variable(v.x(), first), Jet<H>::variable(v.y(), first + 1), Jet<H>::variable(v.z(), first + 2)};
}

// Follows the same zero rule as normalized, so a stored zero tangent stays zero.
Eigen::Vector3d normalized_vec(const Eigen::Vector3d& v) {
    const double n2 = v.squaredNorm();
    return n2 > 0.0 ? Eigen::Vector3d(v / std::sqrt(n2)) : v;
}

template <bool H>
Jet<H> twist_jet(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                 const RodTwistElement& el) {
    // The stored tangents enter as constants, so the derivatives are with respect to the current
    // edge vectors alone.
    const Eigen::Vector3d ub = normalized_vec(el.tangent_before), ua = normalized_vec(el.tangent_after);
    return transported_twist(variable_v3<H>(xq - xp, 0), variable_v3<H>(xr - xq, 3), to_v3(ub), to_v3(ua));
}

// Gradient of m in the local order from the derivatives with respect to (d_b, d_a).
Vec11 local_gradient(const Vec6& dm) {
    Vec11 g;
    // With d_b = xq - xp and d_a = xr - xq, the middle vertex belongs to both edges with opposite
    // signs. The three vertex parts add up to zero, so moving the whole element does not change
    // its twist.
    g.segment<3>(0) = -dm.segment<3>(0);
    g.segment<3>(3) = dm.segment<3>(0) - dm.segment<3>(3);
    g.segment<3>(6) = dm.segment<3>(3);
    // Entries 9 and 10 are the angles of the edge before and the edge after, in the order of
    // stencil columns 3 and 4.
    g[9] = -1.0;
    g[10] = 1.0;
    return g;
}

}  // namespace

// Expects unit vectors; nothing here normalises them.
double solid_angle(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    return omega(to_v3(a), to_v3(b), to_v3(c));
}

// Replaces H by its symmetric part with negative eigenvalues set to zero: eigenvalues -2 and 3
// become 0 and 3, with the eigenvectors kept.
void project_psd_11x11(Mat11& H) {
    const Mat11 sym = 0.5 * (H + H.transpose());
    Eigen::SelfAdjointEigenSolver<Mat11> eig(sym);
    const Vec11 lambda = eig.eigenvalues().cwiseMax(0.0);
    H = eig.eigenvectors() * lambda.asDiagonal() * eig.eigenvectors().transpose();
}

// Solid angle swept from the element's stored tangents to those of the given positions. It does
// not modify the element; callers that accept it add it to reference_twist and then replace the
// tangents.
double rod_reference_twist_change(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                                  const RodTwistElement& el) {
    const Eigen::Vector3d ub = normalized_vec(el.tangent_before), ua = normalized_vec(el.tangent_after);
    return transported_twist(to_v3(xq - xp), to_v3(xr - xq), to_v3(ub), to_v3(ua));
}

double rod_twist_value(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                       double theta_before, double theta_after, const RodTwistElement& el) {
    // With angles 0.1 before and 0.3 after, a reference twist of 0.05 and unmoved tangents, the
    // result is 0.25.
    return (theta_after - theta_before) + el.reference_twist + rod_reference_twist_change(xp, xq, xr, el);
}

double rod_twist_energy(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                        double theta_before, double theta_after, const RodTwistElement& el) {
    const double r = rod_twist_value(xp, xq, xr, theta_before, theta_after, el) - el.rest_twist;
    // Stiffness 2, length 0.5 and an excess twist r of 0.1 give 2 / 1 * 0.01 = 0.02.
    return el.stiffness / (2.0 * el.voronoi_length) * r * r;
}

void rod_twist_gradient(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                        double theta_before, double theta_after, const RodTwistElement& el, Vec11& gradient) {
    const Jet<false> t = twist_jet<false>(xp, xq, xr, el);
    // Same sum as rod_twist_value, rebuilt from the jet so that the solid angle is evaluated once
    // for both value and derivative.
    const double m = (theta_after - theta_before) + el.reference_twist + t.v;
    gradient = (el.stiffness / el.voronoi_length) * (m - el.rest_twist) * local_gradient(t.g);
}

void rod_twist_hessian(const Eigen::Vector3d& xp, const Eigen::Vector3d& xq, const Eigen::Vector3d& xr,
                       double theta_before, double theta_after, const RodTwistElement& el, bool project,
                       Mat11& H) {
    const Jet<true> t = twist_jet<true>(xp, xq, xr, el);
    const double m = (theta_after - theta_before) + el.reference_twist + t.v;
    const Vec11 gm = local_gradient(t.g);
    // Jd maps the nine vertex coordinates to the two edge vectors, turning the 6x6 second
    // derivative of the solid angle into a 9x9 one.
    Eigen::Matrix<double, 6, 9> Jd = Eigen::Matrix<double, 6, 9>::Zero();
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    Jd.block<3, 3>(0, 0) = -I;
    Jd.block<3, 3>(0, 3) = I;
    Jd.block<3, 3>(3, 3) = -I;
    Jd.block<3, 3>(3, 6) = I;
    const double w = el.stiffness / el.voronoi_length;
    // Second derivative of half a square: the outer product of the twist gradient, plus the twist
    // residual times the second derivative of the twist. The angles enter the twist linearly, so
    // the second part touches just the nine position entries.
    H = w * (gm * gm.transpose());
    H.topLeftCorner<9, 9>() += (w * (m - el.rest_twist)) * (Jd.transpose() * t.h * Jd);
    // The residual can have either sign, so the second part may make H indefinite; projection is
    // applied to the finished sum.
    if (project) project_psd_translation_free<2>(H);
}

RodTwistTerm::RodTwistTerm(RodHost& host, std::int32_t position_offset, std::int32_t twist_offset,
                           bool project)
    : position_offset_(position_offset),
      twist_offset_(twist_offset),
      stencils_(&host.twist_stencils),
      elements_(&host.twist_elements),
      project_(project) {
    const std::int32_t B = host.element_count();
    // Columns 0..2 of every stencil row are its vertices.
    std::vector<std::int32_t> vertices(static_cast<std::size_t>(3 * B));
    for (std::int32_t i = 0; i < B; ++i)
        for (int c = 0; c < 3; ++c) vertices[static_cast<std::size_t>(3 * i + c)] = host.twist_stencils(i, c);
    incidence_.build(vertices.data(), B, 3, host.vertex_count());
    forces_.assign(static_cast<std::size_t>(9 * B), 0.0);
    twist_forces_.assign(static_cast<std::size_t>(2 * B), 0.0);
    // Two slots per edge hold indices into twist_forces_: the even one for the stencil in which
    // the edge comes after the vertex, the odd one for the stencil in which it comes before. The
    // value -1 marks a missing neighbour, as at a rod end. If stencils 0 and 1 use edges (0, 1)
    // and (1, 2), edge 1 gets slots 1 and 2.
    edge_slots_.assign(static_cast<std::size_t>(2 * host.edge_count()), -1);
    for (std::int32_t i = 0; i < B; ++i) {
        edge_slots_[static_cast<std::size_t>(2 * host.twist_stencils(i, 4))] = 2 * i + 1;
        edge_slots_[static_cast<std::size_t>(2 * host.twist_stencils(i, 3) + 1)] = 2 * i;
    }
}

double RodTwistTerm::energy(const Eigen::VectorXd& x) {
    const double* p = x.data() + position_offset_;
    // Angles are numbered by edge, so stencil columns 3 and 4 index th directly, while vertex
    // columns are scaled by 3.
    const double* th = x.data() + twist_offset_;
    const RowMatX5i& st = *stencils_;
    const RodTwistElement* el = elements_->data();
    return detail::chunked_sum(static_cast<std::int32_t>(st.rows()), partial_, [&](std::int32_t i) {
        return rod_twist_energy(Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 0))),
                                Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 1))),
                                Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 2))), th[st(i, 3)],
                                th[st(i, 4)], el[i]);
    });
}

void RodTwistTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double* p = x.data() + position_offset_;
    const double* th = x.data() + twist_offset_;
    const RowMatX5i& st = *stencils_;
    const RodTwistElement* el = elements_->data();
    const std::int32_t B = static_cast<std::int32_t>(st.rows());
    if (B == 0) return;
    double* forces = forces_.data();
    double* twist_forces = twist_forces_.data();
    detail::for_each_element(B, [&](std::int32_t i) {
        Vec11 local;
        rod_twist_gradient(Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 0))),
                           Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 1))),
                           Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 2))), th[st(i, 3)],
                           th[st(i, 4)], el[i], local);
        // First pass: a stencil writes its nine position forces and two angle forces to its own
        // places, so neighbouring stencils do not write to the same entry.
        Eigen::Map<Eigen::Matrix<double, 9, 1>>(forces + 9 * std::int64_t(i)) = local.head<9>();
        twist_forces[2 * std::int64_t(i)] = local[9];
        twist_forces[2 * std::int64_t(i) + 1] = local[10];
    });
    // Second pass: vertices gather their forces through the incidence table, then edges through
    // edge_slots_. Both add to g, which keeps what other terms have put there.
    incidence_.add_to(forces, g.data() + position_offset_);
    double* gt = g.data() + twist_offset_;
    const std::int32_t E = static_cast<std::int32_t>(edge_slots_.size() / 2);
    const std::int32_t* slots = edge_slots_.data();
    detail::for_each_element(E, [&](std::int32_t e) {
        double s = 0.0;
        for (int k = 0; k < 2; ++k) {
            const std::int32_t slot = slots[2 * e + k];
            if (slot >= 0) s += twist_forces[slot];
        }
        gt[e] += s;
    });
}

// Moves the stored tangents to the current ones once an edge has turned by more than 90 degrees
// from its stored direction. This changes element data in the host. Returns true when that
// happened, so values computed with the old tangents belong to the old reference.
bool RodTwistTerm::refresh_within_solve(const Eigen::VectorXd& x) {
    const double* p = x.data() + position_offset_;
    const RowMatX5i& st = *stencils_;
    RodTwistElement* el = elements_->data();
    const std::int32_t B = static_cast<std::int32_t>(st.rows());
    const auto vertex = [&](std::int32_t i, int c) {
        return Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, c)));
    };
    // A zero tangent (a zero-length edge) turns nothing.
    const double turned = detail::chunked_sum(B, retake_partial_, [&](std::int32_t i) {
        // The sign of the dot product is enough, so the current edge needs no normalising: at 60
        // degrees it is positive, at 120 degrees negative and the element counts as turned.
        const bool b = (vertex(i, 1) - vertex(i, 0)).dot(el[i].tangent_before) < 0.0;
        const bool a = (vertex(i, 2) - vertex(i, 1)).dot(el[i].tangent_after) < 0.0;
        return (a || b) ? 1.0 : 0.0;
    });
    if (!(turned > 0.0)) return false;
    // One turned element is enough to refresh all of them. The swept angle has to be added before
    // the tangents are replaced, since afterwards it would come out as zero. RodIntegrateStage
    // later measures from these new tangents, so no part is counted twice.
    detail::for_each_element(B, [&](std::int32_t i) {
        const Eigen::Vector3d xp = vertex(i, 0), xq = vertex(i, 1), xr = vertex(i, 2);
        const double change = rod_reference_twist_change(xp, xq, xr, el[i]);
        if (std::isfinite(change)) el[i].reference_twist += change;
        el[i].tangent_before = normalized_vec(xq - xp);
        el[i].tangent_after = normalized_vec(xr - xq);
    });
    return true;
}

// Splits each 11x11 element matrix by kind of unknown: nine 3x3 blocks between vertices, six 3x1
// and six 1x3 blocks between vertices and angles, and four scalars between angles. That is 81 + 18
// + 18 + 4 = 121 entries, the full matrix.
void RodTwistTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator3& acc3 = accumulator3_or_throw(assembler, name_, true);
    BlockAccumulator1& acc1 = accumulator1_or_throw(assembler, name_, true);
    BlockAccumulator<3, 1>& acc31 = rect_accumulator_3x1_or_throw(assembler, name_);
    BlockAccumulator<1, 3>& acc13 = rect_accumulator_1x3_or_throw(assembler, name_);
    const RowMatX5i& st = *stencils_;
    const std::int32_t B = static_cast<std::int32_t>(st.rows());
    const std::int64_t c3 = acc3.reserve_hessian_blocks(9 * std::int64_t(B));
    // Vertices against twists and back as 3x1 and 1x3 blocks: as single
    // scalars they would take almost twice the memory.
    const std::int64_t c31 = acc31.reserve_hessian_blocks(6 * std::int64_t(B));
    const std::int64_t c13 = acc13.reserve_hessian_blocks(6 * std::int64_t(B));
    const std::int64_t c1 = acc1.reserve_hessian_blocks(4 * std::int64_t(B));
    if (B == 0) return;
    const double* p = x.data() + position_offset_;
    const double* th = x.data() + twist_offset_;
    const RodTwistElement* el = elements_->data();
    // Pointers are taken after the reservations, so growing the block storage cannot leave them
    // stale. Element i then fills a fixed range in each array, independent of the order of
    // elements.
    HessianBlock3* blocks3 = acc3.blocks.data() + c3;
    HessianBlock<3, 1>* blocks31 = acc31.blocks.data() + c31;
    HessianBlock<1, 3>* blocks13 = acc13.blocks.data() + c13;
    HessianBlock1* blocks1 = acc1.blocks.data() + c1;
    // Vertex rows and columns count nodes, while angle rows and columns count scalars. A position
    // offset of 12 becomes node 4, but twist_offset_ is used as it is.
    const std::int32_t nbase = position_offset_ / 3;
    const std::int32_t to = twist_offset_;
    const bool project = project_;
    detail::for_each_element(B, [&](std::int32_t i) {
        Mat11 H;
        rod_twist_hessian(Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 0))),
                          Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 1))),
                          Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 2))), th[st(i, 3)],
                          th[st(i, 4)], el[i], project, H);
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) {
                HessianBlock3& blk = blocks3[9 * std::int64_t(i) + 3 * a + c];
                blk.row = nbase + st(i, a);
                blk.col = nbase + st(i, c);
                for (int r = 0; r < 3; ++r)
                    for (int s = 0; s < 3; ++s)
                        blk.values[static_cast<std::size_t>(3 * r + s)] = H(3 * a + r, 3 * c + s);
            }
        // Local angle 0 is the edge before the vertex and 1 the edge after, matching matrix rows 9
        // and 10.
        const std::int32_t twist_dof[2] = {to + st(i, 3), to + st(i, 4)};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 2; ++b) {
                HessianBlock<3, 1>& blk = blocks31[6 * std::int64_t(i) + 2 * a + b];
                blk.row = nbase + st(i, a);
                blk.col = twist_dof[b];
                for (int j = 0; j < 3; ++j) blk.values[static_cast<std::size_t>(j)] = H(3 * a + j, 9 + b);
            }
        for (int b = 0; b < 2; ++b)
            for (int a = 0; a < 3; ++a) {
                HessianBlock<1, 3>& blk = blocks13[6 * std::int64_t(i) + 3 * b + a];
                blk.row = twist_dof[b];
                blk.col = nbase + st(i, a);
                // Read from the lower part of H, not copied from the 3x1 blocks above, so the
                // assembled matrix is as symmetric as H itself.
                for (int j = 0; j < 3; ++j) blk.values[static_cast<std::size_t>(j)] = H(9 + b, 3 * a + j);
            }
        HessianBlock1* out = blocks1 + 4 * std::int64_t(i);
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c) {
                HessianBlock1& e = out[2 * b + c];
                e.row = twist_dof[b];
                e.col = twist_dof[c];
                e.values[0] = H(9 + b, 9 + c);
            }
    });
}

// Takes a mutable host, unlike the stretch term, because refresh_within_solve writes reference
// twists and tangents into it.
std::unique_ptr<EnergyTerm> make_rod_twist_term(RodHost& host, std::int32_t position_offset,
                                                std::int32_t twist_offset, bool project) {
    return std::make_unique<RodTwistTerm>(host, position_offset, twist_offset, project);
}

}  // namespace quoril::rods
