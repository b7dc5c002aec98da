/*
 * Checks the penalty energies that hold affine bodies together at joints, term by term and without
 * stepping a world. Bodies supplies a hand-made host of three bodies, add_joint fills the host's
 * compiled joint lists, and make_affine_joint_terms turns those lists into energy terms. The tests
 * evaluate these on state vectors built by rest, perturbed and place, with 12 numbers per body
 * after kOffset entries that the joints must leave alone. Energies are compared with closed forms,
 * gradients and Hessians with finite differences. The last tests take the prismatic gap and its
 * curvature on their own, then compare results across thread counts.
 */
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/joint_coordinates.hpp"
#include "affine/joint_terms.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

using test::body_state;
using test::rotation;
using test::Dense12Assembler;

// A multiple of 12, so body b sits at 12 x 12 block row kOffset / 12 + b, here 2 + b.
constexpr std::int32_t kOffset = 24;  // two foreign nodes before the "affine" block

// Three bodies; the state vector carries kOffset foreign DOFs first.
struct Bodies {
    // add_joint appends to these lists, so joints go in before the terms are made from the host.
    AffineHost host;
    Bodies() {
        host.body_count = 3;
        host.centers_of_mass = {{0.0, 0.0, 0.0}, {1.0, 0.2, -0.1}, {-0.5, 1.0, 0.4}};
    }
    Eigen::VectorXd rest() const {
        // The foreign entries hold 7.0 rather than zero, so a term that read them by mistake would
        // give a visibly wrong energy.
        Eigen::VectorXd x = Eigen::VectorXd::Constant(kOffset + 36, 7.0);
        for (int b = 0; b < 3; ++b)
            x.segment<12>(kOffset + 12 * b) = body_state(host.centers_of_mass[std::size_t(b)], Eigen::Matrix3d::Identity());
        return x;
    }
    Eigen::VectorXd perturbed(std::mt19937& rng, double scale) const {
        Eigen::VectorXd x = rest();
        for (int b = 0; b < 3; ++b)
            x.segment<12>(kOffset + 12 * b) = test::perturbed_state(host.centers_of_mass[std::size_t(b)], rng, scale);
        return x;
    }
};

// Places body b so that rest point X goes to p0 + R (X - p0) + delta.
void place(Eigen::VectorXd& x, const Bodies& B, int b, const Eigen::Vector3d& p0, const Eigen::Matrix3d& R,
           const Eigen::Vector3d& delta) {
    // A state stores the position of the body's centre of mass and its linear part, so the rigid
    // motion is applied to the centre. With p0 at the origin, c = (1, 0, 0) and a quarter turn
    // about z, the stored position is (0, 1, 0) + delta.
    const Eigen::Vector3d c = B.host.centers_of_mass[std::size_t(b)];
    x.segment<12>(kOffset + 12 * b) = body_state(p0 + R * (c - p0) + delta, R);
}

// A negative bj grounds the joint. The entities are bare ids that no registry backs; add_joint
// takes the slots separately, so callers must pass it the same bi and bj.
AffineJoint make_joint(AffineJointKind kind, int bi, int bj, Eigen::Vector3d p0, Eigen::Vector3d u,
                       Eigen::Vector3d w, double k) {
    AffineJoint J;
    J.kind = kind;
    J.body_i = make_entity(std::uint32_t(bi), 0);
    J.p0 = p0;
    J.u = u;
    J.w = w;
    J.grounded = bj < 0;
    J.body_j = bj < 0 ? null_entity : make_entity(std::uint32_t(bj), 0);
    J.stiffness = k;
    return J;
}

// Compiles one joint by kind into the host's lists, as joint compilation does.
void add_joint(Bodies& B, const AffineJoint& J, int bi, int bj) {
    AffineHost& h = B.host;
    // A grounded joint repeats body i in its second slot: (2, -1) is stored as (2, 2). Each column
    // thus holds two valid slots.
    const int pj = bj < 0 ? bi : bj;
    auto append = [](BodySlotPairs& s, int a, int b) {
        // conservativeResize keeps the existing columns; a plain resize would lose the slots of
        // earlier joints.
        s.conservativeResize(2, s.cols() + 1);
        s(0, s.cols() - 1) = a;
        s(1, s.cols() - 1) = b;
    };
    const double k = J.stiffness;
    // Each case appends one record and one slot column, so column k belongs to record k. Adding
    // one without the other would pair later joints with the wrong bodies.
    switch (J.kind) {
        case AffineJointKind::Spherical:
            h.spherical_joints.push_back(make_joint_anchor(h, bi, bj, J.p0, k));
            append(h.spherical_joint_slots, bi, pj);
            break;
        case AffineJointKind::Revolute:
            // Two pinned points, p0 and p0 + u, leave only the turn about the line through them.
            h.revolute_joints.push_back(
                {make_joint_anchor(h, bi, bj, J.p0, k), make_joint_anchor(h, bi, bj, J.p0 + J.u, k)});
            append(h.revolute_joint_slots, bi, pj);
            break;
        case AffineJointKind::Fixed:
            // A third point off that line removes the last turn. It needs u and w not to be
            // parallel.
            h.fixed_joints.push_back({make_joint_anchor(h, bi, bj, J.p0, k), make_joint_anchor(h, bi, bj, J.p0 + J.u, k),
                                      make_joint_anchor(h, bi, bj, J.p0 + J.w, k)});
            append(h.fixed_joint_slots, bi, pj);
            break;
        case AffineJointKind::Prismatic:
            h.prismatic_joints.push_back({prismatic_joint_frame(J, h, bi, bj), k});
            append(h.prismatic_joint_slots, bi, pj);
            break;
    }
}

// Expects the joints in the host to be of a single kind, since joints of one kind share a term.
// EXPECT is used because ASSERT cannot return from a function with a value; callers get null when
// no term was made.
std::unique_ptr<EnergyTerm> only_term(const Bodies& B, bool project) {
    auto terms = make_affine_joint_terms(B.host, kOffset, project);
    EXPECT_EQ(terms.size(), 1u);
    return terms.empty() ? nullptr : std::move(terms.front());
}

// One joint to try, given by body slots rather than entities. The anchors count is the number of
// pinned points, each of which costs energy on its own.
struct KindCase {
    const char* label;
    AffineJointKind kind;
    int bi, bj;  // bj < 0: grounded
    int anchors;  // anchor count (0: prismatic)
};
// Every kind appears once between two bodies and once grounded, so tests that keep only the
// grounded rows still see each kind once.
const KindCase kKindCases[] = {
    {"spherical pair", AffineJointKind::Spherical, 0, 1, 1},
    {"spherical grounded", AffineJointKind::Spherical, 2, -1, 1},
    {"revolute pair", AffineJointKind::Revolute, 1, 2, 2},
    {"revolute grounded", AffineJointKind::Revolute, 0, -1, 2},
    {"fixed pair", AffineJointKind::Fixed, 2, 0, 3},
    {"fixed grounded", AffineJointKind::Fixed, 1, -1, 3},
    {"prismatic pair", AffineJointKind::Prismatic, 0, 2, 0},
    {"prismatic grounded", AffineJointKind::Prismatic, 1, -1, 0},
};

const Eigen::Vector3d kP0(0.4, 0.5, 0.1);
// Neither of unit length nor exactly at right angles to kW: their dot product is 0.16 - 0.12 =
// 0.04. Code that assumed an orthonormal pair would be caught.
const Eigen::Vector3d kU(0.2, -0.3, 0.9);
const Eigen::Vector3d kW(0.8, 0.4, 0.0);

// Tests the gradient against differences of the energy, then the Hessian against differences of
// that gradient, so an error in the gradient shows up first.
TEST(AffineJointTerms, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(17);
    for (const KindCase& c : kKindCases) {
        for (bool project : {false, true}) {
            Bodies B;
            add_joint(B, make_joint(c.kind, c.bi, c.bj, kP0, kU, kW, 250.0), c.bi, c.bj);
            // A second joint of the kind sharing a body checks accumulation.
            add_joint(B, make_joint(c.kind, 1, 2, kP0 + kW, kW, kU, 40.0), 1, 2);
            auto term = only_term(B, project);
            ASSERT_TRUE(term);
            for (int trial = 0; trial < 3; ++trial) {
                const Eigen::VectorXd x = B.perturbed(rng, 0.3);
                const Eigen::VectorXd g = test::term_gradient(*term, x);
                const auto f = [&](const Eigen::VectorXd& y) { return term->energy(y); };
                EXPECT_LT(test::rel_error(g, test::fd_gradient(f, x)), 1e-7) << c.label;
                // The foreign entries must get exactly zero, not merely something small.
                EXPECT_EQ(g.head(kOffset).cwiseAbs().maxCoeff(), 0.0) << c.label;
                const Eigen::MatrixXd H = test::term_hessian(*term, x);
                EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * H.norm()) << c.label;
                // An anchor gap is linear in the state, so its energy is quadratic and its Hessian
                // is already positive semidefinite; projection changes nothing there. The
                // prismatic gap multiplies body j's linear part by a distance, so its projected
                // Hessian may differ from the true derivative.
                const bool exact = c.kind != AffineJointKind::Prismatic || !project;
                if (exact) {
                    const auto df = [&](const Eigen::VectorXd& y) { return test::term_gradient(*term, y); };
                    EXPECT_LT(test::rel_error(H, test::fd_jacobian(df, x)), 1e-6) << c.label << " project " << project;
                }
                // Leaves out the unprojected prismatic term, whose Hessian may have negative
                // eigenvalues.
                if (c.kind != AffineJointKind::Prismatic || project) {
                    EXPECT_GE(test::min_eigenvalue(H), -1e-9 * H.norm()) << c.label;
                }
            }
        }
    }
}

TEST(AffineJointTerms, ExactPrismaticHessianCanBeIndefinite) {
    // A large transverse gap with a turned rail: the exact Hessian has a
    // negative direction that the projected one removes.
    Bodies B;
    add_joint(B, make_joint(AffineJointKind::Prismatic, 0, 1, kP0, kU, kW, 100.0), 0, 1);
    Eigen::VectorXd x = B.rest();
    // Refers into the host's vector, so no further prismatic joint may be added while it is in
    // use.
    const PrismaticRailFrame& R = B.host.prismatic_joints[0].frame;
    // Moves body 0 off the rail by 3 and 2 along the two transverse directions. Large gaps weigh
    // the curvature of the gap heavily, which is where the negative eigenvalues come from.
    place(x, B, 0, kP0, Eigen::Matrix3d::Identity(), 3.0 * R.transverse_1 + 2.0 * R.transverse_2);
    place(x, B, 1, kP0, rotation(R.axis, 0.4), Eigen::Vector3d::Zero());
    auto exact = only_term(B, false);
    auto projected = only_term(B, true);
    EXPECT_LT(test::min_eigenvalue(test::term_hessian(*exact, x)), -1.0);
    EXPECT_GE(test::min_eigenvalue(test::term_hessian(*projected, x)), -1e-9);
    // Projection alters the Hessian only, so both terms must report the very same energy.
    EXPECT_EQ(exact->energy(x), projected->energy(x));
}

// The stiffness of 1e8 magnifies rounding: a gap error of 1e-16 gives a force near 1e-8, still
// below the bound of 1e-6, while a real misplacement of an anchor would stand out.
TEST(AffineJointTerms, RestStateCostsNothing) {
    for (const KindCase& c : kKindCases) {
        Bodies B;
        add_joint(B, make_joint(c.kind, c.bi, c.bj, kP0, kU, kW, 1e8), c.bi, c.bj);
        auto term = only_term(B, true);
        const Eigen::VectorXd x = B.rest();
        EXPECT_NEAR(term->energy(x), 0.0, 1e-12) << c.label;
        EXPECT_LT(test::term_gradient(*term, x).cwiseAbs().maxCoeff(), 1e-6) << c.label;
    }
}

TEST(AffineJointTerms, RigidTranslationCostsHalfKDeltaSquaredPerAnchor) {
    const Eigen::Vector3d delta(0.01, -0.02, 0.005);
    const double k = 3e4;
    for (const KindCase& c : kKindCases) {
        // A prismatic joint lets part of the shift go free, so its cost does not follow this
        // formula; a separate test covers it.
        if (c.anchors == 0) continue;
        Bodies B;
        add_joint(B, make_joint(c.kind, c.bi, c.bj, kP0, kU, kW, k), c.bi, c.bj);
        auto term = only_term(B, false);
        Eigen::VectorXd x = B.rest();
        // Only body i moves, so every anchor gap equals delta. Its square is 5.25e-4, which costs
        // 0.5 * 3e4 * 5.25e-4 = 7.875 per anchor: 7.875 for spherical, 15.75 for revolute and
        // 23.625 for fixed.
        place(x, B, c.bi, kP0, Eigen::Matrix3d::Identity(), delta);
        EXPECT_NEAR(term->energy(x), c.anchors * 0.5 * k * delta.squaredNorm(), 1e-9) << c.label;
    }
}

TEST(AffineJointTerms, FreeMotionsCostNothing) {
    const Eigen::Vector3d axis = kU.normalized();
    for (const KindCase& c : kKindCases) {
        Bodies B;
        add_joint(B, make_joint(c.kind, c.bi, c.bj, kP0, kU, kW, 1e6), c.bi, c.bj);
        auto term = only_term(B, false);
        Eigen::VectorXd x = B.rest();
        // A common rigid motion of a joined pair keeps everything aligned.
        if (c.bj >= 0) {
            const Eigen::Matrix3d R = rotation({1, -2, 0.5}, 0.8);
            const Eigen::Vector3d shift(0.3, 0.1, -0.7);
            place(x, B, c.bi, kP0, R, shift);
            place(x, B, c.bj, kP0, R, shift);
            // The tolerance grows with the stiffness of 1e6, because rounding in the gaps is
            // multiplied by it.
            EXPECT_NEAR(term->energy(x), 0.0, 1e-12 * 1e6) << c.label;
            // Back to rest, so that from here on only body i has moved relative to its partner.
            x = B.rest();
        }
        // Moves body i along a freedom its joint leaves open: any turn about p0, a turn about the
        // hinge line, or a slide along the rail.
        switch (c.kind) {
            case AffineJointKind::Spherical:
                place(x, B, c.bi, kP0, rotation({0.3, 1, 2}, 1.1), Eigen::Vector3d::Zero());
                break;
            case AffineJointKind::Revolute:
                place(x, B, c.bi, kP0, rotation(axis, 2.5), Eigen::Vector3d::Zero());
                break;
            case AffineJointKind::Prismatic:
                place(x, B, c.bi, kP0, Eigen::Matrix3d::Identity(), 0.37 * axis);
                break;
            case AffineJointKind::Fixed:
                // A fixed joint leaves no freedom to try. This continue belongs to the outer loop,
                // so it also skips the check after the switch.
                continue;
        }
        EXPECT_NEAR(term->energy(x), 0.0, 1e-12 * 1e6) << c.label;
    }
}

TEST(AffineJointTerms, PrismaticCostsOfTransverseMotionAndTurning) {
    const double k = 500.0;
    for (int bj : {1, -1}) {
        Bodies B;
        add_joint(B, make_joint(AffineJointKind::Prismatic, 0, bj, kP0, kU, kW, k), 0, bj);
        const PrismaticRailFrame& R = B.host.prismatic_joints[0].frame;
        auto term = only_term(B, true);
        Eigen::VectorXd x = B.rest();
        const Eigen::Vector3d delta(0.1, 0.2, -0.15);
        place(x, B, 0, kP0, Eigen::Matrix3d::Identity(), delta);
        // The part of delta along the rail is free, so only its two transverse components are
        // squared and summed.
        const double across = std::pow(delta.dot(R.transverse_1), 2) + std::pow(delta.dot(R.transverse_2), 2);
        EXPECT_NEAR(term->energy(x), 0.5 * k * across, 1e-12);
        const Eigen::Matrix3d Rot = rotation({1, 1, 0}, 0.3);
        x = B.rest();
        place(x, B, 0, kP0, Rot, Eigen::Vector3d::Zero());
        // Turning about p0 keeps the anchor gap at zero, so only the change of orientation costs.
        // For a rotation the squared norm is 4 (1 - cos 0.3), about 0.1787, giving an energy near
        // 250 * 0.1787 = 44.7.
        EXPECT_NEAR(term->energy(x), 0.5 * k * (Rot - Eigen::Matrix3d::Identity()).squaredNorm(), 1e-12);
    }
}

TEST(AffineJointTerms, GroundedJointsTouchBodyIOnly) {
    std::mt19937 rng(23);
    for (const KindCase& c : kKindCases) {
        if (c.bj >= 0) continue;
        Bodies B;
        add_joint(B, make_joint(c.kind, c.bi, c.bj, kP0, kU, kW, 10.0), c.bi, c.bj);
        auto term = only_term(B, false);
        Eigen::VectorXd x = B.perturbed(rng, 0.2);
        const double e = term->energy(x);
        // Moving the other bodies changes nothing.
        for (int b = 0; b < 3; ++b)
            if (b != c.bi) x.segment<12>(kOffset + 12 * b).setRandom();
        EXPECT_EQ(term->energy(x), e) << c.label;
        Dense12Assembler a;
        term->hessian(x, a);
        // A grounded joint takes the same four blocks as a pair. Its repeated slot puts all of
        // them at the same diagonal position, where they add up, so three must be zero for body i
        // to be counted once.
        ASSERT_EQ(a.acc.count, 4);
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(a.acc.blocks[q].row, kOffset / 12 + c.bi);
            EXPECT_EQ(a.acc.blocks[q].col, kOffset / 12 + c.bi);
            if (q > 0) {
                for (double v : a.acc.blocks[q].values) EXPECT_EQ(v, 0.0) << c.label;
            }
        }
    }
}

TEST(AffineJointTerms, HessianFillsItsReservedSlots) {
    Bodies B;
    add_joint(B, make_joint(AffineJointKind::Revolute, 0, 1, kP0, kU, kW, 10.0), 0, 1);
    add_joint(B, make_joint(AffineJointKind::Revolute, 2, -1, kP0, kU, kW, 10.0), 2, -1);
    add_joint(B, make_joint(AffineJointKind::Revolute, 2, 0, kP0, kU, kW, 10.0), 2, 0);
    auto term = only_term(B, false);
    // Three joints at four blocks each; the grounded one counts in full.
    EXPECT_EQ(term->hessian_nnz_estimate(), 12);
    // Joints do not limit the step, so the proposed 0.37 comes back unchanged.
    EXPECT_EQ(term->max_step(B.rest(), B.rest(), 0.37), 0.37);
    EXPECT_EQ(term->capability_flag(), 1);
    Dense12Assembler a;
    // The accumulator is shared between terms. With three blocks already taken, this term has to
    // write from index 3 on and leave 0 to 2 alone.
    a.acc.reserve_hessian_blocks(3);  // an earlier term's blocks
    term->hessian(B.rest(), a);
    EXPECT_EQ(a.acc.count, 15);
    const int r0 = kOffset / 12;
    const int expect[3][2] = {{0, 1}, {2, 2}, {2, 0}};
    for (int k = 0; k < 3; ++k) {
        const int s[2] = {expect[k][0], expect[k][1]};
        for (int q = 0; q < 4; ++q) {
            // The blocks of a joint run (i,i), (i,j), (j,i), (j,j). For k = 2 and q = 1 this is
            // block 12, at row 2 + 2 = 4 and column 2 + 0 = 2.
            const auto& b = a.acc.blocks[std::size_t(3 + 4 * k + q)];
            EXPECT_EQ(b.row, r0 + s[q / 2]);
            EXPECT_EQ(b.col, r0 + s[q % 2]);
        }
    }
    // Row -1 marks a block that was reserved but not filled.
    for (int q = 0; q < 3; ++q) EXPECT_EQ(a.acc.blocks[std::size_t(q)].row, -1);
}

TEST(AffineJointTerms, AssemblerWithoutBlock12AccumulatorFailsInHessianOnly) {
    for (const KindCase& c : kKindCases) {
        if (c.bj >= 0) continue;
        Bodies B;
        add_joint(B, make_joint(c.kind, c.bi, c.bj, kP0, kU, kW, 10.0), c.bi, c.bj);
        auto term = only_term(B, false);
        const Eigen::VectorXd x = B.rest();
        // Energy and gradient need no block accumulator, so only the Hessian may throw.
        EXPECT_NO_THROW(term->energy(x));
        EXPECT_NO_THROW(test::term_gradient(*term, x));
        test::NoBlockAssembler none;
        try {
            term->hessian(x, none);
            // Reached only when hessian returned normally. The try block is written out so that
            // the message can be compared word for word.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "EnergyTerm '" + std::string(term->name()) +
                                                 "' wants a BlockSize=12 accumulator but the active Assembler "
                                                 "doesn't expose one");
        }
    }
}

TEST(AffineJointTerms, FactoryBuildsOneTermPerKindInOrder) {
    Bodies B;
    EXPECT_TRUE(make_affine_joint_terms(B.host, kOffset, true).empty());
    add_joint(B, make_joint(AffineJointKind::Prismatic, 0, 1, kP0, kU, kW, 1.0), 0, 1);
    {
        auto terms = make_affine_joint_terms(B.host, kOffset, true);
        ASSERT_EQ(terms.size(), 1u);
        EXPECT_EQ(terms[0]->name(), "affine_prismatic");
        auto* p = dynamic_cast<AffinePrismaticJointTerm*>(terms[0].get());
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->project_psd());
        EXPECT_EQ(p->body_count(), 3);
    }
    // The remaining kinds are added in the reverse of the order expected below, which shows that
    // the factory fixes the order of the terms, not the order of insertion.
    add_joint(B, make_joint(AffineJointKind::Fixed, 0, 1, kP0, kU, kW, 1.0), 0, 1);
    add_joint(B, make_joint(AffineJointKind::Revolute, 0, 1, kP0, kU, kW, 1.0), 0, 1);
    add_joint(B, make_joint(AffineJointKind::Spherical, 0, 1, kP0, kU, kW, 1.0), 0, 1);
    auto terms = make_affine_joint_terms(B.host, kOffset, true);
    ASSERT_EQ(terms.size(), 4u);
    const char* names[] = {"affine_spherical", "affine_revolute", "affine_fixed", "affine_prismatic"};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(terms[std::size_t(k)]->name(), names[k]);
    // The term reports no projection although the factory was asked for it, since a quadratic
    // anchor energy has nothing to project.
    EXPECT_FALSE(dynamic_cast<AffineRevoluteJointTerm&>(*terms[1]).project_psd());
}

TEST(JointAnchorGap, ValueAndGradient) {
    std::mt19937 rng(31);
    for (int bj : {1, -1}) {
        Bodies B;
        const AffineJoint J = make_joint(AffineJointKind::Prismatic, 0, bj, kP0, kU, kW, 1.0);
        const PrismaticRailFrame R = prismatic_joint_frame(J, B.host, 0, bj);
        for (const Eigen::Vector3d& u : {R.axis, R.transverse_1, R.transverse_2}) {
            const Vector12d qi = test::perturbed_state(B.host.centers_of_mass[0], rng, 0.3);
            // Drawn for the grounded joint too, where the gap must ignore it and the second half
            // of the gradient must be exactly zero.
            const Vector12d qj = test::perturbed_state(B.host.centers_of_mass[1], rng, 0.3);
            Vector24d pair;
            pair << qi, qj;
            Vector24d g;
            const double s = joint_anchor_gap(interleave_pair_states(qi, qj), R, u, &g);
            // Asking for the gradient must not change the value, not even in the last bit.
            EXPECT_EQ(s, joint_anchor_gap(interleave_pair_states(qi, qj), R, u));
            // Independent value: the lifted anchors.
            const Eigen::Vector3d xi = qi.head<3>() + linear_part(qi) * (kP0 - B.host.centers_of_mass[0]);
            const Eigen::Vector3d xj = qj.head<3>() + linear_part(qj) * (kP0 - B.host.centers_of_mass[1]);
            // Between two bodies the direction u turns with body j's linear part and the gap is
            // measured from body j's anchor. When grounded, u and p0 stay fixed in space.
            const double expect = bj < 0 ? u.dot(xi - kP0) : (linear_part(qj) * u).dot(xi - xj);
            EXPECT_NEAR(s, expect, 1e-13);
            const auto f = [&](const Eigen::VectorXd& y) {
                return joint_anchor_gap(interleave_pair_states(y.head<12>(), y.tail<12>()), R, u);
            };
            EXPECT_LT(test::rel_error(g, test::fd_gradient(f, pair)), 1e-8);
            if (bj < 0) {
                EXPECT_EQ(g.tail<12>().cwiseAbs().maxCoeff(), 0.0);
            }
        }
    }
}

TEST(JointAnchorPairDirection, AddsThePositivePartOfTheGapCurvature) {
    Bodies B;
    const PrismaticRailFrame R =
        prismatic_joint_frame(make_joint(AffineJointKind::Prismatic, 0, 1, kP0, kU, kW, 1.0), B.host, 0, 1);
    const PrismaticRailFrame G =
        prismatic_joint_frame(make_joint(AffineJointKind::Prismatic, 0, -1, kP0, kU, kW, 1.0), B.host, 0, -1);
    // A non-zero start shows that the function adds to H instead of overwriting it.
    const Matrix24d start = Matrix24d::Identity() * 0.5;
    for (double x : {0.0, 2.5, -0.7}) {
        Matrix24d H = start;
        // A grounded gap is linear in the state and has no curvature, so nothing may be added for
        // any x.
        joint_anchor_pair_direction(G, R.transverse_1, H, x);
        EXPECT_EQ(H, start);
        H = start;
        joint_anchor_pair_direction(R, R.transverse_1, H, x);
        const Matrix24d added = H - start;
        if (x == 0.0) {
            EXPECT_EQ(added.cwiseAbs().maxCoeff(), 0.0);
            continue;
        }
        // Oracle: eigen-decompose x (a q^T + q a^T) kron I_3 and keep its positive part.
        const auto [a, q] = joint_anchor_stencil(R, R.transverse_1);
        Matrix24d exact = Matrix24d::Zero();
        for (int g = 0; g < 8; ++g)
            for (int h = 0; h < 8; ++h)
                for (int e = 0; e < 3; ++e) exact(3 * g + e, 3 * h + e) = x * (a[g] * q[h] + q[g] * a[h]);
        Eigen::SelfAdjointEigenSolver<Matrix24d> es(exact);
        const Matrix24d positive =
            es.eigenvectors() * es.eigenvalues().cwiseMax(0.0).asDiagonal() * es.eigenvectors().transpose();
        EXPECT_LT(test::rel_error(added, positive), 1e-12);
        Eigen::SelfAdjointEigenSolver<Matrix24d> ea(added);
        int rank = 0;
        for (int k = 0; k < 24; ++k) {
            EXPECT_GE(ea.eigenvalues()[k], -1e-12);
            if (ea.eigenvalues()[k] > 1e-9) ++rank;
        }
        // One positive eigenvalue, repeated three times by the product with I_3.
        EXPECT_EQ(rank, 3);
    }
}

TEST(AffineJointTerms, SameResultsOnOneAndEightThreads) {
    // More joints than one chunk of 2048, over a few dozen bodies.
    const int bodies = 40;
    AffineHost host;
    host.body_count = bodies;
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int b = 0; b < bodies; ++b) host.centers_of_mass.emplace_back(u(rng), u(rng), u(rng));
    // Wraps the larger host only so that add_joint can be used. The rest and perturbed methods
    // assume three bodies and do not fit it.
    Bodies wrapper;
    wrapper.host = host;
    AffineHost& h = wrapper.host;
    for (int k = 0; k < 5000; ++k) {
        const int bi = int(rng() % bodies);
        // Every fifth joint is grounded. The slots are drawn independently, so a joint may name
        // the same body twice, which is harmless when only two runs are compared.
        const int bj = (k % 5 == 0) ? -1 : int(rng() % bodies);
        const auto kind = static_cast<AffineJointKind>(k % 4);
        add_joint(wrapper, make_joint(kind, bi, bj, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), 1.0},
                                      {1.0, u(rng), u(rng)}, 100.0 + k),
                  bi, bj);
    }
    Eigen::VectorXd x(kOffset + 12 * bodies);
    x.head(kOffset).setZero();
    for (int b = 0; b < bodies; ++b)
        x.segment<12>(kOffset + 12 * b) = test::perturbed_state(h.centers_of_mass[std::size_t(b)], rng, 0.2);

    // Joints and state are built once outside, so both runs see identical input. The gradient and
    // the Hessian blocks of the four terms add up in shared storage, which also covers how each
    // term appends to the previous one's results.
    auto run = [&](int threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        auto terms = make_affine_joint_terms(h, kOffset, true);
        std::vector<double> energies;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        Dense12Assembler a;
        for (auto& t : terms) {
            energies.push_back(t->energy(x));
            t->gradient(x, g);
            t->hessian(x, a);
        }
        return std::make_tuple(energies, g, a.dense(x.size()));
    };
    const auto [e1, g1, H1] = run(1);
    const auto [e8, g8, H8] = run(8);
    // The comparison is exact, so the order in which the terms sum their joints must not depend on
    // the number of threads.
    EXPECT_EQ(e1, e8);
    EXPECT_EQ(g1, g8);
    EXPECT_EQ(H1, H8);
}

}  // namespace
}  // namespace quoril::affine
