"""The README's contact example runs as written, and its blocks rest where kappa, read as a pressure, puts them."""
import contextlib
import io
import math
import pathlib
import re

import pytest
from scipy.optimize import brentq

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def contact_snippet():
    text = README.read_text()
    section = re.split(r"^#{2,3} ", text.split("\n### Contact with friction\n", 1)[1], maxsplit=1, flags=re.M)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    assert len(blocks) == 1
    return blocks[0]


def resting_gap(kappa, dhat, pressure):
    """The gap at which the barrier of a flat contact carries `pressure`: kappa times a shape of s = gap / dhat."""
    def push(s):
        return 0.5 * kappa * s * (1 - s * s) * (1 / (s * s) - 1 - 2 * math.log(s * s)) - pressure
    return dhat * brentq(push, 1e-6, 1 - 1e-12)


# A 4 kg block on a 0.2 m square: 981 Pa. At 908 Pa the README says the gap is half dhat.
@pytest.mark.parametrize("kappa, steps, readme_gap_mm", [(None, None, 0.96), (908.0, 300, 0.50)],
                         ids=["as written", "kappa 908"])
def test_the_readme_contact_example_rests_both_blocks_at_the_barrier_gap(kappa, steps, readme_gap_mm):
    code = contact_snippet()
    if kappa is not None:
        code, n = re.subn(r"kappa=1e5", f"kappa={kappa!r}", code)
        assert n == 1
        code, n = re.subn(r"range\(100\)", f"range({steps})", code)
        assert n == 1
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, str(README), "exec"), {"__name__": "readme"})
    gaps = [float(g) * 1e-3 for g in re.findall(r"^gap (\S+) mm$", out.getvalue(), re.M)]
    assert len(gaps) == 2  # the plane's block, then the wall's
    expected = resting_gap(kappa or 1e5, 1e-3, 4.0 * 9.81 / 0.2 ** 2)
    assert gaps == pytest.approx([expected] * 2, rel=0.01)
    assert expected * 1e3 == pytest.approx(readme_gap_mm, abs=0.005)
