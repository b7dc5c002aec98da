#include "embedded/nitsche_quad_point.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "core/entity.hpp"
#include "embedded/voxel_lookup.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril {

std::string_view solid_discretization_name(std::int32_t kind) {
    switch (kind) {
        case 0: return "hex_q1";
        case 1: return "tet_p1";
        case 2: return "tet_p2";
        case 3: return "hex_q2_serendipity";
        case 4: return "hex_q2";
        default: throw std::runtime_error("fem: unknown SolidDiscretization");
    }
}

template <ElementOrder O>
const ElasticGroup& check_pin_surface_discretization(const fem::SolidData& solid, const FemBodyRange& body) {
    if (body.group < 0 || static_cast<std::size_t>(body.group) >= solid.elastic_groups.size() ||
        !solid.elastic_groups[static_cast<std::size_t>(body.group)])
        throw std::runtime_error("embedded weak pin: " + entity_to_string(body.entity) +
                                 " has no elastic group in the FEM data");
    const ElasticGroup& g = *solid.elastic_groups[static_cast<std::size_t>(body.group)];
    if (g.kind == static_cast<std::int32_t>(NitscheElement<O>::kind)) return g;
    const std::string_view disc = solid_discretization_name(g.kind);
    throw std::runtime_error("embedded: the weak pin's surface is " + std::string(NitscheElement<O>::word) + " but " +
                             entity_to_string(body.entity) + " is meshed as " + std::string(disc));
}

template const ElasticGroup& check_pin_surface_discretization<ElementOrder::Linear>(const fem::SolidData&,
                                                                                   const FemBodyRange&);
template const ElasticGroup& check_pin_surface_discretization<ElementOrder::Quadratic>(const fem::SolidData&,
                                                                                      const FemBodyRange&);
template const ElasticGroup& check_pin_surface_discretization<ElementOrder::QuadraticSerendipity>(
    const fem::SolidData&, const FemBodyRange&);

namespace {

template <ElementOrder O>
void shape_data(double xi, double eta, double zeta, double* values, double* gradients) {
    constexpr int n = NitscheElement<O>::n;
    Eigen::Map<Eigen::Matrix<double, n, 1>> v(values);
    Eigen::Map<Eigen::Matrix<double, n, 3>> g(gradients);
    if constexpr (O == ElementOrder::Linear) {
        v = hex_q1_shape_values(xi, eta, zeta);
        g = hex_q1_shape_gradients(xi, eta, zeta);
    } else if constexpr (O == ElementOrder::Quadratic) {
        v = hex_q2_shape_values(xi, eta, zeta);
        g = hex_q2_shape_gradients(xi, eta, zeta);
    } else {
        v = hex_q2_serendipity_shape_values(xi, eta, zeta);
        g = hex_q2_serendipity_shape_gradients(xi, eta, zeta);
    }
}

// The six-point rule of degree four on a triangle: barycentric coordinates
// and the share of the area each point carries.
struct QuadraticRulePoint {
    double l[3];
    double weight;
};
constexpr double rule_a = 0.44594849091596488632, rule_b = 0.091576213509770743460;
constexpr double rule_wa = 0.22338158967801146570, rule_wb = 1.0 / 3.0 - rule_wa;
constexpr QuadraticRulePoint quadratic_rule[6] = {
    {{rule_a, rule_a, 1.0 - 2.0 * rule_a}, rule_wa}, {{1.0 - 2.0 * rule_a, rule_a, rule_a}, rule_wa},
    {{rule_a, 1.0 - 2.0 * rule_a, rule_a}, rule_wa}, {{rule_b, rule_b, 1.0 - 2.0 * rule_b}, rule_wb},
    {{1.0 - 2.0 * rule_b, rule_b, rule_b}, rule_wb}, {{rule_b, 1.0 - 2.0 * rule_b, rule_b}, rule_wb},
};

template <class P, int NP>
void copy_params(const P& p, std::array<double, NP>& out) {
    if constexpr (NP == 4) {
        out = {p.mu0, p.lam, p.mu1, p.gamma};
    } else {
        out = {p.mu, p.lam};
    }
}

}  // namespace

template <ElementOrder O, MaterialModel M>
void build_nitsche_points(const fem::SolidData& solid, const EmbeddedSurface& surf, const NitscheConfig& cfg,
                          const Eigen::Ref<const NitscheTargetRows>& initial_targets, PointNodeRows& point_nodes,
                          std::vector<NitscheQuadPointOf<O, M>>& points, const FemBodyRange& body,
                          std::vector<PinBaryRow>* bary) {
    constexpr int n = NitscheElement<O>::n;
    using Group = ElasticGroupImpl<NitscheElement<O>::kind, M>;
    using Point = NitscheQuadPointOf<O, M>;
    const ElasticGroup& base = check_pin_surface_discretization<O>(solid, body);
    if (base.material != static_cast<std::int32_t>(M))
        throw std::runtime_error("embedded weak pin: the body's material does not match the term's");
    const Group& group = static_cast<const Group&>(base);

    if (!(surf.voxel_size > 0.0)) throw std::invalid_argument("NitscheWeakPinTerm: surf.voxel_size must be > 0");
    if (!surf.coord_to_elem) throw std::invalid_argument("NitscheWeakPinTerm: surf.coord_to_elem is null");
    if (initial_targets.rows() != surf.V0.rows())
        throw std::invalid_argument("NitscheWeakPinTerm: initial_targets shape must match surf.V0");

    const std::size_t capacity = (O == ElementOrder::Linear ? 3 : 6) * cfg.pin_faces.size();
    points.clear();
    points.reserve(capacity);
    if (bary) {
        bary->clear();
        bary->reserve(capacity);
    }
    std::vector<std::int32_t> rows;
    rows.reserve(capacity * n);
    std::vector<Point> guard_points;
    std::vector<PinBaryRow> guard_bary;
    std::vector<std::int32_t> guard_rows;

    // The hex holding p (an element of the group) and its edge; -1 when p is
    // in no hex of the body and required is false.
    struct Located {
        std::int32_t element = -1;
        double h = 0.0;
    };
    const VoxelCellIndex& index = *surf.coord_to_elem;
    auto holds = [&](std::int32_t e, const Eigen::Vector3d& p) {
        if (e < 0 || e >= body.element_count) return false;
        const std::int32_t* conn =
            group.connectivity.data() + static_cast<std::ptrdiff_t>(body.first_element + e) * n;
        const Eigen::Vector3d X0 = solid.rest_positions.row(conn[0]).transpose();
        const Eigen::Vector3d X6 = solid.rest_positions.row(conn[6]).transpose();
        const double tol = embedded::plane_tolerance * (X6.x() - X0.x());
        return ((p.array() >= X0.array() - tol) && (p.array() <= X6.array() + tol)).all();
    };
    auto locate = [&](const Eigen::Vector3d& p, bool required) {
        std::int32_t e = index.find(p, surf.voxel_size);
        // A point on two or three lattice planes can be given a cell beside
        // it; the cells around it are searched for one that holds it, as the
        // surface's own prolongation does.
        embedded::LatticePoint lp;
        if (e >= 0 && e < body.element_count && !holds(e, p) &&
            embedded::lattice_point(p, surf.voxel_size, index.origin, lp)) {
            auto take = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
                const std::int32_t c = index.at(x, y, z);
                if (!holds(c, p)) return false;
                e = c;
                return true;
            };
            bool found = false;
            for (int c = 0; c < 8 && !found; ++c)
                found = take(lp.cell[0] - (c & 1), lp.cell[1] - ((c >> 1) & 1), lp.cell[2] - ((c >> 2) & 1));
            if (!found) embedded::for_each_across_plane_cell(lp, true, take);
        }
        if (e < 0) {
            if (!required) return Located{};
            throw std::runtime_error(
                "NitscheWeakPinTerm: pinned triangle quadrature point not inside any hex — the input surface "
                "must lie within the voxelized domain");
        }
        if (e >= body.element_count)
            throw std::runtime_error(
                "NitscheWeakPinTerm: hex lookup returned an index outside the body's element range "
                "(slice/surface mismatch)");
        const std::int32_t E = body.first_element + e;
        const std::int32_t* conn = group.connectivity.data() + static_cast<std::ptrdiff_t>(E) * n;
        return Located{E, solid.rest_positions(conn[6], 0) - solid.rest_positions(conn[0], 0)};
    };

    // A pinned triangle is halved across its longest edge until no piece
    // spans more than the voxels it touches: three points on a triangle many
    // voxels wide would load a few hexes with the traction of the whole
    // triangle, which neither holds the face nor keeps the pin's Hessian
    // definite. Halving the longest edge keeps long thin triangles from being
    // cut finer than their width needs. Corners are barycentric weights on
    // the triangle's vertices; each cut halves the area.
    struct Piece {
        std::array<Eigen::Vector3d, 3> corner;
        int depth = 0;
    };
    // A linear body's piece takes its three edge midpoints. A quadratic
    // body's field has nine values on a voxel face, and the midpoints of the
    // two pieces that cover it see only its edge midpoints and centre: the
    // face's corner values would be free to move at no cost to the pin. Six
    // points of a rule exact to degree four leave it no such mode.
    constexpr int rule_points = O == ElementOrder::Linear ? 3 : 6;
    std::vector<Piece> pending;
    static constexpr int edge[3][2] = {{0, 1}, {1, 2}, {2, 0}};  // ab, bc, ca
    for (const std::int32_t f : cfg.pin_faces) {
        if (f < 0 || f >= surf.F.rows())
            throw std::invalid_argument("NitscheWeakPinTerm: pinned face " + std::to_string(f) +
                                        " is outside the surface's triangles");
        const std::int32_t a = surf.F(f, 0), b = surf.F(f, 1), c = surf.F(f, 2);
        const Eigen::Vector3d A = surf.V0.row(a).transpose(), B = surf.V0.row(b).transpose(),
                              C = surf.V0.row(c).transpose();
        const Eigen::Vector3d cross = (B - A).cross(C - A);
        const double t = cross.norm();
        if (!(t > 0.0)) continue;  // a triangle of zero area yields no points
        const Eigen::Vector3d normal = cross / t;
        const Eigen::Vector3d Ta = initial_targets.row(a).transpose(), Tb = initial_targets.row(b).transpose(),
                              Tc = initial_targets.row(c).transpose();
        auto at = [&](const Eigen::Vector3d& w) { return triangle_point(w[0], w[1], w[2], A, B, C); };
        pending.clear();
        pending.push_back(Piece{{Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()}, 0});
        while (!pending.empty()) {
            const Piece piece = pending.back();
            pending.pop_back();
            std::array<Eigen::Vector3d, 3> mid;
            std::array<Located, 3> cell;
            double h = std::numeric_limits<double>::infinity();
            for (int k = 0; k < 3; ++k) {
                mid[k] = 0.5 * (piece.corner[edge[k][0]] + piece.corner[edge[k][1]]);
                cell[k] = locate(at(mid[k]), true);
                h = std::min(h, cell[k].h);
            }
            std::array<Eigen::Vector3d, 3> P;
            Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
            Eigen::Vector3d hi = -lo;
            for (int k = 0; k < 3; ++k) {
                P[k] = at(piece.corner[k]);
                lo = lo.cwiseMin(P[k]);
                hi = hi.cwiseMax(P[k]);
                const Located corner = locate(P[k], false);
                if (corner.element >= 0) h = std::min(h, corner.h);
            }
            if ((hi - lo).maxCoeff() > h * (1.0 + 1e-9)) {
                int longest = 0;
                double length = -1.0;
                for (int k = 0; k < 3; ++k) {
                    const double l = (P[edge[k][1]] - P[edge[k][0]]).squaredNorm();
                    if (l > length) {
                        length = l;
                        longest = k;
                    }
                }
                // Both halves keep the triangle's winding; the second is
                // pushed first, so that the first is taken first.
                const int i = edge[longest][0], j = edge[longest][1];
                Piece first = piece, second = piece;
                first.corner[j] = mid[longest];
                second.corner[i] = mid[longest];
                first.depth = second.depth = piece.depth + 1;
                pending.push_back(second);
                pending.push_back(first);
                continue;
            }
            const double area = std::ldexp(t * 0.5, -piece.depth);
            // One point's record: its hex, shape values and target.
            auto record = [&](const Eigen::Vector3d& w, const Located& held, double weight, double plain,
                              std::vector<Point>& out, std::vector<PinBaryRow>* out_bary,
                              std::vector<std::int32_t>& out_rows) {
                const Eigen::Vector3d p = at(w);
                const Eigen::Vector3d x_bar = triangle_point(w[0], w[1], w[2], Ta, Tb, Tc);
                const std::int32_t E = held.element;
                const double he = held.h;  // the hex's own edge (adaptive meshes vary)
                const std::int32_t* conn = group.connectivity.data() + static_cast<std::ptrdiff_t>(E) * n;
                const Eigen::Vector3d X0 = solid.rest_positions.row(conn[0]).transpose();
                const Eigen::Vector3d X6 = solid.rest_positions.row(conn[6]).transpose();
                double local[3];
                for (int d = 0; d < 3; ++d) {
                    const double s = std::clamp((p[d] - X0[d]) / (X6[d] - X0[d]), 0.0, 1.0);
                    local[d] = 2.0 * s - 1.0;
                }
                Point rec;
                shape_data<O>(local[0], local[1], local[2], rec.N_values.data(), rec.grad_N.data());
                for (double& g : rec.grad_N) g *= 2.0 / he;
                rec.normal = {normal.x(), normal.y(), normal.z()};
                rec.x_bar = {x_bar.x(), x_bar.y(), x_bar.z()};
                rec.weight = weight;
                copy_params<typename MaterialModelTraits<M>::Params, Point::param_count>(
                    group.element_data[static_cast<std::size_t>(E)].params[0], rec.material_params);
                rec.penalty_factor = cfg.gamma * NitscheElement<O>::penalty_scale / he;
                rec.gap_onset = nitsche::gap_onset * he;
                rec.plain = plain;
                if (plain == 0.0) rec.gap_onset = nitsche::guard_gap_onset * he;
                out.push_back(rec);
                if (out_bary) out_bary->push_back(PinBaryRow{{a, b, c}, {w[0], w[1], w[2]}});
                out_rows.insert(out_rows.end(), conn, conn + n);
            };
            for (int k = 0; k < rule_points; ++k) {
                Eigen::Vector3d w;
                Located held;
                double weight;
                if constexpr (O == ElementOrder::Linear) {
                    w = mid[k];
                    held = cell[k];
                    weight = area / 3.0;
                } else {
                    const QuadraticRulePoint& r = quadratic_rule[k];
                    w = (r.l[0] * piece.corner[0] + r.l[1] * piece.corner[1]) + r.l[2] * piece.corner[2];
                    held = locate(at(w), true);
                    weight = area * r.weight;
                }
                record(w, held, weight, 1.0, points, bary, rows);
            }
            // The rule's points miss the modes of a voxel face that vanish
            // at all of them (on a linear face the rule sits where the
            // face's saddle mode is zero); a guard point at each corner of
            // the piece sees them, with only the penalty's gap growth.
            for (int k = 0; k < 3; ++k) {
                Located held = locate(P[k], false);
                if (held.element < 0) held = cell[k];
                record(piece.corner[k], held, area / 3.0, 0.0, guard_points, bary ? &guard_bary : nullptr,
                       guard_rows);
            }
        }
    }
    // Guards follow every rule point, so the rule points' order and energy
    // chunks are as without them.
    points.insert(points.end(), guard_points.begin(), guard_points.end());
    if (bary) bary->insert(bary->end(), guard_bary.begin(), guard_bary.end());
    rows.insert(rows.end(), guard_rows.begin(), guard_rows.end());
    const Eigen::Index count = static_cast<Eigen::Index>(points.size());
    if (point_nodes.rows() != count || point_nodes.cols() != n) point_nodes.resize(count, n);
    if (count > 0) std::copy(rows.begin(), rows.end(), point_nodes.data());
}

#define QUORIL_NITSCHE_BUILD(O, M)                                                                                \
    template void build_nitsche_points<O, M>(const fem::SolidData&, const EmbeddedSurface&, const NitscheConfig&,  \
                                             const Eigen::Ref<const NitscheTargetRows>&, PointNodeRows&,           \
                                             std::vector<NitscheQuadPointOf<O, M>>&, const FemBodyRange&,         \
                                             std::vector<PinBaryRow>*);
#define QUORIL_NITSCHE_BUILD_ORDER(O)                         \
    QUORIL_NITSCHE_BUILD(O, MaterialModel::StableNeoHookean) \
    QUORIL_NITSCHE_BUILD(O, MaterialModel::Corotational)     \
    QUORIL_NITSCHE_BUILD(O, MaterialModel::StableFung)       \
    QUORIL_NITSCHE_BUILD(O, MaterialModel::NeohookeanBW)     \
    QUORIL_NITSCHE_BUILD(O, MaterialModel::ARAP)             \
    QUORIL_NITSCHE_BUILD(O, MaterialModel::QuadraticVolume)
QUORIL_NITSCHE_BUILD_ORDER(ElementOrder::Linear)
QUORIL_NITSCHE_BUILD_ORDER(ElementOrder::Quadratic)
QUORIL_NITSCHE_BUILD_ORDER(ElementOrder::QuadraticSerendipity)
#undef QUORIL_NITSCHE_BUILD_ORDER
#undef QUORIL_NITSCHE_BUILD

}  // namespace quoril
