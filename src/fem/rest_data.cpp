/*
 * Turns one body's rest mesh, density and material grid into the per-element data that its elastic
 * group and the solid hold. extract_body takes each element through one path: corner positions,
 * material samples, a Jacobian per quadrature point, then physical gradients and point weights.
 * Those same weights feed the lumped volumes and, for quadratic kinds on consistent mass, the
 * element mass matrix. Results go to existing slots by index and nodal sums are accumulated, so
 * the caller must have sized the arrays and zeroed the sums beforehand. The helpers at the end
 * reuse the weight and lumping steps for a single element and write no shared state.
 */
#include "fem/rest_data.hpp"

#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/world.hpp"
#include "fem/material_sampling.hpp"
#include "fem/solid_components.hpp"
#include "fem/tet_p2_quadrature.hpp"
#include "geometry/grid_sampling.hpp"
#include "geometry/mat3_kernels.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril {
namespace {

using S = SolidDiscretization;

// The quadrature rule of a kind with its reference gradients and shape values
// at every point, built once.
template <S K>
struct KindRule {
    static constexpr int n = ElementKindTraits<K>::n;
    static constexpr int Q = ElementKindTraits<K>::Q;
    // Row a of G[q] is the gradient of node a's shape function in reference coordinates; N[q][a]
    // is its value at the same point.
    std::array<Eigen::Matrix<double, n, 3>, Q> G;
    std::array<Eigen::Matrix<double, n, 1>, Q> N;
    std::array<double, Q> weight;
};

template <S K>
const KindRule<K>& kind_rule() {
    // A function-local static is initialised once even under concurrent first calls, and it lives
    // until the program ends, so references into it can be handed out.
    static const KindRule<K> rule = [] {
        KindRule<K> r;
        if constexpr (K == S::hex_q1) {
            const auto pts = gauss_legendre_2x2x2();
            for (int q = 0; q < 8; ++q) {
                r.G[q] = hex_q1_shape_gradients(pts[q].xi, pts[q].eta, pts[q].zeta);
                r.N[q] = hex_q1_shape_values(pts[q].xi, pts[q].eta, pts[q].zeta);
                r.weight[q] = pts[q].weight;
            }
        } else if constexpr (K == S::tet_p1) {
            // Linear shape functions have constant gradients, so one point suffices. At the
            // centroid each of the four equals 1/4, and 1/6 is the volume of the reference tet.
            r.G[0] = tet_p1_shape_gradients();
            r.N[0] = Eigen::Matrix<double, 4, 1>::Constant(0.25);
            r.weight[0] = 1.0 / 6.0;
        } else if constexpr (K == S::tet_p2) {
            for (int q = 0; q < 4; ++q) {
                const auto& p = tet_p2_quadrature[q];
                r.G[q] = tet_p2_shape_gradients(p.a, p.b, p.c);
                r.N[q] = tet_p2_shape_values(p.a, p.b, p.c);
                r.weight[q] = p.weight;
            }
        } else {
            // Both quadratic hexes land here and share the 27-point rule; they differ in node
            // count and shape functions.
            const auto pts = gauss_legendre_3x3x3();
            for (int q = 0; q < 27; ++q) {
                if constexpr (K == S::hex_q2_serendipity) {
                    r.G[q] = hex_q2_serendipity_shape_gradients(pts[q].xi, pts[q].eta, pts[q].zeta);
                    r.N[q] = hex_q2_serendipity_shape_values(pts[q].xi, pts[q].eta, pts[q].zeta);
                } else {
                    r.G[q] = hex_q2_shape_gradients(pts[q].xi, pts[q].eta, pts[q].zeta);
                    r.N[q] = hex_q2_shape_values(pts[q].xi, pts[q].eta, pts[q].zeta);
                }
                r.weight[q] = pts[q].weight;
            }
        }
        return r;
    }();
    return rule;
}

// The connectivity component of each kind, in SolidDiscretization order.
template <S K>
using ElementComponentOf = std::tuple_element_t<
    static_cast<std::size_t>(K),
    std::tuple<HexElements, TetElements, TetP2Elements, HexQ2SerendipityElements, HexQ2Elements>>;

// Samples the grid at the element's rest positions, one parameter set per quadrature point in the
// rule's point order, so entry q belongs with G[q] and w[q].
template <S K, class P>
std::array<P, ElementKindTraits<K>::Q> sample_element(const Eigen::Matrix<double, ElementKindTraits<K>::n, 3>& X,
                                                      const GridField<P>& grid) {
    if constexpr (K == S::hex_q1) {
        if constexpr (std::is_same_v<P, FungParams>) return sample_fung_grid_hex_q1(X, grid);
        else return sample_lame_grid_hex_q1(X, grid);
    } else if constexpr (K == S::tet_p1) {
        // The braces wrap the single centroid sample into the one-entry array that Q = 1 asks for.
        if constexpr (std::is_same_v<P, FungParams>) return {grid.sample(tet_p1_centroid(X))};
        else return {sample_lame_grid_tet_p1(X, grid)};
    } else if constexpr (K == S::tet_p2) {
        if constexpr (std::is_same_v<P, FungParams>) return sample_fung_grid_tet_p2(X, grid);
        else return sample_lame_grid_tet_p2(X, grid);
    } else if constexpr (K == S::hex_q2_serendipity) {
        if constexpr (std::is_same_v<P, FungParams>) return sample_fung_grid_hex_q2_serendipity(X, grid);
        else return sample_lame_grid_hex_q2_serendipity(X, grid);
    } else {
        if constexpr (std::is_same_v<P, FungParams>) return sample_fung_grid_hex_q2(X, grid);
        else return sample_lame_grid_hex_q2(X, grid);
    }
}

// The point's share of the rest volume: weight x det J, tet_p1 det J / 6.
template <S K>
double point_weight(double detJ, double rule_weight) {
    // Dividing by 6 rounds once, while multiplying by the stored 1/6, itself already rounded,
    // would round twice. The rule's weight is therefore not read for this kind.
    if constexpr (K == S::tet_p1) return detJ / 6.0;
    else return detJ * rule_weight;
}

// Entry (i, j) is the derivative of rest coordinate i along reference direction j, summed over the
// nodes. Its determinant is the local volume ratio and is positive when the node order is
// right-handed.
template <S K>
Eigen::Matrix3d rest_jacobian(const Eigen::Matrix<double, ElementKindTraits<K>::n, 3>& X,
                              const Eigen::Matrix<double, ElementKindTraits<K>::n, 3>& G) {
    if constexpr (K == S::tet_p1) {
        // The edges from node 0 are the columns, so G is not needed. Corners at the origin and at
        // the unit points of x, y and z give the identity, det 1 and volume 1/6; swapping two of
        // them gives det -1.
        Eigen::Matrix3d J;
        J.col(0) = (X.row(1) - X.row(0)).transpose();
        J.col(1) = (X.row(2) - X.row(0)).transpose();
        J.col(2) = (X.row(3) - X.row(0)).transpose();
        return J;
    } else {
        return X.transpose() * G;
    }
}

// Point weights of an element without the degeneracy test (the pure helpers).
template <S K>
std::array<double, ElementKindTraits<K>::Q> point_weights(const Eigen::Matrix<double, ElementKindTraits<K>::n, 3>& X) {
    const KindRule<K>& rule = kind_rule<K>();
    std::array<double, ElementKindTraits<K>::Q> w{};
    // The sign of the determinant is kept, so an inverted element yields negative weights here,
    // where extract_body throws.
    for (int q = 0; q < rule.Q; ++q) w[q] = point_weight<K>(det3(rest_jacobian<K>(X, rule.G[q])), rule.weight[q]);
    return w;
}

// Lumped volumes from the point weights.
template <S K>
std::array<double, ElementKindTraits<K>::n> lumped_volumes(const std::array<double, ElementKindTraits<K>::Q>& w) {
    constexpr int n = ElementKindTraits<K>::n;
    constexpr int Q = ElementKindTraits<K>::Q;
    const KindRule<K>& rule = kind_rule<K>();
    std::array<double, n> v{};
    if constexpr (K == S::tet_p1) {
        const double V = w[0];
        for (int a = 0; a < 4; ++a) v[a] = V / 4.0;
    } else if constexpr (K == S::hex_q1) {
        // Shape functions sum to one at every point, so the nodal volumes add up to the sum of w.
        // A unit cube has eight weights of 1/8 and gives each node 1/8.
        for (int a = 0; a < n; ++a) {
            double s = 0.0;
            for (int q = 0; q < Q; ++q) s += rule.N[q][a] * w[q];
            v[a] = s;
        }
    } else {
        // Row sums would give each corner of a straight ten-node tet -V/20, a negative mass.
        // Squared shape values cannot go negative under positive weights, so this branch uses the
        // mass matrix diagonal instead.
        double V = 0.0;
        for (int q = 0; q < Q; ++q) V += w[q];
        std::array<double, n> D{};
        double sumD = 0.0;
        for (int k = 0; k < n; ++k) {
            double d = 0.0;
            for (int q = 0; q < Q; ++q) d += w[q] * (rule.N[q][k] * rule.N[q][k]);
            D[k] = d;
        }
        for (int k = 0; k < n; ++k) sumD += D[k];
        // Scaling by V / sumD restores the total: a node holding a tenth of sumD receives a tenth
        // of V. Density is left out because it would cancel in the ratio.
        for (int k = 0; k < n; ++k) v[k] = V * D[k] / sumD;
    }
    return v;
}

// Entry (a, b) is density times the integral of N_a N_b. The matrix is symmetric, couples nodes
// rather than coordinates, and applies alike to x, y and z; its entries sum to density times
// volume.
template <S K>
Eigen::Matrix<double, ElementKindTraits<K>::n, ElementKindTraits<K>::n> element_mass(
    const std::array<double, ElementKindTraits<K>::Q>& w, double density) {
    constexpr int n = ElementKindTraits<K>::n;
    const KindRule<K>& rule = kind_rule<K>();
    Eigen::Matrix<double, n, n> M = Eigen::Matrix<double, n, n>::Zero();
    // noalias skips a temporary, which is valid because the right side does not read M.
    for (int q = 0; q < rule.Q; ++q) M.noalias() += w[q] * (rule.N[q] * rule.N[q].transpose());
    return density * M;
}

// Fills the slots of one body. The sums in solid grow with each call, so running it twice for the
// same body would double that body's volumes and masses.
template <S K, class P>
void extract_body(const Registry& reg, const FemBodyRange& body, std::int32_t first_consistent_slot, bool consistent,
                  ElasticGroup& group, fem::SolidData& solid) {
    constexpr int n = ElementKindTraits<K>::n;
    constexpr int Q = ElementKindTraits<K>::Q;
    constexpr bool quadratic = K == S::tet_p2 || K == S::hex_q2_serendipity || K == S::hex_q2;
    using Elements = ElementComponentOf<K>;

    const RestPositions& rest = component_or_throw<RestPositions>(reg, body.entity);
    const Elements& elements =
        component_or_throw<Elements>(reg, body.entity);
    const double density = component_or_throw<Density>(reg, body.entity).value;
    const GridField<P>& grid = component_or_throw<GridField<P>>(reg, body.entity);

    // The typed records of the group; the driver pairs extractors with groups.
    std::vector<ElasticElementData<n, Q, P>>* records = nullptr;
    Eigen::Matrix<std::int32_t, n, Eigen::Dynamic>* connectivity = nullptr;
    // The visitor exposes the group's concrete type. Kind and record type must both match, and the
    // constexpr test discards the assignments for other groups, where the pointer types would not
    // agree.
    visit_elastic_group(group, [&](auto& typed) {
        using G = std::remove_reference_t<decltype(typed)>;
        if constexpr (G::kind_value == K && std::is_same_v<typename G::Record, ElasticElementData<n, Q, P>>) {
            records = &typed.elements;
            connectivity = &typed.connectivity;
        }
    });
    // Both pointers are set together, so testing one covers both. A mismatched group is refused
    // before any slot is written.
    if (!records)
        throw std::runtime_error("fem::extract_solids: " + group.name + " does not hold " +
                                 std::string(ElementKindTraits<K>::word) + " elements of this material");

    ConsistentInertiaGroupImpl<K>* inertia = nullptr;
    // Linear kinds ignore the consistent flag and contribute lumped mass alone.
    if constexpr (quadratic) {
        if (consistent) {
            for (auto& g : solid.inertia_groups) {
                if (g->kind == static_cast<std::int32_t>(K)) {
                    // The cast relies on the kind tag naming the concrete group type. Without a
                    // match inertia stays null and the loop stores no mass matrix.
                    inertia = static_cast<ConsistentInertiaGroupImpl<K>*>(g.get());
                    break;
                }
            }
        }
    } else {
        (void)first_consistent_slot;
        (void)consistent;
    }

    if (body.element_count < 1) return;
    const KindRule<K>& rule = kind_rule<K>();

    for (std::int32_t e = 0; e < body.element_count; ++e) {
        // e counts within the body and s within the group: with first_element 100, element 3 goes
        // to slot 103.
        const std::int32_t s = body.first_element + e;
        std::int32_t global[n];
        for (int a = 0; a < n; ++a) {
            // Element rows hold body-local node ids; with first_node 50, local node 7 becomes 57.
            // The rest positions below belong to the body alone and are read with the local id.
            global[a] = body.first_node + elements.value(e, a);
            (*connectivity)(a, s) = global[a];
        }
        Eigen::Matrix<double, n, 3> X;
        for (int a = 0; a < n; ++a) X.row(a) = rest.value.row(elements.value(e, a));

        auto& rec = (*records)[static_cast<std::size_t>(s)];
        rec.params = sample_element<K, P>(X, grid);

        std::array<double, Q> w{};
        for (int q = 0; q < Q; ++q) {
            const Eigen::Matrix3d J = rest_jacobian<K>(X, rule.G[q]);
            const double detJ = det3(J);
            // The negated comparison also catches NaN. A throw leaves earlier elements' slots and
            // nodal sums written, so the solid under construction cannot be used afterwards.
            if (!(detJ > 0.0)) throw std::runtime_error("fem::extract_solids: degenerate element (detJ <= 0)");
            const Eigen::Matrix3d Jinv = cofactor3(J).transpose() / detJ;
            // Chain rule: reference gradients times the inverse Jacobian give gradients per unit
            // of rest length. For a hex_q1 cube of edge 0.5, J is 0.25 I, so gradients grow
            // fourfold and each of the eight weights is 1/64, together 0.125.
            rec.grad(q) = rule.G[q] * Jinv;
            w[q] = point_weight<K>(detJ, rule.weight[q]);
            rec.w_detJ[q] = w[q];
        }

        const std::array<double, n> v = lumped_volumes<K>(w);
        for (int a = 0; a < n; ++a) {
            // Neighbouring elements share nodes, hence the accumulation. Using the elastic term's
            // own weights keeps the nodal volumes summing to the volume it integrates over.
            solid.nodal_volume[global[a]] += v[a];
            solid.lumped_mass[global[a]] += density * v[a];
        }

        if constexpr (quadratic) {
            if (inertia) {
                // The inertia group is matched by kind alone, the elastic group by kind and
                // parameter type, so the same element can have different slots in the two.
                const std::int32_t slot = first_consistent_slot + e;
                auto& mrec = inertia->elements[static_cast<std::size_t>(slot)];
                const Eigen::Matrix<double, n, n> M = element_mass<K>(w, density);
                // The map writes straight into the record's storage, which must hold n * n
                // doubles; symmetry makes row or column order irrelevant.
                Eigen::Map<Eigen::Matrix<double, n, n>>(mrec.mass.data()) = M;
                for (int a = 0; a < n; ++a) {
                    mrec.nodes[a] = global[a];
                    inertia->connectivity(a, slot) = global[a];
                }
                // Extraction has no predicted positions or time step to bind, so both pointers
                // start null and must be set before anything reads through them.
                mrec.x_hat = nullptr;
                mrec.dt = nullptr;
            }
        }
    }
}

}  // namespace

// Gives each pairing of kind and parameter type a plain function with one common signature, so
// callers outside need not see the template.
#define QUORIL_FEM_DEFINE_EXTRACTOR(name, kind, params)                                                      \
    void name(const Registry& registry, const FemBodyRange& body, std::int32_t first_consistent_slot,             \
              bool consistent, ElasticGroup& group, fem::SolidData& solid) {                                \
        extract_body<S::kind, params>(registry, body, first_consistent_slot, consistent, group, solid);        \
    }
QUORIL_FEM_DEFINE_EXTRACTOR(extract_hex_q1_lame, hex_q1, LameParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_hex_q1_fung, hex_q1, FungParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_tet_p1_lame, tet_p1, LameParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_tet_p1_fung, tet_p1, FungParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_tet_p2_lame, tet_p2, LameParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_tet_p2_fung, tet_p2, FungParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_hex_q2_serendipity_lame, hex_q2_serendipity, LameParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_hex_q2_serendipity_fung, hex_q2_serendipity, FungParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_hex_q2_lame, hex_q2, LameParams)
QUORIL_FEM_DEFINE_EXTRACTOR(extract_hex_q2_fung, hex_q2, FungParams)
#undef QUORIL_FEM_DEFINE_EXTRACTOR

std::array<double, 8> hex_q1_nodal_volumes(const Eigen::Matrix<double, 8, 3>& X) {
    // Node order follows the rows of X. The lumped kinetic energy test calls these helpers, so it
    // weighs nodes with the same lumping that extraction uses.
    return lumped_volumes<S::hex_q1>(point_weights<S::hex_q1>(X));
}
std::array<double, 4> tet_p1_nodal_volumes(const Eigen::Matrix<double, 4, 3>& X) {
    return lumped_volumes<S::tet_p1>(point_weights<S::tet_p1>(X));
}
std::array<double, 10> tet_p2_hrz_volumes(const Eigen::Matrix<double, 10, 3>& X) {
    return lumped_volumes<S::tet_p2>(point_weights<S::tet_p2>(X));
}
std::array<double, 20> hex_q2_serendipity_hrz_volumes(const Eigen::Matrix<double, 20, 3>& X) {
    return lumped_volumes<S::hex_q2_serendipity>(point_weights<S::hex_q2_serendipity>(X));
}
std::array<double, 27> hex_q2_hrz_volumes(const Eigen::Matrix<double, 27, 3>& X) {
    return lumped_volumes<S::hex_q2>(point_weights<S::hex_q2>(X));
}

Eigen::Matrix<double, 10, 10> tet_p2_element_mass(const Eigen::Matrix<double, 10, 3>& X, double density) {
    // Goes through the same element_mass as extraction, so a consistent body's kinetic energy is
    // measured with the matrices its records store.
    return element_mass<S::tet_p2>(point_weights<S::tet_p2>(X), density);
}
Eigen::Matrix<double, 20, 20> hex_q2_serendipity_element_mass(const Eigen::Matrix<double, 20, 3>& X,
                                                              double density) {
    return element_mass<S::hex_q2_serendipity>(point_weights<S::hex_q2_serendipity>(X), density);
}
Eigen::Matrix<double, 27, 27> hex_q2_element_mass(const Eigen::Matrix<double, 27, 3>& X, double density) {
    return element_mass<S::hex_q2>(point_weights<S::hex_q2>(X), density);
}

template <SolidDiscretization K>
const std::array<Eigen::Matrix<double, ElementKindTraits<K>::n, 3>, ElementKindTraits<K>::Q>& quadrature_gradients() {
    // Returns a reference into the static rule, so nothing is copied and the result stays valid
    // for the whole run.
    return kind_rule<K>().G;
}
// The template body is defined here, so other source files can link against just the kinds
// instantiated below. A caller needing another kind, hex_q1 included, needs a line added; the
// array sizes must match that kind's n and Q.
template const std::array<Eigen::Matrix<double, 4, 3>, 1>& quadrature_gradients<S::tet_p1>();
template const std::array<Eigen::Matrix<double, 10, 3>, 4>& quadrature_gradients<S::tet_p2>();
template const std::array<Eigen::Matrix<double, 20, 3>, 27>& quadrature_gradients<S::hex_q2_serendipity>();
template const std::array<Eigen::Matrix<double, 27, 3>, 27>& quadrature_gradients<S::hex_q2>();

}  // namespace quoril
