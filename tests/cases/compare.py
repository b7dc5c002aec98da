"""Compare case tables with their baselines: a row fails where its figure got worse than the baseline's by more than
the row's tolerance, in the row's own direction (see _table.py: worse = higher, lower or off1; tol an amount, or
"x1.3" for a factor).

    python tests/cases/compare.py BASELINE.csv NEW.csv      one table, side by side
    python tests/cases/compare.py BASELINE_DIR NEW_DIR      every table in both (e.g. tests/cases/baselines build/cases)

Prints every row of each table with both figures (rows marked "<<" got worse; "new" rows are not in the baseline, and
baseline rows the new run did not measure, as a --quick run does not, are counted but not shown), and exits 1 if
any row got worse. Also serves side by side runs of two builds: the first file then plays the baseline.
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _table import read_csv  # noqa: E402


def number(s):
    try:
        v = float(s)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def worse(row, base_value, new_value):
    """Whether new_value is worse than base_value by more than the row's tolerance."""
    a, b = number(base_value), number(new_value)
    if b is None:
        return a is not None  # measured before, not now (raised, no landing, ...)
    if a is None:
        return False
    tol, sense = row["tol"], row["worse"]
    if tol.startswith("x"):
        f = float(tol[1:])
        return b > f * a if sense == "higher" else b < a / f if sense == "lower" else abs(b - 1) > f * abs(a - 1)
    tol = float(tol)
    if sense == "higher":
        return b > a + tol
    if sense == "lower":
        return b < a - tol
    if sense == "off1":
        return abs(b - 1.0) > abs(a - 1.0) + tol
    raise ValueError(sense)


def compare(base_path, new_path, out=print):
    """Prints the side by side table; returns (rows worse, rows compared, rows new, baseline rows not measured)."""
    base_head, base_rows = read_csv(base_path)
    new_head, new_rows = read_csv(new_path)
    base = {(r["case"], r["measure"]): r for r in base_rows}
    out(f"# A (baseline): {base_path}")
    for h in base_head[:3]:
        out(f"#   {h}")
    out(f"# B: {new_path}")
    for h in new_head[:3]:
        out(f"#   {h}")
    lines = [("case", "measure", "A", "B", "target", "pass A|B", "")]
    bad = compared = fresh = 0
    seen = set()
    for r in new_rows:
        key = (r["case"], r["measure"])
        seen.add(key)
        b = base.get(key)
        if b is None:
            fresh += 1
            lines.append((r["case"], r["measure"], "", r["value"], r["target"], f"|{r['pass']}", "new"))
            continue
        compared += 1
        w = worse(b, b["value"], r["value"])
        bad += w
        lines.append((r["case"], r["measure"], b["value"], r["value"], r["target"], f"{b['pass']}|{r['pass']}",
                      "<<" if w else ""))
    missing = sum(1 for k in base if k not in seen)
    widths = [max(len(x[i]) for x in lines) for i in range(len(lines[0]))]
    for x in lines:
        out("  ".join(s.ljust(wd) if i < 2 else s.rjust(wd) for i, (s, wd) in enumerate(zip(x, widths))).rstrip())
    out(f"# {bad} of {compared} rows worse than the baseline; {fresh} new rows; {missing} baseline rows not measured")
    return bad, compared, fresh, missing


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    a, b = sys.argv[1], sys.argv[2]
    if os.path.isdir(a):
        pairs = [(os.path.join(a, f), os.path.join(b, f)) for f in sorted(os.listdir(a))
                 if f.endswith(".csv") and os.path.exists(os.path.join(b, f))]
        if not pairs:
            sys.exit(f"no table of {a} is in {b}")
    else:
        pairs = [(a, b)]
    total = 0
    for pa, pb in pairs:
        bad, _, _, _ = compare(pa, pb)
        total += bad
        print()
    names = ", ".join(os.path.basename(p) for p, _ in pairs)
    print(f"# {total} rows worse than the baselines over {names}")
    sys.exit(1 if total else 0)


if __name__ == "__main__":
    main()
