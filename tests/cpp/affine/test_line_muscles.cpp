// Line muscles: compilation, the two force-length laws, the energy terms
// and the published muscle state.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/affine_sync.hpp"
#include "affine/line_muscles.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

using test::Dense12Assembler;

// One foreign block of 12 comes first, so body slot k is block row 1 + k.
constexpr std::int32_t kOffset = 12;

// A world with three equal boxes and the host compiled from it. Add muscles to the world first,
// then call compile; rest and perturbed read the centres of mass from the host, so they work only
// after that.
struct Scene {
    World world = make_world(WorldConfig{});
    Entity b[3];
    AffineHost host;
    Scene() {
        for (int k = 0; k < 3; ++k) {
            const auto box = test::box_surface(Eigen::Vector3d(0.4, 0.5, 0.6), Eigen::Vector3d(1.0 * k, 0.3 * k, 0.0));
            b[k] = add_affine_body(world, box.V, box.F);
        }
    }
    void compile() {
        // Starts from an empty host, so a second compile replaces the earlier records instead of
        // adding to them. Values set on the host by hand are lost as well.
        host = AffineHost{};
        // Bodies come first, because the muscle records refer to body slots and measure their
        // points from the centres of mass.
        gather_affine_bodies(world.registry, host);
        compile_affine_line_muscles(world.registry, host);
    }
    // Turns the outcome into text, so that a refusal can be compared word for word and a success
    // reads "no error".
    std::string compile_error() {
        try {
            compile();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
    Eigen::VectorXd rest() const {
        // A non-zero filler in the foreign entries, so that reading them by mistake would change
        // the result.
        Eigen::VectorXd x = Eigen::VectorXd::Constant(kOffset + 36, 0.5);
        for (int k = 0; k < 3; ++k)
            x.segment<12>(kOffset + 12 * k) =
                test::body_state(host.centers_of_mass[std::size_t(k)], Eigen::Matrix3d::Identity());
        return x;
    }
    Eigen::VectorXd perturbed(std::mt19937& rng, double scale) const {
        Eigen::VectorXd x = rest();
        for (int k = 0; k < 3; ++k)
            x.segment<12>(kOffset + 12 * k) = test::perturbed_state(host.centers_of_mass[std::size_t(k)], rng, scale);
        return x;
    }
};

// A muscle through the given bodies and rest points whose rest state sits at
// normalised fibre length lm.
AffineLineMuscle muscle(const Scene& s, std::vector<int> bodies, std::vector<Eigen::Vector3d> points, double lm,
                        double activation, MuscleModel model, double pennation = 0.2) {
    AffineLineMuscle m;
    for (int k : bodies) m.bodies.push_back(s.b[k]);
    m.points = std::move(points);
    // Rest length of the whole path, summed over its segments.
    double L = 0.0;
    for (std::size_t k = 1; k < m.points.size(); ++k) L += (m.points[k] - m.points[k - 1]).norm();
    m.f_max = 30.0;
    m.l_opt = 0.4;
    m.pennation = pennation;
    // Solves L = l_tendon_slack + lm * l_opt * cos(pennation) for the slack. For a path of length
    // 1 with lm = 1 and pennation 0.2, the fibre takes 0.4 * 0.98007 = 0.392 and the tendon the
    // remaining 0.608.
    m.l_tendon_slack = L - lm * m.l_opt * std::cos(pennation);
    m.activation = activation;
    m.model = model;
    return m;
}

// Goes out to a second body and back, which gives three points on two distinct bodies when used
// with bodies 0, 1, 0.
const std::vector<Eigen::Vector3d> kThreePoints = {{0.1, 0.2, 0.3}, {1.2, 0.5, 0.1}, {0.3, 0.1, 0.5}};

// ---- compilation -----------------------------------------------------------

TEST(CompileAffineLineMuscles, RecordsInCreationOrder) {
    Scene s;
    const Entity m1 = add_line_muscle(s.world, muscle(s, {0, 1, 0}, kThreePoints, 1.0, 0.5, MuscleModel::Polynomial));
    const Entity m2 = add_line_muscle(s.world, muscle(s, {2, 1}, {{2, 0.6, 0}, {1, 0.3, 0.2}}, 1.0, 0.0, MuscleModel::Hill));
    s.compile();
    ASSERT_EQ(s.host.line_muscles.size(), 2u);
    EXPECT_EQ(s.host.line_muscle_map.entities, (std::vector<Entity>{m1, m2}));
    EXPECT_EQ(s.host.line_muscle_map.find(m2), 1);
    const CompiledLineMuscle& r = s.host.line_muscles[0];
    // One slot per via-point, repeats included, while distinct_slots names each body once and
    // via_locals gives each point's position in that shorter list.
    EXPECT_EQ(r.via_slots, (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(r.distinct_slots, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(r.via_locals, (std::vector<std::int32_t>{0, 1, 0}));
    // Points are stored relative to the centre of mass of their body, matching states that hold
    // the centre's position.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.via_offsets[std::size_t(i)], kThreePoints[std::size_t(i)] - s.host.centers_of_mass[std::size_t(r.via_slots[std::size_t(i)])]);
    EXPECT_EQ(r.cos_pennation, std::cos(0.2));
    EXPECT_EQ(r.model, MuscleModel::Polynomial);
    EXPECT_EQ(r.activation, 0.5);
    EXPECT_EQ(r.f_max, 30.0);
    // The order is that of first appearance along the path, not of slot number: 2 comes before 1.
    EXPECT_EQ(s.host.line_muscles[1].distinct_slots, (std::vector<std::int32_t>{2, 1}));
}

TEST(CompileAffineLineMuscles, Refusals) {
    // add_line_muscle refuses each with the words the compile step uses for
    // the same record placed straight into the registry.
    const auto refused_then_compiled = [](Scene& s, const AffineLineMuscle& m, const std::string& message) {
        test::expect_refused([&] { add_line_muscle(s.world, m); }, message);
        // Puts the record into the registry without the checks of add_line_muscle, so the compile
        // step has to find the problem itself. The bad record stays in the world, which is why
        // each case starts with a new Scene.
        const Entity e = test::raw_entity(s.world, m);
        s.world.registry.emplace<AffineLineMuscleState>(e);
        EXPECT_EQ(s.compile_error(), message);
    };
    {
        Scene s;
        refused_then_compiled(s, muscle(s, {1, 1}, {{0, 0, 0}, {1, 0, 0}}, 1.0, 1.0, MuscleModel::Hill),
                              "affine line muscle must span at least two distinct bodies");
    }
    {
        Scene s;
        AffineLineMuscle m = muscle(s, {0, 1}, {{0, 0, 0}, {1, 0, 0}}, 1.0, 1.0, MuscleModel::Hill);
        // A live entity that was never made a body.
        const Entity plain = s.world.registry.create();
        m.bodies[1] = plain;
        refused_then_compiled(s, m,
                              "affine line muscle via-point: " + entity_to_string(plain) + " is not a body of this module");
    }
    {
        Scene s;
        const Entity e = add_line_muscle(s.world, muscle(s, {0, 1}, {{0, 0, 0}, {1, 0, 0}}, 1.0, 1.0, MuscleModel::Hill));
        s.world.registry.get<AffineLineMuscle>(e).points.pop_back();  // edited behind the API's back
        EXPECT_EQ(s.compile_error(), "affine line muscle: bodies and points differ in length");
    }
    // In floating point the cosine of acos(0) comes out near 6e-17 rather than zero, and it must
    // be refused all the same; cos(2) is plainly negative, about -0.416.
    for (double pennation : {std::acos(0.0), 2.0}) {
        Scene s;
        refused_then_compiled(s, muscle(s, {0, 1}, {{0, 0, 0}, {1, 0, 0}}, 1.0, 1.0, MuscleModel::Hill, pennation),
                              "affine line muscle: l_opt * cos(pennation) must be positive");
    }
}

// ---- force-length laws -------------------------------------------------

TEST(MuscleLaws, OptimalLengthAndDerivatives) {
    CompiledLineMuscle m;
    m.f_max = 12.0;
    m.l_opt = 0.3;
    m.l_tendon_slack = 0.2;
    m.cos_pennation = std::cos(0.3);
    // Length the fibre adds to the path at its optimum, after the pennation angle shortens it.
    const double fibre = m.l_opt * m.cos_pennation;
    for (MuscleModel model : {MuscleModel::Hill, MuscleModel::Polynomial}) {
        for (double a : {0.0, 0.4, 1.0}) {
            m.activation = a;
            // At the optimum the energy is zero by convention, passive tension is absent and the
            // active law is at its peak. For a = 0.4 the force is 12 * 0.95534 * 0.4, about 4.586.
            const MuscleResponse at_opt = muscle_response(m, model, m.l_tendon_slack + fibre);
            EXPECT_EQ(at_opt.energy, 0.0);
            EXPECT_NEAR(at_opt.force, m.f_max * m.cos_pennation * a, 1e-14);
            for (double lm : {0.1, 0.35, 0.8, 0.97, 1.05, 1.3, 1.65, 1.8}) {
                const double L = m.l_tendon_slack + lm * fibre;
                const double h = 1e-7;
                const MuscleResponse r = muscle_response(m, model, L);
                const MuscleResponse rp = muscle_response(m, model, L + h), rm = muscle_response(m, model, L - h);
                // Force is the derivative of energy with respect to path length and stiffness is
                // the derivative of force, each checked by a central difference. An error in one
                // of the three functions breaks at least one of the two relations.
                EXPECT_NEAR(r.force, (rp.energy - rm.energy) / (2 * h), 1e-6 * std::max(1.0, std::abs(r.force))) << lm;
                EXPECT_NEAR(r.stiffness, (rp.force - rm.force) / (2 * h), 1e-5 * std::max(1.0, std::abs(r.stiffness))) << lm;
            }
        }
    }
}

TEST(MuscleLaws, ClosedFormValues) {
    CompiledLineMuscle m;
    m.f_max = 2.0;
    m.l_opt = 0.5;
    m.l_tendon_slack = 0.0;
    // With no tendon and no pennation the path length is simply lm * l_opt, so the laws can be
    // read off directly.
    m.cos_pennation = 1.0;
    m.activation = 0.5;
    // Energies scale with f_max * l_opt, which is 2.0 * 0.5 = 1.0 here.
    const double scale = m.f_max * m.l_opt;
    // Polynomial active energy is flat beyond |stretch| >= 0.7.
    for (double lm : {0.3, 0.1}) {
        const MuscleResponse r = muscle_response(m, MuscleModel::Polynomial, lm * m.l_opt);
        // Shortened fibres have negative energy, because it is counted from zero at the optimum:
        // -0.37333 * 0.5 = -0.18667.
        EXPECT_NEAR(r.energy, -0.3733333333333334 * 0.5 * scale, 1e-15);
        EXPECT_EQ(r.force, 0.0);
        EXPECT_EQ(r.stiffness, 0.0);
    }
    const double lm = 1.7;
    const MuscleResponse r = muscle_response(m, MuscleModel::Polynomial, lm * m.l_opt);
    const double s = lm - 1.0;
    // At stretch 0.7 the active part is flat and only the passive cubic still grows: 0.18667 +
    // 0.343 / 1.08, about 0.5043.
    EXPECT_NEAR(r.energy, scale * (0.3733333333333334 * 0.5 + s * s * s / 1.08), 1e-12);
    // The derivative of s^3 / 1.08 is (s / 0.6)^2, so the force is 2 * (0.7 / 0.6)^2, about 2.722.
    // The flat active part adds nothing.
    EXPECT_NEAR(r.force, m.f_max * (s / 0.6) * (s / 0.6), 1e-12);
    // Hill: unit passive force at stretch 0.6; negative energy below the optimum.
    m.activation = 0.0;
    EXPECT_NEAR(muscle_response(m, MuscleModel::Hill, 1.6 * m.l_opt).force, m.f_max, 1e-12);
    m.activation = 1.0;
    EXPECT_LT(muscle_response(m, MuscleModel::Hill, 0.8 * m.l_opt).energy, 0.0);
    // A stretch of -0.45 leaves the active curve at exp(-0.5) = 0.6065 of its peak, a force of
    // about 1.213, with no passive share below the optimum.
    EXPECT_NEAR(muscle_response(m, MuscleModel::Hill, 0.55 * m.l_opt).force, m.f_max * std::exp(-0.5), 1e-12);
}

// ---- terms -------------------------------------------------------------

TEST(AffineMuscleTerms, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(13);
    struct Case {
        std::vector<int> bodies;
        std::vector<Eigen::Vector3d> points;
    };
    // Covers a plain pair, a path that returns to its starting body, and one whose first segment
    // joins two points of the same body while the path spans three bodies.
    const Case cases[] = {
        {{0, 1}, {{0.1, 0.2, 0.3}, {1.2, 0.5, 0.1}}},
        {{0, 1, 0}, kThreePoints},
        {{2, 2, 0, 1}, {{2.1, 0.6, 0.2}, {1.9, 0.7, 0.5}, {0.2, 0.1, 0.1}, {1.1, 0.3, 0.4}}},
    };
    for (const Case& c : cases) {
        for (MuscleModel model : {MuscleModel::Hill, MuscleModel::Polynomial}) {
            // One length on each side of the optimum, so passive tension is absent in the first
            // and present in the second.
            for (double lm : {0.8, 1.2}) {
                Scene s;
                add_line_muscle(s.world, muscle(s, c.bodies, c.points, lm, 0.7, model));
                s.compile();
                // Projection is off, because only the exact Hessian agrees with differences of the
                // gradient.
                auto terms = make_affine_muscle_terms(s.host, kOffset, false);
                ASSERT_EQ(terms.size(), 1u);
                EnergyTerm& term = *terms[0];
                const Eigen::VectorXd x = s.perturbed(rng, 0.05);
                const Eigen::VectorXd g = test::term_gradient(term, x);
                const auto f = [&](const Eigen::VectorXd& y) { return term.energy(y); };
                EXPECT_LT(test::rel_error(g, test::fd_gradient(f, x)), 1e-7);
                const Eigen::MatrixXd H = test::term_hessian(term, x);
                const auto df = [&](const Eigen::VectorXd& y) { return test::term_gradient(term, y); };
                EXPECT_LT(test::rel_error(H, test::fd_jacobian(df, x)), 1e-6) << c.bodies.size() << " lm " << lm;
                // Blocks are counted per pair of distinct bodies, not per via-point: 4 for the
                // path 0, 1, 0 and 9 for the path over three bodies.
                const std::size_t P = s.host.line_muscles[0].distinct_slots.size();
                EXPECT_EQ(term.hessian_nnz_estimate(), std::int64_t(P * P));
            }
        }
    }
}

TEST(AffineMuscleTerms, ProjectionDropsANegativePathStiffness) {
    Scene s;
    add_line_muscle(s.world, muscle(s, {0, 1}, {{0.1, 0.2, 0.3}, {1.2, 0.5, 0.1}}, 1.1, 1.0, MuscleModel::Hill));
    s.compile();
    const Eigen::VectorXd x = s.rest();
    // At 1.1 of its optimal length the Hill fibre is past its peak, so its tension falls as the
    // path grows. The assertion that follows makes sure the case really has a negative stiffness
    // to drop.
    const MuscleResponse r = muscle_response(s.host.line_muscles[0], MuscleModel::Hill, (Eigen::Vector3d(1.2, 0.5, 0.1) - Eigen::Vector3d(0.1, 0.2, 0.3)).norm());
    ASSERT_LT(r.stiffness, 0.0);
    auto exact = make_affine_muscle_terms(s.host, kOffset, false);
    auto projected = make_affine_muscle_terms(s.host, kOffset, true);
    const Eigen::VectorXd g = test::term_gradient(*exact[0], x);  // F grad L
    const Eigen::MatrixXd diff = test::term_hessian(*exact[0], x) - test::term_hessian(*projected[0], x);
    // The exact Hessian is stiffness * grad L grad L^T + F * Hess L. Since g = F grad L, the first
    // part equals (stiffness / F^2) g g^T, and the projection must remove that part and nothing
    // else.
    EXPECT_LT(test::rel_error(diff, (r.stiffness / (r.force * r.force)) * g * g.transpose()), 1e-10);
}

TEST(AffineMuscleTerms, RestingMusclePushesZeroBlocks) {
    Scene s;
    // Shorter than the optimum and without activation, so neither the active nor the passive law
    // pulls.
    add_line_muscle(s.world, muscle(s, {0, 1, 0}, kThreePoints, 0.9, 0.0, MuscleModel::Hill));
    s.compile();
    auto terms = make_affine_muscle_terms(s.host, kOffset, true);
    const Eigen::VectorXd x = s.rest();
    EXPECT_EQ(terms[0]->energy(x), 0.0);
    EXPECT_EQ(test::term_gradient(*terms[0], x).cwiseAbs().maxCoeff(), 0.0);
    Dense12Assembler a;
    a.acc.reserve_hessian_blocks(2);
    terms[0]->hessian(x, a);
    // The two blocks reserved earlier plus four for the two distinct bodies. They are written even
    // though the muscle is slack, so the number of blocks does not depend on its tension.
    ASSERT_EQ(a.acc.count, 6);
    const int rows[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int q = 0; q < 4; ++q) {
        const auto& b = a.acc.blocks[std::size_t(2 + q)];
        EXPECT_EQ(b.row, kOffset / 12 + rows[q][0]);
        EXPECT_EQ(b.col, kOffset / 12 + rows[q][1]);
        for (double v : b.values) EXPECT_EQ(v, 0.0);
    }
    test::NoBlockAssembler none;
    try {
        terms[0]->hessian(x, none);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "EnergyTerm 'affine_muscle' wants a BlockSize=12 accumulator but the active Assembler doesn't expose one");
    }
}

TEST(AffineMuscleTerms, CoincidentViaPointsStiffenTheHessianOnly) {
    Scene s;
    // The last two points coincide at rest, so the segment between bodies 1 and 2 has length zero.
    const std::vector<Eigen::Vector3d> pts = {{0.1, 0.2, 0.3}, {0.6, 0.4, 0.3}, {0.6, 0.4, 0.3}};
    add_line_muscle(s.world, muscle(s, {0, 1, 2}, pts, 1.0, 1.0, MuscleModel::Hill));
    s.compile();
    auto terms = make_affine_muscle_terms(s.host, kOffset, true);
    const Eigen::VectorXd x = s.rest();
    const Eigen::VectorXd g = test::term_gradient(*terms[0], x);
    EXPECT_TRUE(g.allFinite());
    // The zero-length segment has no direction: the last point sees (almost) no force.
    EXPECT_LT(g.segment<12>(kOffset + 24).cwiseAbs().maxCoeff(), 1e-4);
    const Eigen::MatrixXd H = test::term_hessian(*terms[0], x);
    const double F = s.host.line_muscles[0].f_max * s.host.line_muscles[0].cos_pennation;
    // A segment's tension acts sideways with stiffness F / length. At zero length the diagonal
    // behaves as if the length were 1e-9, which keeps it finite: F is about 29.4 and the entry
    // about 2.94e10.
    EXPECT_NEAR(H(kOffset + 24, kOffset + 24), F * 1e9, 1e-3 * F * 1e9);
}

// A step that would carry a pulled segment through itself stops where it is
// shortest; one that only shortens it, or moves a muscle that pulls nothing,
// keeps its length.
TEST(AffineMuscleTerms, AStepStopsWhereAPulledSegmentIsShortest) {
    const Eigen::Vector3d p0(0.1, 0.2, 0.3), p1(1.2, 0.5, 0.1);
    for (const MuscleModel model : {MuscleModel::Hill, MuscleModel::Polynomial}) {
        for (const double lm : {1.0, 0.2}) {  // the Polynomial law pulls nothing at 0.2
            Scene s;
            add_line_muscle(s.world, muscle(s, {0, 1}, {p0, p1}, lm, 1.0, model));
            s.compile();
            auto terms = make_affine_muscle_terms(s.host, kOffset, true);
            const Eigen::VectorXd x = s.rest();
            Eigen::VectorXd through = Eigen::VectorXd::Zero(x.size());
            through.segment<3>(kOffset + 12) = -3.0 * (p1 - p0);  // body 1's translation: p1 to p0 - 2 (p1 - p0)
            // This step is -0.5 (p1 - p0), so the segment ends at half its length without passing
            // through zero.
            const Eigen::VectorXd shorter = through / 6.0;
            const bool pulls = !(model == MuscleModel::Polynomial && lm == 0.2);
            // After a fraction t of the step the segment is (1 - 3 t)(p1 - p0), which vanishes at
            // t = 1/3. A muscle without tension sets no limit.
            EXPECT_NEAR(terms[0]->max_step(x, through, 1.0), pulls ? 1.0 / 3.0 : 1.0, 1e-12);
            // A proposed length that is already below 1/3 is returned exactly as given.
            EXPECT_EQ(terms[0]->max_step(x, through, 0.25), 0.25);
            EXPECT_EQ(terms[0]->max_step(x, shorter, 1.0), 1.0);
            // Sideways past the start: shortest where the segment is normal to the motion.
            Eigen::VectorXd past = through;
            past.segment<3>(kOffset + 12) += Eigen::Vector3d(0.0, 0.0, 1.0);
            const Eigen::Vector3d d = p1 - p0, e = past.segment<3>(kOffset + 12);
            // |d + t e|^2 is smallest at t = -d.e / |e|^2. Here d = (1.1, 0.3, -0.2) and e =
            // (-3.3, -0.9, 1.6), so t = 4.22 / 14.26, about 0.296.
            EXPECT_NEAR(terms[0]->max_step(x, past, 1.0), pulls ? -d.dot(e) / e.squaredNorm() : 1.0, 1e-12);
        }
    }
}

// A muscle whose path stiffness outweighs its lightest body's inertia by more
// than a double resolves (1 / DBL_EPSILON) is named with its cure: its
// activation while the active tension is what outweighs it, a lower f_max
// once the passive tension alone does. A static step has no inertia to weigh
// it against.
TEST(AffineMuscleTerms, AMuscleStifferThanItsBodiesInertiaIsNamed) {
    const Eigen::Vector3d p0(0.1, 0.2, 0.3), p1(1.2, 0.5, 0.1);
    const double h = 0.01;
    // 2^52, about 4.5e15. Beyond this ratio, adding the inertia to the stiffness can leave the sum
    // unchanged.
    const double resolved = 1.0 / std::numeric_limits<double>::epsilon();
    const std::string by_activation = "lower the muscle's activation with affine.set_muscle_activation or build it "
                                      "with a lower f_max";
    const std::string by_f_max = "build the muscle with a lower f_max (its passive tension alone, at activation 0, "
                                 "still outweighs that inertia)";
    for (const MuscleModel model : {MuscleModel::Hill, MuscleModel::Polynomial}) {
        for (const double lm : {0.9, 1.2}) {  // shortened: the active tension pulls alone; stretched: both
            // The path stiffness at f_max 1: the larger of dF/dL and F / L.
            Scene probe;
            add_line_muscle(probe.world, muscle(probe, {0, 1}, {p0, p1}, lm, 1.0, model));
            probe.compile();
            // Force and stiffness are proportional to f_max, so values taken at f_max = 1 tell
            // which f_max gives a wanted ratio.
            CompiledLineMuscle unit = probe.host.line_muscles[0];
            unit.f_max = 1.0;
            const MuscleResponse r = muscle_response(unit, model, (p1 - p0).norm());
            const double unit_stiffness = std::max(std::max(r.stiffness, 0.0), r.force / (p1 - p0).norm());
            // The three boxes have equal size and density, so body 0 is as light as any of them.
            const double inertia = probe.host.mass_matrices[0](0, 0) / (h * h);
            // One ratio below the limit, which must not be reported, then one just above it and
            // one far beyond.
            for (const double ratio : {0.5 * resolved, 2.0 * resolved, 1e20 * resolved}) {
                Scene s;
                AffineLineMuscle m = muscle(s, {0, 1}, {p0, p1}, lm, 1.0, model);
                m.f_max = ratio * inertia / unit_stiffness;
                const Entity e = add_line_muscle(s.world, m);
                s.compile();
                // Set after compile, which would otherwise reset it together with the rest of the
                // host.
                s.host.effective_timestep = h;
                auto terms = make_affine_muscle_terms(s.host, kOffset, true);
                EXPECT_TRUE(terms[0]->indefinite_cause(false).cause.empty());  // no matrix yet
                // Called for its effect, not its result: the cause can be reported only after a
                // Hessian has been assembled.
                test::term_hessian(*terms[0], s.rest());
                const EnergyTerm::IndefiniteCause c = terms[0]->indefinite_cause(false);
                EXPECT_TRUE(terms[0]->indefinite_cause(true).cause.empty());
                if (ratio < resolved) {
                    EXPECT_TRUE(c.cause.empty()) << c.cause;
                    continue;
                }
                // rfind with position 0 tests whether the text starts with this prefix, which has
                // to name the muscle's entity.
                EXPECT_EQ(c.cause.rfind("a line muscle whose stiffness rounds its bodies' inertia away (" +
                                            entity_to_string(e) + " at ",
                                        0),
                          0u)
                    << c.cause;
                EXPECT_NE(c.cause.find(fmt::format("{:.4g} times the {:.4g} N/m inertia of its lightest body", ratio,
                                                   inertia)),
                          std::string::npos)
                    << c.cause;
                EXPECT_EQ(c.remedy, lm > 1.0 ? by_f_max : by_activation);
            }
        }
    }
}

TEST(AffineMuscleTerms, FactoryGroupsByModel) {
    Scene s;
    s.compile();
    EXPECT_TRUE(make_affine_muscle_terms(s.host, kOffset, true).empty());
    add_line_muscle(s.world, muscle(s, {0, 1}, {{0, 0, 0}, {1, 0, 0}}, 1.0, 1.0, MuscleModel::Polynomial));
    // The host does not follow the world by itself, so each added muscle needs another compile
    // before the factory can see it.
    s.compile();
    {
        auto terms = make_affine_muscle_terms(s.host, kOffset, true);
        ASSERT_EQ(terms.size(), 1u);
        EXPECT_NE(dynamic_cast<AffinePolynomialMuscleTerm*>(terms[0].get()), nullptr);
        EXPECT_EQ(terms[0]->name(), "affine_muscle");
    }
    // The muscles are now Polynomial, Hill, Polynomial at indices 0, 1, 2. The Hill term still
    // comes first, and each term keeps the indices of its own muscles in creation order.
    add_line_muscle(s.world, muscle(s, {1, 2}, {{1, 0, 0}, {2, 0, 0}}, 1.0, 1.0, MuscleModel::Hill));
    add_line_muscle(s.world, muscle(s, {0, 1}, {{0, 0, 0}, {1, 0, 0}}, 1.0, 1.0, MuscleModel::Polynomial));
    s.compile();
    auto terms = make_affine_muscle_terms(s.host, kOffset, true);
    ASSERT_EQ(terms.size(), 2u);
    auto* hill = dynamic_cast<AffineHillMuscleTerm*>(terms[0].get());
    auto* poly = dynamic_cast<AffinePolynomialMuscleTerm*>(terms[1].get());
    ASSERT_NE(hill, nullptr);
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(hill->muscle_indices(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(poly->muscle_indices(), (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(terms[0]->capability_flag(), 1);
}

// ---- synchronisation ---------------------------------------------------

TEST(AffineMuscleSync, ActivationInStateOut) {
    Scene s;
    const Eigen::Vector3d p0(0.1, 0.2, 0.3), p1(1.2, 0.5, 0.1);
    const Entity e = add_line_muscle(s.world, muscle(s, {0, 1}, {p0, p1}, 1.0, 0.2, MuscleModel::Polynomial));
    s.compile();
    // Changes the component in the registry only; the compiled record keeps 0.2 until the commands
    // are synchronised, with no recompile needed.
    set_muscle_activation(s.world, e, 0.8);
    affine_sync_in_commands(s.world.registry, s.host);
    EXPECT_EQ(s.host.line_muscles[0].activation, 0.8);

    const Eigen::VectorXd rest = s.rest();
    // The host's state has one column of 12 per body and no foreign entries, so the map starts
    // after kOffset.
    s.host.state = Eigen::Map<const AffineStates>(rest.data() + kOffset, 12, 3);
    publish_affine_muscle_states(s.world.registry, s.host);
    EXPECT_NEAR(muscle_length(s.world, e), (p1 - p0).norm(), 1e-14);
    // The fibre is at its optimum, so the tension is purely active and must use the synchronised
    // activation: 30 * 0.98007 * 0.8, about 23.52.
    EXPECT_NEAR(muscle_force(s.world, e), 30.0 * std::cos(0.2) * 0.8, 1e-12);
    // Move body 1 by d: the second via-point follows.
    const Eigen::Vector3d d(0.3, -0.1, 0.2);
    // The first three rows hold the position of the centre of mass, so this shifts the whole body
    // without turning it. Length and path stay as they were until the states are published again.
    s.host.state.col(1).head<3>() += d;
    publish_affine_muscle_states(s.world.registry, s.host);
    EXPECT_NEAR(muscle_length(s.world, e), (p1 + d - p0).norm(), 1e-14);
    const RowMatX3d& path = muscle_path(s.world, e);
    ASSERT_EQ(path.rows(), 2);
    EXPECT_LT((path.row(0).transpose() - p0).norm(), 1e-14);
    EXPECT_LT((path.row(1).transpose() - (p1 + d)).norm(), 1e-14);
}

}  // namespace
}  // namespace quoril::affine
