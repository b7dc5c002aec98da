"""Flutter swing: whether the library damps the FEM hex block's swing on its contact where the oracle's stepped
flutter is damped, and keeps it where that grows; the tet block beside it.

slides.py's hex block (0.1 x 0.1 x 0.05 m, 2 x 2 x 1 hexahedra, E 1e7) and its tet block (the same grid of nodes in
tetrahedra, which the oracle does not model: its rows carry the hex oracle's figure for comparison only) released
1.5 mm over a contact plane and slid
for 1 s, at 50 degrees with mu 0.2 (below the mu from which its undamped slide flutters) and 1, at 35 degrees with
mu 0.5 and at 60 degrees with mu 1.5; 0.1 and 0.5 kg, both integrators, every dt of the slide tables, default settings.
Measures per slide: the pitch of its base (the front bottom nodes' height over the back ones', over the base's
length) and how much it swings: the standard deviation over 0.8 to 1 s (decades, log10 of radians), and its change
from 0.2 to 0.4 s (decades; negative where the swing dies out, down to the rounding floor near -11). The note gives
hex_flutter_oracle.py's growth rate of the linearised slide stepped by the same integrator at the same dt (1/s,
negative where the integrator damps the flutter). No target: the rows are the evidence that the library's swing
decays where the oracle's is damped and is held (a small limit cycle) where it grows.

    PY tests/cases/flutter_swing.py [--quick] [--threads N] [--csv FILE] [--only scheme=BDF2,dt=0.001]
"""
import math

import numpy as np

from _common import Counter
from _table import DTS, Table
import hex_flutter_oracle as oracle
import slides

SETTINGS = ((50.0, 0.2), (35.0, 0.5), (50.0, 1.0), (60.0, 1.5))  # (angle, mu)
MASSES = (0.1, 0.5)
T = 1.0  # s: each slide's length
EARLY, LATE = (0.2, 0.4), (0.8, 1.0)  # s: the windows the swing is measured over


def pitch_swing(kind, scheme, angle, mu, mass, dt):
    """(log10 of the pitch's standard deviation over LATE, its change from EARLY in decades, Counter); None for
    the first two where a step raised."""
    w, points, _ = slides.slide_world(kind, "plane", scheme, angle, mu, mass, dt)
    P = points()
    bottom = np.where(P[:, 2] < P[:, 2].min() + 1e-6)[0]
    x = P[bottom, 0]
    back, front = bottom[x < x.mean() - 1e-6], bottom[x > x.mean() + 1e-6]
    length = P[front, 0].mean() - P[back, 0].mean()
    run = Counter(w)
    t, pitch = [], []
    for k in range(int(round(T / dt))):
        if not run.step():
            return None, None, run
        P = points()
        t.append((k + 1) * dt)
        pitch.append((P[front, 2].mean() - P[back, 2].mean()) / length)
    t, pitch = np.array(t), np.array(pitch)

    def swing(window):
        return float(pitch[(t > window[0]) & (t <= window[1])].std())

    late, early = swing(LATE), swing(EARLY)
    log_late = math.log10(late) if late > 0.0 else -20.0
    log_early = math.log10(early) if early > 0.0 else -20.0
    return round(log_late, 2), round(log_late - log_early, 2), run


def main():
    t = Table("flutter_swing", "FEM hex block's pitch swing on its contact against the oracle's stepped flutter")
    growth = {}
    for kind in (("hex",) if t.quick else ("hex", "tet")):
        for angle, mu in SETTINGS:
            for mass in ((0.5,) if t.quick else MASSES):
                for scheme in ("BE", "BDF2"):
                    for dt in ((0.001, 0.003) if t.quick else DTS):
                        case = dict(kind=kind, angle=angle, mu=mu, kg=mass, scheme=scheme, dt=dt)
                        if not t.wanted(case):
                            continue
                        if (angle, mu, mass) not in growth:
                            growth[(angle, mu, mass)] = oracle.growth(mu, angle, mass)[1]
                        A = growth[(angle, mu, mass)]
                        g = oracle.step_growth(A, dt, scheme) if A is not None else None
                        note = ("oracle -" if g is None else f"oracle {g:+.0f}/s") + (" (hex)" if kind != "hex" else "")
                        late, change, run = pitch_swing(kind, scheme, angle, mu, mass, dt)
                        t.add(case, "log10 pitch swing", late, None, "higher", 1.0, run, note)
                        t.add(case, "swing change decades", change, None, "higher", 1.0, run, note)
    t.finish()


if __name__ == "__main__":
    main()
