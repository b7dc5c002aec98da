/*
 * Stores rank-one terms in the next free slot of a nine-entry eigensystem, with count serving as
 * both write position and number of valid pairs.
 */
#include "contact/barrier_eigen.hpp"

#include <cmath>

namespace quoril::contact {

double append_eigenpair(const EigenFactor3x2& T, const EigenFactor3x2& U, BarrierEigensystem9& system,
                        double value) {
    // Only U is normalised, so T still sets the vector's length.
    const double r = std::sqrt(U.squaredNorm());
    auto& v = system.eigenvectors[system.count];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) v[3 * a + b] = (T(a, 0) * U(b, 0) + T(a, 1) * U(b, 1)) / r;
    system.eigenvalues[system.count] = value;
    ++system.count;
    return r;
}

void append_eigenpair9(const EigenFactor3x2& M, const EigenFactor3x2& N, double lambda, BarrierEigensystem9& system) {
    append_eigenpair(M, N, system, lambda);
}

}  // namespace quoril::contact
