"""Shared pieces of the case scripts: argument parsing, thread count, the scene builders the python tests use,
and a step loop that counts what the solver reports."""
import argparse
import math
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import _quoril as q  # noqa: E402
from conftest import CUBE_F, box, icosphere, shell_grid, square_sheet, triangle_grid, with_rim_sliver  # noqa: E402,F401

G = 9.81

SCHEMES = {"BE": "backward_euler", "BDF2": "bdf2"}


def rotation(axis, degrees):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    t = math.radians(degrees)
    return np.eye(3) + math.sin(t) * K + (1 - math.cos(t)) * K @ K


def parse(description, extra=None):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--quick", action="store_true", help="a subset that runs in about two minutes")
    p.add_argument("--threads", type=int, default=2, help="worker threads (default 2)")
    p.add_argument("--log", action="store_true", help="keep the library's log lines (they go to stdout)")
    if extra:
        extra(p)
    args = p.parse_args()
    q.set_max_threads(args.threads)
    warnings.simplefilter("ignore")
    if not args.log:
        # The library logs each unconverged step to stdout; the tables count them from the reports instead, so
        # the log goes to /dev/null and the table to a copy of the original stdout.
        sys.stdout.flush()
        table = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
        sys.stdout = os.fdopen(table, "w", buffering=1)
    return args


def header(title, args):
    build = getattr(q, "library_version", lambda: "?")()
    # The checkout the module was built from, when it sits in a venv inside one.
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(sys.executable))))
    try:
        import subprocess
        commit = subprocess.run(["git", "-C", source, "describe", "--always", "--dirty"], capture_output=True,
                                text=True, timeout=10).stdout.strip() or "?"
    except Exception:
        commit = "?"
    print(f"# {title}")
    print(f"# checkout {source} at {commit}")
    print(f"# python {sys.executable}  quoril {build}  threads {args.threads}  quick {args.quick}  "
          f"{time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime())} UTC")


def step_converged(r):
    """Whether a step's report is a converged step: Newton converged and, where the solver lags quantities (friction),
    the lag settled too; either failing warns. Builds without the lag report only Newton's."""
    return bool(r.converged) and bool(getattr(r, "lag_converged", True))


class Counter:
    """Steps a world, counting unconverged and raised steps (with the first raise's message), Newton iterations,
    wall and CPU time (all threads). Of the unconverged steps, newton_unconverged counts those whose Newton solve
    did not converge (the rest converged with a lag that did not settle)."""

    def __init__(self, w):
        self.w, self.steps, self.unconverged, self.iters, self.raised = w, 0, 0, 0, 0
        self.newton_unconverged = 0
        self.seconds, self.cpu, self.per_step, self.message = 0.0, 0.0, [], ""

    @property
    def converged(self):
        return self.steps - self.raised - self.unconverged

    def step(self):
        t0, c0 = time.perf_counter(), time.process_time()
        try:
            self.w.step()
        except Exception as ex:
            self.raised += 1
            self.message = self.message or str(ex)
            self.seconds += time.perf_counter() - t0
            self.cpu += time.process_time() - c0
            self.steps += 1
            return False
        self.seconds += time.perf_counter() - t0
        self.cpu += time.process_time() - c0
        r = self.w.last_report()
        self.per_step.append(r.iterations)
        self.steps += 1
        self.iters += r.iterations
        self.unconverged += 0 if step_converged(r) else 1
        self.newton_unconverged += 0 if r.converged else 1
        return True

    @property
    def its(self):
        return self.iters / max(self.steps, 1)

    @property
    def ms(self):
        return 1e3 * self.seconds / max(self.steps, 1)

    @property
    def cpu_ms(self):
        return 1e3 * self.cpu / max(self.steps, 1)


def state_velocity(history, dt, scheme):
    """The velocity an integrator carries after its last step: (x1 - x0) / h for backward Euler,
    (3 x2 - 4 x1 + x0) / (2 h) for BDF2 (its first step is a backward Euler step)."""
    if scheme == "BDF2" and len(history) >= 3:
        return (3.0 * history[-1] - 4.0 * history[-2] + history[-3]) / (2.0 * dt)
    return (history[-1] - history[-2]) / dt


def print_table(cols, rows):
    """cols: list of (name, format); rows: list of tuples (None prints as '-')."""
    cells = [[name for name, _ in cols]]
    for r in rows:
        cells.append(["-" if v is None else (fmt.format(v) if not isinstance(v, str) else v)
                      for v, (_, fmt) in zip(r, cols)])
    widths = [max(len(c[i]) for c in cells) for i in range(len(cols))]
    for c in cells:
        print("  ".join(s.rjust(wd) for s, wd in zip(c, widths)))
    sys.stdout.flush()


GAP = 1.5e-3  # released 0.5 mm outside the barrier's reach (dhat 1 mm)
KINDS = ("hex", "tet", "affine", "shell", "rod", "mpm", "subspace")


def place(V, R, o):
    return np.asarray(V, float) @ R.T + o


def affine_basis_file(X, directory):
    """A subspace basis of the 12 affine coordinates of the nodes X, written as the archive `subspace.load` reads."""
    B = np.zeros((3 * len(X), 12))
    aug = np.column_stack([np.ones(len(X)), X])
    for j in range(4):
        for k in range(3):
            B[k::3, 3 * j + k] = aug[:, j]
    path = os.path.join(directory, f"affine-{len(X)}.basis")
    with open(path, "wb") as f:
        np.savez(f, x0=np.zeros(3 * len(X)), B=B, num_nodes=np.array([len(X)], np.int32),
                 r_modal=np.array([12], np.int32), num_handles=np.array([0], np.int32),
                 basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))
    return path


_TMP = []


def tmpdir():
    if not _TMP:
        import tempfile
        _TMP.append(tempfile.TemporaryDirectory())
    return _TMP[0].name


def _weights(X, cells, corners):
    """Each node's share of a body's mass: its share of the volume (area, length) of the cells it is a corner of
    (the row sums of the consistent mass matrix, for linear elements)."""
    X = np.asarray(X, float)
    w = np.zeros(len(X))
    for c in np.asarray(cells):
        P = X[c]
        if corners == 8:  # the cells of one beam mesh, all alike
            size = 1.0
        elif corners == 4:
            size = abs(np.linalg.det(P[1:] - P[0])) / 6.0
        elif corners == 3:
            size = 0.5 * np.linalg.norm(np.cross(P[1] - P[0], P[2] - P[0]))
        else:
            size = np.linalg.norm(P[1] - P[0])
        w[c] += size / corners
    return w / w.sum()


def add_block(w, kind, mu, R=np.eye(3), o=np.zeros(3), size=0.1, mass=0.5, gap=GAP, E=1e7):
    """A block of `mass` kg, size x size x size / 2 (a sheet, or a rod of length size along y, for shells and
    rods; 4 x 4 x 2 particles of size / 4 for MPM), centred over the origin of the frame (R, o) with its bottom
    `gap` above z = 0 there (its contact offset included); returns a function reading its points, with the body's
    handle (`.body`, None for MPM) and each point's share of its mass (`.weights`) as attributes."""
    h = size / 2

    def reader(fn, body, weights):
        fn.body, fn.weights = body, weights
        return fn

    if kind in ("hex", "tet"):
        make = q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh
        mesh = q.transform_mesh(make((size, size, h), (2, 2, 1)), A=R, t=R @ np.array([-h, -h, gap]) + o)
        add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
        b = add(w, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=0.3), mass / (size * size * h))
        q.contact.set_body_friction(w, b, mu)
        cells = mesh.hexes if kind == "hex" else mesh.tets
        return reader(lambda: np.asarray(q.fem.read_positions(w, b)), b,
                      _weights(mesh.vertices, cells, 8 if kind == "hex" else 4))
    if kind == "subspace":
        mesh = q.make_beam_hex_mesh((size, size, h), (1, 1, 1))
        basis = q.subspace.load(affine_basis_file(np.asarray(mesh.vertices), tmpdir()))
        mesh = q.transform_mesh(mesh, A=R, t=R @ np.array([-h, -h, gap]) + o)
        b = q.subspace.add_hex_body(w, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=0.3),
                                    mass / (size * size * h), basis, friction_mu=mu)
        return reader(lambda: np.asarray(q.subspace.deformed_positions(w, b)), b,
                      _weights(mesh.vertices, mesh.hexes, 8))
    if kind == "affine":
        V = box((-h, -h, gap), (h, h, gap + h))
        b = q.affine.add_affine_body(w, place(V, R, o), CUBE_F, density=mass / (size * size * h), stiffness=1e8,
                                     friction_mu=mu)
        return reader(lambda: np.asarray(q.affine.surface(w, b)[0]), b, np.full(8, 1.0 / 8.0))
    if kind == "shell":
        V, F = triangle_grid(np.linspace(-h, h, 5), np.linspace(-h, h, 5), gap)
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = E
        cfg.density = mass / (cfg.thickness * size * size)
        b = q.shells.add_shell(w, place(V, R, o), F, cfg, friction_mu=mu)
        return reader(lambda: np.asarray(q.shells.read_positions(w, b)), b, _weights(V, F, 3))
    if kind == "mpm":
        # A CDPI solid of 4 x 4 x 2 particles, its particles' contact radius a fifth of their spacing.
        d = size / 4
        axes = [(np.arange(k) + 0.5) * d for k in (4, 4, 2)]
        X = np.column_stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")])
        X += [-h, -h, gap + 0.2 * d - 0.5 * d]
        solid = q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=mass / (32 * d ** 3), mu=2e5,
                                  lam=2e5)
        q.mpm.add_mpm_particles(w, place(X, R, o), d ** 3, solid, cell_size=2 * d, particle_contact_radius=0.2 * d,
                                friction_mu=mu)
        return reader(lambda: np.asarray(q.mpm.read_particles(w)), None, np.full(len(X), 1.0 / len(X)))
    if kind == "rod":
        material = q.rods.RodMaterial()
        material.youngs_modulus = E
        material.density = mass / (math.pi * material.radius ** 2 * size)
        X = np.column_stack([np.zeros(9), np.linspace(-h, h, 9), np.full(9, gap + material.radius)])
        b = q.rods.add_rod(w, place(X, R, o), material, friction_mu=mu)
        return reader(lambda: np.asarray(q.rods.read_positions(w, b)), b,
                      _weights(X, [(i, i + 1) for i in range(len(X) - 1)], 2))
    raise ValueError(kind)


SURFACES = ("plane", "wall", "rough")


def add_surface(w, surface, mu, x=(-0.3, 1.2), y=(-0.3, 0.3)):
    """The floor z = 0 over x and y: a contact plane, a wall of 5 cm right triangles, or a rough floor: a wall of
    5 cm triangles whose inner vertices are moved by up to a fifth of the spacing in x and y and 0.05 mm in z (the
    same draw every run), so contacts meet edges and vertices at every angle."""
    if surface == "plane":
        return q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    nx = int(math.ceil((x[1] - x[0]) / 0.05))
    ny = int(math.ceil((y[1] - y[0]) / 0.05))
    V, F = triangle_grid(np.linspace(x[0], x[0] + 0.05 * nx, nx + 1), np.linspace(y[0], y[0] + 0.05 * ny, ny + 1))
    if surface == "rough":
        rng = np.random.default_rng(56)
        inner = ((V[:, 0] > x[0] + 1e-9) & (V[:, 0] < x[0] + 0.05 * nx - 1e-9)
                 & (V[:, 1] > y[0] + 1e-9) & (V[:, 1] < y[0] + 0.05 * ny - 1e-9))
        V = V.copy()
        V[inner, :2] += rng.uniform(-0.01, 0.01, (int(inner.sum()), 2))
        V[inner, 2] += rng.uniform(-5e-5, 5e-5, int(inner.sum()))
    elif surface != "wall":
        raise ValueError(surface)
    return q.contact.add_wall(w, "floor", V, F, friction_mu=mu)
