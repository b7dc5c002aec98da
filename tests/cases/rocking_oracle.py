"""Rocking oracle: a planar rigid block sliding down a 60 degree slope on the plane barrier, integrated to tight tolerance.

An independent check of the slope scene of slides.py (a block 0.1 m long down the slope, 0.05 m high,
0.5 kg, released at rest 1.5 mm above a contact plane, dhat 1 mm, kappa 1e5, epsv 0.01 m/s) that needs only NumPy and
SciPy. The block is rigid and planar (x down the slope, z off it, theta its tilt about the axis across the slope); its
four rectangle corners each stand for the two box vertices behind them and carry their summed contact weights (a
quarter of the vertices' rest areas, as the plane pairs weigh them; the triangulation makes the front bottom pair
heavier than the back one). Each corner is pushed by the plane barrier kappa / dhat^3 b(d^2, dhat^2) and held by
smoothed Coulomb friction mu w lambda f1(|v_t|) with the normal force lambda of the current state (not lagged) and
f1 over the velocity threshold epsv. The run is integrated with solve_ivp (DOP853, rtol 1e-10), no numerical damping.

Per mu it prints, for the run from rest: the rate (acceleration after 0.4 s over Coulomb's), the
largest tilt over 1 s (degrees), the highest lowest corner (mm), the times the tilt first passes 5 and 90 degrees,
and the largest rise of the total energy (slope's pull included; friction can only lower it, so this shows the
integration error). About the steady slide (the gaps and tilt where the forces balance at a speed above epsv): the
growth rate per second of a 1e-10 rad tilt while it stays below 1e-5 rad (the linear regime), the largest tilt
within 0.5 s after a 1e-3 rad one, and the eigenvalues of the linearised (z, theta) motion (a pair with positive
real part is a flutter instability of the undamped model), with its stiffness K = -dF/dq (non-symmetric through
the friction's moment). Then: the smallest mu at which that slide flutters (as built, with equal corner weights,
at stiffer kappa); the growth rate per second of the linearised slide as backward Euler and BDF2 step it (friction's
normal force at the step's end or lagged to its start); and the nonlinear planar block stepped by both integrators.

    PY tests/cases/rocking_oracle.py [--library | --only-library] [--quick] [--threads N]

--library adds (--only-library prints alone) the library's affine block in the same scene under backward Euler and
BDF2 from dt 0.001 down to 1e-4 (slides.slide; needs the module), after its bottom gaps in the steady slide next to
the oracle's. --quick keeps mu 1.5 only and dt 0.001, 1e-4. The whole run takes about 4 minutes.
"""
import argparse
import math
import sys
import time

import numpy as np
from scipy.integrate import solve_ivp

G = 9.81
ANGLE = 60.0
L, H, DEPTH, MASS = 0.1, 0.05, 0.1, 0.5
GAP = 1.5e-3
DHAT, KAPPA, EPSV = 1e-3, 1e5, 0.01
T = 1.0
I_Y = MASS * (L * L + H * H) / 12.0


def corner_weights():
    """Summed plane-pair weights of the box vertices behind each rectangle corner (back bottom, front bottom,
    back top, front top): a quarter of each vertex's rest area, one third of every triangle it is a corner of."""
    F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
    lo, hi = (-L / 2, -DEPTH / 2, 0.0), (L / 2, DEPTH / 2, H)
    V = np.array([[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]]
                  for k in range(8)])
    area = np.zeros(8)
    for f in F:
        area[f] += 0.5 * np.linalg.norm(np.cross(V[f[1]] - V[f[0]], V[f[2]] - V[f[0]])) / 3.0
    w = 0.25 * area
    # corner (x sign, z sign) <- the two vertices at that x and z
    return np.array([w[0] + w[2], w[1] + w[3], w[4] + w[6], w[5] + w[7]])


W = corner_weights()
R = np.array([[-L / 2, -H / 2], [L / 2, -H / 2], [-L / 2, H / 2], [L / 2, H / 2]])  # corners about the centre


def barrier_d1(x, xhat):
    if x <= 0.0 or x >= xhat:
        return 0.0
    return (xhat - x) * (2.0 * math.log(x / xhat) - xhat / x + 1.0)


def normal_force(d, kappa=KAPPA):
    """Unweighted normal force of a point at distance d from the plane (0 beyond dhat; NaN through it)."""
    if d <= 0.0:
        return math.nan
    return -2.0 * kappa / DHAT ** 3 * d * barrier_d1(d * d, DHAT * DHAT)


def barrier_energy(d, kappa=KAPPA):
    """Unweighted barrier energy of a point at distance d from the plane (0 beyond dhat)."""
    d2, xh = d * d, DHAT * DHAT
    return kappa / DHAT ** 3 * -(d2 - xh) ** 2 * math.log(d2 / xh) if d2 < xh else 0.0


def f1(v):
    y = abs(v) / EPSV
    return 2.0 * y - y * y if y < 1.0 else 1.0


class Block:
    def __init__(self, mu, angle=ANGLE, weights=W, friction=True, kappa=KAPPA):
        a = math.radians(angle)
        self.kappa = kappa
        self.mu, self.gx, self.gz = mu, G * math.sin(a), -G * math.cos(a)
        self.w, self.friction = weights, friction
        self.coulomb = G * (math.sin(a) - mu * math.cos(a))

    def corners(self, z, th):
        c, s = math.cos(th), math.sin(th)
        # rotation in the x-z plane: positive theta lifts the front (x > 0) corners
        rx = c * R[:, 0] - s * R[:, 1]
        rz = s * R[:, 0] + c * R[:, 1]
        return rx, rz

    def forces(self, z, th, vx, vz, om):
        """Force along x, along z and moment about the centre (positive lifts the front)."""
        rx, rz = self.corners(z, th)
        fx = fz = m = 0.0
        for i in range(4):
            d = z + rz[i]
            if d >= DHAT:
                continue
            lam = normal_force(d, self.kappa)
            fn = self.w[i] * lam
            # velocity of the corner along the slope: v + omega x r (planar, y axis)
            vt = vx - om * rz[i]
            ft = 0.0
            if self.friction and vt != 0.0:
                ft = -self.mu * fn * f1(vt) * math.copysign(1.0, vt)
            fx += ft
            fz += fn
            m += rx[i] * fn - rz[i] * ft
        return fx, fz, m

    def rhs(self, t, y):
        x, z, th, vx, vz, om = y
        fx, fz, m = self.forces(z, th, vx, vz, om)
        return [vx, vz, om, self.gx + fx / MASS, self.gz + fz / MASS, m / I_Y]

    def energy(self, y):
        """Kinetic, gravity's (the slope's pull included) and the barrier's energy: friction can only lower it."""
        x, z, th, vx, vz, om = y
        rx, rz = self.corners(z, th)
        e = 0.5 * MASS * (vx * vx + vz * vz) + 0.5 * I_Y * om * om - MASS * (self.gx * x + self.gz * z)
        for i in range(4):
            e += self.w[i] * barrier_energy(z + rz[i], self.kappa)
        return e

    def lowest(self, y):
        rx, rz = self.corners(y[1], y[2])
        return y[1] + rz.min()

    def run(self, y0, t_end=T, samples=20001):
        def touch(t, y):  # through the plane: the barrier should never let it
            return self.lowest(y)

        touch.terminal = True
        te = np.linspace(0.0, t_end, samples)
        sol = solve_ivp(self.rhs, (0.0, t_end), y0, method="DOP853", rtol=1e-10, atol=1e-13, t_eval=te,
                        events=touch, max_step=2e-4)
        return sol

    def steady(self, v=0.5):
        """Gap and tilt of the steady slide at speed v (the (z, theta) forces balance; x is free)."""
        from scipy.optimize import fsolve

        def eq(p):
            z, th = p
            fx, fz, m = self.forces(z, th, v, 0.0, 0.0)
            return [(fz + MASS * self.gz) / (MASS * G), m / (MASS * G * L)]

        # the weighted barrier is soft: the slide rests near dhat
        for g in (0.95, 0.9, 0.98, 0.8, 0.5):
            sol, info, ok, msg = fsolve(eq, [H / 2 + g * DHAT, 0.0], full_output=True, xtol=1e-14)
            if ok == 1 and max(abs(r) for r in eq(sol)) < 1e-9:
                return sol
        return None

    def linearised(self, zs, ths, v=0.5, h=1e-9):
        """Eigenvalues of the Jacobian of (z, theta, vz, omega) about the steady slide at speed v."""
        y = np.array([0.0, zs, ths, v, 0.0, 0.0])
        idx = [1, 2, 4, 5]
        J = np.zeros((4, 4))
        for k, j in enumerate(idx):
            step = h if j in (1, 2) else 1e-6
            yp, ym = y.copy(), y.copy()
            yp[j] += step
            ym[j] -= step
            J[:, k] = (np.array(self.rhs(0, yp))[idx] - np.array(self.rhs(0, ym))[idx]) / (2 * step)
        # the stiffness part alone: M^-1 K with K = -dF/dq, to show its non-symmetry
        K = -J[2:, :2] * np.array([[MASS], [I_Y]])
        return np.linalg.eigvals(J), K


def steady_gaps(st):
    """Gaps of the back and front bottom corners in the steady slide (m)."""
    z, th = st
    return z - H / 2 * math.cos(th) - L / 2 * math.sin(th), z - H / 2 * math.cos(th) + L / 2 * math.sin(th)


def flutter_mu(**kw):
    """The smallest mu at which the linearised steady slide gets an eigenvalue with positive real part (bisection
    over 0.05 .. 1.95; the slide must still move, so the slope is steepened to keep Coulomb's acceleration > 0)."""
    def unstable(mu):
        b = Block(mu, angle=max(ANGLE, math.degrees(math.atan(mu)) + 5.0), **kw)
        st = b.steady()
        return st is not None and b.linearised(*st)[0].real.max() > 1e-6 * np.abs(b.linearised(*st)[0]).max()

    return smallest_unstable(unstable, 0.05, 1.95)


def smallest_unstable(unstable, lo, hi):
    """The smallest mu in [lo, hi] for which unstable(mu) holds, by bisection (lo if it holds there; None if it
    does not hold at hi)."""
    if unstable(lo):
        return lo
    if not unstable(hi):
        return None
    for _ in range(30):
        mid = 0.5 * (lo + hi)
        lo, hi = (lo, mid) if unstable(mid) else (mid, hi)
    return hi


def tilt_growth(b, st, start, stop, t_end=0.25):
    """Growth rate per second of a tilt `start` given to the steady slide: the slope of log |tilt - steady| over
    its swings' peaks, followed until it passes `stop` or for t_end."""
    def out(t, y):
        return abs(y[2] - st[1]) - stop

    out.terminal = True
    sol = solve_ivp(b.rhs, (0.0, t_end), [0.0, st[0], st[1] + start, 0.5, 0.0, 0.0], method="DOP853", rtol=1e-11,
                    atol=1e-16, events=out, max_step=2e-5, dense_output=True)
    t = np.linspace(0.0, sol.t[-1], 20 * int(sol.t[-1] / 2e-5) + 2)
    return envelope_rate(t, sol.sol(t)[2] - st[1])[0]


def step_map(A_now, A_lag, h, scheme):
    """The linear map of one step of the undamped motion q'' = -(A_now + A_lag) q (n coordinates), with A_now taken
    at the step's end (implicit) and A_lag at its start (lagged). State (q, v) for BE, (q, v, q_prev, v_prev) for
    BDF2."""
    n = len(A_now)
    I, Z = np.eye(n), np.zeros((n, n))
    if scheme == "BE":
        lhs = np.block([[I, -h * I], [h * A_now, I]])
        rhs = np.block([[I, Z], [-h * A_lag, I]])
        return np.linalg.solve(lhs, rhs)
    c = 2.0 / 3.0 * h
    lhs = np.block([[I, -c * I], [c * A_now, I]])
    rhs = np.block([[4 / 3 * I, Z, -1 / 3 * I, Z], [-c * A_lag, 4 / 3 * I, Z, -1 / 3 * I]])
    top = np.linalg.solve(lhs, rhs)
    return np.vstack([top, np.hstack([np.eye(2 * n), np.zeros((2 * n, 2 * n))])])


def flutter_growth(A):
    """Largest growth rate per second of q'' = -A q: the largest imaginary part of the square roots of A's
    eigenvalues (a pair of complex eigenvalues is a flutter; a negative one a divergence)."""
    return float(np.abs(np.sqrt(np.linalg.eigvals(A).astype(complex)).imag).max())


def largest_rise(e):
    """The largest rise of a series over any later point of it (0 where it never rises)."""
    e = np.asarray(e)
    return float(np.max(np.maximum.accumulate(e[::-1])[::-1] - e))


def step_growth(A, h, scheme):
    """Growth rate per second of q'' = -A q stepped by backward Euler or BDF2 (log of the step map's spectral radius
    over h; negative where the integrator damps)."""
    S = step_map(A, np.zeros_like(A), h, scheme)
    return math.log(np.abs(np.linalg.eigvals(S)).max()) / h


def discrete_growth(mu, steps):
    """Growth rate per second (log of the step map's spectral radius over dt) of the linearised steady slide under
    backward Euler and BDF2, with the friction's normal force at the step's end and lagged to its start."""
    b = Block(mu)
    st = b.steady()
    _, K = b.linearised(*st)
    _, Ks = Block(mu, friction=False).linearised(*st)
    Minv = np.diag([1.0 / MASS, 1.0 / I_Y])
    As, Af = Minv @ Ks, Minv @ (K - Ks)
    rows = []
    for h in steps:
        row = []
        for scheme in ("BE", "BDF2"):
            for lag in (False, True):
                S = step_map(As + (0 * Af if lag else Af), Af if lag else 0 * Af, h, scheme)
                row.append(math.log(np.abs(np.linalg.eigvals(S)).max()) / h)
        rows.append((h, row))
    return rows


def newton(res, x, b, tol=1e-13, iters=60):
    """Newton's method on res with a finite-difference Jacobian, halving steps that cross the plane or do not
    lower the residual; None when it stalls."""
    r = res(x)
    for _ in range(iters):
        J = np.empty((6, 6))
        for j in range(6):
            e = 1e-9 * max(1.0, abs(x[j]))
            xp, xm = x.copy(), x.copy()
            xp[j] += e
            xm[j] -= e
            J[:, j] = (res(xp) - res(xm)) / (2 * e)
        dx = -np.linalg.solve(J, r)
        a = 1.0
        while a > 1e-10:
            xn = x + a * dx
            if b.lowest(xn) > 0.0:
                rn = res(xn)
                if np.linalg.norm(rn) < np.linalg.norm(r) or np.linalg.norm(a * dx) < tol:
                    break
            a *= 0.5
        else:
            return None
        x, r = xn, rn
        if np.linalg.norm(a * dx) < tol * max(1.0, np.linalg.norm(x)):
            return x
    return x if np.linalg.norm(r) < 1e-9 else None


def stepped(mu, scheme, h, t_end=T):
    """The planar block stepped by backward Euler or BDF2 (each step solved to 1e-12 with the friction's normal force
    at the step's end): largest tilt (degrees), highest lowest corner (mm), rate; None rows when a step fails."""
    b = Block(mu)
    y = np.array([0.0, H / 2 + GAP, 0.0, 0.0, 0.0, 0.0])
    prev = None
    tilt, hop, vs = 0.0, b.lowest(y), [0.0]
    n = int(round(t_end / h))
    for k in range(n):
        bdf = scheme == "BDF2" and prev is not None
        c = 2.0 / 3.0 * h if bdf else h
        base = 4.0 / 3.0 * y - 1.0 / 3.0 * prev if bdf else y

        def res(z):
            a = np.asarray(b.rhs(0.0, z))
            r = z - base - c * a
            return np.nan_to_num(r, nan=1e3)

        x = newton(res, y.copy(), b)
        if x is None and prev is not None and b.lowest(2 * y - prev) > 0.0:
            x = newton(res, 2 * y - prev, b, iters=300)
        if x is None:
            x = newton(res, y.copy(), b, iters=300)
        if x is None:
            return None, tilt, 1e3 * hop, k
        prev, y = y, x
        tilt = max(tilt, math.degrees(abs(y[2])))
        hop = max(hop, b.lowest(y))
        vs.append(y[3])
    v = np.array(vs)
    t = np.arange(len(v)) * h
    rate = np.polyfit(t[t > 0.4], v[t > 0.4], 1)[0] / b.coulomb if b.coulomb > 0 else None
    return rate, tilt, 1e3 * hop, n


def envelope_rate(t, e):
    """Slope of log |e| over its local maxima (per second); None with too few swings."""
    a = np.abs(e)
    peaks = [i for i in range(1, len(a) - 1) if a[i] >= a[i - 1] and a[i] > a[i + 1] and a[i] > 1e-14]
    if len(peaks) < 4:
        return None, len(peaks)
    return np.polyfit(t[peaks], np.log(a[peaks]), 1)[0], len(peaks)


def oracle_row(mu):
    b = Block(mu)
    y0 = [0.0, H / 2 + GAP, 0.0, 0.0, 0.0, 0.0]
    sol = b.run(y0)
    t, Y = sol.t, sol.y
    tilt = math.degrees(np.max(np.abs(Y[2])))
    hop = max(b.lowest(Y[:, i]) for i in range(len(t)))
    E = np.array([b.energy(Y[:, i]) for i in range(len(t))])
    rise = float(np.max(E - np.minimum.accumulate(E)))
    th = np.degrees(np.abs(Y[2]))
    t5 = t[np.argmax(th > 5.0)] if (th > 5.0).any() else None
    t90 = t[np.argmax(th > 90.0)] if (th > 90.0).any() else None
    rate = None
    if sol.status == 0 and b.coulomb > 0:
        late = t > 0.4
        rate = np.polyfit(t[late], Y[3][late], 1)[0] / b.coulomb
    st = b.steady()
    ev, K = b.linearised(*st) if st is not None else (None, None)
    # a tilt given to the steady slide: 1e-10 rad, followed until it passes 1e-5 rad (the linear regime), and
    # 1e-3 rad, which already lifts the back corner past dhat, followed 0.5 s (largest tilt)
    grow = big = None
    if st is not None:
        grow = tilt_growth(b, st, 1e-10, 1e-5)
        p = b.run([0.0, st[0], st[1] + 1e-3, 0.5, 0.0, 0.0], t_end=0.5, samples=5001)
        big = math.degrees(np.max(np.abs(p.y[2])))
    return dict(mu=mu, tilt=tilt, hop=1e3 * hop, rate=rate, status=sol.status, st=st, ev=ev, K=K, grow=grow, big=big, rise=rise, t5=t5, t90=t90,
                theta_end=math.degrees(Y[2][-1]))


def fmt(x, f="{:.3f}"):
    return "-" if x is None else f.format(x)


def stepped_cases(quick):
    """mu 1.5 under both integrators from dt 0.001 down to 1e-4; BDF2 just above (1.25) and below (1.0) the
    flutter's mu at 0.001, 2.5e-4 and 1e-4."""
    steps = (0.001, 1e-4) if quick else (0.001, 5e-4, 2.5e-4, 1.25e-4, 1e-4)
    cases = [(1.5, s, h) for s in ("BE", "BDF2") for h in steps]
    if not quick:
        cases += [(mu, "BDF2", h) for mu in (1.25, 1.0) for h in (0.001, 2.5e-4, 1e-4)]
    return cases


def library_rows(args):
    sys.argv = [sys.argv[0], "--threads", str(args.threads)]
    import slides  # needs the module
    from _common import header, parse

    parse(__doc__.splitlines()[0])
    header("rocking oracle, library rows: the affine block (stiffness 1e8) at 60 degrees, plane", args)
    # the contact law check: the bottom vertices' gaps (back pair, front pair, mean) after 0.3 s of backward Euler at
    # dt 0.001, against the oracle's steady slide
    import math as m_
    from _common import G as G_, SCHEMES, add_block, add_surface, q
    for mu in (1.5, 1.0):
        a = m_.radians(ANGLE)
        w = q.World(timestep=1e-3, gravity=(G_ * m_.sin(a), 0.0, -G_ * m_.cos(a)), time_stepping=SCHEMES["BE"])
        points = add_block(w, "affine", mu)
        q.contact.enable(w, q.contact.Config(dhat=DHAT))
        add_surface(w, "plane", mu)
        for _ in range(300):
            w.step()
        P = np.asarray(points())[:4, 2]
        back, front = 0.5 * (P[0] + P[2]), 0.5 * (P[1] + P[3])
        ob, of = steady_gaps(Block(mu).steady())
        print(f"# mu {mu}: bottom gaps after 0.3 s (BE, dt 0.001) back {1e3 * back:.5f} front {1e3 * front:.5f} mm; "
              f"oracle's steady slide back {1e3 * ob:.5f} front {1e3 * of:.5f} mm")
    print(f"{'mu':>4} {'scheme':>6} {'dt':>9} {'rate':>7} {'tilt':>8}")
    for mu, s, dt in stepped_cases(args.quick):
        rate, _, tilt, _, run = slides.slide("affine", "plane", s, ANGLE, mu, 0.5, dt)
        print(f"{mu:>4} {s:>6} {dt:>9.3g} {fmt(rate):>7} {tilt:>8.2f}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true")
    p.add_argument("--library", action="store_true")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--only-library", action="store_true", help="the library's rows alone")
    args = p.parse_args()
    if args.only_library:
        return library_rows(args)
    t0 = time.perf_counter()
    print("# rocking oracle: planar rigid block on the plane barrier, smoothed friction at the current normal force,"
          " DOP853 rtol 1e-10")
    print(f"# block {L} x {H} m, {MASS} kg, I {I_Y:.4e} kg m^2, {ANGLE} deg, dhat {DHAT}, kappa {KAPPA:g}, "
          f"epsv {EPSV}; corner weights (back/front bottom, back/front top) {np.array2string(W, precision=6)}")
    mus = (1.5,) if args.quick else (1.5, 1.0, 0.5)
    print(f"{'mu':>4} {'rate':>7} {'tilt':>8} {'hop mm':>7} {'back/front gap mm':>17} {'tilt*':>9} {'growth/s':>9} {'1e-3 tilt':>9} {'t>5deg':>7} {'t>90deg':>7} {'E rise J':>9}  "
          "eigenvalues (z, theta) about the steady slide")
    for mu in mus:
        r = oracle_row(mu)
        st = r["st"]
        gap = "-" if st is None else "/".join(f"{1e3 * g:.5f}" for g in steady_gaps(st))
        ths = "-" if st is None else f"{math.degrees(st[1]):.4f}"
        ev = "-" if r["ev"] is None else "  ".join(f"{e.real:+.4g}{e.imag:+.4g}j" for e in sorted(r["ev"], key=lambda e: (e.imag, e.real)))
        note = "" if r["status"] == 0 else "  (stopped: through the plane)"
        print(f"{mu:>4} {fmt(r['rate']):>7} {r['tilt']:>8.3f} {r['hop']:>7.3f} {gap:>17} {ths:>9} "
              f"{fmt(r['grow'], '{:+.2f}'):>9} {fmt(r['big'], '{:.2f}'):>9} {fmt(r['t5'], '{:.3f}'):>7} {fmt(r['t90'], '{:.3f}'):>7} {r['rise']:>9.1e}  {ev}{note}", flush=True)
        if r["K"] is not None:
            K = r["K"]
            print(f"#   mu {mu}: stiffness K = -dF/d(z, theta) = [[{K[0,0]:.5g}, {K[0,1]:.5g}], "
                  f"[{K[1,0]:.5g}, {K[1,1]:.5g}]] (N/m, N/rad; N m/m, N m/rad)")
    print("# smallest mu with flutter in the linearised steady slide (bisection; slope steepened where mu >= tan 60):")
    for label, kw in (("as built", {}), ("equal corner weights", dict(weights=np.full(4, W.mean()))),
                      ("kappa 1e6", dict(kappa=1e6)), ("kappa 1e7", dict(kappa=1e7))):
        print(f"#   {label}: mu {fmt(flutter_mu(**kw), '{:.4f}')}", flush=True)
    print("# the same linearised slide (mu 1.5, and mu 1.0) stepped by the integrators: growth rate per second of a"
          " small rocking (log of the step map's spectral radius / dt; the exact motion's is the largest real part"
          " above; negative = the integrator's damping wins). 'now': friction's normal force at the step's end;"
          " 'lagged': at its start")
    print(f"{'mu':>4} {'dt':>9} {'BE now':>9} {'BE lagged':>10} {'BDF2 now':>9} {'BDF2 lagged':>12}")
    for mu in (1.5,) if args.quick else (1.5, 1.0):
        for h, row in discrete_growth(mu, (2e-3, 1e-3, 5e-4, 2.5e-4, 1.25e-4, 1e-4, 5e-5, 1e-5)):
            print(f"{mu:>4} {h:>9.3g} {row[0]:>+9.1f} {row[1]:>+10.1f} {row[2]:>+9.1f} {row[3]:>+12.1f}")
    print("# the planar block stepped by the integrators themselves (each step solved to 1e-13, friction's"
          " normal force at the step's end), as the library's rows below")
    print(f"{'mu':>4} {'scheme':>6} {'dt':>9} {'rate':>7} {'tilt':>8} {'hop mm':>7} {'steps':>6}")
    for mu, scheme, h in stepped_cases(args.quick):
        rate, tilt, hop, n = stepped(mu, scheme, h)
        print(f"{mu:>4} {scheme:>6} {h:>9.3g} {fmt(rate):>7} {tilt:>8.2f} {hop:>7.2f} {n:>6}", flush=True)
    print(f"# oracle {time.perf_counter() - t0:.0f} s")
    if args.library:
        library_rows(args)


if __name__ == "__main__":
    main()
