"""Every Python snippet of the README runs as written, and prints what the prose around it says."""
import contextlib
import io
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def snippets():
    """(heading, code) of each ```python block, the heading being the nearest one above it."""
    text = README.read_text()
    found = []
    for section in re.split(r"^(?=#{2,3} )", text, flags=re.M):
        heading = section.splitlines()[0].lstrip("# ").strip() if section.startswith("#") else ""
        for code in re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M):
            found.append((heading, code))
    return found


SNIPPETS = dict(snippets())


def run(heading):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(SNIPPETS[heading], f"{README}: {heading}", "exec"), {"__name__": "readme"})
    return out.getvalue()


def test_the_readme_has_its_quick_start_snippets():
    assert len(snippets()) == len(SNIPPETS)  # one per heading, so each is found by its heading
    assert set(SNIPPETS) == {
        "Contact with friction",
        "Choosing the integrator: BDF2",
        "An embedded body on a weak pin",
        "Reading positions and stresses back",
        "The iterative solver on a big mesh",
    }


def test_bdf2_keeps_more_of_the_swing_than_backward_euler():
    out = run("Choosing the integrator: BDF2")
    swings = {m[0]: (float(m[1]), float(m[2]))
              for m in re.findall(r"^ *(\w+): swing (\S+) mm, three periods later (\S+) mm$", out, re.M)}
    assert set(swings) == {"backward_euler", "bdf2"}
    kept = {k: later / first for k, (first, later) in swings.items()}
    # Both start the same swing; backward Euler damps it, BDF2 much less.
    assert swings["bdf2"][0] == pytest.approx(swings["backward_euler"][0], rel=0.2)
    assert kept["backward_euler"] < 0.9 * kept["bdf2"]


def test_the_weak_pin_carries_the_column_and_releases_it():
    out = run("An embedded body on a weak pin")
    rows = [(float(t), float(x), float(z))
            for t, x, z in re.findall(r"^t = (\S+) s: top at x = (\S+) m, bottom at z = (\S+) m$", out, re.M)]
    assert [t for t, _, _ in rows] == [0.5, 0.8, 1.2]
    (_, x_carried, z_hung), (_, x_held, z_held), (_, _, z_fallen) = rows
    assert x_carried == pytest.approx(0.1, abs=0.01)  # the top face's corners, 5 cm to the right of x = 0.05
    assert x_held == pytest.approx(0.1, abs=0.01)
    assert z_hung < 0.2 and z_held < 0.2  # the column hangs, stretched, from its pinned top
    assert z_fallen < z_held - 0.05  # released, it falls


def test_the_static_cantilever_reads_back_positions_and_stresses():
    out = run("Reading positions and stresses back")
    m = re.search(r"^tip sag (\S+) mm, largest stress (\S+) kPa \(per hex (\S+) kPa\), converged: (\w+)$", out, re.M)
    assert m, out
    sag, nodal, per_hex, converged = float(m[1]), float(m[2]), float(m[3]), m[4]
    assert converged == "True"
    assert 1.0 < sag < 40.0
    assert nodal > 0.0 and per_hex > 0.0


def test_the_iterative_solver_converges_on_the_big_mesh():
    out = run("The iterative solver on a big mesh")
    steps = re.findall(r"^(\d+) Newton iterations, (\d+) CG iterations, converged: (\w+)$", out, re.M)
    assert len(steps) == 3
    assert all(converged == "True" for _, _, converged in steps)
    assert int(re.search(r"^(\d+) DOFs", out, re.M)[1]) > 10000


def test_the_contact_snippet_runs():
    # Its resting gaps are checked against the barrier in test_readme_contact.py.
    assert len(re.findall(r"^gap \S+ mm$", run("Contact with friction"), re.M)) == 2
