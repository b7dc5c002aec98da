import pytest

import _quoril as q


@pytest.fixture
def beam_world():
    """A static cantilever: a 1 m hex beam pinned at x = 0, sagging under gravity."""
    w = q.World(time_stepping="static")
    mesh = q.make_beam_hex_mesh((1.0, 0.2, 0.2), (6, 2, 2))
    body = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    return w, body


def doc_text(obj):
    """The docstring a binding was given, without the signature lines nanobind puts first."""
    doc = obj.__doc__ or ""
    name = getattr(obj, "__name__", None)
    if name and doc.startswith(name + "("):
        return doc.split("\n\n", 1)[1] if "\n\n" in doc else ""
    return doc
