"""Friction's share of each step's energy change in drops of shells, rods and an MPM block, read from positions.

A 0.1 m shell square (5 x 5 vertices, no self-contact; "shell": quadratic bending, whose energy is a function of
the positions alone; "shell-bac": the default bending, whose edge directors are not read, see below), a straight rod of 0.2 m (11 vertices, radius 1 cm) and a bent one (a 90 degree arc of radius 0.1 m in
the vertical x-z plane, so that it moves in that plane and does not twist), and a 0.1 m MPM block of 4 x 4 x 2
particles, tilted about y, released with their lowest point (contact offset included) 5 cm above a contact plane or
a wall of 5 cm triangles, mu on both sides.

Shells and rods step their vertices with a lumped mass m_i (a third of each triangle's rho t A, half of each edge's
rho pi r^2 L), so each vertex's momentum balance is m_i (3/2 v2 - 2 v1 + 1/2 v0) / h = f_i under BDF2 (v the velocity
the integrator carries, (3 x2 - 4 x1 + x0) / (2 h)), m_i (v1 - v0) / h = f_i under backward Euler. Less gravity
and the elastic force, what is left is the contact force; on a floor in z = 0 its x and y rows are friction's
alone. The shell's elastic force is read from the library: a world holding the shell alone, placed at the step's
positions at rest without gravity, reports -grad E in its first Newton system. The rod's is its stretch and bend
energies' gradient (complex step). The default bending's edge directors balance the bending at every step
(their inertia is negligible) but are not exposed: the world of the shell alone starts them at rest, and one
Newton step on them (the vertices held, from its reported Newton matrix) brings them near balance; what that
leaves reads up to a few uJ a step with mu 0 under BDF2 (shell-bac's 'mu0 |max|'), its floor: a step counts as
positive above the largest |term| the same drop reads with mu 0 (and above 1e-5 J per kg). That step leaves more
in some steps: one step of a shell resting on the plane reads +0.058 mJ where the contact term's own tally of its
records' work along the step's velocities is -0.012 mJ; the quadratic-bending rows are exact to 1e-4 mJ. Friction's term in the step's energy balance is h sum_i f_i,xy . v_i,xy, with
the velocity the step ends with; it is never positive under backward Euler, and reads ~0 with mu 0.
The MPM block's particles step backward Euler in every world, so its friction records measure from the step's
start and oppose h v_new: its term cannot be positive. Its grid forces are not exposed, so no per-particle balance
is read ('-'); only its energy (equal particle masses, no elastic part).

E in flight: kinetic plus gravitational plus elastic (shell: the library's, rod: its stretch and bend; MPM: none)
at the last step of the most energetic flight of at least 4 steps after the first contact, against mu 0's. With and
without friction the flights come at different bounces, and the comparison reads their timing as well: rods, bent
rods and the MPM block gain by it under backward Euler too, where friction's term is never positive, and in the
MPM block's case its velocities from positions and its missing elastic energy add to that.

With --cost, the same BDF2 drops with friction (mu > 0) are only stepped: unconverged steps, Newton iterations a
step and CPU milliseconds a step per kind and floor.

    PY tests/cases/friction_kinds.py [--quick] [--threads N] [--cost]
"""
import math
import time

import numpy as np

from _common import G, SCHEMES, Counter, header, parse, print_table, q, rotation, state_velocity, step_converged, triangle_grid

c = q.contact
DHAT = 1e-3
DROP = 0.05
T = 0.4
MIN_FLIGHT = 4
CENTRE_XY = np.array([0.013, 0.021])  # off the wall's grid lines
EPSV = 0.01  # m/s: the default friction velocity threshold


class Shell:
    offset = 0.0

    def __init__(self, w, R, mu, bac=False):
        V0, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5))
        self.V0, self.F = V0, F.astype(np.int32)
        self.cfg = q.shells.ShellConfig()
        self.bac = bac
        if not bac:
            self.cfg.bending_model = q.shells.BendingModel.QuadraticLagrange
        V = place(V0, R, self.offset)
        self.b = q.shells.add_shell(w, V0, self.F, self.cfg, friction_mu=mu)
        q.shells.set_initial_positions(w, self.b, V)
        c.set_self_contact(w, self.b, False)
        self.w = w
        self.m = np.zeros(len(V0))
        for t in self.F:
            a = 0.5 * np.linalg.norm(np.cross(V0[t[1]] - V0[t[0]], V0[t[2]] - V0[t[0]]))
            self.m[t] += self.cfg.density * self.cfg.thickness * a / 3.0

    def positions(self):
        return np.asarray(q.shells.read_positions(self.w, self.b))

    def elastic(self, X):
        """(force (n x 3), energy) at X, from a world of the shell alone, at rest there without gravity."""
        config = q.NewtonConfig(tolerance=1e-300, max_iters=1, project_positive_definite=not self.bac)
        w = q.World(timestep=1.0 if self.bac else 0.01, gravity=(0.0, 0.0, 0.0), newton=config)
        b = q.shells.add_shell(w, self.V0, self.F, self.cfg)
        q.shells.set_initial_positions(w, b, X)
        o = FirstSystem()
        w.set_observer(o)
        try:
            w.step()
        except RuntimeError:
            pass  # an indefinite Hessian: its system was reported before the factorisation
        n = X.size
        f = o.b[:n]
        if self.bac:
            # The edge directors sit at rest in that world but balance the bending in the real one (their
            # inertia is t^2 / 24 of the vertices'): one Newton step on them alone, the vertices held.
            K = o.K.toarray()
            f = f - K[:n, n:] @ np.linalg.solve(K[n:, n:], o.b[n:])
        return f.reshape(-1, 3), o.energy


class FirstSystem(q.SolverObserver):
    def __init__(self):
        super().__init__()
        self.b = None
        self.energy = None

    def wants_linear_system(self):
        return True

    def on_linear_system(self, r):
        if self.b is None:
            self.b = np.array(r.b)
            self.K = r.K

    def on_iteration(self, r):
        # The first iterate is the start: no inertia, no gravity, the elastic energy alone.
        if self.energy is None:
            self.energy = r.energy


def rod_energy(X, rest, k_s, k_b):
    """Stretch and bend energies of a rod (the library's discrete forms); works on complex positions."""
    e = X[1:] - X[:-1]
    L = np.linalg.norm(rest[1:] - rest[:-1], axis=1)
    s = np.sqrt(np.sum(e * e, axis=1)) / L - 1.0
    energy = np.sum(0.5 * k_s * s * s * L)

    def kappa(E):
        a, b = E[:-1], E[1:]
        la, lb = np.sqrt(np.sum(a * a, axis=1)), np.sqrt(np.sum(b * b, axis=1))
        return 2.0 * np.cross(a, b) / (la * lb + np.sum(a * b, axis=1))[:, None]

    k0 = kappa(rest[1:] - rest[:-1])
    d = kappa(e) - k0
    lv = 0.5 * (L[:-1] + L[1:])
    return energy + np.sum(k_b / (2.0 * lv) * np.sum(d * d, axis=1))


class Rod:
    def __init__(self, w, R, mu, bent=False):
        mat = q.rods.RodMaterial()
        self.offset = mat.radius
        if bent:
            a = np.linspace(0.0, math.pi / 2, 11)
            X = np.column_stack([0.1 * np.sin(a), np.zeros(11), 0.1 * (1.0 - np.cos(a))])
        else:
            X = np.column_stack([np.linspace(-0.1, 0.1, 11), np.zeros(11), np.zeros(11)])
        X = X - X.mean(axis=0)
        self.rest = X
        A = math.pi * mat.radius ** 2
        self.k_s = mat.youngs_modulus * A
        self.k_b = mat.youngs_modulus * math.pi * mat.radius ** 4 / 4.0
        L = np.linalg.norm(X[1:] - X[:-1], axis=1)
        self.m = np.zeros(len(X))
        self.m[:-1] += mat.density * A * L / 2.0
        self.m[1:] += mat.density * A * L / 2.0
        self.b = q.rods.add_rod(w, place(X, R, self.offset), mat, friction_mu=mu)
        c.set_self_contact(w, self.b, False)
        self.w = w

    def positions(self):
        return np.asarray(q.rods.read_positions(self.w, self.b))

    def elastic(self, X):
        n = X.size
        f = np.zeros(n)
        step = 1e-30
        flat = X.ravel().astype(complex)
        for i in range(n):
            flat[i] += 1j * step
            f[i] = -rod_energy(flat.reshape(-1, 3), self.rest, self.k_s, self.k_b).imag / step
            flat[i] -= 1j * step
        return f.reshape(-1, 3), rod_energy(X, self.rest, self.k_s, self.k_b)


class Mpm:
    def __init__(self, w, R, mu):
        d = 0.025
        axes = [(np.arange(k) + 0.5) * d for k in (4, 4, 2)]
        X = np.column_stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")])
        X -= X.mean(axis=0)
        self.offset = 0.2 * d
        mass = 0.5
        solid = q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=mass / (32 * d ** 3), mu=2e5,
                                  lam=2e5)
        q.mpm.add_mpm_particles(w, place(X, R, self.offset), d ** 3, solid, cell_size=2 * d,
                                particle_contact_radius=self.offset, friction_mu=mu)
        self.m = np.full(len(X), mass / len(X))
        self.w = w

    def positions(self):
        return np.asarray(q.mpm.read_particles(self.w))

    elastic = None


def place(X, R, offset):
    P = np.asarray(X, float) @ R.T
    return P + np.array([CENTRE_XY[0], CENTRE_XY[1], DROP + offset - P[:, 2].min()])


def make(kind, w, R, mu):
    if kind == "shell":
        return Shell(w, R, mu)
    if kind == "shell-bac":
        return Shell(w, R, mu, bac=True)
    if kind == "rod":
        return Rod(w, R, mu)
    if kind == "arc":
        return Rod(w, R, mu, bent=True)
    return Mpm(w, R, mu)


def drop(kind, floor, scheme, dt, tilt, mu):
    """Per step: friction's term (J, nan where not read); the energy of the most energetic flight of MIN_FLIGHT steps
    after the first contact (J, None without one); unconverged steps; the body's mass; its last positions."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    body = make(kind, w, rotation((0.0, 1.0, 0.0), tilt), mu)
    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        Vw, Fw = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", Vw, Fw, friction_mu=mu)
    X = [body.positions().copy()]
    unconverged = 0
    for _ in range(int(round(T / dt))):
        try:
            w.step()
        except RuntimeError:
            unconverged += 1000
            break
        unconverged += 0 if step_converged(w.last_report()) else 1
        X.append(body.positions().copy())
    bdf2 = scheme == "BDF2"
    m = body.m[:, None]
    vel = [np.zeros_like(X[0])] + [state_velocity(X[:k + 1], dt, scheme) for k in range(1, len(X))]
    terms, flights, touched = [], [], False
    for k in range(1, len(X)):
        weights = (1.5, -2.0, 0.5) if bdf2 and k >= 2 else (1.0, -1.0)
        acc = sum(wi * vel[k - i] for i, wi in enumerate(weights)) / dt
        v = vel[k]
        if body.elastic is not None:
            f_el, e_el = body.elastic(X[k])
            f_c = m * acc - f_el
            terms.append(dt * np.sum(f_c[:, :2] * v[:, :2]))
        else:
            e_el = 0.0
            terms.append(math.nan)
        clear = X[k][:, 2].min() - body.offset > DHAT
        if not clear:
            touched = True
            continue
        if touched:
            e = 0.5 * np.sum(m * v * v) + G * np.sum(m[:, 0] * X[k][:, 2]) + e_el
            if not flights or flights[-1][1] != k - 1:
                flights.append([[], 0])
            flights[-1][0].append(e)
            flights[-1][1] = k
    peak = max((f[0][-1] for f in flights if len(f[0]) >= MIN_FLIGHT), default=None)
    return np.array(terms), peak, unconverged, float(body.m.sum()), X[-1]


def cost(kind, floor, dt, tilt, mu):
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    make(kind, w, rotation((0.0, 1.0, 0.0), tilt), mu)
    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        Vw, Fw = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", Vw, Fw, friction_mu=mu)
    run = Counter(w)
    for _ in range(int(round(T / dt))):
        if not run.step():
            break
    return run


def main_cost(args):
    header("BDF2 shell, rod and MPM drops with friction: solver cost", args)
    rows = []
    for kind in ("shell", "shell-bac", "rod", "arc", "mpm"):
        for floor in ("plane", "wall"):
            runs = [cost(kind, floor, dt, tilt, mu) for dt in (0.005, 0.002) for tilt in (5.0, 10.0, 20.0, 30.0)
                    for mu in (0.5, 1.0, 1.5)]
            steps = sum(r.steps for r in runs)
            rows.append((kind, floor, len(runs), sum(r.unconverged for r in runs), sum(r.raised for r in runs),
                         sum(r.iters for r in runs) / steps, 1e3 * sum(r.cpu for r in runs) / steps))
    print_table([("kind", "{}"), ("floor", "{}"), ("drops", "{}"), ("unconv", "{}"), ("raised", "{}"),
                 ("it/step", "{:.3f}"), ("cpu ms/step", "{:.2f}")], rows)


def main():
    args = parse(__doc__.splitlines()[0], lambda p: p.add_argument("--cost", action="store_true",
                                                                   help="solver cost of the BDF2 drops only"))
    if args.cost:
        main_cost(args)
        return
    header("friction's term per step in shell, rod and MPM drops (mJ), and energy in flight against mu 0", args)
    kinds = ("shell", "shell-bac", "rod", "arc", "mpm")
    if args.quick:
        sets = [(k, f, s, dt, t, mu) for k in kinds for s in ("BDF2", "BE") for f in ("plane",)
                for dt in (0.005,) for t in (10.0, 30.0) for mu in (0.5, 1.5)]
    else:
        sets = [(k, f, s, dt, t, mu) for k in kinds for s in ("BDF2", "BE") for f in ("plane", "wall")
                for dt in (0.005, 0.002) for t in (5.0, 10.0, 20.0, 30.0) for mu in (0.5, 1.0, 1.5)]
    rows, summary, reference, last, t0 = [], {}, {}, {}, time.perf_counter()
    for kind, floor, scheme, dt, tilt, mu in sets:
        key = (kind, floor, scheme, dt, tilt)
        if key not in reference:
            terms0, peak0, unc0, mass, _ = drop(kind, floor, scheme, dt, tilt, 0.0)
            floor0 = float(np.abs(terms0).max()) if np.isfinite(terms0).all() else 0.0
            reference[key] = peak0, floor0
            s = summary.setdefault((kind, scheme, floor), dict(drops=0, feeding=0, worst=-np.inf, over=0,
                                                                gains=0, gain_worst=None, none=0, unconv=0,
                                                                mu0=-np.inf))
            if np.isfinite(terms0).all():
                s["mu0"] = max(s["mu0"], 1e3 * np.abs(terms0).max())
        peak0, floor0 = reference[key]
        terms, peak, unconverged, mass, end = drop(kind, floor, scheme, dt, tilt, mu)
        read = bool(np.isfinite(terms).all())
        # J: the solve's tolerance on the momentum balance for a body of this mass, or what the measure reads in
        # the same drop without friction, if more
        tol = max(1e-5 * mass, floor0)
        resolution = mu * mass * G * EPSV * dt  # what friction's sticking zone resolves at the body's weight
        feeding = int(np.sum(terms > tol))
        gain = None if peak is None or peak0 is None else 100.0 * (peak - peak0) / peak0
        rows.append((kind, scheme, floor, dt, tilt, mu, 1e3 * terms.max() if read else None,
                     feeding if read else None, terms.max() / resolution if read else None,
                     1e3 * terms.sum() if read else None, None if peak0 is None else 1e3 * peak0,
                     None if peak is None else 1e3 * peak, gain, unconverged))
        s = summary[(kind, scheme, floor)]
        s["drops"] += 1
        last[(kind, floor, scheme, dt, tilt, mu)] = end
        if read:
            s["feeding"] += feeding > 0
            s["worst"] = max(s["worst"], 1e3 * terms.max())
            s["over"] += terms.max() > 0.5 * resolution
        else:
            s["feeding"] = s["worst"] = s["over"] = s["mu0"] = None
        s["unconv"] += unconverged
        if gain is None:
            s["none"] += 1
        else:
            s["gains"] += gain > 0.0
            s["gain_worst"] = gain if s["gain_worst"] is None else max(s["gain_worst"], gain)
    print_table([("kind", "{}"), ("scheme", "{}"), ("floor", "{}"), ("dt", "{:g}"), ("tilt", "{:g}"), ("mu", "{:g}"),
                 ("max step", "{:+.4f}"), ("steps > 0", "{}"), ("max/resol", "{:+.2f}"), ("sum", "{:+.3f}"),
                 ("E_fl mu0", "{:.3f}"), ("E_fl", "{:.3f}"), ("gain%", "{:+.2f}"), ("unconv", "{}")], rows)
    print()
    print("# summary: drops with a positive step (above 1e-5 J per kg, and above the largest |term| the measure")
    print("# reads in the same drop with mu 0), the largest step (mJ), drops whose largest")
    print("# step exceeds half the sticking zone's resolution (mu m g epsv dt), the largest |term| with mu 0 (mJ);")
    print("# drops whose most energetic flight exceeds mu 0's, the largest excess (%), drops without such a flight")
    print_table([("kind", "{}"), ("scheme", "{}"), ("floor", "{}"), ("drops", "{}"), ("feeding", "{}"),
                 ("max step", "{:+.4f}"), ("> resol/2", "{}"), ("mu0 |max|", "{:.1e}"), ("E gains", "{}"),
                 ("E worst%", "{:+.2f}"), ("no flight", "{}"), ("unconv", "{}")],
                [(k[0], k[1], k[2], s["drops"], s["feeding"], s["worst"], s["over"], s["mu0"], s["gains"],
                  s["gain_worst"], s["none"], s["unconv"]) for k, s in summary.items()])
    pairs = [(k, k[:2] + ("BE",) + k[3:]) for k in last if k[0] == "mpm" and k[2] == "BDF2"]
    pairs = [(a, b) for a, b in pairs if b in last]
    if pairs:
        same = sum(np.array_equal(last[a], last[b]) for a, b in pairs)
        print(f"# MPM drops whose particles end bit for bit where the same drop under backward Euler ends: "
              f"{same} of {len(pairs)}")
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
