"""Stops an example with one line saying what to install when a package it needs is missing."""
import importlib
import os
import sys


def require(*names):
    """Exits with one line naming the missing packages and the pip command that installs them."""
    missing = []
    for name in names:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            missing.append(name)
    if not missing:
        return
    script = os.path.basename(sys.argv[0]) or "this example"
    if missing == ["quoril"]:
        how = "pip install . in the project folder (or make demo)"
    else:
        others = [n for n in missing if n != "quoril"]
        how = (f"pip install \".[examples]\" in the project folder (or make demo)"
               + ("" if "quoril" in missing else f", or pip install {' '.join(others)}"))
    verb = "is" if len(missing) == 1 else "are"
    sys.exit(f"{script} needs {', '.join(missing)}, which {verb} not installed: {how}")
