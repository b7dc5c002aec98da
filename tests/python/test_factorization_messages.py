import numpy as np
import pytest

import _quoril as q

FAILED = "EigenLLTSolver: factorize failed (not SPD?) -- "
PINS = ("pin every body against rigid motion (a static step has no inertia to hold a free body, nor one pinned at a "
        "single point, which can still turn about it)")
MUSCLE = "a negative muscle actuation"


def static_world(projection, activation):
    """An unpinned beam under gravity in a static world: nothing holds it, so its system is singular. With an
    activation, a pinned rod carries a muscle at that activation beside it."""
    w = q.World(time_stepping="static", newton=q.NewtonConfig(project_positive_definite=projection))
    beam = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    if activation is not None:
        X = np.column_stack([np.linspace(0.0, 0.3, 4), np.full(4, 2.0), np.zeros(4)])
        rod = q.rods.add_rod(w, X, q.rods.RodMaterial())
        q.rods.pin_vertices(w, rod, [0, 1, 2, 3])
        q.rods.pin_twist(w, rod, [0, 1, 2])
        q.rods.add_rod_muscle(w, rod, [0, 3], 10.0, 0.3, 0.0, activation=activation)
    return w, beam


@pytest.mark.parametrize(
    "projection, activation, message",
    [
        (True, None, "the system is singular or indefinite; " + PINS),
        (False, None, "the Hessian is not positive definite, as a material without positive-definite projection can "
                      "make it; switch project_positive_definite on or " + PINS),
        # A muscle is named only while one is actuated below zero.
        (True, 0.0, "the system is singular or indefinite; " + PINS),
        (True, -1.0, "the Hessian is not positive definite, as " + MUSCLE + " can make it; keep muscle "
                     "actuations >= 0 or " + PINS),
        (False, -1.0, "the Hessian is not positive definite, as " + MUSCLE + " or a material without "
                      "positive-definite projection can make it; keep muscle actuations >= 0, switch "
                      "project_positive_definite on or " + PINS),
    ],
)
def test_failed_factorisation_names_only_the_causes_that_apply(projection, activation, message):
    w, beam = static_world(projection, activation)
    rest = q.fem.read_positions(w, beam)
    with pytest.raises(RuntimeError) as e:
        w.step()
    # Beside the pinned rod, the beam is named as the body the factorisation broke down in.
    located = "" if activation is None else f"; the factorisation broke down in body {beam} (a FEM solid)"
    assert str(e.value) == FAILED + message + located
    np.testing.assert_array_equal(q.fem.read_positions(w, beam), rest)


def test_a_pinned_static_beam_steps():
    w, beam = static_world(True, None)
    q.fem.pin_face(w, beam, 0, 0.0)
    w.step()
    assert w.last_report().converged
    assert q.fem.read_positions(w, beam)[:, 2].min() < -1e-4


def test_a_detached_weak_pin_is_not_named_when_factorisation_fails():
    # A static world whose only body hangs from a weak pin: held, it steps;
    # released, nothing holds it and the message names no weak pin.
    w = q.World(time_stepping="static")
    V = np.array([[c & 1, (c >> 1) & 1, (c >> 2) & 1] for c in range(8)], dtype=float) * 0.2
    F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)
    body = q.embedded.add_embedded_solid(w, V, F, 0.1, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3),
                                         1000.0)
    q.embedded.attach_weak_pin(w, body, [2, 3], V)
    w.step()
    assert w.last_report().converged
    q.embedded.detach_weak_pin(w, body)
    held = q.fem.read_positions(w, body)
    with pytest.raises(RuntimeError) as e:
        w.step()
    assert str(e.value) == FAILED + "the system is singular or indefinite; " + PINS
    np.testing.assert_array_equal(q.fem.read_positions(w, body), held)


@pytest.mark.parametrize("activation, named", [(0.0, False), (0.5, False), (-0.5, True)])
def test_a_rod_pinned_at_one_vertex_in_a_static_solve_is_told_it_can_turn_about_it(activation, named):
    # No gravity: nothing but the muscle loads the rod, and pinned at one vertex it is free to turn about it.
    w = q.World(time_stepping="static", gravity=(0.0, 0.0, 0.0))
    X = np.column_stack([np.linspace(0.0, 0.3, 4), np.zeros(4), np.zeros(4)])
    rod = q.rods.add_rod(w, X, q.rods.RodMaterial())
    q.rods.pin_vertices(w, rod, [0])
    q.rods.add_rod_muscle(w, rod, [0, 3], 10.0, 0.3, 0.0, activation=activation)
    with pytest.raises(RuntimeError) as e:
        w.step()
    message = str(e.value)
    assert message.startswith(FAILED) and PINS in message
    # The muscle is named as a cause only when it is actuated below zero.
    assert (MUSCLE in message) == named
    np.testing.assert_array_equal(q.rods.read_positions(w, rod), X)


CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def affine_cube(w, center):
    V = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - 0.5 + np.asarray(center)
    return q.affine.add_affine_body(w, V, CUBE_F)


def pinned_lone_hex(w):
    """One hex element pinned on a face: its add call leaves a note for a failed factorisation, yet it steps."""
    cube = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, cube, 0, 0.0)
    return cube


# A free affine body at dt 1e6 cannot be factorised beside a pinned FEM cube that steps alone: the message named the
# cube's element 0 (its note) and not the affine body. It names the body the factorisation broke down in, and only
# the notes of bodies coupled to it.
@pytest.mark.parametrize("affine_first", [False, True])
def test_a_failed_factorisation_names_the_body_it_broke_down_in(affine_first):
    alone = q.World(timestep=1e6)
    pinned_lone_hex(alone)
    alone.step()

    w = q.World(timestep=1e6)
    body = affine_cube(w, (3.0, 0.0, 0.0)) if affine_first else None
    cube = pinned_lone_hex(w)
    body = affine_cube(w, (3.0, 0.0, 0.0)) if body is None else body
    x0 = q.fem.read_positions(w, cube)
    with pytest.raises(RuntimeError) as e:
        w.step()
    message = str(e.value)
    assert message.startswith(FAILED), message
    assert f"; the factorisation broke down in body {body} (an affine body)" in message, message
    assert f"in body {cube}" not in message, message
    np.testing.assert_array_equal(q.fem.read_positions(w, cube), x0)
