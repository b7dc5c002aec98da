"""Inputs at the edges of the add-time rules: sheets, membranes and foils, triangle soups, micro-beams, pinned and
attached slivers, three-vertex rods, quadratic elements. Each row is added and, when taken, stepped (6 steps), with
its pins put on after the add call as a user would. A row's outcome is one of, from best to worst:

    converged    every step converged
    refused      the call raised
    raises       a step raised (it names its cause and leaves the world as it was)
    unconverged  some step did not converge
    NaN          a position is not finite after the steps

Its value is the outcome's rank in that list (0 to 4; worse = higher) and its note the outcome and the message's
head, so that the baseline check fails a row that steps on the baseline's build and is refused or lost on the new one.

    PY tests/cases/refusal_edges.py [--quick] [--threads N] [--csv FILE] [--only WORDS]
    PY tests/cases/compare.py A.csv B.csv          two builds side by side
"""
import numpy as np

from _table import Table
from conftest import THIN_SHEETS as SHEETS

STEPPINGS = ("backward_euler", "bdf2", "quasi_static")
DTS = (1e-4, 1e-2, 1.0, 1e2, 1e4)


def rows():
    import _quoril as q
    from _common import CUBE_F, box, square_sheet, with_rim_sliver

    def shell(V, F, E, nu, rho, t, pin=None):
        def build(w):
            c = q.shells.ShellConfig()
            c.youngs_modulus, c.poisson_ratio, c.density, c.thickness = E, nu, rho, t
            body = q.shells.add_shell(w, V, F, c)
            if pin is not None:
                q.shells.pin_vertices(w, body, list(pin))
            return lambda: q.shells.read_positions(w, body)
        return build

    # Sheets: pinned on one edge, or free.
    for name, (E, nu, rho, t, side) in SHEETS.items():
        V, F = square_sheet(side, 6)
        edge = [i for i in range(len(V)) if V[i, 1] == 0.0]
        for stepping in STEPPINGS:
            for dt in DTS:
                for pinned in (True, False):
                    yield (f"sheet {name}, {stepping}, dt {dt:g}, {'pinned edge' if pinned else 'free'}", stepping, dt,
                           shell(V, F, E, nu, rho, t, edge if pinned else None))

    # Attached shell slivers: a sliver of shape measure s on the rim of a 5 cm cloth, every vertex pinned or the rim.
    for s in (5e-10, 1e-9, 2e-9, 3e-9, 1e-8):
        V, F = square_sheet(0.05, 5)
        Vs, Fs = with_rim_sliver(V, F, s * np.linalg.norm(V[1] - V[0]))
        for pins, label in ((range(len(Vs)), "every vertex pinned"), ([0, 1, len(V)], "sliver pinned"),
                            (None, "free")):
            yield (f"cloth with a rim sliver 2A/L^2 {s:g}, {label}", "backward_euler", 0.01,
                   shell(Vs, Fs, 1e6, 0.3, 300.0, 5e-4, pins))

    # Three-vertex rods: steel, radius 5 mm, 0.5 mm edges, quasi-static dt 1 (and backward Euler dt 0.01).
    def rod(n, seg, pins, stepping):
        def build(w):
            m = q.rods.RodMaterial()
            m.youngs_modulus, m.radius, m.density = 2e11, 5e-3, 7800.0
            X = np.column_stack([np.arange(n) * seg, np.zeros(n), np.ones(n)])
            body = q.rods.add_rod(w, X, m)
            if pins:
                q.rods.pin_vertices(w, body, pins)
            return lambda: q.rods.read_positions(w, body)
        return build
    for n in (3, 4):
        for label, pins in (("all pinned", list(range(n))), ("both ends pinned", [0, n - 1]),
                            ("one end pinned", [0, 1]), ("free", [])):
            for stepping, dt in (("quasi_static", 1.0), ("backward_euler", 0.01), ("quasi_static", 10.0)):
                yield f"{n}-vertex steel rod 0.5 mm edges, {label}, {stepping} dt {dt:g}", stepping, dt, \
                    rod(n, 5e-4, pins, stepping)

    # Lone and attached solid slivers.
    steel = q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3)
    soft = q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.45)

    def tet(V, T, material, rho, pin_base, order=None, consistent=True):
        def build(w):
            kw = {} if order is None else {"order": order, "consistent_mass": consistent}
            body = q.fem.add_tet_solid(w, q.make_tet_mesh(V, T), material, rho, **kw)
            if pin_base:
                q.fem.pin_face(w, body, 2, 0.0)
            return lambda: q.fem.read_positions(w, body)
        return build
    for size in (1.0, 1e-3):
        for h in (1e-6, 1e-8, 1e-10):
            V = size * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, h]], float)
            T = np.array([[0, 1, 2, 3]], np.int32)
            for mname, mat, rho in (("steel", steel, 7800.0), ("soft", soft, 1100.0)):
                for pin in (True, False):
                    for stepping, dt in (("backward_euler", 0.01), ("quasi_static", 1.0)):
                        yield (f"lone {mname} sliver {size:g} m, height {h:g} of it, "
                               f"{'base pinned' if pin else 'free'}, {stepping} dt {dt:g}", stepping, dt,
                               tet(V, T, mat, rho, pin))
    # A sliver standing on a meshed steel cube of 2 mm.
    cube = q.make_beam_tet_mesh((2e-3,) * 3, (2, 2, 2))
    Vc, Tc = np.asarray(cube.vertices), np.asarray(cube.tets)
    top = [i for i in range(len(Vc)) if np.isclose(Vc[i, 2], 2e-3)]
    base = next([i for i in t if i in top] for t in Tc if sum(i in top for i in t) == 3)
    a, b, c = Vc[base]
    for s in (1e-6, 1e-9, 1e-11):
        L = max(np.linalg.norm(b - a), np.linalg.norm(c - a), np.linalg.norm(c - b))
        apex = a + [0, 0, s * L**3 / np.linalg.norm(np.cross(b - a, c - a))]
        tetrow = base + [len(Vc)] if np.cross(b - a, c - a)[2] > 0 else [base[0], base[2], base[1], len(Vc)]
        V = np.vstack([Vc, apex])
        T = np.vstack([Tc, [tetrow]]).astype(np.int32)
        for pin in (True, False):
            for stepping, dt in (("backward_euler", 0.01), ("quasi_static", 1.0)):
                yield (f"attached sliver det J/L^3 {s:g} on a 2 mm steel cube, {'base pinned' if pin else 'free'}, "
                       f"{stepping} dt {dt:g}", stepping, dt, tet(V, T, steel, 7800.0, pin))

    # Micro-beams: steel hex beams of 10 um to 1 mm, cantilevered or free.
    for length in (1e-5, 1e-4, 1e-3):
        def beam(w, length=length, pin=True):
            body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((length, length / 5, length / 5), (5, 1, 1)), steel,
                                       7800.0)
            if pin:
                q.fem.pin_face(w, body, 0, 0.0)
            return lambda: q.fem.read_positions(w, body)
        for pin in (True, False):
            for stepping, dt in (("backward_euler", 0.01), ("backward_euler", 1.0), ("quasi_static", 10.0)):
                yield (f"steel micro-beam {length:g} m, {'cantilever' if pin else 'free'}, {stepping} dt {dt:g}",
                       stepping, dt, lambda w, length=length, pin=pin: beam(w, length, pin))

    # Quadratic single elements (lumped and consistent), pinned on their base or free.
    order = q.fem.ElementOrder
    for kind in ("P2", "Q2", "Q2s"):
        for consistent in (False, True):
            for h in (1.0, 1e-3):
                def single(w, kind=kind, consistent=consistent, h=h, pin=True):
                    if kind == "P2":
                        mesh = q.make_tet_mesh(5e-4 * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, h]]),
                                               np.array([[0, 1, 2, 3]], np.int32))
                        body = q.fem.add_tet_solid(w, mesh, steel, 7800.0, order=order.Quadratic,
                                                   consistent_mass=consistent)
                    else:
                        mesh = q.make_beam_hex_mesh((5e-4, 5e-4, 5e-4 * h), (1, 1, 1))
                        body = q.fem.add_hex_solid(w, mesh, steel, 7800.0,
                                                   order=order.Quadratic if kind == "Q2" else
                                                   order.QuadraticSerendipity, consistent_mass=consistent)
                    if pin:
                        q.fem.pin_face(w, body, 2, 0.0)
                    return lambda: q.fem.read_positions(w, body)
                for pin in (True, False):
                    for stepping, dt in (("backward_euler", 0.01), ("quasi_static", 10.0)):
                        yield (f"lone {kind} 0.5 mm, height {h:g} of it, {'consistent' if consistent else 'lumped'}, "
                               f"{'base pinned' if pin else 'free'}, {stepping} dt {dt:g}", stepping, dt,
                               lambda w, s=single, p=pin: s(w, pin=p))

    # Embedded triangle soups and mixed windings.
    e = q.embedded
    Vb, Fb = box((0.0, 0.0, 0.0), (0.1, 0.1, 0.1)), CUBE_F
    soupV = Vb[Fb.reshape(-1)]
    soupF = np.arange(len(soupV), dtype=np.int32).reshape(-1, 3)
    twice = np.vstack([Fb, Fb[:1]]).astype(np.int32)
    outside = np.vstack([Vb, box((0.3, 0.0, 0.0), (0.35, 0.05, 0.05))])  # smaller: the total volume stays positive
    mixed = np.vstack([Fb, Fb[:, [0, 2, 1]] + 8]).astype(np.int32)
    inner = np.vstack([Vb, box((0.03,) * 3, (0.07,) * 3)])
    cavity = np.vstack([Fb, Fb[:, [0, 2, 1]] + 8]).astype(np.int32)

    def embedded(V, F, pin=False, contact=False):
        def build(w):
            mat = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)
            body = e.add_embedded_solid(w, V, F, 0.025, mat, 1000.0)
            if pin:
                top = [t for t in range(len(F)) if np.allclose(V[F[t], 2], V[:, 2].max())]
                e.attach_weak_pin(w, body, top, V)
            if contact:
                q.contact.enable(w)
                q.contact.add_plane(w, np.array([0.0, 0.0, -0.01]), np.array([0.0, 0.0, 1.0]))
            return lambda: q.fem.read_positions(w, body)
        return build
    for label, V, F in (("closed box", Vb, Fb), ("box as a triangle soup", soupV, soupF),
                        ("box with one triangle twice", Vb, twice),
                        ("outward box and an inverted box outside it", outside, mixed),
                        ("box with an inward cavity inside", inner, cavity)):
        for extra, kw in (("", {}), (", weak pin", {"pin": True}), (", contact", {"contact": True})):
            yield f"embedded {label}{extra}", "backward_euler", 0.01, embedded(V, F, **kw)


def run(build, stepping, dt, steps=6):
    import _quoril as q
    w = q.World(timestep=dt, time_stepping=stepping)
    try:
        read = build(w)
    except (ValueError, RuntimeError) as err:
        return "refused", str(err).split(":")[0] + ": " + str(err)[len(str(err).split(":")[0]) + 2:][:70]
    converged = True
    for _ in range(steps):
        try:
            w.step()
        except Exception as err:  # noqa: BLE001
            return "raises", str(err)[:90]
        converged = converged and w.last_report().converged
    if not np.isfinite(read()).all():
        return "NaN", ""
    return ("converged" if converged else "unconverged"), ""


OUTCOMES = ("converged", "refused", "raises", "unconverged", "NaN")  # best first


def main():
    table = Table("refusal_edges", "inputs at the edges of the add-time rules: refused, or stepped 6 times")
    for k, (name, stepping, dt, build) in enumerate(rows()):
        if table.quick and k % 4:  # every fourth row
            continue
        case = {"input": name}
        if not table.wanted(case):
            continue
        result, detail = run(build, stepping, dt)
        table.add(case, "outcome", OUTCOMES.index(result), None, "higher", 0,
                  note=f"{result}: {detail}" if detail else result)
    table.finish()


if __name__ == "__main__":
    main()
