"""A cantilever sagging under gravity.

A 1 m x 0.1 m x 0.1 m hex beam of stable neo-Hookean material is pinned at
x = 0 and released from rest. The scene runs one second of simulated time,
prints one line per step, and writes the deformed surface of every step as
an OBJ file plus a PNG plot of the tip's vertical displacement into the
output folder (default: out/demo).
"""
import argparse
import os
import struct
import zlib

import numpy as np

import quoril


def write_png(path, pixels):
    """Writes an (h, w, 3) uint8 array as an RGB PNG."""
    h, w, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def plot(path, t, y, width=640, height=360, margin=40):
    """A line plot of y over t with its axes and a zero line, as a PNG."""
    img = np.full((height, width, 3), 255, dtype=np.uint8)
    t0, t1 = float(t.min()), float(t.max()) or 1.0
    lo, hi = min(float(y.min()), 0.0), max(float(y.max()), 0.0)
    if hi - lo < 1e-12:
        hi = lo + 1.0

    def px(tt, yy):
        x = margin + (tt - t0) / (t1 - t0) * (width - 2 * margin)
        v = height - margin - (yy - lo) / (hi - lo) * (height - 2 * margin)
        return int(round(x)), int(round(v))

    img[margin:height - margin + 1, margin] = 0  # vertical axis
    _, zero_row = px(t0, 0.0)
    img[zero_row, margin:width - margin + 1] = 0  # time axis at zero displacement
    for k in range(1, 11):  # ticks every tenth of the span
        x, _ = px(t0 + k * (t1 - t0) / 10, 0.0)
        img[zero_row - 3:zero_row + 4, x] = 0
    pts = [px(a, b) for a, b in zip(t, y)]
    for (xa, ya), (xb, yb) in zip(pts, pts[1:]):
        n = max(abs(xb - xa), abs(yb - ya), 1)
        for s in np.linspace(0.0, 1.0, 2 * n + 1):
            x = int(round(xa + s * (xb - xa)))
            v = int(round(ya + s * (yb - ya)))
            img[max(v - 1, 0):v + 2, max(x - 1, 0):x + 2] = (200, 30, 30)
    write_png(path, img)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("out", "demo"), help="output folder")
    parser.add_argument("--duration", type=float, default=1.0, help="simulated seconds")
    args = parser.parse_args()

    print(f"Quoril {quoril.library_version()}, {quoril.get_max_threads()} worker threads")
    print("capabilities:", ", ".join(sorted(quoril.capabilities())))

    dt = 0.01
    world = quoril.World(timestep=dt, gravity=(0.0, 0.0, -9.81), time_stepping="backward_euler")
    mesh = quoril.make_beam_hex_mesh((1.0, 0.1, 0.1), (20, 2, 2))
    material = quoril.StableNeoHookean(youngs_modulus=5e7, poisson_ratio=0.35)
    beam = quoril.fem.add_hex_solid(world, mesh, material, 1000.0)
    quoril.fem.pin_face(world, beam, 0, 0.0)

    rest = quoril.fem.read_positions(world, beam)
    tip = np.flatnonzero(np.isclose(rest[:, 0], 1.0))
    os.makedirs(args.out, exist_ok=True)
    print(f"writing frames and a plot into {os.path.abspath(args.out)}")

    times, sag = [0.0], [0.0]
    steps = int(round(args.duration / dt))
    for k in range(1, steps + 1):
        world.step()
        report = world.last_report()
        x = quoril.fem.read_positions(world, beam)
        dz = float(np.mean(x[tip, 2] - rest[tip, 2]))
        times.append(k * dt)
        sag.append(dz)
        print(f"step {k:3d}  t={k * dt:5.2f} s  iterations={report.iterations:2d}  "
              f"residual={report.final_residual:.3e}  tip dz={dz * 1000:+8.3f} mm")
        quoril.write_hex_obj(os.path.join(args.out, f"frame_{k:04d}.obj"), quoril.fem.read_mesh(world, beam))

    plot(os.path.join(args.out, "tip_displacement.png"), np.array(times), np.array(sag))
    print(f"tip displacement after {args.duration:g} s: {sag[-1] * 1000:.3f} mm")


if __name__ == "__main__":
    main()
