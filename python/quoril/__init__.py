"""Simulation of deformable and articulated bodies.

The compiled core lives in the extension module ``_quoril``; this package
re-exports it, submodules included, so ``quoril.contact.enable`` and
``_quoril.contact.enable`` are the same function.
"""
import sys as _sys

import _quoril
from _quoril import *  # noqa: F401,F403

__version__ = _quoril.library_version()

_submodules = [_name for _name, _obj in vars(_quoril).items() if type(_obj) is type(_sys)]

# Re-export every submodule both as an attribute and as an importable name.
for _name in _submodules:
    globals()[_name] = getattr(_quoril, _name)
    _sys.modules[__name__ + "." + _name] = getattr(_quoril, _name)

# The classes, enums and functions live in _quoril, so help() and star imports
# see them only through an explicit list.
__all__ = [_name for _name in vars(_quoril) if not _name.startswith("_")]


def _describe():
    # pydoc lists only submodules named after this package; the bound ones are
    # named after _quoril, so the docstring names them instead.
    lines = [_quoril.__doc__, "", __doc__.split("\n", 2)[2].strip(), "", "Submodules:"]
    width = max(len(n) for n in _submodules)
    lines += [f"    {n:<{width}}  {(getattr(_quoril, n).__doc__ or '').strip()}" for n in _submodules]
    return "\n".join(lines)


__doc__ = _describe()
del _name, _describe
