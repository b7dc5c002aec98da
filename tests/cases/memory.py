"""Memory held by the Hessian's block store, time per step, and bit-identity of results.

Run with any build's python:

    PY tests/cases/memory.py rss [--pythons PY1 PY2 ...]       peak RSS of a few scenes after their first steps
    PY tests/cases/memory.py time [--pythons PY1 PY2 ...]      seconds per step of a few large scenes
    PY tests/cases/memory.py same --pythons PY_A PY_B          final positions of many scenes, np.array_equal
    PY tests/cases/memory.py hash [--pythons PY1 PY2 ...]      the same scenes' final positions as short hashes

Each scene runs in a process of its own, so one scene's history cannot mask another's memory. With --pythons
the same scene runs under each interpreter in turn and the table has one column per interpreter; PY:N runs
that interpreter on N threads.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def triangle_grid(xs, ys, z=0.0):
    X, Y = np.meshgrid(xs, ys, indexing="ij")
    V = np.column_stack([X.ravel(), Y.ravel(), np.full(X.size, z)])
    m = len(ys)
    F = []
    for i in range(len(xs) - 1):
        for j in range(m - 1):
            a, b, c, d = i * m + j, (i + 1) * m + j, (i + 1) * m + j + 1, i * m + j + 1
            F += [[a, b, c], [a, c, d]]
    return V, np.array(F, dtype=np.int32)


def lattice(counts, spacing, origin):
    g = np.stack(np.meshgrid(*[np.arange(n) for n in counts], indexing="ij"), -1).reshape(-1, 3)
    return g * spacing + np.asarray(origin, float)


# --------------------------------------------------------------------------------------------------- scenes
# Each builder returns (world, reader) where reader() gives every moving position as one array.

def mpm_shell_wall(q, particles, wall, shell, floor="wall", integrator="backward_euler"):
    """An MPM block beside a square shell, both a few mm over a floor of triangles (or a contact plane)."""
    c, m = q.contact, q.mpm
    w = q.World(timestep=0.01, time_stepping=integrator)
    readers = []
    if particles:
        n = round(particles ** (1 / 3))
        counts = {32: (4, 4, 2), 2048: (16, 16, 8), 8000: (20, 20, 20)}.get(particles, (n, n, n))
        X = lattice(counts, 0.02, (0.3, 0.0, 0.014))
        m.add_mpm_particles(w, X, 0.02 ** 3, m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=2e4, lam=2e4),
                            cell_size=0.04, particle_contact_radius=0.004)
        readers.append(lambda: m.read_particles(w))
    if shell:
        V, F = triangle_grid(np.linspace(-0.25, 0.15, shell), np.linspace(-0.2, 0.2, shell), 0.004)
        s = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
        readers.append(lambda: q.shells.read_positions(w, s))
    c.enable(w, c.Config(dhat=0.002))
    if floor == "wall":
        nx, ny = wall
        V, F = triangle_grid(np.linspace(-0.4, 1.0, nx), np.linspace(-0.4, 0.6, ny))
        c.add_wall(w, "floor", V, F)
    else:
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    return w, lambda: np.vstack([r() for r in readers])


def fem_tets(q, cells, solver="Direct", integrator="backward_euler"):
    newton = q.NewtonConfig(linear_solver=getattr(q.LinearSolverType, solver))
    w = q.World(timestep=0.01, time_stepping=integrator, newton=newton)
    mesh = q.make_beam_tet_mesh((1.0, 0.2, 0.2), cells)
    b = q.fem.add_tet_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, b, 0, 0.0)
    return w, lambda: q.fem.read_positions(w, b)


def fem_hex(q, integrator="backward_euler"):
    w = q.World(timestep=0.01, time_stepping=integrator)
    mesh = q.make_beam_hex_mesh((1.0, 0.2, 0.2), (8, 2, 2))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, b, 0, 0.0)
    return w, lambda: q.fem.read_positions(w, b)


CUBE_V = (np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - 0.5) * 0.1
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def tilt(V, deg):
    a = np.radians(deg)
    R = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
    return V @ R.T


def affine_drop(q, floor, integrator="backward_euler", mu=0.5):
    c = q.contact
    w = q.World(timestep=0.005, time_stepping=integrator)
    b = q.affine.add_affine_body(w, tilt(CUBE_V, 10) + [0, 0, 0.1], CUBE_F, 1000.0, 1e8, friction_mu=mu)
    c.enable(w, c.Config(dhat=1e-3))
    if floor == "wall":
        V, F = triangle_grid(np.linspace(-0.3, 0.3, 13), np.linspace(-0.3, 0.3, 13))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    else:
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    return w, lambda: q.affine.surface(w, b)[0]


def hex_on_floor(q, floor, integrator="backward_euler", res=(4, 4, 2), mu=0.3):
    c = q.contact
    w = q.World(timestep=0.005, time_stepping=integrator)
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.1), res), t=(-0.1, -0.1, 0.02))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0,
                            friction_mu=mu)
    c.enable(w, c.Config(dhat=1e-3))
    if floor == "wall":
        V, F = triangle_grid(np.linspace(-0.3, 0.3, 25), np.linspace(-0.3, 0.3, 25))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    else:
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    return w, lambda: q.fem.read_positions(w, b)


def shell_sag(q, integrator="backward_euler"):
    w = q.World(timestep=0.01, time_stepping=integrator)
    V, F = triangle_grid(np.linspace(0, 0.5, 9), np.linspace(0, 0.5, 9))
    s = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    q.shells.pin_face(w, s, 0, 0.0)
    return w, lambda: q.shells.read_positions(w, s)


def shell_on_wall(q, integrator="backward_euler"):
    c = q.contact
    w = q.World(timestep=0.01, time_stepping=integrator)
    V, F = triangle_grid(np.linspace(-0.2, 0.2, 9), np.linspace(-0.2, 0.2, 9), 0.003)
    s = q.shells.add_shell(w, V, F, q.shells.ShellConfig(), friction_mu=0.3)
    c.enable(w, c.Config(dhat=1e-3))
    V, F = triangle_grid(np.linspace(-0.4, 0.4, 17), np.linspace(-0.4, 0.4, 17))
    c.add_wall(w, "floor", V, F, friction_mu=0.3)
    return w, lambda: q.shells.read_positions(w, s)


def rod_sag(q, integrator="backward_euler"):
    w = q.World(timestep=0.01, time_stepping=integrator)
    X = np.column_stack([np.linspace(0, 0.5, 11), np.zeros(11), np.zeros(11)])
    r = q.rods.add_rod(w, X, q.rods.RodMaterial())
    q.rods.pin_vertices(w, r, [0, 1])
    return w, lambda: q.rods.read_positions(w, r)


def mpm_on_plane(q, integrator="backward_euler", particles=(4, 4, 4)):
    c, m = q.contact, q.mpm
    w = q.World(timestep=0.01, time_stepping=integrator)
    m.add_mpm_particles(w, lattice(particles, 0.025, (0.0, 0.0, 0.02)), 0.025 ** 3,
                        m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=2e4, lam=2e4),
                        cell_size=0.05, particle_contact_radius=0.005, friction_mu=0.3)
    c.enable(w, c.Config(dhat=0.002))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.3)
    return w, lambda: m.read_particles(w)


def fem_block_on_fine_wall(q, integrator="backward_euler"):
    """A contact-heavy scene: a soft hex block landing on a wall of 1 cm triangles."""
    c = q.contact
    w = q.World(timestep=0.005, time_stepping=integrator)
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.4, 0.4, 0.05), (40, 40, 2)), t=(-0.2, -0.2, 0.0015))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0,
                            friction_mu=0.3)
    c.enable(w, c.Config(dhat=1e-3))
    V, F = triangle_grid(np.linspace(-0.3, 0.3, 61), np.linspace(-0.3, 0.3, 61))
    c.add_wall(w, "floor", V, F, friction_mu=0.3)
    return w, lambda: q.fem.read_positions(w, b)


def with_others(q, w, readers, floor=None, mpm=False, affine=False):
    """Adds beside the scene's own body an MPM block and/or an affine cube, then contact and a floor at z = 0:
    a contact plane or a 17 x 17 wall of triangles."""
    if mpm:
        m = q.mpm
        X = lattice((4, 4, 2), 0.02, (0.45, 0.0, 0.006))
        m.add_mpm_particles(w, X, 0.02 ** 3, m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=2e4, lam=2e4),
                            cell_size=0.04, particle_contact_radius=0.004)
        readers.append(lambda: m.read_particles(w))
    if affine:
        b = q.affine.add_affine_body(w, tilt(CUBE_V, 10) + [0.5, 0.1, 0.07], CUBE_F, 1000.0, 1e8, friction_mu=0.3)
        readers.append(lambda: q.affine.surface(w, b)[0])
    if floor or mpm or affine:
        c = q.contact
        c.enable(w, c.Config(dhat=1e-3))
        if floor == "wall":
            V, F = triangle_grid(np.linspace(-0.4, 0.8, 17), np.linspace(-0.4, 0.4, 17))
            c.add_wall(w, "floor", V, F, friction_mu=0.3)
        elif floor == "plane":
            c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.3)
    return w, lambda: np.vstack([r() for r in readers])


def shell_scene(q, integrator="backward_euler", floor=None, mpm=False, affine=False):
    """A 9 x 9 shell 3 mm over a floor (or pinned along one edge without one)."""
    w = q.World(timestep=0.01, time_stepping=integrator)
    V, F = triangle_grid(np.linspace(-0.2, 0.2, 9), np.linspace(-0.2, 0.2, 9), 0.003)
    s = q.shells.add_shell(w, V, F, q.shells.ShellConfig(), friction_mu=0.3)
    if not (floor or mpm or affine):
        q.shells.pin_face(w, s, 0, -0.2)
    return with_others(q, w, [lambda: q.shells.read_positions(w, s)], floor, mpm, affine)


def rod_scene(q, integrator="backward_euler", floor=None, mpm=False, affine=False, rods=1, vertices=21, length=0.5):
    """Rods of 1 cm radius lying 3 mm over a floor (or pinned at one end without one), 3 cm apart."""
    w = q.World(timestep=0.01, time_stepping=integrator)
    readers = []
    free = floor or mpm or affine
    for k in range(rods):
        t = np.linspace(0.0, length, vertices)
        X = np.column_stack([t - 0.2, np.full(vertices, 0.03 * k - 0.1), np.full(vertices, 0.013)])
        r = q.rods.add_rod(w, X, q.rods.RodMaterial(), friction_mu=0.3)
        if not free:
            q.rods.pin_vertices(w, r, [0, 1])
        readers.append(lambda r=r: q.rods.read_positions(w, r))
    return with_others(q, w, readers, floor, mpm, affine)


def cloth(q, n=100, integrator="backward_euler", solver="Direct"):
    """An n x n shell pinned along one edge."""
    newton = q.NewtonConfig(linear_solver=getattr(q.LinearSolverType, solver))
    w = q.World(timestep=0.01, time_stepping=integrator, newton=newton)
    V, F = triangle_grid(np.linspace(0, 1.0, n), np.linspace(0, 1.0, n))
    s = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    q.shells.pin_face(w, s, 0, 0.0)
    return w, lambda: q.shells.read_positions(w, s)


def hex_box(lo, hi):
    """The 12-triangle surface of an axis-aligned box."""
    V = np.array([[x, y, z] for z in (lo[2], hi[2]) for y in (lo[1], hi[1]) for x in (lo[0], hi[0])], float)
    return V, CUBE_F.copy()


def stitched_bars(q, cells=(8, 2, 2), integrator="backward_euler", solver="Direct"):
    """A tet beam whose first quarter is stitched into the end of a hex beam pinned at x = 0."""
    newton = q.NewtonConfig(linear_solver=getattr(q.LinearSolverType, solver))
    w = q.World(timestep=0.01, time_stepping=integrator, newton=newton)
    a = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), cells),
                            q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, a, 0, 0.0)
    tm = q.transform_mesh(q.make_beam_tet_mesh((1.0, 0.2, 0.2), cells), t=(0.75, 0.0, 0.0))
    b = q.fem.add_tet_solid(w, tm, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    X = q.fem.read_positions(w, b)
    q.boundary_conditions.stitch(w, b, [int(i) for i in np.nonzero(X[:, 0] <= 1.0 + 1e-12)[0]], a)
    return w, lambda: np.vstack([q.fem.read_positions(w, a), q.fem.read_positions(w, b)])


def shell_on_slab(q, n=9, cells=(8, 8, 1), integrator="backward_euler", stitch=True, solver="Direct"):
    """A shell stitched onto the top of a hex slab pinned at x = 0, overhanging it by half (or, as a reference
    for memory, the same bodies apart: the shell's vertices over the slab pinned where they are)."""
    newton = q.NewtonConfig(linear_solver=getattr(q.LinearSolverType, solver))
    w = q.World(timestep=0.01, time_stepping=integrator, newton=newton)
    a = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.4, 0.4, 0.02), cells),
                            q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, a, 0, 0.0)
    V, F = triangle_grid(np.linspace(0.0, 0.6, n), np.linspace(0.0, 0.4, n), 0.02)
    s = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    over = [int(i) for i in np.nonzero(V[:, 0] <= 0.4 + 1e-12)[0]]
    if stitch:
        q.boundary_conditions.stitch(w, s, over, a)
    else:
        q.shells.pin_vertices(w, s, over)
    return w, lambda: np.vstack([q.fem.read_positions(w, a), q.shells.read_positions(w, s)])


def fem_on_affine(q, integrator="backward_euler", cells=(12, 2, 2)):
    """A hex beam stitched into an affine cube, falling onto a contact plane."""
    c = q.contact
    w = q.World(timestep=0.01, time_stepping=integrator)
    b = q.affine.add_affine_body(w, CUBE_V * 4 + [0, 0, 0.3], CUBE_F, 1000.0, 1e7)
    tm = q.transform_mesh(q.make_beam_hex_mesh((0.6, 0.1, 0.1), cells), t=(-0.1, -0.05, 0.25))
    f = q.fem.add_hex_solid(w, tm, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    X = q.fem.read_positions(w, f)
    q.boundary_conditions.stitch(w, f, [int(i) for i in np.nonzero(X[:, 0] <= 0.2 + 1e-12)[0]], b)
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.3)
    return w, lambda: np.vstack([q.affine.surface(w, b)[0], q.fem.read_positions(w, f)])


def embedded_adaptive(q, voxel=0.1, level=1, integrator="backward_euler", size=(0.8, 0.4, 0.4), solver="Direct"):
    """An embedded box refined near one end (hanging nodes), dropped 1 cm onto a contact plane."""
    c = q.contact
    newton = q.NewtonConfig(linear_solver=getattr(q.LinearSolverType, solver))
    w = q.World(timestep=0.01, time_stepping=integrator, newton=newton)
    V, F = hex_box((0, 0, 0.01), (size[0], size[1], 0.01 + size[2]))
    body = q.embedded.add_embedded_solid(
        w, V, F, voxel, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0,
        sizing_field=lambda p: voxel / 4 if p[0] < size[0] / 3 else voxel, max_level=level, friction_mu=0.3)
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.3)
    return w, lambda: q.fem.read_positions(w, body)


def embedded_pinned(q, voxel=0.1, level=1, integrator="backward_euler"):
    """An adaptive embedded beam hanging from a pinned face (no contact)."""
    w = q.World(timestep=0.01, time_stepping=integrator)
    V, F = hex_box((0, 0, 0), (0.8, 0.2, 0.2))
    body = q.embedded.add_embedded_solid(
        w, V, F, voxel, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0,
        sizing_field=lambda p: voxel / 4 if p[0] > 0.5 else voxel, max_level=level)
    q.fem.pin_face(w, body, 0, 0.0)
    return w, lambda: q.fem.read_positions(w, body)


def rods_stitched(q, integrator="backward_euler", rods=3, vertices=21):
    """Rods whose first vertices are stitched inside a hex block pinned at x = 0."""
    w = q.World(timestep=0.01, time_stepping=integrator)
    a = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (4, 4, 4)),
                            q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, a, 0, 0.0)
    readers = [lambda: q.fem.read_positions(w, a)]
    for k in range(rods):
        t = np.linspace(0.1, 0.6, vertices)
        X = np.column_stack([t, np.full(vertices, np.linspace(0.05, 0.15, rods)[k]), np.full(vertices, 0.1)])
        r = q.rods.add_rod(w, X, q.rods.RodMaterial())
        q.boundary_conditions.stitch(w, r, [int(i) for i in np.nonzero(t <= 0.2 + 1e-12)[0]], a)
        readers.append(lambda r=r: q.rods.read_positions(w, r))
    return w, lambda: np.vstack([f() for f in readers])


def shell_affine_plane(q, n=60, integrator="backward_euler"):
    """An n x n shell beside an affine cube, both resting on a contact plane."""
    w = q.World(timestep=0.01, time_stepping=integrator)
    V, F = triangle_grid(np.linspace(-0.4, 0.4, n), np.linspace(-0.4, 0.4, n), 0.003)
    s = q.shells.add_shell(w, V, F, q.shells.ShellConfig(), friction_mu=0.3)
    b = q.affine.add_affine_body(w, CUBE_V + [0.6, 0.0, 0.06], CUBE_F, 1000.0, 1e8, friction_mu=0.3)
    c = q.contact
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.3)
    return w, lambda: np.vstack([q.shells.read_positions(w, s), q.affine.surface(w, b)[0]])


# name: (builder, kwargs, steps)
RSS_SCENES = {
    "32 particles + 25-vertex shell over 48-vertex wall": (mpm_shell_wall, dict(particles=32, wall=(8, 6), shell=5), 2),
    "32 particles + 25-vertex shell on plane": (mpm_shell_wall, dict(particles=32, wall=None, shell=5, floor="plane"), 2),
    "25-vertex shell over 48-vertex wall (no MPM)": (mpm_shell_wall, dict(particles=0, wall=(8, 6), shell=5), 2),
    "2048 particles + shell over 4000-vertex wall": (mpm_shell_wall, dict(particles=2048, wall=(80, 50), shell=5), 2),
    "2048 particles over 4000-vertex wall (no shell)": (mpm_shell_wall, dict(particles=2048, wall=(80, 50), shell=0), 2),
    "hex block on 61x61 wall (9,600 hexes)": (fem_block_on_fine_wall, {}, 2),
    "100x100 shell pinned along an edge": (cloth, dict(n=100), 2),
    "64 rods x 257 vertices pinned at one end": (rod_scene, dict(rods=64, vertices=257, length=2.0), 2),
    "9x9 shell + affine cube on plane": (shell_scene, dict(floor="plane", affine=True), 2),
    "tet beam stitched into hex beam (2 x 3,321 nodes)": (stitched_bars, dict(cells=(40, 8, 8)), 2),
    "the same, Pcg": (stitched_bars, dict(cells=(40, 8, 8), solver="Pcg"), 2),
    "60x60 shell stitched onto a 40x40 hex slab": (shell_on_slab, dict(n=60, cells=(40, 40, 1)), 2),
    "the same bodies apart (shell pinned over the slab)": (shell_on_slab, dict(n=60, cells=(40, 40, 1), stitch=False),
                                                           2),
    "60x60 shell stitched onto the slab, Pcg": (shell_on_slab, dict(n=60, cells=(40, 40, 1), solver="Pcg"), 2),
    "the same bodies apart, Pcg": (shell_on_slab, dict(n=60, cells=(40, 40, 1), stitch=False, solver="Pcg"), 2),
    "hex beam (2,193 nodes) stitched into affine on plane": (fem_on_affine, dict(cells=(48, 6, 6)), 2),
    "embedded box, 2 levels (4,292 nodes) on plane": (embedded_adaptive, dict(level=2), 2),
    "embedded box, 2 levels, Pcg": (embedded_adaptive, dict(level=2, solver="Pcg"), 2),
    "16 rods x 801 vertices stitched into a hex block": (rods_stitched, dict(rods=16, vertices=801), 2),
    "60x60 shell + affine cube on plane": (shell_affine_plane, {}, 2),
}

TIME_SCENES = {
    "FEM 20k tets, Pcg": (fem_tets, dict(cells=(40, 9, 9), solver="Pcg"), 5),
    "MPM block 8k particles on plane": (mpm_on_plane, dict(particles=(20, 20, 20)), 5),
    "hex block landing on 61x61 wall": (fem_block_on_fine_wall, {}, 10),
    "8k particles + shell over 4000-vertex wall": (mpm_shell_wall, dict(particles=8000, wall=(80, 50), shell=9), 5),
    "32 particles + shell over 48-vertex wall": (mpm_shell_wall, dict(particles=32, wall=(8, 6), shell=5), 5),
    "2048 particles + shell over 4000-vertex wall": (mpm_shell_wall, dict(particles=2048, wall=(80, 50), shell=5), 5),
    "100x100 shell pinned along an edge": (cloth, dict(n=100), 5),
    "100x100 shell pinned along an edge, Pcg": (cloth, dict(n=100, solver="Pcg"), 5),
    "64 rods x 257 vertices pinned at one end": (rod_scene, dict(rods=64, vertices=257, length=2.0), 5),
    "tet beam stitched into hex beam (2 x 3,321 nodes)": (stitched_bars, dict(cells=(40, 8, 8)), 5),
    "60x60 shell stitched onto a 40x40 hex slab": (shell_on_slab, dict(n=60, cells=(40, 40, 1)), 5),
    "hex beam (2,193 nodes) stitched into affine on plane": (fem_on_affine, dict(cells=(48, 6, 6)), 5),
    "embedded box, 2 levels (4,292 nodes) on plane": (embedded_adaptive, dict(level=2), 3),
}

SAME_SCENES = {}
for integ in ("backward_euler", "bdf2"):
    tag = "BE" if integ == "backward_euler" else "BDF2"
    SAME_SCENES.update({
        f"hex beam {tag}": (fem_hex, dict(integrator=integ), 20),
        f"tet beam {tag}": (fem_tets, dict(cells=(8, 2, 2), integrator=integ), 20),
        f"tet beam Pcg {tag}": (fem_tets, dict(cells=(8, 2, 2), solver="Pcg", integrator=integ), 20),
        f"affine on plane {tag}": (affine_drop, dict(floor="plane", integrator=integ), 40),
        f"affine on wall {tag}": (affine_drop, dict(floor="wall", integrator=integ), 40),
        f"hex on plane {tag}": (hex_on_floor, dict(floor="plane", integrator=integ), 40),
        f"hex on wall {tag}": (hex_on_floor, dict(floor="wall", integrator=integ), 40),
        f"shell sag {tag}": (shell_sag, dict(integrator=integ), 20),
        f"shell on wall {tag}": (shell_on_wall, dict(integrator=integ), 20),
        f"rod sag {tag}": (rod_sag, dict(integrator=integ), 20),
        f"MPM on plane {tag}": (mpm_on_plane, dict(integrator=integ), 20),
        f"MPM + shell over wall {tag}": (mpm_shell_wall, dict(particles=32, wall=(8, 6), shell=5, integrator=integ),
                                         15),
        f"shell on plane {tag}": (shell_scene, dict(integrator=integ, floor="plane"), 20),
        f"shell on wall 17x17 {tag}": (shell_scene, dict(integrator=integ, floor="wall"), 20),
        f"shell + MPM on wall {tag}": (shell_scene, dict(integrator=integ, floor="wall", mpm=True), 15),
        f"shell + affine on plane {tag}": (shell_scene, dict(integrator=integ, floor="plane", affine=True), 20),
        f"rods pinned {tag}": (rod_scene, dict(integrator=integ, rods=3), 20),
        f"rods on plane {tag}": (rod_scene, dict(integrator=integ, rods=3, floor="plane"), 20),
        f"rods on wall {tag}": (rod_scene, dict(integrator=integ, rods=3, floor="wall"), 20),
        f"rods + MPM on wall {tag}": (rod_scene, dict(integrator=integ, rods=3, floor="wall", mpm=True), 15),
        f"rods + affine on plane {tag}": (rod_scene, dict(integrator=integ, rods=3, floor="plane", affine=True), 20),
    })
for quasi in ("quasi_static", "static"):
    SAME_SCENES[f"hex beam {quasi}"] = (fem_hex, dict(integrator=quasi), 3)
# Worlds with stitches and hanging nodes (eliminated DOFs).
for integ in ("backward_euler", "bdf2", "quasi_static", "static"):
    tag = {"backward_euler": "BE", "bdf2": "BDF2"}.get(integ, integ)
    steps = 20 if integ in ("backward_euler", "bdf2") else 3
    SAME_SCENES.update({
        f"stitched bars {tag}": (stitched_bars, dict(integrator=integ), steps),
        f"stitched bars Pcg {tag}": (stitched_bars, dict(integrator=integ, solver="Pcg"), steps),
        f"shell stitched on slab {tag}": (shell_on_slab, dict(integrator=integ), steps),
        f"embedded pinned, hanging nodes {tag}": (embedded_pinned, dict(integrator=integ), steps),
    })
    if integ != "static":  # a rod's twist has nothing to hold it in a static world
        SAME_SCENES[f"rods stitched into hex {tag}"] = (rods_stitched, dict(integrator=integ), steps)
for integ in ("backward_euler", "bdf2"):
    tag = "BE" if integ == "backward_euler" else "BDF2"
    SAME_SCENES.update({
        f"hex stitched into affine, plane {tag}": (fem_on_affine, dict(integrator=integ), 30),
        f"embedded hanging nodes on plane {tag}": (embedded_adaptive, dict(integrator=integ), 20),
        f"20x20 shell + affine on plane {tag}": (shell_affine_plane, dict(n=20, integrator=integ), 15),
    })


# --------------------------------------------------------------------------------------------------- child
def child(kind, name, out):
    import _quoril as q

    if os.environ.get("CASE_THREADS"):
        q.set_max_threads(int(os.environ["CASE_THREADS"]))

    table = {"rss": RSS_SCENES, "time": TIME_SCENES, "same": SAME_SCENES, "hash": SAME_SCENES}[kind]
    builder, kwargs, steps = table[name]
    result = {}
    try:
        w, read = builder(q, **kwargs)
    except Exception as e:  # API missing in this build
        json.dump({"error": f"{type(e).__name__}: {e}"}, open(out, "w"))
        return
    result["rss_before_mb"] = status_kb("VmRSS") / 1024
    result["hwm_before_mb"] = status_kb("VmHWM") / 1024
    times, cpu = [], []
    try:
        for _ in range(steps):
            t0, c0 = time.perf_counter(), time.process_time()
            w.step()
            times.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
    except Exception as e:
        result["error"] = f"{type(e).__name__}: {e}"
    result["hwm_mb"] = status_kb("VmHWM") / 1024
    result["rss_mb"] = status_kb("VmRSS") / 1024
    result["step_s"] = times
    result["cpu_s"] = cpu
    if kind in ("same", "hash") and "error" not in result:
        np.save(out + ".npy", np.asarray(read()))
    json.dump(result, open(out, "w"))


def run(python, kind, name):
    threads = None
    if ":" in python:  # PY:THREADS runs that interpreter on so many threads
        python, threads = python.rsplit(":", 1)
    env = dict(os.environ, CASE_THREADS=threads) if threads else None
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "r.json")
        p = subprocess.run([python, os.path.abspath(__file__), "--child", kind, name, out], capture_output=True,
                           text=True, env=env)
        if not os.path.exists(out):
            return {"error": (p.stderr.strip().splitlines() or ["crashed"])[-1]}
        r = json.load(open(out))
        if os.path.exists(out + ".npy"):
            r["x"] = np.load(out + ".npy")
        return r


def label(python):
    python, _, threads = python.partition(":")
    parts = os.path.abspath(python).split(os.sep)
    name = parts[-4] if len(parts) >= 4 else python
    return f"{name}:{threads}" if threads else name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", nargs="?", choices=["rss", "time", "same", "hash"], default="rss")
    ap.add_argument("--pythons", nargs="+", default=[sys.executable])
    ap.add_argument("--child", nargs=3)
    ap.add_argument("--only", default=None,
                    help="run only scenes whose name contains this text (or one of several, split by |)")
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    pythons = args.pythons
    cols = [label(p) for p in pythons]
    if args.kind == "rss":
        print("peak RSS (VmHWM) after the first steps, MB; in brackets the growth over the RSS before stepping")
        print(f"{'scene':52s}" + "".join(f"{c:>26s}" for c in cols))
        for name in RSS_SCENES:
            if args.only and not any(part in name for part in args.only.split("|")):
                continue
            cells = []
            for p in pythons:
                r = run(p, "rss", name)
                if "hwm_mb" not in r:
                    cells.append(f"{'error':>26s}")
                    print("   ", label(p), r.get("error"), file=sys.stderr)
                    continue
                flag = " !" if "error" in r else ""
                cells.append(f"{r['hwm_mb']:12.1f} ({r['hwm_mb'] - r['rss_before_mb']:+8.1f}){flag:2s}  ")
            print(f"{name:52s}" + "".join(cells), flush=True)
    elif args.kind == "time":
        print("seconds per step, wall and CPU (medians over the steps after the first), and peak RSS")
        print(f"{'scene':52s}" + "".join(f"{c:>26s}" for c in cols))
        for name in TIME_SCENES:
            if args.only and not any(part in name for part in args.only.split("|")):
                continue
            cells = []
            for p in pythons:
                r = run(p, "time", name)
                if not r.get("step_s"):
                    cells.append(f"{'error':>26s}")
                    print("   ", label(p), r.get("error"), file=sys.stderr)
                    continue
                s, c = r["step_s"], r["cpu_s"]
                cells.append(f"{np.median(s[1:] or s):8.2f}s {np.median(c[1:] or c):8.2f}cpu {r['hwm_mb']:5.0f}MB ")
            print(f"{name:52s}" + "".join(cells), flush=True)
    elif args.kind == "hash":
        import hashlib
        print("final positions' SHA-1 (first 12 digits); '=' marks a column equal to the first")
        print(f"{'scene':44s} {'steps':>5s}" + "".join(f"{c:>16s}" for c in cols))
        for name, (_, _, steps) in SAME_SCENES.items():
            if args.only and not any(part in name for part in args.only.split("|")):
                continue
            cells, first = [], None
            for p in pythons:
                r = run(p, "hash", name)
                if "x" not in r:
                    cells.append(f"{'error':>16s}")
                    print("   ", label(p), name, r.get("error"), file=sys.stderr)
                    continue
                h = hashlib.sha1(np.ascontiguousarray(r["x"], dtype=np.float64).tobytes()).hexdigest()[:12]
                first = h if first is None else first
                cells.append(f"{h:>14s}{'=' if h == first and len(cells) else ' ':>2s}")
            print(f"{name:44s} {steps:5d}" + "".join(cells), flush=True)
    else:
        if len(pythons) != 2:
            sys.exit("same: give two interpreters with --pythons")
        print(f"final positions, {cols[0]} against {cols[1]}")
        print(f"{'scene':40s} {'steps':>5s}  result")
        bad = 0
        for name, (_, _, steps) in SAME_SCENES.items():
            if args.only and not any(part in name for part in args.only.split("|")):
                continue
            a, b = run(pythons[0], "same", name), run(pythons[1], "same", name)
            if "x" not in a or "x" not in b:
                verdict = f"skipped ({a.get('error') or b.get('error')})"
            elif a["x"].shape == b["x"].shape and np.array_equal(a["x"], b["x"]):
                verdict = "identical"
            else:
                bad += 1
                diff = np.abs(a["x"] - b["x"]).max() if a["x"].shape == b["x"].shape else float("nan")
                verdict = f"DIFFERENT (max {diff:.3g})"
            print(f"{name:40s} {steps:5d}  {verdict}", flush=True)
        print(f"{bad} scenes differ")


if __name__ == "__main__":
    main()
