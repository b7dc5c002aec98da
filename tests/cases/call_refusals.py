"""Setters and adders given values at and past what a step can take: refused at the call, or stepped three times with
the outcome (steps = every step converged, unconverged = steps that end unconverged, raises = a step raised).
The rows of tests/python/test_call_bounds.py run here too, in a world with a falling control body: after a refusal
the world must step and the control body fall ("refused"; otherwise "refused, lost"), and a value taken must step
with the control body falling ("steps"; otherwise "unconverged", "raises" or "frozen"). Each row runs in a child
process: "crash" is a child that died, "hang" one past --timeout seconds. The closing lines count clean refusals,
values taken that step, other raises at the call, values taken whose step raises (a step that cannot be solved raises
naming its cause and leaves the world as it was), values taken whose steps end unconverged (reported so), lost worlds
(every other outcome: refused but the world no longer steps, or taken and the world frozen) and crashes or hangs.
Run with either build's python: PY tests/cases/call_refusals.py [--timeout S]."""
import argparse
import multiprocessing
import os
import sys

import numpy as np

import _quoril as q

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import test_call_bounds as bounds  # noqa: E402

a, bc = q.affine, q.boundary_conditions
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
CUBE_V = np.array([[k & 1, (k >> 1) & 1, (k >> 2) & 1] for k in range(8)], float) * 0.2  # 8 kg


def outcome(w, steps=3):
    try:
        ok = True
        for _ in range(steps):
            w.step()
            ok &= w.last_report().converged
    except Exception:
        return "raises"
    return "steps" if ok else "unconverged"


def fem_cube(w):
    return q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)


def case(make):
    """make() -> (world, the call under test)."""
    try:
        w, call = make()
    except ValueError:
        return "refused"
    try:
        call()
    except ValueError:
        return "refused"
    return outcome(w)


def velocity(v, omega):
    def make():
        w = q.World(timestep=0.01)
        b = a.add_affine_body(w, CUBE_V, CUBE_F)
        return w, lambda: a.set_velocity(w, b, np.array(v, float), np.array(omega, float))
    return make


def pin_target(k, t):
    def make():
        w = q.World(timestep=0.01)
        b = fem_cube(w)
        p = bc.pin_to_target(w, b, [0], np.zeros((1, 3)), k)
        return w, lambda: bc.set_pin_targets(w, p, np.array([[t, 0.0, 0.0]]))
    return make


def pin_target_after_step(k, t):
    def make():
        w = q.World(timestep=0.01)
        b = fem_cube(w)
        p = bc.pin_to_target(w, b, [0], np.zeros((1, 3)), k)
        w.step()
        return w, lambda: bc.set_pin_targets(w, p, np.array([[t, 0.0, 0.0]]))
    return make


def actuator_target(t):
    def make():
        w = q.World(timestep=0.01)
        b0 = a.add_affine_body(w, CUBE_V, CUBE_F)
        b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
        act = a.add_actuator(w, a.add_revolute_joint(w, b0, (0, 0, 0), (0, 0, 1), b1), 1e3)
        return w, lambda: a.set_actuator_target(w, act, t)
    return make


def self_joint(kind):
    args = {"spherical": ((0, 0, 0),), "revolute": ((0, 0, 0), (0, 0, 1)), "fixed": ((0, 0, 0), (1, 0, 0), (0, 1, 0)),
            "prismatic": ((0, 0, 0), (1, 0, 0))}[kind]

    def make():
        w = q.World(timestep=0.01)
        q.contact.enable(w)
        b = a.add_affine_body(w, CUBE_V, CUBE_F)
        return w, lambda: getattr(a, f"add_{kind}_joint")(w, b, *args, b)
    return make


def muscle(f_max):
    def make():
        w = q.World(timestep=0.01, gravity=(0.0, 0.0, 0.0))
        b0 = a.add_affine_body(w, CUBE_V, CUBE_F)
        b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
        return w, lambda: a.add_line_muscle(w, [b0, b1], np.array([[0.2, 0.1, 0.1], [1.0, 0.1, 0.1]]), f_max, 0.5,
                                            0.2, activation=1.0)
    return make


def contact_radius(r):
    def make():
        w = q.World(timestep=0.01)
        g = (np.arange(2) + 0.5) * 0.05
        X = np.array([[x, y, z] for x in g for y in g for z in g])
        return w, lambda: q.mpm.add_mpm_particles(w, X, 1.25e-4, q.mpm.MpmMaterial(), particle_contact_radius=r)
    return make


def timestep(dt, stepping, g):
    def make():
        w = q.World(timestep=dt, time_stepping=stepping, gravity=(0.0, 0.0, -g))

        def add():
            b = a.add_affine_body(w, CUBE_V, CUBE_F)
            if stepping == "static":  # held at a corner, or nothing is at rest
                a.add_spherical_joint(w, b, (0.0, 0.0, 0.0))
                a.add_spherical_joint(w, b, (0.2, 0.0, 0.0))
                a.add_spherical_joint(w, b, (0.0, 0.2, 0.0))
        return w, add
    return make


def bvh(value):
    def make():
        V = np.array([[0.0, 0.0, 0.0], [1.0, value, 0.0], [0.0, 1.0, 0.0]])
        w = q.World(timestep=0.01)
        fem_cube(w)
        return w, lambda: q.contact.MeshBvh(V, np.array([[0, 1, 2]], np.int32)).closest_points(np.zeros((1, 3)))
    return make


def cable_tension(t):
    def make():
        w = q.World(timestep=0.01)
        b = fem_cube(w)
        cable = bc.add_cable(w, b, np.array([[0.05, 0.05, 0.05], [0.15, 0.15, 0.15]]), stiffness=100.0)
        return w, lambda: bc.set_cable_tension(w, cable, t)
    return make


def cases():
    for v in (1e100, 1e150, 1e153, 1e154, 1e155, 1e200, 1e300):
        yield f"affine.set_velocity v {v:g} (8 kg)", velocity([v, 0, 0], [0, 0, 0])
    for v in (1e14, 1e15, 1e20, 1e50, 1e77, 1e100, 1e150, 1e154, 1e155, 1e300):
        yield f"affine.set_velocity omega {v:g}", velocity([0, 0, 0], [0, 0, v])
    for k in (1.0, 1e5):
        for t in ((1e10, 1e15, 1e20, 1e30, 4e35) if k == 1.0 else ()) + (1e100, 1e150, 1e153, 1e154, 1e155, 1e300):
            yield f"bc.set_pin_targets {t:g} at stiffness {k:g}", pin_target(k, t)
    for t in (1.0, 1e100, 1e150):
        yield f"bc.set_pin_targets {t:g} at stiffness 1, after a step", pin_target_after_step(1.0, t)
    for t in (1.0, 1e100, 1e152, 1e300):
        yield f"affine.set_actuator_target {t:g} (stiffness 1e3)", actuator_target(t)
    for t in (1e3, 1e5, 1e7, 1e10, 1e20, 1e150, 1e200):
        yield f"bc.set_cable_tension {t:g}", cable_tension(t)
    for kind in ("spherical", "revolute", "fixed", "prismatic"):
        yield f"affine.add_{kind}_joint from a body to itself, contact on", self_joint(kind)
    for f in (10.0, 0.0, -10.0):
        yield f"affine.add_line_muscle f_max {f:g}", muscle(f)
    for r in (0.01, 0.0, -0.01):
        yield f"mpm.add_mpm_particles particle_contact_radius {r:g}", contact_radius(r)
    for stepping in ("backward_euler", "bdf2", "quasi_static", "static"):
        for g in (9.81, 0.0):
            for dt in (1e10, 1e100, 1e154, 1e155, 1e300):
                yield f"World(timestep={dt:g}, {stepping}, g {g:g}), affine cube", timestep(dt, stepping, g)
    for value in (0.0, float("nan"), float("inf")):
        yield f"contact.MeshBvh with a vertex coordinate {value:g}", bvh(value)


def bounded_case(scene, value):
    """A row of test_call_bounds: the call in a world with a falling control body."""
    w, control = bounds.world_with_control()
    try:
        apply, _ = scene(w)
    except ValueError:
        return "scene refused"
    refused = False
    try:
        apply(value)
    except ValueError:
        refused = True
    z0 = control()[:, 2].mean()
    result = outcome(w)
    falls = control()[:, 2].mean() < z0 - 1e-3
    if refused:
        return "refused" if result == "steps" and falls else "refused, lost"
    return result if result != "steps" or falls else "frozen"


def bounded_cases():
    for name, scene, bad, sane, _ in bounds.ROWS:
        for v in bad + sane:
            yield f"{name} {v:g}", (lambda scene=scene, v=v: bounded_case(scene, v))


def all_cases():
    for label, make in cases():
        yield label, (lambda make=make: case(make))
    yield from bounded_cases()


def child(run, pipe):
    import warnings
    warnings.simplefilter("ignore")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)  # the library's step log
    try:
        pipe.send(run())
    except Exception as exc:  # noqa: BLE001
        pipe.send(f"raises at the call ({type(exc).__name__})")


def isolated(run, timeout):
    ctx = multiprocessing.get_context("fork")
    parent, kid = ctx.Pipe(duplex=False)
    p = ctx.Process(target=child, args=(run, kid))
    p.start()
    kid.close()
    if not parent.poll(timeout):
        p.kill()
        p.join()
        return "hang"
    try:
        result = parent.recv()
    except EOFError:
        result = None
    p.join()
    return result if result is not None and p.exitcode == 0 else f"crash (exit {p.exitcode})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds a row may take (default 300)")
    args = parser.parse_args()
    counts = {"clean refusals": 0, "other raises at the call": 0, "taken and steps": 0, "taken and a step raises": 0,
              "taken and a step unconverged": 0, "lost worlds": 0, "crashes or hangs": 0}
    for label, run in all_cases():
        result = isolated(run, args.timeout)
        print(f"{label:66s} {result}", flush=True)
        if result == "refused":
            counts["clean refusals"] += 1
        elif result == "steps":
            counts["taken and steps"] += 1
        elif result.startswith("raises at the call"):
            counts["other raises at the call"] += 1
        elif result == "raises":
            counts["taken and a step raises"] += 1
        elif result == "unconverged":
            counts["taken and a step unconverged"] += 1
        elif result == "hang" or result.startswith("crash"):
            counts["crashes or hangs"] += 1
        else:
            counts["lost worlds"] += 1
    print("# " + ", ".join(f"{k} {v}" for k, v in counts.items()))


if __name__ == "__main__":
    main()
