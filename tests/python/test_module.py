import os

import pytest

import _quoril
import quoril


def test_version_and_docstring():
    assert _quoril.library_version() == "0.1.0"
    assert quoril.library_version() == "0.1.0"
    assert _quoril.__doc__ == "Quoril \u2014 a modular physics simulation library"
    assert _quoril.library_version.__doc__.strip().endswith("Return the Quoril library version as a string.")


def test_capabilities_are_nine_fresh_sets():
    a = _quoril.capabilities()
    b = _quoril.capabilities()
    assert isinstance(a, set)
    assert a == {"fem", "shells", "contact", "mpm", "embedded", "subspace", "affine", "rods", "boundary_conditions"}
    assert a == b and a is not b


def test_thread_cap():
    default = _quoril.get_max_threads()
    assert default == len(os.sched_getaffinity(0))
    try:
        _quoril.set_max_threads(1)
        assert _quoril.get_max_threads() == 1
        _quoril.set_max_threads(num_threads=4)
        assert _quoril.get_max_threads() == 4
        for bad in (0, -3):
            with pytest.raises(ValueError, match="^set_max_threads: need >= 1$"):
                _quoril.set_max_threads(bad)
            assert _quoril.get_max_threads() == 4
        for bad in (2.0, 2**40, True.__class__, None):
            with pytest.raises(TypeError):
                _quoril.set_max_threads(bad)
    finally:
        _quoril.set_max_threads(default)
