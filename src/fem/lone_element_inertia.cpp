#include "fem/lone_element_inertia.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/rest_shape_bound.hpp"
#include "fem/elastic_element_data.hpp"
#include "fem/rest_data.hpp"
#include "fem/tet_p2_quadrature.hpp"
#include "geometry/mat3_kernels.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::fem {
namespace {

using S = SolidDiscretization;

// Reference gradients at the points each kind's elastic term reads, with
// weights summing to the reference volume.
template <S K>
struct KindQuadrature {
    static constexpr int n = ElementKindTraits<K>::n;
    static constexpr int Q = ElementKindTraits<K>::Q;
    const std::array<Eigen::Matrix<double, n, 3>, Q>& G;
    std::array<double, Q> w;
};

template <S K>
KindQuadrature<K> kind_quadrature() {
    if constexpr (K == S::hex_q1) {
        std::array<double, 8> w;
        w.fill(1.0);
        return {hex_q1_gauss_gradients(), w};
    } else if constexpr (K == S::tet_p1) {
        return {quadrature_gradients<K>(), {1.0 / 6.0}};
    } else if constexpr (K == S::tet_p2) {
        std::array<double, 4> w;
        for (std::size_t q = 0; q < 4; ++q) w[q] = tet_p2_quadrature[q].weight;
        return {quadrature_gradients<K>(), w};
    } else {
        const auto points = gauss_legendre_3x3x3();
        std::array<double, 27> w;
        for (std::size_t q = 0; q < 27; ++q) w[q] = points[q].weight;
        return {quadrature_gradients<K>(), w};
    }
}

// The lumped rest volumes the simulator gives an element's nodes.
template <S K>
std::array<double, ElementKindTraits<K>::n> lumped_volumes(const Eigen::Matrix<double, ElementKindTraits<K>::n, 3>& X) {
    if constexpr (K == S::hex_q1) return hex_q1_nodal_volumes(X);
    else if constexpr (K == S::tet_p1) return tet_p1_nodal_volumes(X);
    else if constexpr (K == S::tet_p2) return tet_p2_hrz_volumes(X);
    else if constexpr (K == S::hex_q2_serendipity) return hex_q2_serendipity_hrz_volumes(X);
    else return hex_q2_hrz_volumes(X);
}

// Eigenvalues of a small symmetric matrix by cyclic Jacobi rotations, which
// keep the small eigenvalues of a definite matrix to relative accuracy: an
// entry is rotated away until it is below eps times the geometric mean of its
// two diagonal entries. The working copy is reused from call to call.
struct SmallEigen {
    Eigen::MatrixXd a;
    Eigen::VectorXd values;
    const Eigen::VectorXd& of(const Eigen::MatrixXd& A) {
        a = A;
        const Eigen::Index n = a.rows();
        constexpr double eps = std::numeric_limits<double>::epsilon();
        for (int sweep = 0; sweep < 60; ++sweep) {
            bool rotated = false;
            for (Eigen::Index p = 0; p + 1 < n; ++p)
                for (Eigen::Index q = p + 1; q < n; ++q) {
                    const double apq = a(p, q);
                    if (!(std::abs(apq) > eps * std::sqrt(std::abs(a(p, p) * a(q, q))))) continue;
                    rotated = true;
                    const double theta = (a(q, q) - a(p, p)) / (2.0 * apq);
                    const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                    const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                    for (Eigen::Index k = 0; k < n; ++k) {  // columns p and q
                        const double akp = a(k, p), akq = a(k, q);
                        a(k, p) = c * akp - s * akq;
                        a(k, q) = s * akp + c * akq;
                    }
                    for (Eigen::Index k = 0; k < n; ++k) {  // rows p and q
                        const double apk = a(p, k), aqk = a(q, k);
                        a(p, k) = c * apk - s * aqk;
                        a(q, k) = s * apk + c * aqk;
                    }
                    a(p, q) = a(q, p) = 0.0;
                }
            if (!rotated) break;
        }
        values = a.diagonal();
        return values;
    }
};

// Adds one quadrature point's blocks mu (g_a . g_b) I + mu g_b g_a^T +
// lam g_a g_b^T of the linear elastic stiffness at rest (weight c) to `own`.
// One definition for every kind keeps the build light.
void add_elastic_point(Eigen::MatrixXd& own, const Eigen::Ref<const Eigen::MatrixX3d>& g, double c, double mu,
                       double lam) {
    for (Eigen::Index a = 0; a < g.rows(); ++a)
        for (Eigen::Index b = 0; b < g.rows(); ++b) {
            const Eigen::RowVector3d ga = g.row(a), gb = g.row(b);
            own.block<3, 3>(3 * a, 3 * b) +=
                c * (mu * ga.dot(gb) * Mat3::Identity() + mu * gb.transpose() * ga + lam * ga.transpose() * gb);
        }
}

// Whatever holds a lone element's rigid motion (pins, contact), its
// deformation modes are held only by their own stiffness and mass: the
// element's matrix M / dt^2 + K on the complement of its six rigid modes.
// Once its eigenvalues spread further than double precision resolves
// (headroom eps times their ratio above 1), no support that leaves it free to
// deform lets a step factor. A sliver's do (its stiffnesses span about 1/s^2
// for shape measure s); a well-shaped element's span a few hundred at most,
// and only its rigid modes, which a pin holds, can fail it at a long step.
// `own` is the element's matrix, on 3 dofs per node in node order.
struct DeformationSpread {
    Eigen::MatrixXd rigid, ar, rar, projected;
    double of(const Eigen::MatrixXd& own, const Eigen::Ref<const Eigen::MatrixX3d>& X, SmallEigen& eigen) {
        const Eigen::Index n = X.rows(), dofs = 3 * n;
        const Eigen::RowVector3d centre = X.colwise().mean();
        rigid.setZero(dofs, 6);
        for (Eigen::Index a = 0; a < n; ++a) {
            const Eigen::Vector3d r = (X.row(a) - centre).transpose();
            for (int k = 0; k < 3; ++k) rigid(3 * a + k, k) = 1.0;
            // e_k x r for the three axes
            rigid.block<3, 1>(3 * a, 3) = Eigen::Vector3d(0.0, -r.z(), r.y());
            rigid.block<3, 1>(3 * a, 4) = Eigen::Vector3d(r.z(), 0.0, -r.x());
            rigid.block<3, 1>(3 * a, 5) = Eigen::Vector3d(-r.y(), r.x(), 0.0);
        }
        for (int j = 0; j < 6; ++j) {  // Gram-Schmidt, twice for orthogonality to rounding
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < j; ++i) rigid.col(j) -= rigid.col(i).dot(rigid.col(j)) * rigid.col(i);
            rigid.col(j).normalize();
        }
        // P A P with P = I - R R^T, plus s R R^T: the rigid modes read s, a
        // mean of the deformation modes' eigenvalues, so the extremes of the
        // spectrum are the deformation modes' own. Plain loops: at most 81
        // dofs by 6 modes, and no dense product kernels to compile.
        ar.setZero(dofs, 6);
        for (Eigen::Index i = 0; i < dofs; ++i)
            for (Eigen::Index k = 0; k < dofs; ++k)
                for (int j = 0; j < 6; ++j) ar(i, j) += own(i, k) * rigid(k, j);
        rar.setZero(6, 6);
        for (Eigen::Index i = 0; i < dofs; ++i)
            for (int j = 0; j < 6; ++j)
                for (int l = 0; l < 6; ++l) rar(j, l) += rigid(i, j) * ar(i, l);
        projected.resize(dofs, dofs);
        for (Eigen::Index i = 0; i < dofs; ++i)
            for (Eigen::Index k = 0; k < dofs; ++k) {
                double v = 0.5 * (own(i, k) + own(k, i));
                for (int j = 0; j < 6; ++j) {
                    v -= rigid(i, j) * ar(k, j) + ar(i, j) * rigid(k, j);
                    for (int l = 0; l < 6; ++l) v += rigid(i, j) * rar(j, l) * rigid(k, l);
                }
                projected(i, k) = v;
            }
        double s = 0.0;
        for (Eigen::Index i = 0; i < dofs; ++i) s += projected(i, i);
        s /= static_cast<double>(dofs - 6);
        for (Eigen::Index i = 0; i < dofs; ++i)
            for (Eigen::Index k = 0; k < dofs; ++k)
                for (int j = 0; j < 6; ++j) projected(i, k) += s * rigid(i, j) * rigid(k, j);
        for (Eigen::Index i = 0; i < dofs; ++i)  // exactly symmetric for the rotations
            for (Eigen::Index k = 0; k < i; ++k)
                projected(i, k) = projected(k, i) = 0.5 * (projected(i, k) + projected(k, i));
        const Eigen::VectorXd& ev = eigen.of(projected);
        const double lowest = ev.minCoeff(), highest = ev.maxCoeff();
        return lowest > 0.0 ? inertia_rounding_headroom * std::numeric_limits<double>::epsilon() * (highest / lowest)
                            : std::numeric_limits<double>::infinity();
    }
};

// Lone tet_p2 slivers on consistent mass, free, failed every step at any
// time step from det J / L^3 of 3.5e-5 down and stepped at some from 5.3e-5
// up. Below this bound, a factor 2.6 under the thinnest that stepped, the
// note says that a shorter step cannot save such an element free: a pin can.
inline constexpr double consistent_p2_shape_bound = 2e-5;

// det J / L^3 of a tet from its four corners (the first four nodes).
template <class Nodes>
double corner_shape_measure(const Nodes& X) {
    Mat3 J;
    for (int k = 0; k < 3; ++k) J.col(k) = (X.row(k + 1) - X.row(0)).transpose();
    double longest = 0.0;
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) longest = std::max(longest, (X.row(a) - X.row(b)).norm());
    return std::abs(det3(J)) / (longest * longest * longest);
}

// Physical gradients, point weights and the trace of the scalar stiffness.
template <S K>
double measure(const KindQuadrature<K>& rule, const Eigen::Matrix<double, ElementKindTraits<K>::n, 3>& X,
               std::array<Eigen::Matrix<double, ElementKindTraits<K>::n, 3>, ElementKindTraits<K>::Q>& g,
               std::array<double, ElementKindTraits<K>::Q>& c, double& volume) {
    double trace = 0.0;
    volume = 0.0;
    for (int q = 0; q < ElementKindTraits<K>::Q; ++q) {
        const Mat3 J = X.transpose() * rule.G[q];
        const double d = det3(J);
        g[q] = rule.G[q] * (cofactor3(J).transpose() / d);
        c[q] = rule.w[q] * d;
        trace += c[q] * g[q].squaredNorm();
        volume += c[q];
    }
    return trace;
}

// For an element that shares its nodes the call cannot tell: its neighbours,
// pins and contacts may hold what the mass of its nodes cannot. The body keeps
// a note on the element whose stiffest mode outweighs that mass the most, for
// the message of a step that fails to factor; empty when none does. Elements
// that pass on their own mass pass on their nodes' (which include it), and
// the trace bounds the stiffest mode from above: only the rest are solved for.
template <S K>
FactorizationNote attached_note(double dt, const RowMatX3d& nodes, const Eigen::Ref<const ElementRows>& elements,
                          const RestLame& lame, double density, double mass_share, const KindQuadrature<K>& rule) {
    constexpr int n = ElementKindTraits<K>::n;
    constexpr int Q = ElementKindTraits<K>::Q;
    using Nodes = Eigen::Matrix<double, n, 3>;
    using Gradients = std::array<Eigen::Matrix<double, n, 3>, Q>;
    const Eigen::Index count = elements.rows();
    const auto gather = [&](Eigen::Index e, Nodes& X) {
        for (int a = 0; a < n; ++a) X.row(a) = nodes.row(elements(e, a));
    };
    std::vector<std::uint8_t> suspect(static_cast<std::size_t>(count), 0);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, count), [&](const tbb::blocked_range<Eigen::Index>& r) {
        Nodes X;
        Gradients g;
        std::array<double, Q> c;
        for (Eigen::Index e = r.begin(); e != r.end(); ++e) {
            gather(e, X);
            double volume = 0.0;
            const double trace = measure<K>(rule, X, g, c, volume);
            const auto [mu, lam] = lame(X.colwise().mean().transpose());
            suspect[static_cast<std::size_t>(e)] =
                rounding_over_inertia((lam + 2.0 * mu) * trace, density * volume * mass_share, dt) > 1.0;
        }
    });
    if (std::find(suspect.begin(), suspect.end(), std::uint8_t{1}) == suspect.end()) return {};
    std::vector<double> mass(static_cast<std::size_t>(nodes.rows()), 0.0);
    {
        Nodes X;
        for (Eigen::Index e = 0; e < count; ++e) {
            gather(e, X);
            const auto v = lumped_volumes<K>(X);
            for (int a = 0; a < n; ++a)
                mass[static_cast<std::size_t>(elements(e, a))] += density * v[static_cast<std::size_t>(a)];
        }
    }
    // Each element writes its own ratio; the worst is taken in element order.
    std::vector<double> ratio(static_cast<std::size_t>(count), 0.0);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, count), [&](const tbb::blocked_range<Eigen::Index>& r) {
        Nodes X;
        Gradients g;
        std::array<double, Q> c;
        Eigen::MatrixXd scalar(n, n);
        SmallEigen eigen;
        for (Eigen::Index e = r.begin(); e != r.end(); ++e) {
            if (!suspect[static_cast<std::size_t>(e)]) continue;
            gather(e, X);
            double volume = 0.0, m = 0.0;
            const double trace = measure<K>(rule, X, g, c, volume);
            for (int a = 0; a < n; ++a) m += mass[static_cast<std::size_t>(elements(e, a))];
            m *= mass_share;
            const auto [mu, lam] = lame(X.colwise().mean().transpose());
            const double modulus = lam + 2.0 * mu;
            if (!(modulus > 0.0) || rounding_over_inertia(modulus * trace, m, dt) <= 1.0) continue;
            scalar.setZero();
            for (int q = 0; q < Q; ++q) scalar.noalias() += c[q] * (g[q] * g[q].transpose());
            ratio[static_cast<std::size_t>(e)] = rounding_over_inertia(modulus * eigen.of(scalar).maxCoeff(), m, dt);
        }
    });
    const auto worst = std::max_element(ratio.begin(), ratio.end());
    if (!(*worst > 1.0)) return {};
    const Eigen::Index e = worst - ratio.begin();
    Nodes X;
    gather(e, X);
    Gradients g;
    std::array<double, Q> c;
    double volume = 0.0, m = 0.0;
    measure<K>(rule, X, g, c, volume);
    for (int a = 0; a < n; ++a) m += mass[static_cast<std::size_t>(elements(e, a))];
    return {fmt::format(
                "its element {} (rest volume {:.6g} m^3, {:.4g} kg on its nodes) is the thinnest for that mass at dt "
                "= {:.6g} s ({:g} eps k dt^2 / m is {:.4g}, above 1): a direct solve can round its stiffest mode past "
                "what the mass holds where nothing else holds it; ",
                e, volume, m * mass_share, dt, inertia_rounding_headroom, *worst),
            "thicken it or mesh around it, or take a smaller time step"};
}

// Weighs every lone element by what its own mass holds (see
// rounding_over_inertia): its stiffness is the wave modulus lam + 2 mu times
// the largest eigenvalue of its scalar stiffness sum_q w_q det J_q g_q g_q^T
// (g_q the physical shape gradients), which the trace bounds from above: only
// elements the trace flags are solved for it. The worst one is named; without
// one, the attached element that most outweighs its nodes' mass is.
//
// Consistent mass holds a thin mode with less than the lumped mass: measured
// on lone slivers, quadratic hexes on consistent mass fail where their lumped
// ratio is 3.5 (hex_q2) and 15 (serendipity) times lower than on lumped mass,
// so their mass is taken at 1/4 and 1/16. A tet_p2's 4-point rule leaves its
// consistent mass singular: a lone one is judged by the matrix the solve
// factors for it, its own mass / dt^2 plus its stiffness at rest, whose
// eigenvalue ratio must stay within 1 / (headroom eps).
//
// Nothing is refused here: a pin, a support or contact added later may hold
// what the element's own mass cannot (with three nodes of a sliver pinned,
// only its apex is left, and that factors), so the element is named only when
// a step fails to factor, with the cure.
template <S K>
FactorizationNote thin_kind_note(double dt, const RowMatX3d& nodes, const Eigen::Ref<const ElementRows>& elements,
                                 const RestLame& lame, double density, bool consistent) {
    constexpr int n = ElementKindTraits<K>::n;
    constexpr int Q = ElementKindTraits<K>::Q;
    constexpr bool quadratic = K == S::tet_p2 || K == S::hex_q2_serendipity || K == S::hex_q2;
    const double mass_share = !consistent || !quadratic    ? 1.0
                              : K == S::hex_q2             ? 0.25
                              : K == S::hex_q2_serendipity ? 1.0 / 16.0
                                                           : 1.0;
    const Eigen::Index count = elements.rows();
    std::vector<std::int32_t> uses(static_cast<std::size_t>(nodes.rows()), 0);
    for (Eigen::Index e = 0; e < count; ++e)
        for (int a = 0; a < n; ++a) ++uses[static_cast<std::size_t>(elements(e, a))];
    std::vector<Eigen::Index> lone;
    for (Eigen::Index e = 0; e < count; ++e) {
        bool alone = true;
        for (int a = 0; a < n && alone; ++a) alone = uses[static_cast<std::size_t>(elements(e, a))] == 1;
        if (alone) lone.push_back(e);
    }

    const KindQuadrature<K> rule = kind_quadrature<K>();
    using Nodes = Eigen::Matrix<double, n, 3>;
    using Gradients = std::array<Eigen::Matrix<double, n, 3>, Q>;
    // A lone element's nodes carry its own lumped mass and nothing else.
    const auto lone_mass = [&](const Nodes& X) {
        double m = 0.0;
        const auto v = lumped_volumes<K>(X);
        for (int a = 0; a < n; ++a) m += density * v[static_cast<std::size_t>(a)];
        return m * mass_share;
    };
    // Blocks mu (g_a . g_b) I + mu g_b g_a^T + lam g_a g_b^T of the linear
    // elastic stiffness, on the mass / dt^2 the solve gives the element: a
    // tet_p2's consistent mass, else its nodes' lumped share.
    const auto own_matrix = [&](const Nodes& X, const Gradients& g, const std::array<double, Q>& c, double mu,
                                double lam, Eigen::MatrixXd& own) {
        own.setZero(3 * n, 3 * n);
        bool lumped = true;
        if constexpr (K == S::tet_p2) {
            if (consistent) {
                const Eigen::Matrix<double, n, n> M = tet_p2_element_mass(X, density);
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b)
                        own.block<3, 3>(3 * a, 3 * b).diagonal().setConstant(M(a, b) / (dt * dt));
                lumped = false;
            }
        }
        if (lumped) {
            const auto v = lumped_volumes<K>(X);
            for (int a = 0; a < n; ++a)
                own.block<3, 3>(3 * a, 3 * a).diagonal().setConstant(density * v[static_cast<std::size_t>(a)] *
                                                                     mass_share / (dt * dt));
        }
        for (int q = 0; q < Q; ++q) add_elastic_point(own, g[q], c[q], mu, lam);
    };
    const auto own_ratio = [](double lowest, double highest) {
        return lowest > 0.0 ? inertia_rounding_headroom * std::numeric_limits<double>::epsilon() * (highest / lowest)
                            : std::numeric_limits<double>::infinity();
    };
    // Each lone element writes its own ratio; the worst is taken in element
    // order, so the note is the same for any thread count.
    std::vector<double> ratios(lone.size(), 0.0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lone.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        Nodes X;
        Gradients g;
        std::array<double, Q> c;
        Eigen::MatrixXd scalar(n, n), own;
        SmallEigen eigen;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const Eigen::Index e = lone[i];
            for (int a = 0; a < n; ++a) X.row(a) = nodes.row(elements(e, a));
            double volume = 0.0;
            const double trace = measure<K>(rule, X, g, c, volume);
            const auto [mu, lam] = lame(X.colwise().mean().transpose());
            double ratio = 0.0;
            if (K == S::tet_p2 && consistent) {
                own_matrix(X, g, c, mu, lam, own);
                const Eigen::VectorXd& ev = eigen.of(own);
                ratio = own_ratio(ev.minCoeff(), ev.maxCoeff());
            } else if (const double modulus = lam + 2.0 * mu; modulus > 0.0) {
                const double m = lone_mass(X);
                if (rounding_over_inertia(modulus * trace, m, dt) > 1.0) {
                    scalar.setZero();
                    for (int q = 0; q < Q; ++q) scalar.noalias() += c[q] * (g[q] * g[q].transpose());
                    ratio = rounding_over_inertia(modulus * eigen.of(scalar).maxCoeff(), m, dt);
                }
            }
            ratios[i] = ratio;
        }
    });
    const auto worst = std::max_element(ratios.begin(), ratios.end());
    if (worst == ratios.end() || !(*worst > 1.0))
        return attached_note<K>(dt, nodes, elements, lame, density, mass_share, rule);
    const Eigen::Index e = lone[static_cast<std::size_t>(worst - ratios.begin())];
    Nodes X;
    for (int a = 0; a < n; ++a) X.row(a) = nodes.row(elements(e, a));
    Gradients g;
    std::array<double, Q> c;
    double volume = 0.0;
    measure<K>(rule, X, g, c, volume);
    // A sliver's own deformation modes may span more than double precision
    // resolves once its rigid motion is held: then only a pin on its broad
    // face (or a thicker element) saves it.
    bool sliver = false;
    if (K == S::tet_p2 && consistent) {
        sliver = corner_shape_measure(X) < consistent_p2_shape_bound;
    } else {
        const auto [mu, lam] = lame(X.colwise().mean().transpose());
        Eigen::MatrixXd own;
        SmallEigen eigen;
        DeformationSpread spread;
        own_matrix(X, g, c, mu, lam, own);
        sliver = spread.of(own, X, eigen) > 1.0;
    }
    const char* measure_text = K == S::tet_p2 && consistent ? "eps times the eigenvalue ratio of M / dt^2 + K"
                                                            : "eps k dt^2 / m";
    return {fmt::format("its element {} (rest volume {:.6g} m^3, {:.4g} kg on its nodes) shares no node with the rest "
                        "of the body, and only that mass holds its rigid motion at dt = {:.6g} s ({:g} {} is {:.4g}, "
                        "above 1): a direct solve rounds its stiffness past what the mass holds; ",
                        e, volume, lone_mass(X), dt, inertia_rounding_headroom, measure_text, *worst),
            sliver ? "pin its broad face (all but one of its corners) or thicken it, or take a smaller time step"
                   : "pin it or rest it on a contact, or take a smaller time step"};
}

}  // namespace

FactorizationNote thin_element_note(SolidDiscretization kind, double dt, const RowMatX3d& nodes,
                                    const Eigen::Ref<const ElementRows>& elements, const RestLame& lame,
                                    double density, bool consistent) {
    if (!(dt > 0.0)) return {};
    switch (kind) {
        case S::hex_q1: return thin_kind_note<S::hex_q1>(dt, nodes, elements, lame, density, consistent);
        case S::tet_p1: return thin_kind_note<S::tet_p1>(dt, nodes, elements, lame, density, consistent);
        case S::tet_p2: return thin_kind_note<S::tet_p2>(dt, nodes, elements, lame, density, consistent);
        case S::hex_q2_serendipity:
            return thin_kind_note<S::hex_q2_serendipity>(dt, nodes, elements, lame, density, consistent);
        case S::hex_q2: return thin_kind_note<S::hex_q2>(dt, nodes, elements, lame, density, consistent);
    }
    return {};
}

}  // namespace quoril::fem
