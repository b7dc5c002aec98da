"""Soft-block flutter oracle: a planar affine-deformable block sliding on the plane barrier, without numerical
damping.

An independent check of the soft subspace block of slides.py (0.1 m down the slope, 0.05 m high, 0.1 m deep, 0.5 kg,
E 1e5, nu 0.3, on a contact plane at 35 degrees, mu 0.5, dhat 1 mm, kappa 1e5, epsv 0.01 m/s) that needs only NumPy
and SciPy. The block's motion is x = c + A X (c its centre, A a 2 x 2 matrix, X the rest point about the centre, in
the plane of the slope's fall line and its normal), its energy plane-strain St. Venant-Kirchhoff of the same E and
nu (the library's material to first order in the strain); its bottom corners each stand for the two box vertices
behind them, with rocking_oracle.py's barrier, contact weights and smoothed friction at the current normal force.

Prints, per E (1e5, 1e6, 1e7) and mu:
  growth/s   the largest growth rate of the linearised motion about the steady slide (q'' = -M^-1 K q, K = -dF/dq,
             non-symmetric through friction, which carries mu times each corner's normal force; a pair of complex
             eigenvalues of M^-1 K is a flutter of the undamped model, from the slope's pull, while friction only
             dissipates)
  and the smallest mu that flutters (bisection).
Then the block at E 1e5 released 1.5 mm over the plane as slides.py releases it, integrated by DOP853 (rtol 1e-9)
for 0.5 s: its rate fitted over t > 0.2 s against Coulomb's, the strain's swing (std of |A^T A - I|) over each
0.1 s, and the largest rise of its total energy (kinetic, the slope's pull, elastic, barrier: friction can only
lower it, so this is the integration's error). Last, the linearised slide stepped by backward Euler and BDF2 at the
table's steps: the growth rate per second of a small swing (log of the step map's spectral radius over dt; negative
where the integrator's damping wins over the flutter).

    PY tests/cases/soft_flutter_oracle.py [--quick]
"""
import argparse
import math
import time

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import brentq, least_squares

import rocking_oracle as ro

G = ro.G
L, H, DEPTH, MASS = ro.L, ro.H, 0.1, 0.5
NU = 0.3
ANGLE = 35.0
GAP = 1.5e-3
W = ro.corner_weights()  # back bottom, front bottom, back top, front top
X = np.array([[-L / 2, -H / 2], [L / 2, -H / 2], [-L / 2, H / 2], [L / 2, H / 2]])  # rest corners about the centre
J = MASS * np.array([L * L / 12.0, H * H / 12.0])  # second moments of the mass along and across the slope
DOF_MASS = np.array([MASS, MASS, J[0], J[1], J[0], J[1]])  # c_x, c_z, A_11, A_12, A_21, A_22


class SoftBlock:
    def __init__(self, mu, E, angle=ANGLE):
        a = math.radians(angle)
        self.mu, self.gx, self.gz = mu, G * math.sin(a), -G * math.cos(a)
        self.lam = E * NU / ((1.0 + NU) * (1.0 - 2.0 * NU))
        self.shear = E / (2.0 * (1.0 + NU))
        self.volume = L * H * DEPTH
        self.coulomb = G * (math.sin(a) - mu * math.cos(a))

    def forces(self, y):
        """Generalized forces on (c, A) at state y = (c, A, c', A')."""
        c, A, cd, Ad = y[0:2], y[2:6].reshape(2, 2), y[6:8], y[8:12].reshape(2, 2)
        Eg = 0.5 * (A.T @ A - np.eye(2))
        Qc = MASS * np.array([self.gx, self.gz])
        QA = -self.volume * A @ (2.0 * self.shear * Eg + self.lam * np.trace(Eg) * np.eye(2))
        for i in range(4):
            d = c[1] + A[1] @ X[i]
            if d >= ro.DHAT:
                continue
            fn = W[i] * ro.normal_force(d)
            vt = cd[0] + Ad[0] @ X[i]
            ft = -self.mu * fn * ro.f1(vt) * math.copysign(1.0, vt) if vt != 0.0 else 0.0
            f = np.array([ft, fn])
            Qc = Qc + f
            QA = QA + np.outer(f, X[i])
        return np.concatenate([Qc, QA.ravel()])

    def energy(self, y):
        """Kinetic, the slope's pull, elastic and barrier energy."""
        c, A, cd, Ad = y[0:2], y[2:6].reshape(2, 2), y[6:8], y[8:12].reshape(2, 2)
        Eg = 0.5 * (A.T @ A - np.eye(2))
        e = 0.5 * MASS * cd @ cd + 0.5 * float(np.sum(Ad ** 2 * J[None, :])) - MASS * (self.gx * c[0] + self.gz * c[1])
        e += self.volume * (self.shear * float(np.sum(Eg * Eg)) + 0.5 * self.lam * np.trace(Eg) ** 2)
        for i in range(4):
            e += W[i] * ro.barrier_energy(c[1] + A[1] @ X[i])
        return e

    def rhs(self, t, y):
        return np.concatenate([y[6:12], self.forces(y) / DOF_MASS])

    def state(self, cz, A, v=0.5):
        y = np.zeros(12)
        y[1], y[2:6], y[6] = cz, np.asarray(A).ravel(), v
        return y

    def steady(self, v=0.5):
        """(c_z, A) of the steady slide at speed v in the frame that moves with the block's centre: the forces on
        c_z and A balance (friction, saturated above epsv, does not depend on v)."""
        def weight(d):
            return (W[0] + W[1]) * ro.normal_force(d) + MASS * self.gz

        d0 = brentq(weight, 1e-9, ro.DHAT * (1.0 - 1e-12))

        def eq(p):
            Q = self.forces(self.state(p[0], p[1:], v))
            return np.concatenate([[Q[1] / (MASS * G)], Q[2:] / (MASS * G * L)])

        sol = least_squares(eq, np.concatenate([[H / 2 + d0], np.eye(2).ravel()]), xtol=1e-15, ftol=1e-15,
                            gtol=1e-15, x_scale=[1e-4, 1e-3, 1e-3, 1e-3, 1e-3])
        return sol.x if np.abs(eq(sol.x)).max() < 1e-9 else None

    def stiffness(self, p, v=0.5, h=1e-9):
        """M^-1 K over (c_z, A), K = -dF/dq about the steady slide p."""
        K = np.zeros((5, 5))
        for j in range(5):
            pp, pm = p.copy(), p.copy()
            pp[j] += h
            pm[j] -= h
            K[:, j] = -(self.forces(self.state(pp[0], pp[1:], v))[1:] -
                        self.forces(self.state(pm[0], pm[1:], v))[1:]) / (2.0 * h)
        return K / DOF_MASS[1:, None]


def growth(mu, E):
    """Largest growth rate per second of the linearised steady slide, with M^-1 K; None without a steady slide."""
    b = SoftBlock(mu, E)
    p = b.steady()
    if p is None:
        return None, None
    A = b.stiffness(p)
    return ro.flutter_growth(A), A


def flutter_mu(E, lo=0.0, hi=1.0):
    """Smallest mu in [lo, hi] whose linearised slide grows (bisection); None if hi does not."""
    def unstable(mu):
        g, _ = growth(mu, E)
        return g is not None and g > 1e-6
    return ro.smallest_unstable(unstable, lo, hi)


def release(mu, E, T=0.5):
    """The block released at rest GAP over the plane: (rate, strain swing per 0.1 s, largest energy rise)."""
    b = SoftBlock(mu, E)
    y0 = b.state(H / 2 + GAP, np.eye(2), 0.0)
    t = np.linspace(0.0, T, int(round(T / 1e-4)) + 1)
    sol = solve_ivp(b.rhs, (0.0, T), y0, method="DOP853", rtol=1e-9, atol=1e-12, t_eval=t, max_step=2e-5)
    fit = sol.t > 0.2
    rate = np.polyfit(sol.t[fit], sol.y[6][fit], 1)[0] / b.coulomb
    A = sol.y[2:6].T.reshape(-1, 2, 2)
    strain = np.linalg.norm(np.einsum("kji,kjl->kil", A, A) - np.eye(2), axis=(1, 2))
    swing = [strain[(sol.t >= 0.1 * k) & (sol.t < 0.1 * (k + 1))].std() for k in range(5)]
    e = np.array([b.energy(sol.y[:, k]) for k in range(sol.y.shape[1])])
    rise = ro.largest_rise(e)
    return rate, swing, rise


step_growth = ro.step_growth


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    t0 = time.perf_counter()
    print(f"# soft-block flutter oracle: planar affine block {L} x {H} x {DEPTH} m, {MASS} kg, nu {NU}, {ANGLE} deg, "
          f"dhat {ro.DHAT}, kappa {ro.KAPPA:g}, epsv {ro.EPSV}")
    Es = (1e5,) if args.quick else (1e5, 1e6, 1e7)
    mus = (0.25, 0.5) if args.quick else (0.0, 0.25, 0.5, 0.75, 1.0)
    print(f"{'E':>7} " + " ".join(f"{'mu ' + str(mu):>9}" for mu in mus) + f" {'flutters from mu':>17}")
    for E in Es:
        row = [growth(mu, E)[0] for mu in mus]
        fm = flutter_mu(E)
        print(f"{E:>7.0e} " + " ".join(f"{'-' if g is None else format(g, '.1f'):>9}" for g in row) +
              f" {'-' if fm is None else format(fm, '.4f'):>17}", flush=True)
    print("# released at rest 1.5 mm over the plane, E 1e5, undamped: rate over Coulomb's, strain swing per 0.1 s, "
          "largest energy rise (J)")
    for mu in ((0.5,) if args.quick else (0.0, 0.25, 0.5)):
        rate, swing, rise = release(mu, 1e5)
        print(f"mu {mu}: rate {rate:.4f}  swing " + " ".join(f"{s:.2e}" for s in swing) + f"  rise {rise:.1e}",
              flush=True)
    print("# the linearised slide at mu 0.5, E 1e5, stepped: growth rate per second (negative: damped)")
    _, A = growth(0.5, 1e5)
    print(f"{'dt':>7} {'BE':>9} {'BDF2':>9}")
    for h in (0.001, 0.0015, 0.002, 0.003, 0.005, 0.01, 1e-4):
        print(f"{h:>7g} {step_growth(A, h, 'BE'):>+9.1f} {step_growth(A, h, 'BDF2'):>+9.1f}")
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
