"""Side by side: two outputs of one case table (e.g. results/slopes-before.txt and results/slopes-main.txt), row by
row, with the columns that tell whether a case got worse; rows marked "<<" did, in the cells marked "*" (a rate
further than 3 % off and further than before, a tilt past 10 degrees, energy gained over mu 0, a slip, more
unconverged or raised steps, 1.5 times the iterations or CPU a step).

    python tests/cases/compare.py results/slopes-before.txt results/slopes-main.txt
"""
import sys

KEYS = {"drops": 6, "riders": 3, "scenes": 2, "slopes": 7}
SHOW = {"drops": ["1st_mu0", "1st", "1st gain%", "lng gain%", "unconv", "raised", "it/step"],
        "riders": ["slip@0.25", "slip@1", "max|slip| 0.25-1", "slid 0.25-1", "off", "unconv", "raised", "it/step"],
        "scenes": ["unconv", "raised", "it/step", "cpu ms/step", "iterations"],
        "slopes": ["rate", "f/muN", "creep", "tilt", "unconv", "raised", "it/step"]}


def table(path):
    """The first table of a case output: its column names and rows (cells split on runs of spaces)."""
    lines = [ln.rstrip("\n") for ln in open(path) if not ln.startswith("#")]
    head = lines[0]
    # Column names may hold single spaces ("1st gain%"): cut them at the right edges of the columns.
    ends, i = [], 0
    while i < len(head):
        while i < len(head) and head[i] == " ":
            i += 1
        while i < len(head) and not (head[i] == " " and (i + 1 >= len(head) or head[i + 1] == " ")):
            i += 1
        ends.append(i)
    starts = [0] + ends[:-1]
    cols = [head[a:b].strip() for a, b in zip(starts, ends)]
    rows = []
    for ln in lines[1:]:
        if not ln.strip():
            break
        rows.append([ln[a:b].strip() for a, b in zip(starts, ends)])
    return cols, rows


def number(s):
    try:
        return float(s)
    except ValueError:
        return None


def worse(name, col, a, b):
    x, y = number(a), number(b)
    if col in ("unconv", "raised"):
        return (y or 0) > (x or 0)
    if col == "off":
        return a == "no" and b == "yes"
    if x is None or y is None:
        return a != "-" and b == "-" if col in ("rate", "1st", "slip@1") else False
    if col == "rate":
        return abs(y - 1) > 0.03 and abs(y - 1) > abs(x - 1) + 1e-3
    if col == "tilt":
        return y > 10.0 and y > x + 1.0
    if col in ("1st gain%", "lng gain%"):
        return y > 0.0 and y > x + 1e-9
    if col in ("slip@0.25", "slip@1", "max|slip| 0.25-1", "slid 0.25-1"):
        return abs(y) > 0.01 and abs(y) > abs(x) + 1e-3
    if col == "it/step":
        return y > 1.5 * x and y > x + 0.5
    if col == "cpu ms/step":
        return y > 1.5 * x
    return False


def main():
    a_path, b_path = sys.argv[1], sys.argv[2]
    name = next(k for k in KEYS if k in a_path.split("/")[-1])
    (ca, ra), (cb, rb) = table(a_path), table(b_path)
    nk = KEYS[name]
    index_b = {tuple(r[:nk]): r for r in rb}
    show = [c for c in SHOW[name] if c in ca and c in cb]
    out = [ca[:nk] + [f"{c} A|B" for c in show] + [""]]
    count = 0
    for r in ra:
        other = index_b.get(tuple(r[:nk]))
        if other is None:
            continue
        cells, bad = list(r[:nk]), False
        for c in show:
            x, y = r[ca.index(c)], other[cb.index(c)]
            w = worse(name, c, x, y)
            cells.append(f"{x}|{y}" + ("*" if w else ""))
            bad = bad or w
        cells.append("<<" if bad else "")
        count += bad
        out.append(cells)
    widths = [max(len(row[i]) for row in out) for i in range(len(out[0]))]
    for row in out:
        print("  ".join(s.rjust(w) for s, w in zip(row, widths)))
    print(f"# A = {a_path}, B = {b_path}: {count} of {len(out) - 1} rows worse in B (<<)")


if __name__ == "__main__":
    main()
