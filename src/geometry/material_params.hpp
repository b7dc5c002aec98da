#pragma once
// Parameter records of the hyperelastic material models; the channels of a
// material grid, in field order.

namespace quoril {

struct LameParams;

// mu = E / ((nu + 1) * 2), lam = E * nu / ((1 - 2 * nu) * (nu + 1)); unchecked
// (nu = 0.5 or nu = -1 give infinities or NaN).
LameParams young_poisson_to_lame(double E, double nu);

struct LameParams {
    double mu = 0.0;   // Pa
    double lam = 0.0;  // Pa

    static LameParams from_young_poisson(double E, double nu) { return young_poisson_to_lame(E, nu); }
};

struct FungParams {
    double mu0 = 0.0;    // ground-state shear modulus (Pa)
    double lam = 0.0;    // ground-state Lame lambda (Pa)
    double mu1 = 0.0;    // exponential-hardening modulus (Pa)
    double gamma = 0.0;  // exponential-hardening rate (dimensionless)

    // The neo-Hookean ground state at (E, nu): mu1 = gamma = 0.
    static FungParams from_young_poisson(double E, double nu);
};

inline LameParams young_poisson_to_lame(double E, double nu) {
    return LameParams{E / ((nu + 1.0) * 2.0), E * nu / ((1.0 - 2.0 * nu) * (nu + 1.0))};
}

inline FungParams FungParams::from_young_poisson(double E, double nu) {
    const LameParams l = young_poisson_to_lame(E, nu);
    return FungParams{l.mu, l.lam, 0.0, 0.0};
}

// acc += w * v, channel by channel (the blend used by grid sampling).
inline void accumulate_scaled(LameParams& acc, double w, const LameParams& v) {
    acc.mu += w * v.mu;
    acc.lam += w * v.lam;
}

inline void accumulate_scaled(FungParams& acc, double w, const FungParams& v) {
    acc.mu0 += w * v.mu0;
    acc.lam += w * v.lam;
    acc.mu1 += w * v.mu1;
    acc.gamma += w * v.gamma;
}

}  // namespace quoril
