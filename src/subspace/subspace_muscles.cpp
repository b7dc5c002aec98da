#include "subspace/subspace_muscles.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/overflow_bound.hpp"
#include "core/parent_body.hpp"
#include "fem/solid_components.hpp"

namespace quoril::subspace {

namespace {

// Elements of the body a muscle may act on: a subspace body, or a linear hex
// or tet FEM solid (the precompute world's body); -1 for anything else.
std::int64_t muscle_body_elements(const Registry& reg, Entity body) {
    if (!reg.all_of<BodyMaterialModel>(body)) return -1;
    if (const HexElements* h = reg.try_get<HexElements>(body)) return h->value.rows();
    if (const TetElements* t = reg.try_get<TetElements>(body)) return t->value.rows();
    return -1;
}

}  // namespace

void validate_muscle_gain(double stiffness, const char* prefix) {
    if (!(std::isfinite(stiffness) && stiffness >= 0.0))
        throw std::invalid_argument(std::string(prefix) + ": muscle stiffness must be finite and >= 0, got " +
                                    fmt::format("{}", stiffness));
}

Entity add_muscle(World& world, Entity body, SubspaceMuscle muscle) {
    if (muscle.directions.empty()) throw std::invalid_argument("subspace::add_muscle: empty fiber field");
    Registry& reg = world.registry;
    // A muscle can be neither moved nor removed once made: everything the
    // first step would refuse is refused here, with the same messages.
    if (!reg.valid(body)) throw_missing_component(reg, body, "");
    const std::int64_t elements = muscle_body_elements(reg, body);
    if (elements < 0)
        throw std::invalid_argument("subspace::add_muscle: " + entity_to_string(body) +
                                    " is neither a subspace body nor a linear hex or tet FEM solid");
    validate_muscle_gain(muscle.stiffness, "subspace::add_muscle");
    // On a simulated body a finite gain whose square overflows freezes it:
    // its fibre energy and forces overflow at every step. (A precompute
    // world's operators refuse their own overflow when they are built.)
    if (reg.all_of<SubspaceBody>(body) && !squarable(muscle.stiffness))
        throw std::invalid_argument("subspace::add_muscle: muscle stiffness " + fmt::format("{}", muscle.stiffness) +
                                    " gives fibre forces that overflow the energy (it must stay below " +
                                    fmt::format("{:.4g}", largest_squarable()) + ")");
    if (!std::isfinite(muscle.actuation))
        throw std::invalid_argument("subspace::add_muscle: actuation must be finite");
    (void)validate_fiber_field(muscle, static_cast<std::int32_t>(elements), "subspace muscle");
    check_structure_open(world, "subspace::add_muscle");
    const Entity e = reg.create();
    try {
        reg.emplace<ParentBody>(e, ParentBody{body});
        reg.emplace<SubspaceMuscle>(e, std::move(muscle));
    } catch (...) {
        reg.destroy(e);
        throw;
    }
    return e;
}

void set_actuation(World& world, Entity muscle, double value) {
    SubspaceMuscle& m = component_or_throw<SubspaceMuscle>(world.registry, muscle);
    if (!std::isfinite(value)) throw std::invalid_argument("subspace::set_actuation: value must be finite");
    // The actuation scales the fibre gain: alpha * k is the fibre stiffness
    // the step's energy, forces and Hessian carry, bounded as the gain is.
    if (!squarable(value * m.stiffness))
        throw std::invalid_argument(fmt::format(
            "subspace::set_actuation: value {} with the muscle's stiffness {} gives a fibre stiffness of {} that "
            "overflows the energy (|value| * stiffness must stay below {:.4g})",
            value, m.stiffness, value * m.stiffness, largest_squarable()));
    m.actuation = value;
}

double actuation(const World& world, Entity muscle) {
    return component_or_throw<SubspaceMuscle>(world.registry, muscle).actuation;
}

std::int32_t num_muscles(const World& world, Entity body) {
    const Storage<SubspaceMuscle>* muscles = world.registry.find_storage<SubspaceMuscle>();
    const Storage<ParentBody>* parents = world.registry.find_storage<ParentBody>();
    if (muscles == nullptr || parents == nullptr) return 0;
    std::int32_t n = 0;
    if (muscles->size() <= parents->size()) {
        for (Entity e : *muscles)
            if (parents->contains(e) && parents->get(e).body == body) ++n;
    } else {
        for (Entity e : *parents)
            if (muscles->contains(e) && parents->get(e).body == body) ++n;
    }
    return n;
}

std::vector<Eigen::Vector3d> validate_fiber_field(const SubspaceMuscle& muscle, std::int32_t num_elements,
                                                  const char* prefix) {
    const std::size_t n = muscle.directions.size();
    if (n == 0) throw std::invalid_argument(std::string(prefix) + ": empty fiber field");
    if (n != 1 && n != static_cast<std::size_t>(num_elements))
        throw std::invalid_argument(std::string(prefix) + ": muscle fiber field has " + std::to_string(n) +
                                    " directions, expected 1 (uniform) or num_elements (" +
                                    std::to_string(num_elements) + ")");
    std::vector<Eigen::Vector3d> out = muscle.directions;
    for (Eigen::Vector3d& d : out) {
        if (!d.allFinite()) throw std::invalid_argument(std::string(prefix) + ": muscle fiber direction is not finite");
        // A finite direction whose squared norm overflows is scaled down first; its norm is large anyway.
        if (!std::isfinite(d.x() * d.x() + d.y() * d.y() + d.z() * d.z())) d /= d.cwiseAbs().maxCoeff();
        const double norm = std::sqrt(d.x() * d.x() + d.y() * d.y() + d.z() * d.z());
        if (!(norm >= 1e-12)) throw std::invalid_argument(std::string(prefix) + ": muscle fiber direction is (near) zero");
        d /= norm;
    }
    return out;
}

void reduce_muscle_operator(const SubspaceBodyRuntime& runtime, const ElasticGroup& group,
                            const std::vector<Eigen::Vector3d>& directions, Eigen::MatrixXd& A_r,
                            Eigen::VectorXd& f_r, double& c0, double stiffness) {
    const Eigen::MatrixXd& B = runtime.basis.B;
    const Eigen::VectorXd& x0 = runtime.basis.x0;
    const Eigen::Index r = B.cols();
    // K_e = sum_q (k w_q) g g^T, so B_e^T (K_e (x) I3) B_e is a sum of rank-one terms
    // (k w_q) v v^T with v = sum_a g_a B[3 i_a + c, :], one per point and coordinate c:
    // a symmetric update of r^2 / 2 entries instead of a 3 n x r by 3 n x r product.
    // Rows of B as contiguous columns: the loop below reads one node row at a time.
    const Eigen::MatrixXd Bt = B.transpose();
    Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(r, r);
    Eigen::VectorXd v(r);
    visit_elastic_group(group, [&](const auto& g) {
        using Record = typename std::decay_t<decltype(g)>::Record;
        constexpr int n = Record::nodes;
        Eigen::Matrix<double, n, 1> grad_d;
        const std::int32_t E = g.element_count();
        for (std::int32_t e = 0; e < E; ++e) {
            const Eigen::Vector3d& d = directions.size() > 1 ? directions[static_cast<std::size_t>(e)] : directions[0];
            const Record& rec = g.element_data[static_cast<std::size_t>(e)];
            const auto nodes = g.element(e);
            for (int q = 0; q < Record::points; ++q) {
                const double kw = stiffness * rec.w_detJ[static_cast<std::size_t>(q)];
                grad_d.noalias() = rec.grad(q) * d;
                for (int c = 0; c < 3; ++c) {
                    v.setZero();
                    double s = 0.0;  // g . x0 in coordinate c: F d at rest
                    for (int a = 0; a < n; ++a) {
                        const Eigen::Index row = 3 * static_cast<Eigen::Index>(nodes[static_cast<std::size_t>(a)]) + c;
                        v.noalias() += grad_d[a] * Bt.col(row);
                        s += grad_d[a] * x0[row];
                    }
                    lower.selfadjointView<Eigen::Lower>().rankUpdate(v, kw);
                    f_r.noalias() += (kw * s) * v;
                    c0 += kw * s * s;
                }
            }
        }
    });
    A_r += lower.selfadjointView<Eigen::Lower>();
}

SubspaceMuscleRuntime build_subspace_muscle(const SubspaceBodyRuntime& runtime, const SubspaceMuscle& muscle) {
    const std::int32_t r = runtime.basis.reduced_size();
    const ElasticGroup& group = *runtime.elastic_group;
    const std::vector<Eigen::Vector3d> directions =
        validate_fiber_field(muscle, group.element_count(), "subspace muscle");
    validate_muscle_gain(muscle.stiffness, "subspace muscle");
    SubspaceMuscleRuntime out;
    out.A_r = Eigen::MatrixXd::Zero(r, r);
    out.f_r = Eigen::VectorXd::Zero(r);
    out.c0 = 0.0;
    out.actuation = muscle.actuation;
    reduce_muscle_operator(runtime, group, directions, out.A_r, out.f_r, out.c0, muscle.stiffness);
    return out;
}

void build_subspace_muscles(const Registry& registry,
                            const std::vector<std::unique_ptr<SubspaceBodyRuntime>>& runtimes) {
    auto by_creation = [&](std::vector<Entity>& list) {
        std::vector<std::pair<std::uint64_t, Entity>> keyed;
        keyed.reserve(list.size());
        for (Entity e : list) keyed.emplace_back(component_or_throw<CreationOrder>(registry, e).value, e);
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
    };
    const Storage<SubspaceMuscle>* muscle_pool = registry.find_storage<SubspaceMuscle>();
    if (muscle_pool == nullptr || muscle_pool->size() == 0) return;

    std::vector<Entity> bodies;
    if (const Storage<SubspaceBody>* pool = registry.find_storage<SubspaceBody>()) bodies = pool->packed();
    by_creation(bodies);
    std::vector<std::int32_t> body_at_index;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::uint32_t idx = entity_index(bodies[i]);
        if (idx >= body_at_index.size()) body_at_index.resize(idx + 1, -1);
        body_at_index[idx] = static_cast<std::int32_t>(i);
    }
    std::vector<Entity> muscles = muscle_pool->packed();
    by_creation(muscles);
    for (Entity m : muscles) {
        const Entity parent = component_or_throw<ParentBody>(registry, m).body;
        const std::uint32_t idx = entity_index(parent);
        if (idx >= body_at_index.size() || body_at_index[idx] < 0) continue;
        const auto b = static_cast<std::size_t>(body_at_index[idx]);
        if (bodies[b] != parent || b >= runtimes.size()) continue;  // another version of the index
        SubspaceMuscleRuntime rec = build_subspace_muscle(*runtimes[b], registry.get<SubspaceMuscle>(m));
        rec.entity = m;
        runtimes[b]->muscles.push_back(std::move(rec));
    }
}

}  // namespace quoril::subspace
