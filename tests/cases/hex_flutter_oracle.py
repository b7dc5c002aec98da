"""Hex-block flutter oracle: the FEM hex block of slides.py as a planar model sliding on the plane barrier, without
numerical damping.

An independent check of slides.py's hex block (0.1 m down the slope, 0.05 m high, 0.1 m deep, 2 x 2 x 1 trilinear
hexahedra, 0.5 kg, E 1e7, nu 0.3, on a contact plane, dhat 1 mm, kappa 1e5, epsv 0.01 m/s) that needs only NumPy and
SciPy. Moving alike through its depth, the block is bilinear quadrilaterals in the plane of the slope's fall line
and its normal (plane strain, 2 x 2 Gauss points, St. Venant-Kirchhoff of the same E and nu: the library's material
to first order in the strain), each node carrying the lumped mass of the nodes behind it; each bottom node carries
the plane-pair weights of those (a quarter of each vertex's rest area, one third of every surface
triangle it is a corner of) with rocking_oracle.py's barrier and smoothed friction at the current normal force.

Prints:
  growth/s   per mass (0.1 and 0.5 kg) at the slides table's FEM rows (35 degrees and mu 0.5, 50 and 1, 60 and 1.5),
             the largest growth rate of the linearised motion about the steady slide (q'' = -M^-1 K q with
             K = -dF/dq, non-symmetric through friction, which carries mu times each node's normal force; a pair of
             complex eigenvalues is a flutter of the undamped model, from the slope's pull, while friction only
             dissipates), and per mass the smallest mu that grows faster than 1/s (bisection), also with a
             consistent mass matrix in place of the lumped one;
  the same for energy.py's cube (2 x 2 x 2 hexahedra, 0.1 m, E 1e8, 1 kg) sliding on flat ground, as after its
             drop, with its slide at mu 0.5 stepped by both integrators;
  the block released 1.5 mm over the plane and integrated by DOP853 without damping (not with --quick): its rate
             over Coulomb's, the swing of its base's bend and pitch per 0.1 s and the largest rise of its energy;
  each row stepped by backward Euler and BDF2 at the slides table's steps and at the `scene=fine` steps: the growth
             rate per second of a small swing (log of the step map's spectral radius over dt; negative where the
             integrator's damping wins over the flutter).

    PY tests/cases/hex_flutter_oracle.py [--quick]
"""
import argparse
import math
import time

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import brentq, least_squares

import rocking_oracle as ro

G = ro.G
GAP = 1.5e-3  # m: the release height over the plane, slides.py's
L, H, DEPTH, MASS, E, NU = 0.1, 0.05, 0.1, 0.5, 1e7, 0.3
GAUSS = [(-1 / math.sqrt(3), -1 / math.sqrt(3)), (1 / math.sqrt(3), -1 / math.sqrt(3)),
         (1 / math.sqrt(3), 1 / math.sqrt(3)), (-1 / math.sqrt(3), 1 / math.sqrt(3))]


def bilinear(xi, eta):
    """Shape functions (4) and their derivatives (4 x 2) of the unit quad at (xi, eta), counter-clockwise from
    (-1, -1)."""
    N = 0.25 * np.array([(1 - xi) * (1 - eta), (1 + xi) * (1 - eta), (1 + xi) * (1 + eta), (1 - xi) * (1 + eta)])
    dN = 0.25 * np.array([[-(1 - eta), -(1 - xi)], [(1 - eta), -(1 + xi)], [(1 + eta), (1 + xi)],
                          [-(1 + eta), (1 - xi)]])
    return N, dN


class Grid:
    """A block of nx x ny x nz trilinear hexahedra (L along the slope, depth across it, H high) moving alike
    through its depth: nx x nz bilinear quadrilaterals in the plane of the fall line and the normal, node k (nx + 1)
    + i at (x_i, z_k), the bottom row first."""

    def __init__(self, length=L, height=H, depth=DEPTH, nx=2, ny=2, nz=1):
        self.length, self.height, self.depth, self.nx, self.nz = length, height, depth, nx, nz
        xs, zs = np.linspace(-length / 2, length / 2, nx + 1), np.linspace(0.0, height, nz + 1)
        self.rest = np.array([[x, z] for z in zs for x in xs])
        self.quads = np.array([[k * (nx + 1) + i, k * (nx + 1) + i + 1, (k + 1) * (nx + 1) + i + 1,
                                (k + 1) * (nx + 1) + i] for k in range(nz) for i in range(nx)])
        self.bottom = np.arange(nx + 1)
        # Hexahedra at a node along each axis: 1 at an end, 2 inside.
        ax = np.where((np.arange(nx + 1) == 0) | (np.arange(nx + 1) == nx), 1.0, 2.0)
        az = np.where((np.arange(nz + 1) == 0) | (np.arange(nz + 1) == nz), 1.0, 2.0)
        # Lumped mass: an eighth of each hexahedron's mass on each of its nodes, summed through the depth (the
        # depth's nodes meet 2 ny hexahedra between them): a fraction a_x a_z / (4 nx nz) of the block's.
        self.mass_share = np.outer(az, ax).ravel() / (4.0 * nx * nz)
        # Plane-pair weights of the bottom nodes, summed through the depth: a quarter of each vertex's rest area,
        # which takes a quarter of each surface quad it is a corner of (a third of each of its two triangles it is
        # on, either diagonal): the bottom's quads, an end face's at the two ends, the side faces' at the depth's
        # two ends.
        dx, dy, dz = length / nx, depth / ny, height / nz
        end = ax == 1.0
        self.bottom_weights = (ax * dx * dy * 2 * ny + end * 2 * ny * dy * dz + 2 * ax * dx * dz) / 16.0
        self.grads = []
        for quad in self.quads:
            Xq = self.rest[quad]
            pts = []
            for xi, eta in GAUSS:
                _, dN = bilinear(xi, eta)
                J = Xq.T @ dN
                pts.append((dN @ np.linalg.inv(J), np.linalg.det(J) * depth))
            self.grads.append(pts)

    def consistent_mass(self, mass):
        """The consistent mass matrix (node-major coordinates), the block's mass spread evenly over its area:
        what its hexahedra would have, were they not lumped."""
        rho = mass / (self.length * self.height * self.depth)
        n = len(self.rest)
        M = np.zeros((n, n))
        for quad in self.quads:
            Xq = self.rest[quad]
            for xi, eta in GAUSS:
                N, dN = bilinear(xi, eta)
                M[np.ix_(quad, quad)] += rho * self.depth * np.linalg.det(Xq.T @ dN) * np.outer(N, N)
        return np.kron(M, np.eye(2))


SLIDES_BLOCK = Grid()  # slides.py's hex block: 2 x 2 x 1 hexahedra, 0.1 x 0.1 x 0.05 m
ENERGY_CUBE = Grid(height=0.1, nz=2)  # energy.py's hex cube: 2 x 2 x 2 hexahedra, 0.1 m


class HexBlock:
    def __init__(self, mu, angle, E=E, mass=MASS, lumped=True, grid=SLIDES_BLOCK):
        a = math.radians(angle)
        self.grid, self.n = grid, len(grid.rest)
        self.mass, self.node_mass, self.lumped = mass, grid.mass_share * mass, lumped
        self.mu, self.gx, self.gz = mu, G * math.sin(a), -G * math.cos(a)
        self.lam = E * NU / ((1.0 + NU) * (1.0 - 2.0 * NU))
        self.shear = E / (2.0 * (1.0 + NU))
        self.coulomb = G * (math.sin(a) - mu * math.cos(a))

    def forces(self, P, V):
        """Nodal forces (n x 2) at positions P and velocities V."""
        F = self.node_mass[:, None] * np.array([self.gx, self.gz])
        for quad, pts in zip(self.grid.quads, self.grid.grads):
            for dNdX, w in pts:
                Fd = P[quad].T @ dNdX
                Eg = 0.5 * (Fd.T @ Fd - np.eye(2))
                S = 2.0 * self.shear * Eg + self.lam * np.trace(Eg) * np.eye(2)
                F[quad] -= w * (Fd @ S @ dNdX.T).T
        for i, w in zip(self.grid.bottom, self.grid.bottom_weights):
            d = P[i, 1]
            if d >= ro.DHAT:
                continue
            fn = w * ro.normal_force(d)
            vt = V[i, 0]
            ft = -self.mu * fn * ro.f1(vt) * math.copysign(1.0, vt) if vt != 0.0 else 0.0
            F[i] += (ft, fn)
        return F

    def energy(self, P, V):
        """Kinetic, the slope's pull, elastic and barrier energy (J)."""
        e = 0.5 * float(self.node_mass @ (V * V).sum(axis=1))
        e -= float(self.node_mass @ (P @ np.array([self.gx, self.gz])))
        for quad, pts in zip(self.grid.quads, self.grid.grads):
            for dNdX, w in pts:
                Fd = P[quad].T @ dNdX
                Eg = 0.5 * (Fd.T @ Fd - np.eye(2))
                e += w * (self.shear * float(np.sum(Eg * Eg)) + 0.5 * self.lam * np.trace(Eg) ** 2)
        for i, w in zip(self.grid.bottom, self.grid.bottom_weights):
            e += w * ro.barrier_energy(P[i, 1])
        return e

    def steady(self, v=0.5):
        """Node positions of the steady slide at speed v: every node accelerates with the block (the slope's pull
        and friction give the same acceleration to each node's mass), the mean x at rest's."""
        n, rest = self.n, self.grid.rest
        vel = np.tile([v, 0.0], (n, 1))

        def residual(p):
            P = rest + p.reshape(n, 2)
            F = self.forces(P, vel)
            a = F[:, 0].sum() / self.mass
            r = F - self.node_mass[:, None] * np.array([a, 0.0])
            return np.concatenate([r.ravel() / (self.mass * G), [self.node_mass @ p.reshape(n, 2)[:, 0] / self.mass * 1e3]])

        def weight(d):
            return self.grid.bottom_weights.sum() * ro.normal_force(d) + self.mass * self.gz

        d0 = brentq(weight, 1e-9, ro.DHAT * (1.0 - 1e-12))
        p0 = np.tile([0.0, d0], n)
        sol = least_squares(residual, p0, xtol=1e-15, ftol=1e-15, gtol=1e-15, x_scale=1e-6)
        return rest + sol.x.reshape(n, 2) if np.abs(residual(sol.x)).max() < 1e-9 else None

    def stiffness(self, P, v=0.5, h=1e-10):
        """M^-1 K, K = -dF/dq about the steady slide P, over the coordinates other than the shift along the
        slope (node-major positions but for node 0's x)."""
        n = self.n
        vel = np.tile([v, 0.0], (n, 1))
        K = np.zeros((2 * n, 2 * n))
        for j in range(2 * n):
            dp = np.zeros(2 * n)
            dp[j] = h
            K[:, j] = -(self.forces(P + dp.reshape(n, 2), vel) - self.forces(P - dp.reshape(n, 2), vel)).ravel() / (
                2.0 * h)
        A = (K / np.repeat(self.node_mass, 2)[:, None] if self.lumped else
             np.linalg.solve(self.grid.consistent_mass(self.mass), K))
        # The slide along the slope costs nothing (friction saturated): in coordinates whose first is that
        # uniform shift, its column vanishes and the rest of the motion does not see it.
        B = np.eye(2 * n)
        B[0::2, 0] = 1.0
        return np.linalg.solve(B, A @ B)[1:, 1:]


def growth(mu, angle, mass=MASS, E=E, lumped=True, grid=SLIDES_BLOCK):
    """Largest growth rate per second of the linearised steady slide, with M^-1 K; None without a steady slide."""
    b = HexBlock(mu, angle, E, mass, lumped, grid)
    P = b.steady()
    if P is None:
        return None, None
    A = b.stiffness(P)
    return ro.flutter_growth(A), A


GROWS = 1.0  # 1/s: a growth rate that counts as flutter (an e-fold in a second, twice the table's slide)


def flutter_mu(angle, lo, hi, **kw):
    """Smallest mu in [lo, hi] whose linearised slide grows (bisection); None if hi does not."""
    def unstable(mu):
        g, _ = growth(mu, angle, **kw)
        return g is not None and g > GROWS
    return ro.smallest_unstable(unstable, lo, hi)


def release(mu, angle, T=0.5):
    """The block released at rest GAP over the plane and integrated without damping: (rate over Coulomb's, swing
    per 0.1 s of the base's bend (its middle bottom node's height over the ends' mean, m) and of its pitch (the
    bottom ends' height difference over its length), the largest rise of the total energy, J)."""
    b = HexBlock(mu, angle)
    n, grid = b.n, b.grid
    Mv = np.repeat(b.node_mass, 2)

    def rhs(t, y):
        return np.concatenate([y[2 * n:], b.forces(y[:2 * n].reshape(n, 2), y[2 * n:].reshape(n, 2)).ravel() / Mv])

    y0 = np.concatenate([(grid.rest + np.array([0.0, GAP])).ravel(), np.zeros(2 * n)])
    t = np.linspace(0.0, T, int(round(T / 1e-4)) + 1)
    sol = solve_ivp(rhs, (0.0, T), y0, method="DOP853", rtol=1e-9, atol=1e-12, t_eval=t, max_step=2e-5)
    v = b.node_mass @ sol.y[2 * n::2] / b.mass
    fit = sol.t > 0.2
    rate = np.polyfit(sol.t[fit], v[fit], 1)[0] / b.coulomb
    z = sol.y[1:2 * n:2]  # node heights over time
    back, middle, front = grid.bottom[0], grid.bottom[grid.nx // 2], grid.bottom[-1]
    bend = z[middle] - 0.5 * (z[back] + z[front])
    pitch = (z[front] - z[back]) / grid.length
    windows = [(sol.t >= 0.1 * k) & (sol.t < 0.1 * (k + 1)) for k in range(int(round(T / 0.1)))]
    e = [b.energy(sol.y[:2 * n, k].reshape(n, 2), sol.y[2 * n:, k].reshape(n, 2)) for k in range(len(sol.t))]
    return rate, [bend[w].std() for w in windows], [pitch[w].std() for w in windows], ro.largest_rise(e)


step_growth = ro.step_growth


TABLE_DTS = (0.001, 0.0015, 0.002, 0.003, 0.005, 0.01)
FINE_DTS = (1e-4, 5e-5, 2.5e-5)
# (angle, mu) of slides.py's FEM rows, and its masses
ROWS = ((35.0, 0.5), (50.0, 1.0), (60.0, 1.5))
MASSES = (0.1, 0.5)


def main():
    t0 = time.perf_counter()
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="fewer masses, no undamped release, one fine step")
    args = p.parse_args()
    print(f"# hex-block flutter oracle: planar 2 x 1 bilinear block {L} x {H} x {DEPTH} m, E {E:g}, nu {NU}, lumped "
          f"mass, dhat {ro.DHAT}, kappa {ro.KAPPA:g}, epsv {ro.EPSV}")
    print("# growth rate of the linearised steady slide (1/s), and the smallest mu that grows faster than "
          f"{GROWS:g}/s")
    for mass in MASSES:
        for angle, mu in ROWS:
            g, _ = growth(mu, angle, mass)
            print(f"{mass:g} kg, {angle:g} deg, mu {mu:g}: growth {'-' if g is None else format(g, '.1f')}", flush=True)
    for mass in ((0.5,) if args.quick else (0.1, 0.5, 2.0)):
        for angle in (35.0, 50.0):
            hi = math.tan(math.radians(angle)) - 0.01
            fm = flutter_mu(angle, 0.0, hi, mass=mass)
            print(f"{mass:g} kg, {angle:g} deg: flutters from mu {'-' if fm is None else format(fm, '.3f')}", flush=True)
    # The same block with a consistent mass matrix: whether lumping the mass is what brings the flutter down.
    fm = flutter_mu(50.0, 0.0, math.tan(math.radians(50.0)) - 0.01, lumped=False)
    print(f"0.5 kg, 50 deg, consistent mass: flutters from mu {'-' if fm is None else format(fm, '.3f')}", flush=True)
    # energy.py's FEM cube (E 1e8, 1 kg) sliding on flat ground after its drop
    fm = flutter_mu(0.0, 0.0, 0.9, mass=1.0, E=1e8, grid=ENERGY_CUBE)
    _, A = growth(0.5, 0.0, 1.0, 1e8, grid=ENERGY_CUBE)
    print(f"energy.py's cube, 1 kg, E 1e8, sliding on flat ground: flutters from mu {fm:.3f}; at mu 0.5 stepped "
          "(BE/BDF2, 1/s): " + " ".join(f"{format(h, 'g')}: {step_growth(A, h, 'BE'):+.0f}/{step_growth(A, h, 'BDF2'):+.0f}"
                                       for h in TABLE_DTS), flush=True)
    if not args.quick:
        print("# released at rest 1.5 mm over the plane, 0.5 kg, undamped: rate over Coulomb's, swing per 0.1 s of the "
              "base's bend (m) and pitch, largest energy rise (J)")
        for angle, mu in ((50.0, 0.2), (35.0, 0.5), (50.0, 1.0)):
            rate, bend, pitch, rise = release(mu, angle)
            print(f"{angle:g} deg, mu {mu:g}: rate {rate:.4f}  bend " + " ".join(f"{x:.1e}" for x in bend) +
                  "  pitch " + " ".join(f"{x:.1e}" for x in pitch) + f"  rise {rise:.1e}", flush=True)
    print("# the linearised slide stepped: growth rate per second, backward Euler / BDF2 (negative: damped)")
    dts = TABLE_DTS + (FINE_DTS[:1] if args.quick else FINE_DTS)
    print(f"{'':>24} " + " ".join(f"{format(h, 'g'):>11}" for h in dts))
    for mass in MASSES:
        for angle, mu in ROWS:
            _, A = growth(mu, angle, mass)
            cells = [f"{step_growth(A, h, 'BE'):+.0f}/{step_growth(A, h, 'BDF2'):+.0f}" for h in dts]
            print(f"{f'{mass:g} kg {angle:g} deg mu {mu:g}':>24} " + " ".join(f"{c:>11}" for c in cells), flush=True)
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
