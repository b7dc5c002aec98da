import numpy as np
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


def triangle_grid(xs, ys, z=0.0):
    """A flat rectangle at height z with vertices at xs x ys (x index major), two triangles a cell, facing +z."""
    X, Y = np.meshgrid(xs, ys, indexing="ij")
    V = np.column_stack([X.ravel(), Y.ravel(), np.full(X.size, z)])
    m = len(ys)
    F = []
    for i in range(len(xs) - 1):
        for j in range(m - 1):
            a, b, c, d = i * m + j, (i + 1) * m + j, (i + 1) * m + j + 1, i * m + j + 1
            F += [[a, b, c], [a, c, d]]
    return V, np.array(F, dtype=np.int32)


def shell_grid(n=4, size=1.0):
    """A flat square sheet of size x size in z = 0: (n + 1)^2 vertices, 2 n^2 triangles."""
    xs = np.linspace(0.0, size, n + 1)
    return triangle_grid(xs, xs)
