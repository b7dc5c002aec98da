"""A step that fails to factor after the world has stepped, and what a user can do then. A 0.5 mm steel tet alone
at dt 10 s (its own mass cannot hold its rigid motion) hangs on a stiff spring pin beside a falling control cube and,
in some rows, a body of another kind in motion; after 3 steps the pin is let go (stiffness 1e-20), the 4th step
fails, and the user pins the tet's base face with fem.pin_face, the cure the message names. Not collected by pytest.

    PY tests/cases/later_failed_steps.py

Columns: the failed step raised; every body unchanged by it; pin_face accepted; 3 more steps taken; the control
cube's drop against backward Euler's (or BDF2's) closed form; the other body against the same world without the
failure (it steps on as if uninterrupted), max |difference| over its positions."""
import os

import numpy as np

G, DT = 9.81, 10.0


def drop(stepping, rebuilt_after, steps):
    x, v, x_prev, v_prev = 0.0, 0.0, None, None
    for n in range(steps):
        if stepping == "backward_euler" or n == 0 or n == rebuilt_after:
            x_new, v_new = x + DT * (v - G * DT), v - G * DT
        else:
            v_new = 4 / 3 * v - 1 / 3 * v_prev - 2 / 3 * DT * G
            x_new = 4 / 3 * x - 1 / 3 * x_prev + 2 / 3 * DT * v_new
        x_prev, v_prev, x, v = x, v, x_new, v_new
    return x


def other_body(q, w, kind):
    """A body whose state lives beyond positions: a swinging rod (twists), a spinning affine box (pose and rate), a
    falling cloth (directors), MPM particles (deformation), a subspace cube (reduced velocity)."""
    if kind == "rod":
        m = q.rods.RodMaterial()
        n = 12
        s = np.linspace(0, 1, n)
        X = np.column_stack([2 + 0.3 * np.cos(3 * s), 0.3 * np.sin(3 * s), 1 + 0.2 * s])
        rod = q.rods.add_rod(w, X, m)
        q.rods.pin_vertices(w, rod, [0, 1])
        return lambda: q.rods.read_positions(w, rod)
    if kind == "affine":
        V = np.array([[x, y, z] for z in (0, 0.1) for y in (0, 0.1) for x in (0, 0.1)], dtype=float) + [4, 0, 0]
        F = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4], [2, 6, 7], [2, 7, 3],
                      [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]], dtype=np.int32)
        box = q.affine.add_affine_body(w, V, F, 1000.0)
        q.affine.set_velocity(w, box, np.array([0.1, 0.0, 0.0]), np.array([0.0, 0.0, 0.05]))
        return lambda: np.asarray(q.affine.surface(w, box)[0])
    if kind == "shell":
        n = 4
        V = np.array([[6 + i / n, j / n, 1.0] for j in range(n + 1) for i in range(n + 1)], dtype=float)
        T = []
        for j in range(n):
            for i in range(n):
                a = j * (n + 1) + i
                T += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
        sh = q.shells.add_shell(w, V, np.array(T, dtype=np.int32), q.shells.ShellConfig())
        return lambda: q.shells.read_positions(w, sh)
    if kind == "mpm":
        X = np.array([[x, y, z] for z in (0, 0.05) for y in (0, 0.05) for x in (0, 0.05)], dtype=float) + [8, 0, 1]
        q.mpm.add_mpm_particles(w, X, 1e-4, q.mpm.MpmMaterial())
        return lambda: q.mpm.read_particles(w)
    if kind == "subspace":
        import tempfile
        B = np.zeros((24, 3))
        for c in range(3):
            B[c::3, c] = 1.0
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "translations.basis")
            with open(path, "wb") as f:
                np.savez(f, x0=np.zeros(24), B=B, num_nodes=np.array([8], np.int32), r_modal=np.array([3], np.int32),
                         num_handles=np.array([0], np.int32), basis_kind=np.frombuffer(b"modal", np.uint8),
                         mesh_hash=np.zeros(32, np.uint8))
            basis = q.subspace.load(path)
        mesh = q.transform_mesh(q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)), t=np.array([10.0, 0.0, 0.0]))
        body = q.subspace.add_hex_body(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0,
                                       basis)
        return lambda: np.asarray(q.subspace.read_state(w, body))
    raise ValueError(kind)


def world(q, stepping, kind, fail):
    w = q.World(timestep=DT, time_stepping=stepping)
    steel = q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3)
    tet = q.make_tet_mesh(5e-4 * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]),
                          np.array([[0, 1, 2, 3]], dtype=np.int32))
    lone = q.fem.add_tet_solid(w, tet, steel, 7800.0)
    cube = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    pin = q.boundary_conditions.pin_to_target(w, lone, [0, 1, 2, 3], q.fem.read_positions(w, lone), 1e10)
    read_other = other_body(q, w, kind) if kind else None
    return w, lone, cube, pin, read_other


def row(q, stepping, kind):
    try:
        w, lone, cube, pin, read_other = world(q, stepping, kind, True)
    except Exception as e:  # an API this build lacks
        return "skipped: " + str(e)[:60]
    for _ in range(3):
        w.step()
    q.boundary_conditions.set_pin_stiffness(w, pin, 1e-20)
    before = [q.fem.read_positions(w, lone), q.fem.read_positions(w, cube)] + ([read_other()] if kind else [])
    try:
        w.step()
        raised = "no"
    except RuntimeError as e:
        raised = "yes (build again)" if "build the world again" in str(e) else "yes"
    after = [q.fem.read_positions(w, lone), q.fem.read_positions(w, cube)] + ([read_other()] if kind else [])
    unchanged = all(np.array_equal(a, b) for a, b in zip(before, after))
    try:
        q.fem.pin_face(w, lone, 2, 0.0)
        cure = "accepted"
    except RuntimeError:
        cure = "refused"
        q.boundary_conditions.set_pin_stiffness(w, pin, 1e10)  # what is left to do in place
    taken = 0
    for _ in range(3):
        try:
            w.step()
            taken += 1
        except RuntimeError:
            break
    rest = np.asarray(q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)).vertices)[:, 2]
    z = q.fem.read_positions(w, cube)[:, 2] - rest
    expected = drop(stepping, 3 if cure == "accepted" else -1, 3 + taken)
    cube_error = float(np.max(np.abs(z - expected)) / abs(expected))
    other = "-"
    if kind:
        ref, _, _, _, read_ref = world(q, stepping, kind, False)
        for _ in range(3 + taken):
            ref.step()
        other = f"{float(np.max(np.abs(read_other() - read_ref()))):.2e}"
    return f"{raised}\t{unchanged}\t{cure}\t{taken}/3\t{cube_error:.1e}\t{other}"


def main():
    import _quoril as q
    table = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    print("world\tstepping\traised\tunchanged\tpin_face\tsteps after\tcube vs closed form (rel)\tother body vs "
          "uninterrupted", file=table)
    for kind in (None, "rod", "affine", "shell", "mpm", "subspace"):
        for stepping in ("backward_euler", "bdf2"):
            print(f"lone tet + cube{' + ' + kind if kind else ''}\t{stepping}\t{row(q, stepping, kind)}", file=table,
                  flush=True)


if __name__ == "__main__":
    main()
