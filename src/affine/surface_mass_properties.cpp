/*
 * Integrates polynomials over a solid by working on its surface triangles alone, using the
 * divergence theorem. For one triangle, line integrals along the edges give integrals over a flat
 * shadow, these are lifted onto the tilted face, and the face values weighted by the unit normal
 * go into the caller's sums. The whole-mesh sum runs that step in parallel with one accumulator
 * per chunk, then joins the accumulators. The totals describe the solid only if the surface is
 * closed and wound outward.
 */
#include "affine/surface_mass_properties.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quoril {

void surface_mass_properties(const RowMatX3d& V, const AffineTriangles& F, std::int32_t j, SurfaceMassSums& sums) {
    const Eigen::Vector3d p[3] = {V.row(F(j, 0)).transpose(), V.row(F(j, 1)).transpose(),
                                  V.row(F(j, 2)).transpose()};
    // The cross product's length is twice the triangle's area, so the exact zero test below stops
    // a triangle without area before the division.
    Eigen::Vector3d n = (p[1] - p[0]).cross(p[2] - p[0]);
    const double len = n.norm();
    if (len == 0.0) return;
    n /= len;
    // The face lies in the plane n . x + w = 0, which lets the face integrals replace c by -(nA a
    // + nB b + w) / nC.
    const double w = -n.dot(p[0]);

    // C becomes an axis along which the normal is largest. That component of a unit normal is at
    // least 1/sqrt(3) in size, so the divisions by n[C] below stay bounded.
    const double nx = std::abs(n.x()), ny = std::abs(n.y()), nz = std::abs(n.z());
    int C = 2;
    if (nx > ny && nx > nz)
        C = 0;
    else if (ny > nz)
        C = 1;
    // (A, B, C) stays a cyclic shift of (x, y, z), which ties the shadow's winding to the sign of
    // n[C]; C = 0 gives A = 1 and B = 2.
    const int A = (C + 1) % 3;
    const int B = (A + 1) % 3;

    // Projection integrals over the triangle's shadow in the (A, B) plane.
    double P1 = 0, Pa = 0, Pb = 0, Paa = 0, Pab = 0, Pbb = 0, Paaa = 0, Paab = 0, Pabb = 0, Pbbb = 0;
    for (int i = 0; i < 3; ++i) {
        const double a0 = p[i][A], b0 = p[i][B];
        const double a1 = p[(i + 1) % 3][A], b1 = p[(i + 1) % 3][B];
        const double da = a1 - a0, db = b1 - b0;
        const double a0_2 = a0 * a0, a0_3 = a0_2 * a0, a0_4 = a0_3 * a0;
        const double b0_2 = b0 * b0, b0_3 = b0_2 * b0, b0_4 = b0_3 * b0;
        const double a1_2 = a1 * a1, a1_3 = a1_2 * a1;
        const double b1_2 = b1 * b1, b1_3 = b1_2 * b1;
        const double C1 = a1 + a0;
        const double Ca = a1 * C1 + a0_2, Caa = a1 * Ca + a0_3, Caaa = a1 * Caa + a0_4;
        const double Cb = b1 * (b1 + b0) + b0_2, Cbb = b1 * Cb + b0_3, Cbbb = b1 * Cbb + b0_4;
        const double Cab = 3 * a1_2 + 2 * a1 * a0 + a0_2, Kab = a1_2 + 2 * a1 * a0 + 3 * a0_2;
        const double Caab = a0 * Cab + 4 * a1_3, Kaab = a1 * Kab + 4 * a0_3;
        const double Cabb = 4 * b1_3 + 3 * b1_2 * b0 + 2 * b1 * b0_2 + b0_3;
        const double Kabb = b1_3 + 2 * b1_2 * b0 + 3 * b1 * b0_2 + 4 * b0_3;
        // Green's theorem turns each area integral into a sum over edges. For the shadow (0,0),
        // (1,0), (0,1) only the slanted edge adds to P1, with db = 1 and C1 = 1, so P1 ends as
        // 1/2, the area.
        P1 += db * C1;
        Pa += db * Ca;
        Paa += db * Caa;
        Paaa += db * Caaa;
        Pb += da * Cb;
        Pbb += da * Cbb;
        Pbbb += da * Cbbb;
        Pab += db * (b1 * Cab + b0 * Kab);
        Paab += db * (b1 * Caab + b0 * Kaab);
        Pabb += da * (a1 * Cabb + a0 * Kabb);
    }
    P1 /= 2.0;
    Pa /= 6.0;
    Paa /= 12.0;
    Paaa /= 20.0;
    Pb /= -6.0;
    Pbb /= -12.0;
    Pbbb /= -20.0;
    Pab /= 24.0;
    Paab /= 60.0;
    Pabb /= -60.0;

    // Face integrals.
    const double nA = n[A], nB = n[B];
    // k1 keeps its sign on purpose: when n[C] is negative the shadow winds clockwise and the P
    // values flip sign too, so the two cancel.
    const double k1 = 1.0 / n[C], k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
    const double Fa = k1 * Pa;
    const double Fb = k1 * Pb;
    const double Fc = -k2 * (nA * Pa + nB * Pb + w * P1);
    const double Faa = k1 * Paa;
    const double Fbb = k1 * Pbb;
    const double Fcc = k3 * (nA * nA * Paa + 2 * nA * nB * Pab + nB * nB * Pbb + w * (2 * (nA * Pa + nB * Pb) + w * P1));
    const double Faaa = k1 * Paaa;
    const double Fbbb = k1 * Pbbb;
    const double Fccc = -k4 * (nA * nA * nA * Paaa + 3 * nA * nA * nB * Paab + 3 * nA * nB * nB * Pabb +
                               nB * nB * nB * Pbbb + 3 * w * (nA * nA * Paa + 2 * nA * nB * Pab + nB * nB * Pbb) +
                               w * w * (3 * (nA * Pa + nB * Pb) + w * P1));
    const double Faab = k1 * Paab;
    const double Fbbc = -k2 * (nA * Pabb + nB * Pbbb + w * Pbb);
    const double Fcca = k3 * (nA * nA * Paaa + 2 * nA * nB * Paab + nB * nB * Pabb + w * (2 * (nA * Paa + nB * Pab) + w * Pa));

    // The volume is the surface integral of x n_x, so this picks the face integral of whichever of
    // a, b and c is the x axis.
    sums[0] += n.x() * (A == 0 ? Fa : (B == 0 ? Fb : Fc));
    sums[1 + A] += n[A] * Faa;
    sums[1 + B] += n[B] * Fbb;
    sums[1 + C] += n[C] * Fcc;
    sums[4 + A] += n[A] * Faaa;
    sums[4 + B] += n[B] * Fbbb;
    sums[4 + C] += n[C] * Fccc;
    sums[7 + A] += n[A] * Faab;
    sums[7 + B] += n[B] * Fbbc;
    sums[7 + C] += n[C] * Fcca;
}

SurfaceMassSums surface_mass_sums(const RowMatX3d& V, const AffineTriangles& F) {
    SurfaceMassSums total{};
    const std::int64_t m = F.rows();
    if (m <= 0) return total;
    // Fixed chunks summed in chunk order: the result does not depend on the
    // number of worker threads.
    constexpr std::int64_t chunk = 256;
    // Rounds up so that a short last chunk is kept: 600 triangles give 3 chunks, the last covering
    // 512 to 599.
    const std::int64_t chunks = (m + chunk - 1) / chunk;
    std::vector<SurfaceMassSums> partial(static_cast<std::size_t>(chunks), SurfaceMassSums{});
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::int64_t>& r) {
        for (std::int64_t c = r.begin(); c != r.end(); ++c) {
            SurfaceMassSums& s = partial[static_cast<std::size_t>(c)];
            const std::int64_t end = std::min(m, (c + 1) * chunk);
            for (std::int64_t j = c * chunk; j < end; ++j) surface_mass_properties(V, F, static_cast<std::int32_t>(j), s);
        }
    });
    for (const SurfaceMassSums& s : partial)
        for (std::size_t k = 0; k < total.size(); ++k) total[k] += s[k];
    return total;
}

}  // namespace quoril
