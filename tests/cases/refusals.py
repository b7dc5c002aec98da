"""Which inputs the add calls refuse, and which step: solids of every element kind and size, meshes with natural
slivers, slivers standing on meshed cubes, lone elements and rods, free, pinned and on a floor, under every
integrator. Not collected by pytest.

    PY tests/cases/refusals.py [--only SUBSTRING]
    python tests/cases/refusals.py --compare before.txt main.txt yours.txt

A row reads "refused: <message>" when the add call raised, else "ok N/N finite conv C/N" (steps taken without
raising, positions finite, steps converged) or "raised K/N ..." with the first step error. The compare mode marks a
row refused on the last file that steps on the first ("FALSE REFUSAL"), and a row refused on the second that is
taken on the last ("taken")."""
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

MATERIALS = {  # E, nu, density
    "steel": (2e11, 0.3, 7800.0),
    "alu": (7e10, 0.33, 2700.0),
    "rubber": (1e6, 0.45, 1100.0),
    "soft": (1e4, 0.3, 1000.0),
}
KINDS = ["P1", "Q1", "P2", "Q2", "S2"]  # S2: serendipity hex
SUPPORTS = ["free", "pinned", "floor"]
STEPPERS = {"BE": "backward_euler", "BDF2": "bdf2", "QS": "quasi_static"}
STEPS = 4


def load_mesh(q, name):
    d = np.load(os.path.join(HERE, "meshes", name + ".npz"))
    return q.make_tet_mesh(np.asarray(d["vertices"], dtype=float), np.asarray(d["tets"], dtype=np.int32))


def add_solid(q, w, mesh, kind, material, consistent):
    E, nu, rho = MATERIALS[material]
    mat = q.StableNeoHookean(youngs_modulus=E, poisson_ratio=nu)
    order = {"P1": q.fem.ElementOrder.Linear, "Q1": q.fem.ElementOrder.Linear, "P2": q.fem.ElementOrder.Quadratic,
             "Q2": q.fem.ElementOrder.Quadratic, "S2": q.fem.ElementOrder.QuadraticSerendipity}[kind]
    add = q.fem.add_tet_solid if kind.startswith("P") else q.fem.add_hex_solid
    return add(w, mesh, mat, rho, order=order, consistent_mass=consistent)


def support(q, w, body, how, zmin, reader):
    if how == "pinned":
        q.fem.pin_face(w, body, 2, zmin) if reader == "fem" else q.rods.pin_vertices(w, body, [0, 1])
    elif how == "base-pinned":  # only the nodes on the lowest plane, however flat the body
        q.fem.pin_face(w, body, 2, zmin, 1e-14)
    elif how == "floor":
        q.contact.enable(w)
        q.contact.add_plane(w, np.array([0.0, 0.0, zmin - 1e-3]), np.array([0.0, 0.0, 1.0]))


def cube_mesh(q, kind, h, n=2):
    size = (n * h,) * 3
    return (q.make_beam_tet_mesh if kind.startswith("P") else q.make_beam_hex_mesh)(size, (n, n, n))


def top_triangle(V, T):
    """A boundary triangle on the top face z = max of a tet mesh, and its outward normal (up)."""
    top = np.isclose(V[:, 2], V[:, 2].max(), rtol=0, atol=1e-12 * max(1.0, abs(V[:, 2].max())))
    for tet in T:
        face = [i for i in tet if top[i]]
        if len(face) == 3:
            return face
    raise RuntimeError("no top triangle")


def with_sliver(q, mesh, measure):
    """The mesh with a sliver tet standing on a top-face triangle: det J / L^3 of the sliver is `measure`."""
    V, T = np.asarray(mesh.vertices, dtype=float), np.asarray(mesh.tets, dtype=np.int32)
    base = top_triangle(V, T)
    a, b, c = V[base]
    area2 = np.linalg.norm(np.cross(b - a, c - a))
    longest = max(np.linalg.norm(b - a), np.linalg.norm(c - a), np.linalg.norm(c - b))
    h = measure * longest**3 / area2
    apex = a + np.array([0.0, 0.0, h])
    tet = list(base) + [len(V)]
    if np.dot(np.cross(b - a, c - a), apex - a) < 0:
        tet = [base[0], base[2], base[1], len(V)]
    return q.make_tet_mesh(np.vstack([V, apex]), np.vstack([T, [tet]]).astype(np.int32))


def graded_hex(q, h, n, layer):
    """An n x n x n grid of h hexes with a top layer `layer` thick."""
    xs = np.arange(n + 1) * h
    zs = np.append(xs, xs[-1] + layer)
    grid = np.array([[x, y, z] for z in zs for y in xs for x in xs])
    m = n + 1
    idx = lambda i, j, k: k * m * m + j * m + i
    hexes = [[idx(i, j, k), idx(i + 1, j, k), idx(i + 1, j + 1, k), idx(i, j + 1, k), idx(i, j, k + 1),
              idx(i + 1, j, k + 1), idx(i + 1, j + 1, k + 1), idx(i, j + 1, k + 1)]
             for k in range(n + 1) for j in range(n) for i in range(n)]
    return q.make_hex_mesh(grid, np.array(hexes, dtype=np.int32))


def sliver_tet(q, h):
    return q.make_tet_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, h]], dtype=float),
                           np.array([[0, 1, 2, 3]], dtype=np.int32))


def flat_hex(q, h):
    grid = np.array([[x, y, z] for z in (0.0, h) for y in (0.0, 1.0) for x in (0.0, 1.0)])
    return q.make_hex_mesh(grid, np.array([[0, 1, 3, 2, 4, 5, 7, 6]], dtype=np.int32))


def solid_case(name, stepper, dt, mesh_fn, kind, material, consistent, how, steps=STEPS):
    def build(q):
        w = q.World(timestep=dt, time_stepping=STEPPERS[stepper])
        mesh = mesh_fn(q)
        body = add_solid(q, w, mesh, kind, material, consistent)
        support(q, w, body, how, float(np.asarray(mesh.vertices)[:, 2].min()), "fem")
        return w, lambda: q.fem.read_positions(w, body)
    return name, build, steps


def rod_case(name, stepper, dt, X, E, radius, rho, how, steps=STEPS):
    def build(q):
        w = q.World(timestep=dt, time_stepping=STEPPERS[stepper])
        m = q.rods.RodMaterial()
        m.youngs_modulus, m.radius, m.density = E, radius, rho
        rod = q.rods.add_rod(w, np.asarray(X, dtype=float), m)
        support(q, w, rod, how, float(np.min(np.asarray(X)[:, 2])) - radius, "rod")
        return w, lambda: q.rods.read_positions(w, rod)
    return name, build, steps


def cases():
    out = []
    ms = ["lumped", "consistent"]
    # Small meshed cubes: every material, kind and mass, elements 0.5 mm to 1 m, each with two settings from a
    # rotation over support, integrator and timestep.
    settings = [(s, st, dt) for dt in (0.001, 0.01, 0.1, 1.0, 10.0) for st in STEPPERS for s in SUPPORTS]
    i = 0
    for material in MATERIALS:
        for kind in KINDS:
            for h in (5e-4, 1e-2, 1.0):
                for mass in ms:
                    how, st, dt = settings[i % len(settings)]
                    i += 7
                    out.append(solid_case(f"cube {material} {kind} {mass} h={h:g} {how} {st} dt={dt:g}", st, dt,
                                          lambda q, kind=kind, h=h: cube_mesh(q, kind, h), kind, material,
                                          mass == "consistent", how))
    # The pinned quasi-static cubes of 0.5 to 1 mm elements at long timesteps, and quadratic ones at 0.5 mm.
    for material in ("steel", "alu"):
        for kind in ("P1", "Q1"):
            for h in (5e-4, 1e-3):
                for dt in (1.0, 10.0):
                    out.append(solid_case(f"pinned QS cube {material} {kind} h={h:g} dt={dt:g}", "QS", dt,
                                          lambda q, kind=kind, h=h: cube_mesh(q, kind, h, 3), kind, material, False,
                                          "pinned"))
    for kind in ("P2", "Q2", "S2"):
        for mass in ms:
            out.append(solid_case(f"pinned QS cube steel {kind} {mass} h=0.0005 dt=1", "QS", 1.0,
                                  lambda q, kind=kind: cube_mesh(q, kind, 5e-4), kind, "steel", mass == "consistent",
                                  "pinned"))
    # gmsh meshes with their natural slivers.
    for dt in (0.01, 0.5, 5.0, 20.0):
        for st in ("BE", "BDF2"):
            out.append(solid_case(f"gmsh plate 100x100x2 mm steel free {st} dt={dt:g}", st, dt,
                                  lambda q: load_mesh(q, "plate_100x100x2mm_3mm"), "P1", "steel", False, "free", 2))
    for dt in (0.5, 5.0):
        out.append(solid_case(f"gmsh plate 100x100x2 mm alu pinned QS dt={dt:g}", "QS", dt,
                              lambda q: load_mesh(q, "plate_100x100x2mm_3mm"), "P1", "alu", False, "pinned", 2))
    for material in ("steel", "rubber"):
        for how in SUPPORTS:
            for st, dt in (("BE", 1.0), ("QS", 1.0), ("BDF2", 0.01)):
                out.append(solid_case(f"gmsh micro-beam 5x1x1 mm {material} {how} {st} dt={dt:g}", st, dt,
                                      lambda q: load_mesh(q, "beam_5x1x1mm"), "P1", material, False, how))
    for material in ("steel", "alu", "rubber"):
        for how, st, dt in (("free", "BE", 0.01), ("pinned", "QS", 1.0), ("floor", "BDF2", 0.01), ("free", "BE", 1.0)):
            out.append(solid_case(f"gmsh cube 1 cm {material} {how} {st} dt={dt:g}", st, dt,
                                  lambda q: load_mesh(q, "cube_1cm_2mm"), "P1", material, False, how))
    # A hex mesh with a 5 um top layer.
    for material in ("steel", "alu", "rubber"):
        for kind in ("Q1", "Q2"):
            for how, st, dt in (("free", "BE", 0.01), ("pinned", "QS", 1.0)):
                out.append(solid_case(f"5 um top layer {material} {kind} {how} {st} dt={dt:g}", st, dt,
                                      lambda q: graded_hex(q, 2e-3, 3, 5e-6), kind, material, False, how))
    # Slivers standing on a face of a meshed cube.
    cubes = [("steel 1 cm", "steel", 0.01, 0.01), ("steel 10 cm", "steel", 0.1, 0.01),
             ("rubber 1 cm", "rubber", 0.01, 0.1)]
    for label, material, size, dt in cubes:
        for measure in (1e-5, 1e-7, 3e-7, 1e-9, 3e-9, 3e-10, 1e-11, 3e-12):
            for how in ("free", "pinned"):
                out.append(solid_case(f"sliver {measure:g} on {label} cube {how} BE dt={dt:g}", "BE", dt,
                                      lambda q, size=size, m=measure: with_sliver(
                                          q, q.make_beam_tet_mesh((size,) * 3, (5, 5, 5)), m),
                                      "P1", material, False, how))
    # Lone elements: a sliver tet and a flat hex alone (soft E 1e5 would be the tests' material; rubber here).
    for h, dt in ((1e-10, 0.01), (1e-11 * 2**1.5, 0.01), (1e-8, 0.01), (1e-11 * 2**1.5, 1e-6)):
        out.append(solid_case(f"lone tet apex {h:.3g} rubber BE dt={dt:g}", "BE", dt,
                              lambda q, h=h: sliver_tet(q, h), "P1", "rubber", False, "free"))
    for h, kind, mass in ((1e-10, "Q1", "lumped"), (1e-8, "Q1", "lumped"), (1e-8, "Q2", "consistent"),
                          (1e-8, "S2", "consistent"), (1e-5, "Q2", "consistent")):
        out.append(solid_case(f"lone hex {h:g} {kind} {mass} rubber BE dt=0.01", "BE", 0.01,
                              lambda q, h=h: flat_hex(q, h), kind, "rubber", mass == "consistent", "free"))
    for h, mass in ((1e-5 * 2**1.5, "consistent"), (1e-3 * 2**1.5, "consistent"), (1e-9 * 2**1.5, "lumped"),
                    (1e-5 * 2**1.5, "lumped")):
        out.append(solid_case(f"lone P2 tet apex {h:.3g} {mass} rubber BE dt=0.01", "BE", 0.01,
                              lambda q, h=h: sliver_tet(q, h), "P2", "rubber", mass == "consistent", "free"))
    # The same lone slivers pinned on their broad face: only their stiff thin-direction modes are left free.
    for h, kind, mass, label in ((1e-10, "P1", "lumped", "tet apex"), (1e-8, "P1", "lumped", "tet apex"),
                                 (1e-10, "Q1", "lumped", "hex"), (1e-8, "Q2", "consistent", "hex"),
                                 (1e-5 * 2**1.5, "P2", "consistent", "P2 tet apex"),
                                 (1e-9 * 2**1.5, "P2", "lumped", "P2 tet apex")):
        mesh_fn = (lambda q, h=h: sliver_tet(q, h)) if kind.startswith("P") else (lambda q, h=h: flat_hex(q, h))
        out.append(solid_case(f"lone {label} {h:.3g} {kind} {mass} rubber base-pinned BE dt=0.01", "BE", 0.01,
                              mesh_fn, kind, "rubber", mass == "consistent", "base-pinned"))
    # A lone element that a pin would hold: the call cannot know of the pin.
    for how, st in (("free", "BE"), ("pinned", "QS")):
        for kind in ("Q1", "P1", "Q2", "P2"):
            out.append(solid_case(f"single {kind} element 0.5 mm steel {how} {st} dt=10", st, 10.0,
                                  lambda q, kind=kind: cube_mesh(q, kind, 5e-4, 1) if kind.startswith("Q") else
                                  q.make_tet_mesh(5e-4 * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]),
                                                  np.array([[0, 1, 2, 3]], dtype=np.int32)),
                                  kind, "steel", False, how))
        tet = lambda q: q.make_tet_mesh(5e-4 * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]),
                                        np.array([[0, 1, 2, 3]], dtype=np.int32))
        out.append(solid_case(f"single P2 consistent element 0.5 mm steel {how} {st} dt=10", st, 10.0, tet, "P2",
                              "steel", True, how))
    # Rods from hair to cable.
    rods = [("hair", 4e9, 5e-5, 1300.0, 1e-3, 30), ("thread", 1e9, 2e-4, 1100.0, 2e-3, 30),
            ("steel 5 mm, 0.5 mm segments", 2e11, 5e-3, 7800.0, 5e-4, 40),
            ("rubber cord", 1e6, 5e-3, 1100.0, 1e-2, 20), ("cable", 1e11, 2e-2, 5000.0, 5e-2, 20)]
    for label, E, radius, rho, seg, n in rods:
        X = np.column_stack([np.arange(n) * seg, np.zeros(n), np.full(n, 1.0)])
        for how in SUPPORTS:
            for st, dt in (("BE", 0.001), ("BE", 0.1), ("BDF2", 0.01), ("QS", 1.0), ("QS", 10.0)):
                out.append(rod_case(f"rod {label} {how} {st} dt={dt:g}", st, dt, X, E, radius, rho, how))
    # Three-vertex rods: a short edge beside a 1 m one.
    for L in (1.84e-12, 1e-11, 5e-11, 2e-10, 1e-9):
        for angle in (0, 90):
            for dt in (0.01, 0.002):
                a = math.radians(angle)
                X = [[-1, 0, 1], [0, 0, 1], [L * math.cos(a), L * math.sin(a), 1]]
                out.append(rod_case(f"short rod edge {L:g} at {angle} deg BE dt={dt:g}", "BE", dt, X, 1e6, 0.01,
                                    1000.0, "free"))
    return out


def run_case(q, build, steps):
    try:
        w, read = build(q)
    except ValueError as e:
        return "refused: " + str(e).split(" (")[0][:110]
    raised, converged, first = 0, 0, ""
    for _ in range(steps):
        try:
            w.step()
            converged += bool(w.last_report().converged)
        except Exception as e:  # a step that cannot factor
            raised += 1
            first = first or str(e)[:70]
    finite = bool(np.isfinite(read()).all())
    if raised:
        return f"raised {raised}/{steps} finite {finite}: {first}"
    return f"ok {steps}/{steps} finite {finite} conv {converged}/{steps}"


def compare(paths):
    tables = []
    for p in paths:
        rows = {}
        for line in open(p):
            if "\t" in line:
                name, result = line.rstrip("\n").split("\t")[:2]
                rows[name] = result
        tables.append(rows)
    first, mid, last = tables[0], tables[1] if len(tables) > 2 else {}, tables[-1]
    heads = [os.path.basename(p) for p in paths]
    print("case\t" + "\t".join(heads) + "\tverdict")
    false_refusals = kept = taken = steps_before = 0
    for name in first:
        res = [t.get(name, "-") for t in tables]
        verdict = ""
        before_steps = res[0].startswith("ok") and "finite True" in res[0]
        steps_before += before_steps
        if before_steps and res[-1].startswith("refused"):
            verdict, false_refusals = "FALSE REFUSAL", false_refusals + 1
        elif mid and mid.get(name, "").startswith("refused"):
            if res[-1].startswith("refused"):
                verdict, kept = "still refused", kept + 1
            else:
                verdict, taken = "taken", taken + 1
        print(name + "\t" + "\t".join(r[:60] for r in res) + "\t" + verdict)
    steps = lambda r: r.startswith("ok") and "finite True" in r
    main_false = sum(1 for n in first if steps(first[n]) and mid.get(n, "").startswith("refused"))
    rightly = [n for n in first if not steps(first[n]) and mid.get(n, "").startswith("refused")]
    kept_right = sum(1 for n in rightly if last.get(n, "").startswith("refused"))
    print(f"\n{len(first)} cases; {steps_before} step on {heads[0]}. Refused though they step on {heads[0]}: "
          f"{main_false} on {heads[1] if mid else '-'}, {false_refusals} on {heads[-1]}. Of the {len(rightly)} rows "
          f"{heads[1] if mid else '-'} refuses that fail on {heads[0]}, {kept_right} are still refused on "
          f"{heads[-1]} and {len(rightly) - kept_right} taken (their steps raise, as on {heads[0]})")


def main():
    if "--compare" in sys.argv:
        compare(sys.argv[sys.argv.index("--compare") + 1:])
        return
    import _quoril as q
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    # The table alone on stdout: the solver's warnings go where stdout went, so they are sent to stderr.
    table = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    start = time.time()
    for name, build, steps in cases():
        if only and only not in name:
            continue
        t = time.time()
        print(f"{name}\t{run_case(q, build, steps)}\t{time.time() - t:.2f}s", file=table, flush=True)
    print(f"# {time.time() - start:.0f} s", file=table, flush=True)


if __name__ == "__main__":
    main()
