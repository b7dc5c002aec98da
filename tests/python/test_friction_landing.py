"""A body that lands while it slides gets Coulomb's friction in its landing steps, under every integrator.

A block dropped 3 cm onto a 35 degree incline (mu 0.5, below the slope's tan 0.70) slides on after it lands, so
over the landing the floor's tangential impulse is mu times its normal impulse. Both impulses are read off the
body's momentum: the change of its mean velocity less what gravity gave it over the same time. Friction frozen at
the start of a landing step (none: the body is in flight) misses the impact's impulse; retaken where the step
converged, it acts in the same step.
"""
import math

import numpy as np
import pytest

import _quoril as q
from test_lagged_friction import DHAT, G, MU, add_body, add_floor

c = q.contact
ANGLE = 35.0
DROP = 0.03


def landing(kind, floor, scheme, dt, T=0.15):
    """Tangential over mu times normal impulse of the floor from the step before the landing to T after it, and
    the steps that did not converge."""
    a = math.radians(ANGLE)
    g = np.array([G * math.sin(a), 0.0, -G * math.cos(a)])
    w = q.World(timestep=dt, gravity=tuple(g), time_stepping=scheme)
    R = np.eye(3)
    positions = add_body(w, kind, R, np.array([0.0, 0.0, DROP]))
    c.enable(w, c.Config(dhat=DHAT))
    add_floor(w, floor, R, np.zeros(3))
    centres = [np.asarray(positions()).mean(axis=0)]
    unconverged = 0
    for _ in range(int(round((math.sqrt(2.0 * DROP / (G * math.cos(a))) + T) / dt))):
        w.step()
        r = w.last_report()
        unconverged += 0 if (r.converged and r.lag_converged) else 1
        centres.append(np.asarray(positions()).mean(axis=0))
    v = np.diff(np.array(centres), axis=0) / dt
    # Free fall until the floor pushes: the first step whose velocity change is not gravity's.
    dv = np.diff(v, axis=0) - g * dt
    first = int(np.argmax(np.abs(dv[:, 2]) > 0.05 * G * dt))
    assert np.abs(dv[:, 2]).max() > 0.05 * G * dt, "the body never landed"
    span = (len(v) - 1 - first) * dt
    impulse = v[-1] - v[first] - g * span  # per unit mass, from the floor
    return -impulse[0] / (MU * impulse[2]), unconverged


@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2"])
@pytest.mark.parametrize("dt", [0.003, 0.005, 0.01])
@pytest.mark.parametrize("kind, floor", [("affine", "plane"), ("affine", "wall"), ("hex", "plane"), ("tet", "wall"),
                                         ("shell", "plane"), ("rod", "wall")])
def test_a_body_landing_while_it_slides_gets_coulombs_impulse(kind, floor, scheme, dt):
    ratio, _ = landing(kind, floor, scheme, dt)
    # Friction acts in the landing, and never beyond Coulomb's bound.
    assert 0.9 <= ratio <= 1.1
