"""The Hessian's block store holds about what the terms push, not what their loosest bound allows.

Each scene runs in a fresh process, so that memory this test process already holds cannot hide a peak.
"""

import json
import subprocess
import sys
import textwrap

import pytest

SCENE = textwrap.dedent("""
    import json, sys
    import numpy as np
    import _quoril as q

    def kb(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])

    def grid(xs, ys, z=0.0):
        X, Y = np.meshgrid(xs, ys, indexing="ij")
        V = np.column_stack([X.ravel(), Y.ravel(), np.full(X.size, z)])
        m = len(ys)
        F = []
        for i in range(len(xs) - 1):
            for j in range(m - 1):
                a, b, c, d = i * m + j, (i + 1) * m + j, (i + 1) * m + j + 1, i * m + j + 1
                F += [[a, b, c], [a, c, d]]
        return V, np.array(F, dtype=np.int32)

    particles, shell, floor = sys.argv[1] == "1", sys.argv[2] == "1", sys.argv[3]
    w = q.World(timestep=0.01)
    if particles:  # 32 particles a few mm over the floor, lifted onto their grid nodes
        g = np.stack(np.meshgrid(np.arange(4), np.arange(4), np.arange(2), indexing="ij"), -1).reshape(-1, 3)
        q.mpm.add_mpm_particles(w, g * 0.02 + [0.3, 0.0, 0.014], 0.02 ** 3,
                                q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=2e4, lam=2e4),
                                cell_size=0.04, particle_contact_radius=0.004)
    if shell:  # 25 vertices 4 mm over the floor
        V, F = grid(np.linspace(-0.25, 0.15, 5), np.linspace(-0.2, 0.2, 5), 0.004)
        s = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    q.contact.enable(w, q.contact.Config(dhat=0.002))
    if floor == "wall":  # 48 vertices
        V, F = grid(np.linspace(-0.4, 1.0, 8), np.linspace(-0.4, 0.6, 6))
        q.contact.add_wall(w, "floor", V, F)
    else:
        q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    before = kb("VmRSS")
    reports = [w.step() for _ in range(2)]
    print(json.dumps({"growth_mb": (kb("VmHWM") - before) / 1024}))
""")


def growth_mb(particles, shell, floor):
    out = subprocess.run([sys.executable, "-c", SCENE, str(int(particles)), str(int(shell)), floor],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])["growth_mb"]


# The first two steps of small scenes. Particles beside a shell over triangles held over 200 MB more once the
# contact term's estimate counted every stencil as if each of its points rode on as many grid nodes as a particle.
@pytest.mark.parametrize("particles,shell,floor", [
    (True, True, "wall"),
    (True, True, "plane"),
    (False, True, "wall"),
    (True, False, "wall"),
])
def test_the_first_steps_of_a_small_scene_hold_little_memory(particles, shell, floor):
    assert growth_mb(particles, shell, floor) < 30.0
