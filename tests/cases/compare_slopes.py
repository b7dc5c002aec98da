"""Three outputs of slopes.py side by side (e.g. a build before a change, main and a branch): the rows whose rate is
off Coulomb's by more than 3 % in any of them (every row with --all), with rate, f/muN and the largest tilt.

    python tests/cases/compare_slopes.py results/slopes-frate.before.txt results/slopes-frate.main.txt \
        results/slopes-frate.txt [--all]
"""
import sys


def load(path):
    rows, order = {}, []
    for line in open(path):
        t = line.split()
        if len(t) == 15 and t[0] in ("BDF2", "BE"):
            rows[tuple(t[:7])] = t[7:]
            order.append(tuple(t[:7]))
    return rows, order


def off(r):
    return r[0] != "-" and abs(float(r[0]) - 1.0) > 0.03


def main():
    args = [a for a in sys.argv[1:] if a != "--all"]
    if len(args) != 3:
        sys.exit(__doc__)
    (a, _), (b, _), (c, order) = (load(p) for p in args)
    print("%-5s %-13s %-5s %5s %4s %6s %5s | %-13s | %-13s | %-13s | tilt" % (
        "sch", "kind", "floor", "ang", "mu", "dt", "kg", "1st r f/muN", "2nd r f/muN", "3rd r f/muN"))
    for k in order:
        if k in a and k in b and (off(a[k]) or off(b[k]) or off(c[k]) or "--all" in sys.argv):
            print("%-5s %-13s %-5s %5s %4s %6s %5s | %6s %6s | %6s %6s | %6s %6s | %s/%s/%s" % (
                *k, a[k][0], a[k][1], b[k][0], b[k][1], c[k][0], c[k][1], a[k][4], b[k][4], c[k][4]))


if __name__ == "__main__":
    main()
