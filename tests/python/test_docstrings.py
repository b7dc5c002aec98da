"""The settings and report classes document themselves, and the defaults their docstrings state are the real ones."""
import re

import pytest

import _quoril as q


def properties(cls):
    return {name: attr for name, attr in vars(cls).items() if not name.startswith("_") and hasattr(attr, "__get__")
            and not callable(attr)}


@pytest.mark.parametrize("cls", [q.World, q.NewtonConfig, q.SolveReport, q.IterReport, q.TimeStepping,
                                 q.contact.Config], ids=lambda c: c.__name__)
def test_class_and_every_field_have_a_docstring(cls):
    assert (cls.__doc__ or "").strip()
    for name, attr in properties(cls).items():
        assert (attr.__doc__ or "").strip(), f"{cls.__name__}.{name}"


@pytest.mark.parametrize("make", [q.NewtonConfig, q.contact.Config], ids=["NewtonConfig", "contact.Config"])
def test_the_stated_defaults_are_the_defaults(make):
    default = make()
    stated = {}
    for name, attr in properties(type(default)).items():
        m = re.search(r"default (`?)([\w.+-]+)\1[);]", attr.__doc__)
        assert m, f"{name}: no default stated"
        stated[name] = m[2]
    for name, text in stated.items():
        value = getattr(default, name)
        if isinstance(value, bool):
            assert text == str(value), name
        elif isinstance(value, (int, float)):
            assert float(text) == value, name
        else:
            assert text == value.name, name
