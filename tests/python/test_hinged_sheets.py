"""A step reported converged lies within its tolerance's reach of its solution, also for a thin sheet swinging about a
pinned edge.

A sheet that barely resists bending swings on its pins as a stiff membrane; Newton's steps move its points along
straight lines, which stretch it. Oracle: the same sheet solved tightly (tolerance 1e-5, up to 2000 iterations: the
membrane's BDF2 steps at dt 10 ms go no lower than about 1e-5 m/s, where its matrix's rounding leaves no descent). Where
every one of 3 steps was reported converged, the free edge's middle lies within 3 x tolerance x dt of the tight
solve's (the position tolerance of each step, summed), at the default cap and at one high enough for the creep to
end. A 1 um silicon membrane under backward Euler at dt 10 ms was reported converged at 0.49 degrees where its
solution is at 44; at the default cap its steps end unconverged. At dt 1 ms it was reported converged about twice its
bound from the tight solve, on a direction that one short contraction let pass. With 2000 iterations a step, at dt
10 ms, every step was reported converged, at 2.8 degrees against 44 under backward Euler and 18 against 40 under BDF2
(233 and 125 times the bound): a whole step between shortened ones, or one contraction after the first shortened
step, let a creeping direction pass. At dt 1 s and 2000 iterations a step the foil and the steel plate were reported
converged nearly flat, 47 and 92 times the bound from their solutions, hanging straight down.

A step that starts where the last one ended unconverged, on its creep, was reported converged at once: its first
direction, with no step before it to measure the rate by, passed the size test alone. Under quasi-static steps each
step's solution depends only on where it starts, so each step is judged against a tight solve from its own start:
the foil and the steel plate at dt 1 and 10 s were reported converged with 0 iterations 10 to 197 times tolerance x dt
from their solutions, and the cloth at dt 1 s after one whole step, 2.8 times.

A thin steel rod hinged at one end creeps the same way, its directions rising and falling without shrinking over
hundreds of iterations: two contractions in a row, small by chance, let its first step at dt 1 s pass 553 iterations in,
9.9 times tolerance x dt from its solution under every integrator, on a direction larger than three of the 50
before it. Thinner or longer rods halve every other step of their creep, and the direction after a halved step is the
short one: passed on it, their first steps were reported converged 3.5 to 32 times tolerance x dt from their solutions.
"""
import numpy as np
import pytest

import _quoril as q
from conftest import THIN_SHEETS as SHEETS, hinged_rod, hinged_sheet, square_sheet

STEPS = 3
NAMES = {"foil": "aluminium foil 20 um", "membrane": "silicon membrane 1 um", "steel": "steel plate 1 mm",
         "cloth": "cloth 0.5 mm"}


def swing(sheet, stepping, dt, newton):
    """The free edge's middle after STEPS steps, and how many steps were reported converged."""
    X, _, free, converged = hinged_sheet(*SHEETS[NAMES[sheet]], stepping, dt, newton, STEPS)
    return X[free].mean(axis=0), converged


@pytest.mark.parametrize("max_iters", [None, 2000])
@pytest.mark.parametrize("dt", [0.001, 0.01, 1.0])
@pytest.mark.parametrize("stepping", ["backward_euler", "bdf2"])
@pytest.mark.parametrize("sheet", ["foil", "membrane", "steel"])
def test_a_hinged_sheet_reported_converged_lies_within_the_tolerance_of_its_solution(sheet, stepping, dt, max_iters):
    newton = q.NewtonConfig() if max_iters is None else q.NewtonConfig(max_iters=max_iters)
    edge, converged = swing(sheet, stepping, dt, newton)
    if converged < STEPS:
        return  # a step warned: nothing was claimed
    reference, ref_converged = swing(sheet, stepping, dt, q.NewtonConfig(tolerance=1e-5, max_iters=2000))
    assert ref_converged == STEPS
    bound = STEPS * q.NewtonConfig().tolerance * dt
    assert np.linalg.norm(edge - reference) <= bound, (edge, reference, bound)


def quasi_static_sheet(sheet, dt, newton, X=None):
    """A hinged sheet (as hinged_sheet builds it) under quasi-static steps, placed at X if given."""
    E, nu, rho, t, side = SHEETS[NAMES[sheet]]
    V, F = square_sheet(side, 6)
    w = q.World(timestep=dt, time_stepping="quasi_static", newton=newton)
    c = q.shells.ShellConfig()
    c.youngs_modulus, c.poisson_ratio, c.density, c.thickness = E, nu, rho, t
    b = q.shells.add_shell(w, V, F, c)
    if X is not None:
        q.shells.set_initial_positions(w, b, X)
    q.shells.pin_vertices(w, b, [i for i in range(len(V)) if V[i, 1] == 0.0])
    return w, b


def step_judged(w, b, sheet, dt, steps=3):
    """Steps the quasi-static sheet body b of w: each step reported converged lies within tolerance x dt of a tight
    solve from its own start."""
    bound = q.NewtonConfig().tolerance * dt
    for _ in range(steps):
        start = np.asarray(q.shells.read_positions(w, b)).copy()
        w.step()
        if not w.last_report().converged:
            continue
        ref, rb = quasi_static_sheet(sheet, dt, q.NewtonConfig(tolerance=1e-6, max_iters=5000), start)
        ref.step()
        assert ref.last_report().converged
        off = np.abs(np.asarray(q.shells.read_positions(w, b)) - np.asarray(q.shells.read_positions(ref, rb))).max()
        assert off <= bound, (off / bound, w.last_report().iterations)


@pytest.mark.parametrize("dt", [1.0, 10.0])
@pytest.mark.parametrize("sheet", ["foil", "steel", "cloth"])
def test_a_step_reported_converged_after_an_unconverged_one_lies_within_the_tolerance_of_its_solution(sheet, dt):
    w, b = quasi_static_sheet(sheet, dt, q.NewtonConfig())
    step_judged(w, b, sheet, dt)
    # Whether or not its steps converged, the sheet went on falling: no step froze it where it started.
    assert np.asarray(q.shells.read_positions(w, b))[:, 2].min() < -q.NewtonConfig().tolerance * dt


@pytest.mark.parametrize("sheet", ["foil", "steel"])
def test_a_simulator_built_anew_goes_on_from_what_the_last_step_left_unproven(sheet):
    """A step that cannot factor opens the structure for its cure (a pin), and the next step builds the simulator
    anew. Where the step before ended unconverged on the sheet's creep, the new simulator goes on as the old one
    would: it started as after a converged step, and passed its first step at once, with no iteration, 10 (the foil)
    and 20 (the steel plate) times tolerance x dt from the solution, and every step after it the same way."""
    dt = 10.0
    w, b = quasi_static_sheet(sheet, dt, q.NewtonConfig())
    # Beside the sheet, a 0.5 mm steel tet that only its spring pin holds (a quasi-static body has no mass).
    steel = q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3)
    tet = q.make_tet_mesh(1.0 + 5e-4 * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]),
                          np.array([[0, 1, 2, 3]], dtype=np.int32))
    lone = q.fem.add_tet_solid(w, tet, steel, 7800.0)
    pin = q.boundary_conditions.pin_to_target(w, lone, [0, 1, 2, 3], q.fem.read_positions(w, lone), 1e10)
    w.step()
    assert not w.last_report().converged  # the creep runs out of iterations
    q.boundary_conditions.set_pin_stiffness(w, pin, 1e-20)
    with pytest.raises(RuntimeError, match="pin it or rest it on a contact"):
        w.step()
    q.fem.pin_face(w, lone, 2, 1.0)  # the cure, a structural edit
    before = np.asarray(q.shells.read_positions(w, b)).copy()
    step_judged(w, b, sheet, dt)
    assert np.abs(np.asarray(q.shells.read_positions(w, b)) - before).max() > q.NewtonConfig().tolerance * dt


# The 20 um rod 0.2 m long under every integrator (its directions rise and fall: a direction no smaller than an
# earlier one passed on two small ratios), and thinner or longer rods whose creep halves every other step (after a
# halved step the direction is short, after a whole one long: passed on the short one, they were reported converged
# 3.5 to 32 times tolerance x dt from a tight solve).
ROD_FIRST_STEPS = ([(stepping, dt, 2e-5, 0.2) for stepping in ("backward_euler", "bdf2", "quasi_static")
                    for dt in (0.1, 1.0)]
                   + [("backward_euler", dt, radius, length)
                      for radius, length, dt in ((1e-5, 0.5, 1.0), (2e-5, 0.5, 1.0), (5e-6, 0.2, 0.3), (2e-5, 0.1, 3.0))])


@pytest.mark.parametrize("stepping,dt,radius,length", ROD_FIRST_STEPS)
def test_a_hinged_rod_s_first_step_reported_converged_lies_within_the_tolerance_of_its_solution(stepping, dt, radius,
                                                                                                length):
    w, b = hinged_rod(stepping, dt, q.NewtonConfig(max_iters=2000), radius, length)
    w.step()
    assert w.last_report().converged
    ref, rb = hinged_rod(stepping, dt, q.NewtonConfig(tolerance=1e-6, max_iters=5000), radius, length)
    ref.step()
    assert ref.last_report().converged
    off = np.abs(np.asarray(q.rods.read_positions(w, b)) - np.asarray(q.rods.read_positions(ref, rb))).max()
    assert off <= q.NewtonConfig().tolerance * dt, off / (q.NewtonConfig().tolerance * dt)
