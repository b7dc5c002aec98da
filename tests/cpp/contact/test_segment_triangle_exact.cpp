// Whether an edge meets a face, for edges lying in or near the face's plane,
// against a reference in exact integer arithmetic on the same doubles.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "contact/start_state_check.hpp"

namespace quoril::test {
namespace {

// A signed integer of any size: enough for products of a few coordinates
// written as integers over a common power of two.
struct BigInt {
    bool negative = false;
    std::vector<std::uint32_t> limbs;  // magnitude, least significant first, no leading zeros

    static BigInt from_double_units(double x, int unit_exponent) {
        BigInt r;
        if (x == 0.0) return r;
        int e = 0;
        const double f = std::frexp(std::abs(x), &e);  // |x| = f 2^e, f in [0.5, 1)
        auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
        r.limbs = {static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(m >> 32)};
        r.trim();
        r.shift_left(e - 53 - unit_exponent);
        r.negative = x < 0.0;
        return r;
    }

    void trim() {
        while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
        if (limbs.empty()) negative = false;
    }

    void shift_left(int bits) {
        const int words = bits / 32, rest = bits % 32;
        std::vector<std::uint32_t> out(limbs.size() + static_cast<std::size_t>(words) + 1, 0);
        for (std::size_t i = 0; i < limbs.size(); ++i) {
            const std::uint64_t v = static_cast<std::uint64_t>(limbs[i]) << rest;
            out[i + static_cast<std::size_t>(words)] |= static_cast<std::uint32_t>(v);
            out[i + static_cast<std::size_t>(words) + 1] |= static_cast<std::uint32_t>(v >> 32);
        }
        limbs = std::move(out);
        trim();
    }

    int sign() const { return limbs.empty() ? 0 : (negative ? -1 : 1); }

    static int compare_magnitude(const BigInt& a, const BigInt& b) {
        if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
        for (std::size_t i = a.limbs.size(); i-- > 0;)
            if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
        return 0;
    }

    static BigInt add_magnitudes(const BigInt& a, const BigInt& b) {
        BigInt r;
        r.limbs.resize(std::max(a.limbs.size(), b.limbs.size()) + 1, 0);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < r.limbs.size(); ++i) {
            std::uint64_t s = carry;
            if (i < a.limbs.size()) s += a.limbs[i];
            if (i < b.limbs.size()) s += b.limbs[i];
            r.limbs[i] = static_cast<std::uint32_t>(s);
            carry = s >> 32;
        }
        r.trim();
        return r;
    }

    // |a| - |b| for |a| >= |b|.
    static BigInt subtract_magnitudes(const BigInt& a, const BigInt& b) {
        BigInt r;
        r.limbs.resize(a.limbs.size(), 0);
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < a.limbs.size(); ++i) {
            std::int64_t d = static_cast<std::int64_t>(a.limbs[i]) - borrow -
                             (i < b.limbs.size() ? static_cast<std::int64_t>(b.limbs[i]) : 0);
            borrow = d < 0 ? 1 : 0;
            if (d < 0) d += std::int64_t{1} << 32;
            r.limbs[i] = static_cast<std::uint32_t>(d);
        }
        r.trim();
        return r;
    }

    friend BigInt operator+(const BigInt& a, const BigInt& b) {
        if (a.negative == b.negative) {
            BigInt r = add_magnitudes(a, b);
            r.negative = a.negative && r.sign() != 0;
            return r;
        }
        const bool a_larger = compare_magnitude(a, b) >= 0;
        BigInt r = a_larger ? subtract_magnitudes(a, b) : subtract_magnitudes(b, a);
        r.negative = (a_larger ? a.negative : b.negative) && r.sign() != 0;
        return r;
    }
    friend BigInt operator-(const BigInt& a) {
        BigInt r = a;
        r.negative = !a.negative && a.sign() != 0;
        return r;
    }
    friend BigInt operator-(const BigInt& a, const BigInt& b) { return a + (-b); }
    friend BigInt operator*(const BigInt& a, const BigInt& b) {
        BigInt r;
        if (a.sign() == 0 || b.sign() == 0) return r;
        r.limbs.assign(a.limbs.size() + b.limbs.size() + 1, 0);
        for (std::size_t i = 0; i < a.limbs.size(); ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < b.limbs.size(); ++j) {
                const std::uint64_t t = static_cast<std::uint64_t>(a.limbs[i]) * b.limbs[j] + r.limbs[i + j] + carry;
                r.limbs[i + j] = static_cast<std::uint32_t>(t);
                carry = t >> 32;
            }
            for (std::size_t k = i + b.limbs.size(); carry != 0; ++k) {
                const std::uint64_t t = static_cast<std::uint64_t>(r.limbs[k]) + carry;
                r.limbs[k] = static_cast<std::uint32_t>(t);
                carry = t >> 32;
            }
        }
        r.trim();
        r.negative = a.negative != b.negative && r.sign() != 0;
        return r;
    }
};

using Big3 = std::array<BigInt, 3>;

Big3 sub(const Big3& a, const Big3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Big3 add(const Big3& a, const Big3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Big3 scale(const BigInt& s, const Big3& a) { return {s * a[0], s * a[1], s * a[2]}; }
BigInt dot(const Big3& a, const Big3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Big3 cross(const Big3& a, const Big3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The segment meets the triangle iff it reaches the triangle's plane at a
// single point X (an edge lying in the plane counts as missing) and X lies in
// the closed triangle. With n the face normal, X = p + t (q - p) for
// t = dp / (dp - dq); every test below is scaled by D = dp - dq to stay integer.
bool reference_meets(const Eigen::Vector3d& p, const Eigen::Vector3d& q, const Eigen::Vector3d& a,
                     const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const std::array<const Eigen::Vector3d*, 5> points{&p, &q, &a, &b, &c};
    int unit = 0;
    bool any = false;
    for (const auto* v : points)
        for (int k = 0; k < 3; ++k) {
            if ((*v)[k] == 0.0) continue;
            int e = 0;
            std::frexp((*v)[k], &e);
            unit = any ? std::min(unit, e - 53) : e - 53;
            any = true;
        }
    const auto big = [&](const Eigen::Vector3d& v) {
        return Big3{BigInt::from_double_units(v[0], unit), BigInt::from_double_units(v[1], unit),
                    BigInt::from_double_units(v[2], unit)};
    };
    const Big3 P = big(p), Q = big(q), A = big(a), B = big(b), C = big(c);
    const Big3 n = cross(sub(B, A), sub(C, A));
    const BigInt dp = dot(n, sub(P, A)), dq = dot(n, sub(Q, A));
    if (dp.sign() == 0 && dq.sign() == 0) return false;
    if (dp.sign() * dq.sign() > 0) return false;
    const BigInt D = dp - dq;
    const Big3 Y = add(scale(D, sub(P, A)), scale(dp, sub(Q, P)));  // D (X - A)
    const std::array<const Big3*, 3> V{&A, &B, &C};
    for (int i = 0; i < 3; ++i) {
        const Big3& from = *V[static_cast<std::size_t>(i)];
        const Big3& to = *V[static_cast<std::size_t>((i + 1) % 3)];
        const Big3 r = sub(Y, scale(D, sub(from, A)));  // D (X - from)
        if (dot(cross(sub(to, from), r), n).sign() * D.sign() < 0) return false;
    }
    return true;
}

struct Case {
    std::string what;
    Eigen::Vector3d p, q;
    bool meets;
};

// The face (0,0,0) (1,0,0) (0,1,0) at the given scale, moved to o, whose
// z is shared exactly by every point in the face's plane.
struct Frame {
    double s;
    Eigen::Vector3d o;
    Eigen::Vector3d at(double x, double y, double z) const { return o + s * Eigen::Vector3d(x, y, z); }
};

std::vector<Case> cases_at(const Frame& f) {
    const double tiny = 1e-12, gap = 1e-9;
    return {
        {"in the plane, 0.177 of the face away", f.at(1.2, 0.3, 0), f.at(1.6, 0.9, 0), false},
        {"in the plane, across the face", f.at(-0.5, 0.25, 0), f.at(1.5, 0.25, 0), false},
        {"one end in the plane away from the face, the other a hair below", f.at(1.2, 0.3, 0),
         Eigen::Vector3d(f.at(1.6, 0.9, 0) - Eigen::Vector3d(0, 0, tiny * f.s)), false},
        {"one end in the plane away from the face, the other a hair above", f.at(0.55, 0.55, 0),
         Eigen::Vector3d(f.at(1.6, 0.9, 0) + Eigen::Vector3d(0, 0, tiny * f.s)), false},
        // The corner of the face's quad across from it begins the edge.
        {"from the plane 0.707 of the face away, rising 3e-10", f.at(1, 1, 0), f.at(2, 1, 3e-10), false},
        {"from the plane 0.707 of the face away, rising 4e-10", f.at(1, 1, 0), f.at(2, 1, 4e-10), false},
        {"a hair above and below, beside the face", f.at(1.2, 0.3, tiny), f.at(1.6, 0.9, -tiny), false},
        {"a hair above and below, through the face", f.at(0.1, 0.2, tiny), f.at(0.3, 0.1, -tiny), true},
        {"ending in the plane inside the face", f.at(0.25, 0.25, 0), f.at(0.9, 0.4, tiny), true},
        {"ending on an edge of the face", f.at(0.5, 0, 0), f.at(0.7, -0.5, tiny), true},
        {"ending on a corner of the face", f.at(0, 0, 0), f.at(-0.4, -0.5, tiny), true},
        {"ending in the plane a tiny gap outside an edge", f.at(0.5, -gap, 0), f.at(0.5, 0.5, tiny), false},
        {"ending a tiny gap above the face", f.at(0.25, 0.25, gap), f.at(0.9, 0.4, 1), false},
        {"through the face, steeply", f.at(0.2, 0.2, -1), f.at(0.2, 0.2, 1), true},
        {"through the plane a tiny gap past a corner", f.at(-gap, -gap, -1), f.at(-gap, -gap, 1), false},
    };
}

const Frame frames[] = {
    {1e-5, {0.0, 0.0, 0.0}},
    {1e-5, {0.0215, -0.0785, 0.0019989435973794}},
    {1e-3, {0.3, 0.7, 0.003}},
    {1e-2, {-0.1, 0.05, 0.0019989435973794}},
    {0.1, {0.0125, 0.1875, 0.0020000000001}},
    {1.0, {-0.33, 2.7, 0.5}},
};

TEST(SegmentTriangleExact, CoplanarAndNearlyCoplanarPairsAtEveryScale) {
    const Eigen::Vector3d a0(0, 0, 0), b0(1, 0, 0), c0(0, 1, 0);
    for (const Frame& f : frames) {
        const Eigen::Vector3d a = f.at(a0.x(), a0.y(), a0.z()), b = f.at(b0.x(), b0.y(), b0.z()),
                              c = f.at(c0.x(), c0.y(), c0.z());
        for (const Case& k : cases_at(f)) {
            SCOPED_TRACE(k.what + " at scale " + std::to_string(f.s) + ", z " + std::to_string(f.o.z()));
            const bool reference = reference_meets(k.p, k.q, a, b, c);
            EXPECT_EQ(reference, k.meets);  // the table itself
            EXPECT_EQ(contact::segment_meets_triangle(k.p, k.q, a, b, c), reference);
            EXPECT_EQ(contact::segment_meets_triangle(k.q, k.p, c, b, a), reference);
            EXPECT_EQ(contact::segment_meets_triangle(k.p, k.q, b, c, a), reference);
        }
    }
}

// Edges and faces of a flat sheet that some motion tilted and rounded off its
// plane, and sheets crossing zero (whose differences round): every answer as
// the exact one.
TEST(SegmentTriangleExact, RoundedFlatSheetsAgreeWithTheExactAnswer) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int meets = 0, total = 0;
    for (const double s : {1e-5, 1e-3, 0.1, 1.0}) {
        for (int trial = 0; trial < 400; ++trial) {
            // A tilted plane through o, spanned by t1 and t2, holding all five
            // points up to the rounding of their coordinates.
            const Eigen::Vector3d o = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)) * (trial % 2 ? s : 1.0);
            Eigen::Vector3d t1(unit(rng), unit(rng), 0.1 * unit(rng));
            t1.normalize();
            Eigen::Vector3d t2 = Eigen::Vector3d(0.1 * unit(rng), 0.2 * unit(rng), 1.0).cross(t1).normalized();
            const auto in_plane = [&](double u, double v) { return Eigen::Vector3d(o + s * (u * t1 + v * t2)); };
            const Eigen::Vector3d a = in_plane(unit(rng), unit(rng)), b = in_plane(unit(rng), unit(rng)),
                                  c = in_plane(unit(rng), unit(rng));
            const Eigen::Vector3d n = t1.cross(t2);
            const double lift = trial % 4 == 0 ? 0.0 : 1e-13 * s * unit(rng);
            const Eigen::Vector3d p = in_plane(1.5 * unit(rng), 1.5 * unit(rng)) + lift * n;
            const Eigen::Vector3d q = in_plane(1.5 * unit(rng), 1.5 * unit(rng)) - lift * n;
            const bool reference = reference_meets(p, q, a, b, c);
            ASSERT_EQ(contact::segment_meets_triangle(p, q, a, b, c), reference)
                << "scale " << s << " trial " << trial;
            ASSERT_EQ(contact::segment_meets_triangle(q, p, c, b, a), reference) << "scale " << s << " trial " << trial;
            meets += reference;
            ++total;
        }
    }
    // Both answers occur: the sheets are neither all apart nor all crossing.
    EXPECT_GT(meets, total / 20);
    EXPECT_LT(meets, total - total / 20);
}

}  // namespace
}  // namespace quoril::test
