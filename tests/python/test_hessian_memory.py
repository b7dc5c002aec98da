"""The Hessian's block store holds about what the terms push, not what their loosest bound allows.

Each scene runs in a fresh process, so that memory this test process already holds cannot hide a peak.
"""

import json
import subprocess
import sys
import textwrap

import pytest

from conftest import skip_memory_bounds_under_sanitizer

pytestmark = skip_memory_bounds_under_sanitizer

SCENE = textwrap.dedent("""
    import json, sys
    import numpy as np
    import _quoril as q

    def kb(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])

    def grid(xs, ys, z=0.0):
        X, Y = np.meshgrid(xs, ys, indexing="ij")
        V = np.column_stack([X.ravel(), Y.ravel(), np.full(X.size, z)])
        m = len(ys)
        F = []
        for i in range(len(xs) - 1):
            for j in range(m - 1):
                a, b, c, d = i * m + j, (i + 1) * m + j, (i + 1) * m + j + 1, i * m + j + 1
                F += [[a, b, c], [a, c, d]]
        return V, np.array(F, dtype=np.int32)

    particles, shell, floor = sys.argv[1] == "1", sys.argv[2] == "1", sys.argv[3]
    w = q.World(timestep=0.01)
    if particles:  # 32 particles a few mm over the floor, lifted onto their grid nodes
        g = np.stack(np.meshgrid(np.arange(4), np.arange(4), np.arange(2), indexing="ij"), -1).reshape(-1, 3)
        q.mpm.add_mpm_particles(w, g * 0.02 + [0.3, 0.0, 0.014], 0.02 ** 3,
                                q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=2e4, lam=2e4),
                                cell_size=0.04, particle_contact_radius=0.004)
    if shell:  # 25 vertices 4 mm over the floor
        V, F = grid(np.linspace(-0.25, 0.15, 5), np.linspace(-0.2, 0.2, 5), 0.004)
        s = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    q.contact.enable(w, q.contact.Config(dhat=0.002))
    if floor == "wall":  # 48 vertices
        V, F = grid(np.linspace(-0.4, 1.0, 8), np.linspace(-0.4, 0.6, 6))
        q.contact.add_wall(w, "floor", V, F)
    else:
        q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    before = kb("VmRSS")
    reports = [w.step() for _ in range(2)]
    print(json.dumps({"growth_mb": (kb("VmHWM") - before) / 1024}))
""")


def growth_mb(particles, shell, floor):
    out = subprocess.run([sys.executable, "-c", SCENE, str(int(particles)), str(int(shell)), floor],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])["growth_mb"]


# The first two steps of small scenes. Particles beside a shell over triangles held over 200 MB more once the
# contact term's estimate counted every stencil as if each of its points rode on as many grid nodes as a particle.
@pytest.mark.parametrize("particles,shell,floor", [
    (True, True, "wall"),
    (True, True, "plane"),
    (False, True, "wall"),
    (True, False, "wall"),
])
def test_the_first_steps_of_a_small_scene_hold_little_memory(particles, shell, floor):
    assert growth_mb(particles, shell, floor) < 30.0


# Shared by the scene and the count of its blocks.
SHEET = textwrap.dedent("""
    def sheet_triangles(size):
        F = []
        for i in range(size - 1):
            for j in range(size - 1):
                a, b, c, d = i * size + j, (i + 1) * size + j, (i + 1) * size + j + 1, i * size + j + 1
                F += [[a, b, c], [a, c, d]]
        return F
""")
exec(SHEET)

SHELL_OR_RODS = SHEET + textwrap.dedent("""
    import json, sys
    import numpy as np
    import _quoril as q

    def kb(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])

    kind, size = sys.argv[1], int(sys.argv[2])
    # The shell's factor would fill in far beyond its Hessian: the iterative solver keeps it out of the count.
    solver = q.LinearSolverType.Pcg if kind == "shell" else q.LinearSolverType.Direct
    w = q.World(timestep=0.01, newton=q.NewtonConfig(linear_solver=solver))
    if kind == "shell":
        F = np.array(sheet_triangles(size), dtype=np.int32)
        xs = np.linspace(0.0, 1.0, size)
        X, Y = np.meshgrid(xs, xs, indexing="ij")
        s = q.shells.add_shell(w, np.column_stack([X.ravel(), Y.ravel(), np.zeros(X.size)]), F,
                               q.shells.ShellConfig())
        q.shells.pin_vertices(w, s, list(range(size)))
    else:
        for k in range(16):
            X = np.column_stack([np.linspace(0.0, 2.0, size), np.full(size, 0.03 * k), np.zeros(size)])
            q.rods.pin_vertices(w, q.rods.add_rod(w, X, q.rods.RodMaterial()), [0, 1])
    before = kb("VmRSS")
    for _ in range(2):
        w.step()
    print(json.dumps({"growth_mb": (kb("VmHWM") - before) / 1024}))
""")


def shell_nonzero_blocks(F):
    """Vertex pairs that share a bending stencil: a triangle and the vertices opposite its edges."""
    opposite = {}
    for f in F:
        for k in range(3):
            opposite.setdefault(frozenset((f[(k + 1) % 3], f[(k + 2) % 3])), []).append(f[k])
    pairs = set()
    for f in F:
        stencil = set(f)
        for k in range(3):
            stencil.update(opposite[frozenset((f[(k + 1) % 3], f[(k + 2) % 3]))])
        pairs.update((a, b) for a in stencil for b in stencil)
    return len(pairs)


# Bytes held after two steps per nonzero 3x3 block of the positions, everything included (the blocks as pushed,
# the couplings to directors or twists, the matrix, and the rods' factor). Assembled scalar by scalar (the pattern
# alone kept 12 bytes a scalar, 108 a 3x3 block), the shell held about 1,790 bytes a nonzero block and the rods
# 2,330; by blocks, 1,080 and 1,730.
@pytest.mark.parametrize("kind,size,budget", [
    ("shell", 70, 1400),
    ("rods", 800, 2000),
])
def test_shell_and_rod_worlds_hold_their_hessian_by_blocks(kind, size, budget):
    if kind == "shell":
        blocks = shell_nonzero_blocks(sheet_triangles(size))  # noqa: F821 (defined by exec(SHEET))
    else:
        blocks = 16 * (size + 2 * (size - 1) + 2 * (size - 2))  # each vertex with itself and two on either side
    out = subprocess.run([sys.executable, "-c", SHELL_OR_RODS, kind, str(size)], capture_output=True, text=True,
                         check=True).stdout
    held = json.loads(out.strip().splitlines()[-1])["growth_mb"] * 2 ** 20
    assert held / blocks < budget, f"{held / blocks:.0f} bytes per nonzero block"


ELIMINATED = textwrap.dedent("""
    import json, sys
    import numpy as np
    import _quoril as q

    def kb(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])

    kind, variant = sys.argv[1], sys.argv[2]
    w = q.World(timestep=0.01, newton=q.NewtonConfig(linear_solver=q.LinearSolverType.Pcg))
    if kind == "stitch":  # a tet beam whose first quarter lies in the end of a hex beam
        mat = q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3)
        cells = (24, 6, 6)
        a = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), cells), mat, 1000.0)
        q.fem.pin_face(w, a, 0, 0.0)
        b = q.fem.add_tet_solid(w, q.transform_mesh(q.make_beam_tet_mesh((1.0, 0.2, 0.2), cells), t=(0.75, 0, 0)),
                                mat, 1000.0)
        X = q.fem.read_positions(w, b)
        if variant == "eliminated":
            q.boundary_conditions.stitch(w, b, [int(i) for i in np.nonzero(X[:, 0] <= 1.0 + 1e-12)[0]], a)
        else:
            q.fem.pin_face(w, b, 0, 0.75)
    elif kind == "shell":  # a shell whose near two thirds lie on a hex slab, stitched to it or pinned there
        mat = q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3)
        a = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.4, 0.4, 0.02), (24, 24, 1)), mat, 1000.0)
        q.fem.pin_face(w, a, 0, 0.0)
        m = 36
        xs, ys = np.linspace(0.0, 0.6, m), np.linspace(0.0, 0.4, m)
        X, Y = np.meshgrid(xs, ys, indexing="ij")
        F = [[i * m + j, (i + 1) * m + j, (i + 1) * m + j + 1] for i in range(m - 1) for j in range(m - 1)]
        F += [[i * m + j, (i + 1) * m + j + 1, i * m + j + 1] for i in range(m - 1) for j in range(m - 1)]
        s = q.shells.add_shell(w, np.column_stack([X.ravel(), Y.ravel(), np.full(X.size, 0.02)]),
                               np.array(F, dtype=np.int32), q.shells.ShellConfig())
        over = [int(i) for i in np.nonzero(X.ravel() <= 0.4 + 1e-12)[0]]
        if variant == "eliminated":
            q.boundary_conditions.stitch(w, s, over, a)
        else:
            q.shells.pin_vertices(w, s, over)
    else:  # an embedded beam refined twice over its far half, or uniformly fine
        V = np.array([[x, y, z] for z in (0, 0.2) for y in (0, 0.2) for x in (0, 0.8)], float)
        F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                      [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
        mat = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)
        if variant == "eliminated":
            body = q.embedded.add_embedded_solid(w, V, F, 0.08, mat, 1000.0, max_level=2,
                                                 sizing_field=lambda p: 0.02 if p[0] > 0.4 else 0.08)
        else:
            body = q.embedded.add_embedded_solid(w, V, F, 0.02, mat, 1000.0)
        q.fem.pin_face(w, body, 0, 0.0)
    before = kb("VmRSS")
    for _ in range(2):
        w.step()
    print(json.dumps({"growth_mb": (kb("VmHWM") - before) / 1024}))
""")


def eliminated_growth_mb(kind, variant):
    out = subprocess.run([sys.executable, "-c", ELIMINATED, kind, variant], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out.strip().splitlines()[-1])["growth_mb"]


# Stitched vertices and hanging nodes fold into their anchors' DOFs. Folded scalar by scalar, the stitched beams
# held 3.7 times what the same beams hold pinned apart, and the refined beam (2,684 nodes) twice what a uniformly
# fine one (4,961 nodes) holds; folded by blocks, 1.1 and 0.6 times. A shell stitched onto a slab folds each block
# onto up to 8 x 8 pairs of anchors: keeping one item per block and pair, it held 2.8 times the same bodies apart;
# grouped by pairs of pushed blocks and anchors, 1.45 times (the beams 1.0); with those records and merge sequences
# packed to the bits they need, 1.4 times.
@pytest.mark.parametrize("kind,ratio", [
    ("stitch", 1.25),
    ("shell", 1.5),
    ("hanging", 0.8),
])
def test_worlds_with_eliminated_dofs_hold_their_hessian_by_blocks(kind, ratio):
    eliminated, reference = eliminated_growth_mb(kind, "eliminated"), eliminated_growth_mb(kind, "reference")
    assert eliminated < ratio * reference, f"{eliminated:.1f} MB against {reference:.1f} MB"
