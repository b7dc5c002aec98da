"""Simulation of deformable and articulated bodies.

The compiled core lives in the extension module ``_quoril``; this package
re-exports it, submodules included, so ``quoril.contact.enable`` and
``_quoril.contact.enable`` are the same function.
"""
import sys as _sys

import _quoril
from _quoril import *  # noqa: F401,F403

__doc__ = _quoril.__doc__
__version__ = _quoril.library_version()

# Re-export every submodule both as an attribute and as an importable name.
for _name in dir(_quoril):
    _obj = getattr(_quoril, _name)
    if type(_obj) is type(_sys):
        globals()[_name] = _obj
        _sys.modules[__name__ + "." + _name] = _obj
del _name, _obj
