#include "fem/solid_api.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fem/boundary_triangles.hpp"
#include "core/factorization_note.hpp"
#include "core/logger.hpp"
#include "core/overflow_bound.hpp"
#include "core/rest_shape_bound.hpp"
#include "core/world.hpp"
#include "fem/material_validation.hpp"
#include "fem/lone_element_inertia.hpp"
#include "fem/mesh_promotion.hpp"
#include "fem/rest_data.hpp"
#include "fem/solid_components.hpp"
#include "fem/stretch_bound.hpp"
#include "geometry/face_selection.hpp"
#include "geometry/mat3_kernels.hpp"
#include "geometry/mesh_topology.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"
#include "geometry/tet_orientation.hpp"

namespace quoril::fem {
namespace {

constexpr Eigen::Index int32_limit = std::numeric_limits<std::int32_t>::max();

// Refuses what the promotions and every later reader would index unchecked:
// node ids outside [0, N) and non-finite coordinates.
// A mesh without vertices is empty whatever its element rows say (they could
// index nothing).
template <class Elements>
void validate_mesh(const char* scope, const char* kind_word, const RowMatX3d& vertices, const Elements& elements) {
    const Eigen::Index n = vertices.rows();
    if (n == 0) throw std::invalid_argument(std::string("fem: a ") + kind_word + " body needs a non-empty mesh");
    if (n > int32_limit || elements.rows() > int32_limit)
        throw std::invalid_argument(std::string(scope) + ": the mesh has more nodes or elements than int32 indices allow");
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!vertices.row(i).allFinite())
            throw std::invalid_argument(std::string(scope) + ": vertex " + std::to_string(i) +
                                        " has a non-finite coordinate");
    }
    for (Eigen::Index e = 0; e < elements.rows(); ++e) {
        for (Eigen::Index a = 0; a < elements.cols(); ++a) {
            const std::int32_t id = elements(e, a);
            if (id < 0 || id >= n)
                throw std::invalid_argument(std::string(scope) + ": element " + std::to_string(e) +
                                            " refers to vertex " + std::to_string(id) + ", outside [0, " +
                                            std::to_string(n) + ")");
        }
    }
}

// Refuses a rest shape the step cannot resolve. `J` is the element's rest
// Jacobian at one point, `unit` the factor that maps it to a reference
// element of unit edges, `longest` the element's longest edge. Its measure
// det(unit J) / longest^3 (1 for a cube) is taken on scaled columns, so it
// neither overflows nor underflows; the inverse is the one the simulator
// builds, and the energies square its entries.
void require_resolvable_shape(const char* scope, Eigen::Index e, const Mat3& J, double unit, double longest,
                              double volume) {
    const double measure = det3(J * (unit / longest));
    if (!(measure >= smallest_shape_measure()))
        throw std::invalid_argument(fmt::format(
            "{}: element {} is degenerate (rest volume {:.6g} m^3 against longest edge {:.6g} m: det J / L^3 is "
            "{:.4g}, below {:.4g}, too flat for any step to factor)",
            scope, e, volume, longest, measure, smallest_shape_measure()));
    const Mat3 inverse = cofactor3(J).transpose() / det3(J);
    for (Eigen::Index k = 0; k < 9; ++k)
        if (!squarable(inverse(k)))
            throw std::invalid_argument(fmt::format(
                "{}: element {} is too small to simulate (rest volume {:.6g} m^3, longest edge {:.6g} m: its rest "
                "Jacobian's inverse has an entry of {:.4g} 1/m, whose square overflows the energy; it must stay "
                "below {:.4g})",
                scope, e, volume, longest, inverse(k), largest_squarable()));
}

template <int K, int N>
double longest_edge(const Eigen::Matrix<double, K, 3>& X, const int (&edges)[N][2]) {
    double longest = 0.0;
    for (int i = 0; i < N; ++i)
        longest = std::max(longest, (X.row(edges[i][0]) - X.row(edges[i][1])).stableNorm());
    return longest;
}

// Refuses an element whose rest volume is not positive (an inverted or flat
// element, which no step could simulate); a hex must also be positive at each
// of its quadrature points. Indices were checked by validate_mesh.
// `which` names the positions in the message ("rest", "transformed"); a rest
// shape must also be one the step resolves.
void validate_hex_volumes(const char* scope, const RowMatX3d& vertices, const RowMatX8i& hexes,
                          const char* which = "rest") {
    const std::array<HexQ1Gradients, 8>& G = hex_q1_gauss_gradients();
    static constexpr int edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                         {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    const bool rest = std::string_view(which) == "rest";
    for (Eigen::Index e = 0; e < hexes.rows(); ++e) {
        Eigen::Matrix<double, 8, 3> X;
        for (int a = 0; a < 8; ++a) X.row(a) = vertices.row(hexes(e, a));
        double volume = 0.0;
        bool inverted_point = false;
        std::array<Mat3, 8> J;
        for (std::size_t q = 0; q < G.size(); ++q) {
            J[q] = X.transpose() * G[q];
            const double d = det3(J[q]);
            if (!(d > 0.0)) inverted_point = true;
            volume += d;
        }
        if (!(volume > 0.0))
            throw std::invalid_argument(fmt::format("{}: element {} has a non-positive {} volume ({:.6g})", scope, e,
                                                    which, volume));
        if (inverted_point)
            throw std::invalid_argument(fmt::format(
                "{}: element {} is inverted inside (its {} volume is {:.6g} but its Jacobian is not positive at "
                "every quadrature point)",
                scope, e, which, volume));
        if (!rest) continue;
        const double longest = longest_edge(X, edges);
        for (const Mat3& Jq : J) require_resolvable_shape(scope, e, Jq, 2.0, longest, volume);
    }
}

void validate_tet_volumes(const char* scope, const RowMatX3d& vertices, const RowMatX4i& tets,
                          const char* which = "rest") {
    static constexpr int edges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    const bool rest = std::string_view(which) == "rest";
    for (Eigen::Index e = 0; e < tets.rows(); ++e) {
        Eigen::Matrix<double, 4, 3> X;
        for (int a = 0; a < 4; ++a) X.row(a) = vertices.row(tets(e, a));
        Mat3 J;
        for (int k = 0; k < 3; ++k) J.col(k) = (X.row(k + 1) - X.row(0)).transpose();
        const double volume = det3(J) / 6.0;
        if (!(volume > 0.0))
            throw std::invalid_argument(fmt::format("{}: element {} has a non-positive {} volume ({:.6g})", scope, e,
                                                    which, volume));
        if (rest) require_resolvable_shape(scope, e, J, 1.0, longest_edge(X, edges), volume);
    }
}

// The Lame pair (mu, lam) of a material's stiffness at rest: ARAP reads only
// mu, QuadraticVolume only lam, StableFung hardens with mu1 on top of mu0.
std::pair<double, double> lame_at_rest(MaterialModel model, const LameParams& p) {
    if (model == MaterialModel::ARAP) return {p.mu, 0.0};
    if (model == MaterialModel::QuadraticVolume) return {0.0, p.lam};
    return {p.mu, p.lam};
}
std::pair<double, double> lame_at_rest(MaterialModel, const FungParams& p) { return {p.mu0 + p.mu1, p.lam}; }

// See lone_element_inertia.hpp: no element is refused for its mass at the
// call; the body's note weighs its elements only once a step has failed to
// factor, with the world's settings of then.
template <class Material, class Elements, SolidDiscretization Kind>
FactorizationNote explain_thin_elements(const Registry& reg, Entity body, const WorldConfig& config) {
    if (config.time_stepping == TimeStepping::Static) return {};
    const auto* rest = reg.try_get<RestPositions>(body);
    const auto* elements = reg.try_get<Elements>(body);
    const auto* field = reg.try_get<GridField<typename Material::Params>>(body);
    const auto* density = reg.try_get<Density>(body);
    if (!rest || !elements || !field || !density) return {};
    const ElementRows rows = elements->value;
    return fem::thin_element_note(
        Kind, config.timestep, rest->value, rows,
        [&](const Eigen::Vector3d& p) { return lame_at_rest(Material::model, field->sample(p)); }, density->value,
        reg.try_get<LumpedMass>(body) == nullptr);
}

template <class Material, class Elements, SolidDiscretization Kind>
FactorizationNote thin_elements_note() {
    return {{}, {}, &explain_thin_elements<Material, Elements, Kind>};
}

// One warning for the vertices no element uses: they keep their positions.
template <class Elements>
void warn_unused_vertices(const char* scope, Eigen::Index vertex_count, const Elements& elements) {
    std::vector<std::uint8_t> used(static_cast<std::size_t>(vertex_count), 0);
    for (Eigen::Index e = 0; e < elements.rows(); ++e)
        for (Eigen::Index a = 0; a < elements.cols(); ++a) used[static_cast<std::size_t>(elements(e, a))] = 1;
    Eigen::Index count = 0, first = -1;
    for (Eigen::Index i = 0; i < vertex_count; ++i) {
        if (used[static_cast<std::size_t>(i)]) continue;
        if (count++ == 0) first = i;
    }
    if (count > 0)
        logger()->warn("[fem] {}: {} vertices are used by no element (the first is vertex {}); they stay where they are",
                       scope, count, first);
}

void validate_body(const char* scope, const char* kind_word, Eigen::Index nodes, Eigen::Index elements,
                   double density, double friction_mu) {
    if (nodes == 0 || elements == 0)
        throw std::invalid_argument(std::string("fem: a ") + kind_word + " body needs a non-empty mesh");
    // NaN and infinities are refused along with non-positive values.
    if (!(density > 0.0) || !std::isfinite(density))
        throw std::invalid_argument(std::string("fem: a ") + kind_word + " body needs a positive density");
    if (!(friction_mu >= 0.0) || !std::isfinite(friction_mu))
        throw std::invalid_argument(std::string(scope) + ": friction_mu must be >= 0");
    require_squarable_friction(scope, friction_mu);
}

// Creates the entity and attaches every component; all values are ready, so
// only allocation can fail here, and then the half-built entity is removed.
template <class ElementComponent, class Material>
Entity create_body(World& world, RowMatX3d nodes, ElementComponent elements, const Material& material,
                   double density, bool consistent_mass, double friction_mu, FactorizationNote note) {
    Registry& reg = world.registry;
    constexpr bool tet =
        std::is_same_v<ElementComponent, TetElements> || std::is_same_v<ElementComponent, TetP2Elements>;
    check_structure_open(world, tet ? "fem::add_tet_solid" : "fem::add_hex_solid");
    const Entity e = reg.create();
    try {
        RowMatX3d zeros = RowMatX3d::Zero(nodes.rows(), 3);
        reg.emplace<RestPositions>(e, RestPositions{nodes});
        reg.emplace<Positions>(e, Positions{std::move(nodes)});
        reg.emplace<Velocities>(e, Velocities{std::move(zeros)});
        reg.emplace<ElementComponent>(e, std::move(elements));
        reg.emplace<GridField<typename Material::Params>>(e, material.field);
        reg.emplace<Density>(e, Density{density});
        reg.emplace<BodyMaterialModel>(e, BodyMaterialModel{static_cast<std::int32_t>(Material::model)});
        reg.emplace<PinnedNode>(e, PinnedNode{});
        if (!consistent_mass) reg.emplace<LumpedMass>(e);
        reg.emplace<BodyTag>(e);
        reg.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
        if (!note.text.empty() || note.explain) reg.emplace<FactorizationNote>(e, std::move(note));
    } catch (...) {
        reg.destroy(e);
        throw;
    }
    return e;
}

template <int K>
Eigen::Matrix<std::int32_t, Eigen::Dynamic, K, Eigen::RowMajor> fixed_columns(
    const Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& m) {
    return m;
}

// The body's current positions and its Elements rows as a Mesh; an empty mesh
// when either component is missing.
template <class Mesh, class Elements, class Rows>
Mesh read_mesh_of(const World& world, Entity body, Rows Mesh::*element_rows) {
    Mesh mesh;
    // A handle that names no solid raises the world's own missing-component
    // error; a solid of another element family reads as an empty mesh.
    const Positions* pos = &component_or_throw<Positions>(world.registry, body);
    const Elements* elements = world.registry.try_get<Elements>(body);
    if (!elements) return mesh;
    mesh.vertices = pos->value;
    mesh.*element_rows = elements->value;
    return mesh;
}

}  // namespace

// Material objects can be built in C++ without the Python constructors' checks.
template <class Material>
void check_stiffness(const char* scope, const Material& material) {
    if constexpr (std::is_same_v<typename Material::Params, FungParams>)
        check_material_stiffness(scope, material.field);
    else
        check_material_stiffness(scope, Material::model, material.field);
}

template <class Material>
Entity add_hex_solid(World& world, const HexMesh& mesh, const Material& material, double density,
                     ElementOrder order, bool consistent_mass, double friction_mu) {
    constexpr const char* scope = "fem::add_hex_solid";
    using S = SolidDiscretization;
    if (order != ElementOrder::Linear && order != ElementOrder::Quadratic &&
        order != ElementOrder::QuadraticSerendipity)
        throw std::invalid_argument("fem::add_hex_solid: unknown ElementOrder");
    const char* kind_word = order == ElementOrder::Linear      ? "hex_q1"
                            : order == ElementOrder::Quadratic ? "hex_q2"
                                                               : "hex_q2_serendipity";
    validate_mesh(scope, kind_word, mesh.vertices, mesh.hexes);
    check_material_finite(scope, material.field);
    check_stiffness(scope, material);
    validate_hex_volumes(scope, mesh.vertices, mesh.hexes);
    switch (order) {
        case ElementOrder::Linear: {
            validate_body(scope, "hex_q1", mesh.vertices.rows(), mesh.hexes.rows(), density, friction_mu);
            FactorizationNote note = thin_elements_note<Material, HexElements, S::hex_q1>();
            warn_unused_vertices(scope, mesh.vertices.rows(), mesh.hexes);
            return create_body(world, mesh.vertices, HexElements{mesh.hexes}, material, density, consistent_mass,
                               friction_mu, std::move(note));
        }
        case ElementOrder::Quadratic: {
            PromotedMesh p = promote_hex_q1_to_q2(mesh);
            validate_body(scope, "hex_q2", p.nodes.rows(), p.elements.rows(), density, friction_mu);
            FactorizationNote note = thin_elements_note<Material, HexQ2Elements, S::hex_q2>();
            warn_unused_vertices(scope, mesh.vertices.rows(), mesh.hexes);
            return create_body(world, std::move(p.nodes), HexQ2Elements{fixed_columns<27>(p.elements)}, material,
                               density, consistent_mass, friction_mu, std::move(note));
        }
        case ElementOrder::QuadraticSerendipity:
        default: {
            PromotedMesh p = promote_hex_q1_to_serendipity(mesh);
            validate_body(scope, "hex_q2_serendipity", p.nodes.rows(), p.elements.rows(), density, friction_mu);
            FactorizationNote note =
                thin_elements_note<Material, HexQ2SerendipityElements, S::hex_q2_serendipity>();
            warn_unused_vertices(scope, mesh.vertices.rows(), mesh.hexes);
            return create_body(world, std::move(p.nodes), HexQ2SerendipityElements{fixed_columns<20>(p.elements)},
                               material, density, consistent_mass, friction_mu, std::move(note));
        }
    }
}

template <class Material>
Entity add_tet_solid(World& world, const TetMesh& mesh, const Material& material, double density,
                     ElementOrder order, bool consistent_mass, double friction_mu) {
    constexpr const char* scope = "fem::add_tet_solid";
    using S = SolidDiscretization;
    if (order == ElementOrder::QuadraticSerendipity)
        throw std::invalid_argument(
            "fem::add_tet_solid: QuadraticSerendipity is hex-only; use Quadratic for a P2 tet");
    if (order != ElementOrder::Linear && order != ElementOrder::Quadratic)
        throw std::invalid_argument("fem::add_tet_solid: unknown ElementOrder");
    validate_mesh(scope, order == ElementOrder::Linear ? "tet_p1" : "tet_p2", mesh.vertices, mesh.tets);
    check_material_finite(scope, material.field);
    check_stiffness(scope, material);
    validate_tet_volumes(scope, mesh.vertices, mesh.tets);
    if (order == ElementOrder::Linear) {
        validate_body(scope, "tet_p1", mesh.vertices.rows(), mesh.tets.rows(), density, friction_mu);
        FactorizationNote note = thin_elements_note<Material, TetElements, S::tet_p1>();
        warn_unused_vertices(scope, mesh.vertices.rows(), mesh.tets);
        return create_body(world, mesh.vertices, TetElements{mesh.tets}, material, density, consistent_mass,
                           friction_mu, std::move(note));
    }
    PromotedMesh p = promote_tet_p1_to_p2(mesh);
    validate_body(scope, "tet_p2", p.nodes.rows(), p.elements.rows(), density, friction_mu);
    FactorizationNote note = thin_elements_note<Material, TetP2Elements, S::tet_p2>();
    warn_unused_vertices(scope, mesh.vertices.rows(), mesh.tets);
    return create_body(world, std::move(p.nodes), TetP2Elements{fixed_columns<10>(p.elements)}, material, density,
                       consistent_mass, friction_mu, std::move(note));
}

#define QUORIL_FEM_DEFINE_ADD_SOLID(MaterialClass)                                                        \
    template Entity add_hex_solid<MaterialClass>(World&, const HexMesh&, const MaterialClass&, double,    \
                                                 ElementOrder, bool, double);                             \
    template Entity add_tet_solid<MaterialClass>(World&, const TetMesh&, const MaterialClass&, double,    \
                                                 ElementOrder, bool, double);
QUORIL_FEM_DEFINE_ADD_SOLID(StableNeoHookean)
QUORIL_FEM_DEFINE_ADD_SOLID(Corotational)
QUORIL_FEM_DEFINE_ADD_SOLID(StableFung)
QUORIL_FEM_DEFINE_ADD_SOLID(NeohookeanBW)
QUORIL_FEM_DEFINE_ADD_SOLID(ARAP)
QUORIL_FEM_DEFINE_ADD_SOLID(QuadraticVolume)
#undef QUORIL_FEM_DEFINE_ADD_SOLID

namespace {

template <int K, class Elements, class Volumes>
void add_lumped_energy(const RowMatX3d& X, const Elements& elements, double density, const RowMatX3d& v,
                       Volumes volumes, long double& energy) {
    Eigen::Matrix<double, K, 3> Xe;
    for (Eigen::Index e = 0; e < elements.rows(); ++e) {
        for (int k = 0; k < K; ++k) Xe.row(k) = X.row(elements(e, k));
        const auto vol = volumes(Xe);
        for (int k = 0; k < K; ++k) {
            const auto n = elements(e, k);
            long double s = 0.0L;
            for (int c = 0; c < 3; ++c) s += static_cast<long double>(v(n, c)) * v(n, c);
            energy += 0.5L * density * vol[static_cast<std::size_t>(k)] * s;
        }
    }
}

template <int K, class Elements, class Mass>
void add_consistent_energy(const RowMatX3d& X, const Elements& elements, double density, const RowMatX3d& v,
                           Mass mass, long double& energy) {
    Eigen::Matrix<double, K, 3> Xe;
    for (Eigen::Index e = 0; e < elements.rows(); ++e) {
        for (int k = 0; k < K; ++k) Xe.row(k) = X.row(elements(e, k));
        const Eigen::Matrix<double, K, K> M = mass(Xe, density);
        for (int a = 0; a < K; ++a)
            for (int b = 0; b < K; ++b)
                for (int c = 0; c < 3; ++c)
                    energy += 0.5L * M(a, b) * static_cast<long double>(v(elements(e, a), c)) * v(elements(e, b), c);
    }
}

// det A > 0 keeps every element's orientation in exact arithmetic; rounding
// does not (a translation far beyond the body's size puts its nodes on one
// point), and a flat element makes every step fail. Checked on the corner
// nodes, which lead every element's node list.
void require_positive_corner_volumes(const Registry& reg, Entity body, const RowMatX3d& x) {
    constexpr const char* scope = "fem::apply_affine_transform";
    if (const auto* c = reg.try_get<HexElements>(body)) validate_hex_volumes(scope, x, c->value, "transformed");
    if (const auto* c = reg.try_get<TetElements>(body)) validate_tet_volumes(scope, x, c->value, "transformed");
    if (const auto* c = reg.try_get<TetP2Elements>(body))
        validate_tet_volumes(scope, x, c->value.leftCols<4>(), "transformed");
    if (const auto* c = reg.try_get<HexQ2SerendipityElements>(body))
        validate_hex_volumes(scope, x, c->value.leftCols<8>(), "transformed");
    if (const auto* c = reg.try_get<HexQ2Elements>(body))
        validate_hex_volumes(scope, x, c->value.leftCols<8>(), "transformed");
}

// The stretch of each element, read on the edges from its first corner to
// its other corners (deformed over rest length), must stay below
// largest_solid_stretch: past it the element's forces overflow and every
// step fails, and the body can no longer be moved back.
template <int K, class Elements>
void require_bounded_stretch(const RowMatX3d& rest, const RowMatX3d& x, const Elements& elements, double modulus) {
    const double bound = largest_solid_stretch(modulus);
    for (Eigen::Index e = 0; e < elements.rows(); ++e) {
        const auto n0 = elements(e, 0);
        for (int a = 1; a < K; ++a) {
            const auto n = elements(e, a);
            const double deformed = (x.row(n) - x.row(n0)).norm();
            const double stretch = deformed / (rest.row(n) - rest.row(n0)).norm();
            if (!(stretch <= bound))
                throw std::invalid_argument(fmt::format(
                    "fem::apply_affine_transform: the transform stretches element {} by {:.4g} (its edge from node {} "
                    "to node {} is {:.4g} m long, at rest {:.4g} m); with the body's 2 mu + lam = {:.4g} Pa its "
                    "elastic forces overflow the energy (the stretch must stay below {:.4g})",
                    e, stretch, n0, n, deformed, (rest.row(n) - rest.row(n0)).norm(), modulus, bound));
        }
    }
}

void require_bounded_stretches(const Registry& reg, Entity body, const RowMatX3d& x) {
    const RowMatX3d& rest = component_or_throw<RestPositions>(reg, body).value;
    const double m = stiffest_p_wave_modulus(reg, body);
    if (const auto* c = reg.try_get<HexElements>(body)) require_bounded_stretch<8>(rest, x, c->value, m);
    if (const auto* c = reg.try_get<TetElements>(body)) require_bounded_stretch<4>(rest, x, c->value, m);
    if (const auto* c = reg.try_get<TetP2Elements>(body)) require_bounded_stretch<4>(rest, x, c->value, m);
    if (const auto* c = reg.try_get<HexQ2SerendipityElements>(body)) require_bounded_stretch<8>(rest, x, c->value, m);
    if (const auto* c = reg.try_get<HexQ2Elements>(body)) require_bounded_stretch<8>(rest, x, c->value, m);
}

// The first step pulls the body toward x + dt v, rounded as the predictor
// rounds it. A velocity large against the body moves it to where doubles are
// too far apart to hold the body's shape: every step then fails, or the
// velocity is lost. At each point where the volume test reads an element's
// Jacobian, rounding the predicted coordinates can change its determinant by
// up to `reach` (to first order); the element is refused where that is half
// the determinant or more. A point the velocity itself flattens or inverts
// (its determinant, formed from differences, is not above its own rounding)
// is left to the solver, which takes such a target.
class FirstStepRounding {
public:
    FirstStepRounding(const RowMatX3d& x, const RowMatX3d& v, double h) : x_(x), v_(v), h_(h) {}

    // The first element refused, or -1.
    template <int K, class Elements, class Gradients>
    Eigen::Index first_flattened(const Elements& elements, const Gradients& G) const {
        constexpr double eps = std::numeric_limits<double>::epsilon();
        Eigen::Matrix<double, K, 3> Xr, Xd, delta;
        for (Eigen::Index e = 0; e < elements.rows(); ++e) {
            const auto n0 = elements(e, 0);
            for (int a = 0; a < K; ++a) {
                const auto n = elements(e, a);
                for (int c = 0; c < 3; ++c) {
                    const double moved = v_(n, c) * h_ + x_(n, c);
                    Xr(a, c) = moved;
                    Xd(a, c) = (x_(n, c) - x_(n0, c)) + h_ * (v_(n, c) - v_(n0, c));
                    // Half the spacing of doubles where the step moves a coordinate.
                    const double m = std::abs(moved);
                    delta(a, c) = moved == x_(n, c) ? 0.0 : 0.5 * (std::nextafter(m, INFINITY) - m);
                }
            }
            const double own_scale = eps * Xd.cwiseAbs().maxCoeff();
            for (const auto& Gq : G) {
                const Mat3 Jd = Xd.transpose() * Gq;
                if (!(det3(Jd) > own_scale * gradient(Gq, Jd).cwiseAbs().sum())) continue;
                const Mat3 Jr = Xr.transpose() * Gq;
                const double reach = gradient(Gq, Jr).cwiseAbs().cwiseProduct(delta).sum();
                if (!(det3(Jr) > 2.0 * reach)) return e;
            }
        }
        return -1;
    }

private:
    // d det(J) / d x_a = cof(J) G_a^T, one row per node.
    template <class Gq>
    static auto gradient(const Gq& G, const Mat3& J) {
        return (G * cofactor3(J).transpose()).eval();
    }

    const RowMatX3d& x_;
    const RowMatX3d& v_;
    double h_;
};

void require_first_step_resolved(const World& world, Entity body, const RowMatX3d& v) {
    const Registry& reg = world.registry;
    const RowMatX3d& x = component_or_throw<Positions>(reg, body).value;
    const double h = world.config.timestep;
    const FirstStepRounding rounding(x, v, h);
    // Every node of a quadratic element moves its quadrature-point Jacobians,
    // so each kind is read at the points its elastic term uses.
    using S = SolidDiscretization;
    Eigen::Index bad = -1;
    if (const auto* c = reg.try_get<HexElements>(body))
        bad = rounding.first_flattened<8>(c->value, hex_q1_gauss_gradients());
    if (const auto* c = reg.try_get<TetElements>(body))
        bad = rounding.first_flattened<4>(c->value, quadrature_gradients<S::tet_p1>());
    if (const auto* c = reg.try_get<TetP2Elements>(body))
        bad = rounding.first_flattened<10>(c->value, quadrature_gradients<S::tet_p2>());
    if (const auto* c = reg.try_get<HexQ2SerendipityElements>(body))
        bad = rounding.first_flattened<20>(c->value, quadrature_gradients<S::hex_q2_serendipity>());
    if (const auto* c = reg.try_get<HexQ2Elements>(body))
        bad = rounding.first_flattened<27>(c->value, quadrature_gradients<S::hex_q2>());
    if (bad < 0) return;
    const double reach = (v * h + x).cwiseAbs().maxCoeff();
    throw std::invalid_argument(fmt::format(
        "fem::set_velocity: v carries the body so far in the first step that rounding crushes element {}: its "
        "predicted positions x + dt v (dt = {:.6g} s) reach {:.4g} m, where doubles are {:.4g} m apart, enough to "
        "halve the element's volume or flatten it",
        bad, h, reach, std::nextafter(reach, INFINITY) - reach));
}

// 0.5 v^T M v under the mass the simulator builds for the body: lumped rest
// volumes, or a quadratic body's consistent element matrices. In long double,
// so the test itself cannot overflow.
long double kinetic_energy(const Registry& reg, Entity body, const RowMatX3d& v) {
    const RowMatX3d& X = component_or_throw<RestPositions>(reg, body).value;
    const double rho = component_or_throw<Density>(reg, body).value;
    const bool consistent = !reg.all_of<LumpedMass>(body);
    long double energy = 0.0L;
    if (const auto* c = reg.try_get<HexElements>(body))
        add_lumped_energy<8>(X, c->value, rho, v, &hex_q1_nodal_volumes, energy);
    else if (const auto* c = reg.try_get<TetElements>(body))
        add_lumped_energy<4>(X, c->value, rho, v, &tet_p1_nodal_volumes, energy);
    else if (const auto* c = reg.try_get<TetP2Elements>(body))
        consistent ? add_consistent_energy<10>(X, c->value, rho, v, &tet_p2_element_mass, energy)
                   : add_lumped_energy<10>(X, c->value, rho, v, &tet_p2_hrz_volumes, energy);
    else if (const auto* c = reg.try_get<HexQ2SerendipityElements>(body))
        consistent ? add_consistent_energy<20>(X, c->value, rho, v, &hex_q2_serendipity_element_mass, energy)
                   : add_lumped_energy<20>(X, c->value, rho, v, &hex_q2_serendipity_hrz_volumes, energy);
    else if (const auto* c = reg.try_get<HexQ2Elements>(body))
        consistent ? add_consistent_energy<27>(X, c->value, rho, v, &hex_q2_element_mass, energy)
                   : add_lumped_energy<27>(X, c->value, rho, v, &hex_q2_hrz_volumes, energy);
    return energy;
}

}  // namespace

void apply_affine_transform(World& world, Entity body, const Eigen::Matrix3d& A, const Eigen::Vector3d& t) {
    if (world.registry.all_of<SubspaceOwned>(body))
        throw std::invalid_argument("fem::apply_affine_transform: " + entity_to_string(body) +
                                    " is a subspace body: it starts from the rest mesh it was added with, so "
                                    "transform that mesh before subspace.add_hex_body / add_tet_body");
    Positions& pos = component_or_throw<Positions>(world.registry, body);
    require_start_state_open(world, "fem::apply_affine_transform", "FEM body", "positions");
    if (!A.allFinite()) throw std::invalid_argument("fem::apply_affine_transform: A must be finite");
    if (!t.allFinite()) throw std::invalid_argument("fem::apply_affine_transform: t must be finite");
    // det A <= 0 flattens or mirrors every element; the sign is taken on
    // scaled columns so no finite A overflows it.
    if (!(tet_orientation(Eigen::Vector3d::Zero(), A.col(0), A.col(1), A.col(2)) > 0.0))
        throw std::invalid_argument("fem::apply_affine_transform: det A must be > 0 (A would invert the body)");
    const Eigen::Index n = pos.value.rows();
    RowMatX3d moved(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3d p = pos.value.row(i).transpose();
        for (int r = 0; r < 3; ++r) moved(i, r) = (A(r, 0) * p[0] + A(r, 1) * p[1] + A(r, 2) * p[2]) + t[r];
    }
    if (!moved.allFinite())
        throw std::invalid_argument("fem::apply_affine_transform: the transformed positions are not finite");
    require_squarable_rows("fem::apply_affine_transform", "the transformed positions", "m", moved);
    require_positive_corner_volumes(world.registry, body, moved);
    require_bounded_stretches(world.registry, body, moved);
    rebuild_from_start_state(world);
    pos.value = std::move(moved);
}

RowMatX3d read_positions(const World& world, Entity body) {
    return component_or_throw<Positions>(world.registry, body).value;
}

void set_velocity(World& world, Entity body, const RowMatX3d& v) {
    if (world.registry.all_of<SubspaceOwned>(body))
        throw std::invalid_argument("fem::set_velocity: " + entity_to_string(body) +
                                    " is a subspace body: it starts at rest and moves through its reduced "
                                    "coordinates, driven by forces (gravity, muscles, boundary conditions, contact)");
    Velocities& vel = component_or_throw<Velocities>(world.registry, body);
    if (v.rows() != vel.value.rows())
        throw std::invalid_argument("fem::set_velocity: v must have shape (num_nodes, 3)");
    for (Eigen::Index i = 0; i < v.rows(); ++i)
        if (!v.row(i).allFinite())
            throw std::invalid_argument("fem::set_velocity: v must be finite (row " + std::to_string(i) + " is not)");
    require_squarable_rows("fem::set_velocity", "v", "m/s", v);
    // The first step's inertia energy starts at the kinetic energy; where
    // that overflows the step raises.
    require_kinetic_energy_bounded("fem::set_velocity", "node", kinetic_energy(world.registry, body, v), v);
    require_first_step_resolved(world, body, v);
    require_start_state_open(world, "fem::set_velocity", "FEM body", "velocities");
    rebuild_from_start_state(world);
    vel.value = v;
}

HexMesh read_mesh(const World& world, Entity body) {
    return read_mesh_of<HexMesh, HexElements>(world, body, &HexMesh::hexes);
}

TetMesh read_tet_mesh(const World& world, Entity body) {
    return read_mesh_of<TetMesh, TetElements>(world, body, &TetMesh::tets);
}

void pin_face(World& world, Entity body, std::int32_t axis, double coord, double tol) {
    if (world.registry.all_of<SubspaceOwned>(body))
        throw std::invalid_argument("fem::pin_face: " + entity_to_string(body) +
                                    " is a subspace body: it moves as x0 + B z, so pin it in its basis (zero rows of "
                                    "B at the held nodes, as a basis built from a pinned precompute world has) or "
                                    "hold it with boundary_conditions.attach");
    if (static_cast<std::uint32_t>(axis) > 2u)
        throw std::invalid_argument("fem::pin_face: axis must be 0, 1, or 2");
    Registry& reg = world.registry;
    PinnedNode& pinned = component_or_throw<PinnedNode>(reg, body);
    const RestPositions& rest = component_or_throw<RestPositions>(reg, body);
    // Each of these would select no node and let the body fall unpinned.
    if (!std::isfinite(coord))
        throw std::invalid_argument(fmt::format("fem::pin_face: coord must be finite, got {}", coord));
    if (!(std::isfinite(tol) && tol >= 0.0))
        throw std::invalid_argument(fmt::format("fem::pin_face: tol must be finite and >= 0, got {}", tol));
    const std::vector<std::int32_t> selected = select_face(rest.value, axis, coord, tol, "fem::pin_face", "node");
    std::vector<std::int32_t> merged = pinned.value;
    merged.insert(merged.end(), selected.begin(), selected.end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    check_structure_open(world, "fem::pin_face");
    pinned.value = std::move(merged);
    bump_structure_stamp(reg);
}

RowMatX3i read_surface_triangles(const World& world, Entity body) {
    const Registry& reg = world.registry;
    if (const auto* c = reg.try_get<HexElements>(body)) return hex_boundary_triangles(c->value).F;
    if (const auto* c = reg.try_get<TetElements>(body)) return tet_boundary_triangles(c->value).F;
    if (const auto* c = reg.try_get<TetP2Elements>(body)) return tet_p2_boundary_triangles(c->value);
    if (const auto* c = reg.try_get<HexQ2SerendipityElements>(body))
        return hex_q2_serendipity_boundary_triangles(c->value);
    if (const auto* c = reg.try_get<HexQ2Elements>(body)) return hex_q2_boundary_triangles(c->value);
    throw std::runtime_error("fem::read_surface_triangles: body has no element component");
}

}  // namespace quoril::fem
