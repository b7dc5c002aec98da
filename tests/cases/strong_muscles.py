"""Line muscles far stronger than the affine bodies they pull: two 8 kg affine cubes joined by a fully active muscle on
a path of 0.8 m (tendon slack 0.2 m) of f_max 1e15 to 1e150 N, Hill and Polynomial laws, dt 0.01 and 0.001 s,
backward Euler and BDF2, with a free control cube 10 m away. The path starts shorter than the optimal fibre length
(l_opt 0.65 m: switched off, the muscle pulls nothing) or stretched past it (l_opt 0.5 m: its passive tension pulls
at any activation). Each row steps the world 3 times. A step that raises must leave the world as it was; the muscle
is then switched off (activation 0) and the world must step again with the control cube falling, unless the message
says only a lower f_max cures it (a stretched muscle's passive tension), which this world cannot be given. A row's
outcome is one of, from best to worst:

    converged       every step converged
    names muscle    a step raised naming the muscle and its cure, left the world as it was, and stepped once cured
    raises          a step raised without naming the muscle, left the world as it was, and the cure stepped
    raise broken    a step raised and changed the world, or the world did not step once cured
    unconverged     some step did not converge
    NaN             a position is not finite after the steps

Its value is the outcome's rank in that list (0 to 5; worse = higher) and its note the outcome, the message's cause
and a digest of the final positions of both cubes (bit for bit: two builds that step a row alike print the same).

    PY tests/cases/strong_muscles.py [--quick] [--threads N] [--csv FILE] [--only WORDS]
    PY tests/cases/compare.py A.csv B.csv          two builds side by side
"""
import hashlib
import re

import numpy as np

from _table import Table

F_MAXES = (1e15, 1e20, 1e25, 1e30, 1e40, 1e80, 1e150)  # N
LAWS = ("Hill", "Polynomial")
DTS = (0.01, 0.001)  # s
SCHEMES = ("backward_euler", "bdf2")
STEPS = 3
L_OPTS = {"shortened": 0.65, "stretched": 0.5}  # m: the path's fibre at lm 0.92 and 1.2
OUTCOMES = ("converged", "names muscle", "raises", "raise broken", "unconverged", "NaN")  # best first


def scene(q, law, f_max, dt, scheme, l_opt):
    from _common import CUBE_F, box
    a = q.affine
    w = q.World(timestep=dt, time_stepping=scheme)
    control = a.add_affine_body(w, box((10.0, 0.0, 0.0), (10.2, 0.2, 0.2)), CUBE_F)
    b0 = a.add_affine_body(w, box((0.0, 0.0, 0.0), (0.2, 0.2, 0.2)), CUBE_F)
    b1 = a.add_affine_body(w, box((1.0, 0.0, 0.0), (1.2, 0.2, 0.2)), CUBE_F)
    muscle = a.add_line_muscle(w, [b0, b1], np.array([[0.2, 0.1, 0.1], [1.0, 0.1, 0.1]]), f_max, l_opt, 0.2,
                               activation=1.0, model=getattr(a.MuscleModel, law))

    def read(body):
        return np.asarray(a.surface(w, body)[0]).copy()
    return w, lambda: np.vstack([read(b0), read(b1)]), lambda: read(control), \
        lambda: a.set_muscle_activation(w, muscle, 0.0), muscle


def digest(x):
    return hashlib.sha1(np.ascontiguousarray(x, dtype=np.float64).tobytes()).hexdigest()[:12]


def cause(message):
    """The message's named cause, or its head when it names none."""
    m = re.search(r"the Hessian is not positive definite, as (.*?) can make it", message)
    if m:
        return m.group(1)[:110]
    return message.split(" -- ")[-1][:70]


def run(q, law, f_max, dt, scheme, l_opt):
    w, read, control, cure, muscle = scene(q, law, f_max, dt, scheme, l_opt)
    converged = True
    for _ in range(STEPS):
        before, control_before = read(), control()
        try:
            w.step()
        except RuntimeError as err:
            message = str(err)
            kept = np.array_equal(read(), before) and np.array_equal(control(), control_before)
            named = f"Entity{{{muscle}}}" in message and "a line muscle" in message
            if named and "set_muscle_activation" not in message:
                return ("names muscle" if kept else "raise broken"), f"{cause(message)}; kept {kept}, cure f_max"
            cure()
            z0 = control()[:, 2].mean()
            try:
                for _ in range(STEPS):
                    w.step()
                cured = np.isfinite(read()).all() and control()[:, 2].mean() < z0
            except RuntimeError:
                cured = False
            if not (kept and cured):
                result = "raise broken"
            else:
                result = "names muscle" if named else "raises"
            return result, f"{cause(message)}; kept {kept}, cured {cured}"
        converged = converged and w.last_report().converged
    if not np.isfinite(read()).all():
        return "NaN", ""
    return ("converged" if converged else "unconverged"), f"positions {digest(read())}"


def main():
    import _quoril as q
    table = Table("strong_muscles", "line muscles far stronger than their bodies: they step, or name the muscle")
    k = 0
    for path, l_opt in L_OPTS.items():
        for law in LAWS:
            for f_max in F_MAXES:
                for dt in DTS:
                    for scheme in SCHEMES:
                        k += 1
                        if table.quick and k % 4:  # every fourth row
                            continue
                        case = {"path": path, "law": law, "f_max": f_max, "dt": dt, "scheme": scheme}
                        if not table.wanted(case):
                            continue
                        result, detail = run(q, law, f_max, dt, scheme, l_opt)
                        table.add(case, "outcome", OUTCOMES.index(result), None, "higher", 0,
                                  note=f"{result}: {detail}" if detail else result)
    table.finish()


if __name__ == "__main__":
    main()
