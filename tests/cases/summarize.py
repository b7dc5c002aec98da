"""Ranges of the incline tables in tests/cases/results: PY tests/cases/summarize.py FILE [FILTER ...]

Prints, for the rows whose label holds every FILTER word, the range of each figure and the rows at its ends.
"""
import re
import sys

rows = []
for line in open(sys.argv[1]):
    m = re.search(r"f/muN\s+(\S+)\s+last third\s+(\S+)\s+rate/Coulomb\s+(\S+)\s+top spread\s+(\S+) mm\s+unconverged (\d+)",
                  line)
    if m and all(w in line.split("  f/muN")[0] for w in sys.argv[2:]):
        rows.append((line.split("  f/muN")[0].strip(), *map(float, m.groups())))
if not rows:
    print("no rows")
    sys.exit()
for k, name in enumerate(["f/muN", "last third", "rate/Coulomb", "top spread mm", "unconverged"], start=1):
    lo = min(rows, key=lambda r: r[k])
    hi = max(rows, key=lambda r: r[k])
    print(f"{name:14} {lo[k]:7.3f} .. {hi[k]:7.3f}   (low: {lo[0]}; high: {hi[0]})")
print(f"{len(rows)} rows")
