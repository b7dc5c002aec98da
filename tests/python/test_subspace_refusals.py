"""Subspace input that cannot work is refused where it is given.

Archives: a table of corrupted .basis files, each written by NumPy and then damaged, refused by the reader with
its own error (NumPy's reader, where it has an opinion, is the oracle that the file is bad). Calls: a table of
bad muscle, basis and setter calls on a world with a control body, each refused at the call with the world left
as it was: afterwards the world steps exactly as a world that never saw the calls.
"""
import io
import os
import struct
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import _quoril as q

s = q.subspace
MATERIAL = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)


def cube():
    return q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))


def translation(n):
    B = np.zeros((3 * n, 3))
    for c in range(3):
        B[c::3, c] = 1.0
    return B


def basis_dict(n=8, B=None):
    B = translation(n) if B is None else B
    return dict(x0=np.zeros(3 * n), B=B, num_nodes=np.array([n], np.int32),
                r_modal=np.array([B.shape[1]], np.int32), num_handles=np.array([0], np.int32),
                basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))


def handles_dict(vertices):
    """One affine handle over the nodes, in the group-major layout B[3i+c, 3j+c] = aug_j(i), aug = (1, x, y, z)."""
    n = len(vertices)
    B = np.zeros((3 * n, 12))
    for i, p in enumerate(vertices):
        for j, a in enumerate((1.0, *p)):
            for c in range(3):
                B[3 * i + c, 3 * j + c] = a
    return dict(x0=np.asarray(vertices, float).ravel(), B=B, num_nodes=np.array([n], np.int32),
                r_modal=np.array([0], np.int32), num_handles=np.array([1], np.int32),
                basis_kind=np.frombuffer(b"handles", np.uint8), mesh_hash=np.zeros(32, np.uint8))


def broken_handles(vertices, node, column):
    """A basis declared "handles" with one entry off the layout: the handles path would read it wrongly."""
    d = handles_dict(vertices)
    d["B"][3 * node, column] = 0.5
    return d


def write_npz(path, saver=np.savez, **d):
    with open(path, "wb") as f:
        saver(f, **d)
    return str(path)


def npy_bytes(header_dict_text, data):
    """One .npy stream (version 1.0) with the header dict given as text, padded as NumPy pads it."""
    header = header_dict_text.encode("latin1")
    total = 10 + len(header) + 1
    header += b" " * ((64 - total % 64) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + data


def write_members(path, members, compression=zipfile.ZIP_STORED):
    """An archive of the basis entries, with some .npy streams replaced by raw bytes."""
    d = basis_dict()
    with zipfile.ZipFile(path, "w", compression) as z:
        for key, value in d.items():
            if key in members:
                z.writestr(key + ".npy", members[key])
            else:
                buf = io.BytesIO()
                np.lib.format.write_array(buf, value)
                z.writestr(key + ".npy", buf.getvalue())
        for key, raw in members.items():
            if key not in d:
                z.writestr(key + ".npy", raw)
    return str(path)


def member_data_span(path, member):
    """Offset and length of a member's stored bytes in the file."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(member)
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        local = f.read(30)
    name_len, extra_len = struct.unpack("<HH", local[26:30])
    return info.header_offset + 30 + name_len + extra_len, info.compress_size


def flip_bit_in_member(path, member, at_end=True):
    start, size = member_data_span(path, member)
    offset = start + (size - 5 if at_end else size // 2)
    data = bytearray(open(path, "rb").read())
    data[offset] ^= 0x10
    open(path, "wb").write(bytes(data))
    return str(path)


def central_header(data, member):
    """Offset of the member's central directory header."""
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        name_len = struct.unpack("<H", data[at + 28:at + 30])[0]
        if bytes(data[at + 46:at + 46 + name_len]) == member.encode():
            return at
        at = data.find(b"PK\x01\x02", at + 4)
    raise AssertionError(f"no central header for {member}")


def set_crc(path, member, local_too=True):
    """Writes a wrong CRC-32 into the member's central and (by default) local header."""
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(member)
    wrong = struct.pack("<I", info.CRC ^ 0x5A5A5A5A)
    if local_too:
        data[info.header_offset + 14:info.header_offset + 18] = wrong
    at = central_header(data, member)
    data[at + 16:at + 20] = wrong
    open(path, "wb").write(bytes(data))
    return str(path)


def set_claimed_size(path, member, size, compressed_too=False):
    """Rewrites the member's sizes in both headers, as a lying archive would."""
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(member)
    packed = struct.pack("<I", size)
    at = central_header(data, member)
    data[info.header_offset + 22:info.header_offset + 26] = packed
    data[at + 24:at + 28] = packed
    if compressed_too:
        data[info.header_offset + 18:info.header_offset + 22] = packed
        data[at + 20:at + 24] = packed
    open(path, "wb").write(bytes(data))
    return str(path)


def numpy_refuses(path, key="B"):
    try:
        with np.load(path) as f:
            f[key]
    except Exception:
        return True
    return False


B_TEXT = "{'descr': '<f8', 'fortran_order': %s, 'shape': (24, 3), %s}"
B_DATA = translation(8).tobytes()


# name, build(path) -> path, expected message (regex), NumPy refuses too (None: NumPy has no say)
ARCHIVES = [
    ("flipped bit in B", lambda p: flip_bit_in_member(write_npz(p, **basis_dict()), "B.npy"),
     r"^npz: '.*': member 'B\.npy' fails its CRC-32 check \(the archive records 0x[0-9a-f]{8}, its bytes give "
     r"0x[0-9a-f]{8}\)$", True),
    ("flipped bit in compressed B",
     lambda p: flip_bit_in_member(write_npz(p, np.savez_compressed, **basis_dict()), "B.npy", at_end=False),
     r"^npz: '.*'", True),
    ("CRC field changed", lambda p: set_crc(write_npz(p, **basis_dict()), "B.npy"),
     r"^npz: '.*': member 'B\.npy' fails its CRC-32 check", True),
    ("CRC field changed in the central directory only",
     lambda p: set_crc(write_npz(p, **basis_dict()), "B.npy", local_too=False),
     r"^npz: cannot read '.*' as an npz archive: ", None),
    ("repeated header key",
     lambda p: write_members(p, {"B": npy_bytes(B_TEXT % ("True", "'fortran_order': False, "), B_DATA)}),
     r"^npz: entry 'B': the npy header repeats the key 'fortran_order'$", False),
    ("unknown header key",
     lambda p: write_members(p, {"B": npy_bytes(B_TEXT % ("False", "'notes': 1, "), B_DATA)}),
     r"^npz: entry 'B': the npy header holds the key 'notes'; only 'descr', 'fortran_order' and 'shape' are "
     r"allowed$", None),
    ("non-UTF-8 dtype byte",
     lambda p: write_members(p, {"B": npy_bytes("{'descr': '<\xff8', 'fortran_order': False, 'shape': (24, 3), }",
                                                B_DATA)}),
     r"^npz: entry 'B': unsupported dtype '<\\xFF8'$", True),
    ("non-UTF-8 key byte",
     lambda p: write_members(p, {"B": npy_bytes(B_TEXT % ("False", "'n\xe9': 1, "), B_DATA)}),
     r"^npz: entry 'B': the npy header holds the key 'n\\xE9'; ", None),
    ("stored member claiming 3 GB",
     lambda p: set_claimed_size(write_npz(p, **basis_dict()), "B.npy", 3_000_000_000, compressed_too=True),
     r"^npz: ", None),
    ("deflated member claiming 3 GB",
     lambda p: set_claimed_size(write_npz(p, np.savez_compressed, **basis_dict()), "B.npy", 3_000_000_000),
     r"^npz: '.*': entry 'B': the archive claims 3000000000 bytes, but its \d+ stored bytes cannot hold more "
     r"than \d+$", None),
    ("npy header claiming 3.2 GB",
     lambda p: write_members(p, {"B": npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (20000, 20000), }",
                                                B_DATA)}, zipfile.ZIP_DEFLATED),
     r"^npz: entry 'B': holds 576 bytes of data, but its header describes 400000000 elements of 8 bytes "
     r"\(3200000000 bytes\)$", True),
]


@pytest.mark.parametrize("name, build, message, numpy_too", ARCHIVES, ids=[a[0] for a in ARCHIVES])
def test_corrupted_archives_are_refused_with_the_readers_error(tmp_path, name, build, message, numpy_too):
    path = build(tmp_path / "bad.basis")
    assert os.path.getsize(path) < 4096
    if numpy_too is not None:
        assert numpy_refuses(path) == numpy_too
    with pytest.raises(RuntimeError, match=message):
        s.load(path)
    # The undamaged archive loads.
    s.load(write_npz(tmp_path / "good.basis", **basis_dict()))


def test_a_repeated_key_is_not_read_as_either_value(tmp_path):
    # NumPy keeps the last value, so this B is C-ordered to NumPy; reading the first would transpose it.
    path = write_members(tmp_path / "r.basis", {"B": npy_bytes(B_TEXT % ("True", "'fortran_order': False, "), B_DATA)})
    with np.load(path) as f:
        np.testing.assert_array_equal(f["B"], translation(8))
    with pytest.raises(RuntimeError, match="repeats the key"):
        s.load(path)


def test_a_path_with_an_embedded_nul_is_refused(tmp_path):
    good = write_npz(tmp_path / "good.basis", **basis_dict())
    with pytest.raises(ValueError, match=r"^subspace::load: path contains an embedded null byte$"):
        s.load(good + "\0x")
    with pytest.raises(ValueError, match=r"^subspace::load: path contains an embedded null byte$"):
        s.load("\0" + good)


MEMORY_SCRIPT = r"""
import resource, sys
def peak_kb():
    # This process's own peak: ru_maxrss would also count the parent it was forked from.
    return [l for l in open("/proc/self/status") if l.startswith("VmHWM")][0].split()[1]
limit = int(sys.argv[1])
import _quoril as q
print("rest_kb", peak_kb())
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for path in sys.argv[2:]:
    try:
        q.subspace.load(path)
        print("loaded", path)
    except RuntimeError as e:
        print("refused", str(e).splitlines()[0][:200])
print("peak_kb", peak_kb())
"""


def address_space_kb():
    """Address space the interpreter holds once the module is imported (the limit's floor)."""
    code = "import _quoril\nprint([l for l in open('/proc/self/status') if l.startswith('VmSize')][0].split()[1])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return int(out.stdout.strip())


def test_claimed_sizes_cost_no_memory_under_an_address_space_limit(tmp_path):
    files = [
        set_claimed_size(write_npz(tmp_path / "a.basis", **basis_dict()), "B.npy", 3_000_000_000,
                         compressed_too=True),
        set_claimed_size(write_npz(tmp_path / "b.basis", np.savez_compressed, **basis_dict()), "B.npy",
                         3_000_000_000),
        write_members(tmp_path / "c.basis",
                      {"B": npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (20000, 20000), }", B_DATA)},
                      zipfile.ZIP_DEFLATED),
    ]
    # An ignored member of 512 MB of zeros, deflated into half a megabyte, beside a good basis.
    big = tmp_path / "big.basis"
    with zipfile.ZipFile(big, "w", zipfile.ZIP_DEFLATED) as z:
        for key, value in basis_dict().items():
            buf = io.BytesIO()
            np.lib.format.write_array(buf, value)
            z.writestr(key + ".npy", buf.getvalue())
        with z.open("notes.npy", "w", force_zip64=True) as f:
            f.write(npy_bytes("{'descr': '|u1', 'fortran_order': False, 'shape': (536870912,), }", b""))
            chunk = bytes(1 << 20)
            for _ in range(512):
                f.write(chunk)
    assert big.stat().st_size < 1 << 20
    files.append(str(big))
    for path in files[:3]:
        assert os.path.getsize(path) < 4096

    # 512 MB of address space above what the interpreter and the module hold at rest.
    limit = (address_space_kb() << 10) + (512 << 20)
    script = tmp_path / "load.py"
    script.write_text(MEMORY_SCRIPT)
    out = subprocess.run([sys.executable, str(script), str(limit)] + files, capture_output=True, text=True,
                         timeout=300, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    rest, *lines = out.stdout.splitlines()
    assert [l.split()[0] for l in lines[:4]] == ["refused", "refused", "refused", "loaded"], lines
    assert all(l.split()[1] == "npz:" for l in lines[:3]), lines
    # The peak resident memory grows far less than any of the claimed sizes,
    # whatever the interpreter and its packages hold at rest.
    assert int(lines[4].split()[1]) - int(rest.split()[1]) < 100_000, (rest, lines[4])


# ---- bad calls ------------------------------------------------------------------------------------------------------

def two_body_world(tmp_path, **kw):
    """A world with a falling control body and a second body the bad calls aim at."""
    basis = s.load(write_npz(tmp_path / "t.basis", **basis_dict()))
    w = q.World(timestep=0.01, **kw)
    control = s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis)
    target = s.add_hex_body(w, q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1)), MATERIAL, 500.0, basis)
    return w, control, target


def other_world_handle():
    other = q.World()
    return [q.fem.add_hex_solid(other, cube(), MATERIAL, 1000.0) for _ in range(6)][-1]


def bad_calls(tmp_path, w, control, target, muscle):
    """name, call, exception, message."""
    good = np.array([[1.0, 0.0, 0.0]])
    nan, inf = float("nan"), float("inf")
    twelve = s.load(write_npz(tmp_path / "n12.basis", **basis_dict(12)))
    zero = s.load(write_npz(tmp_path / "zero.basis", **basis_dict(B=np.zeros((24, 3)))))
    off_layout = s.load(write_npz(tmp_path / "off.basis", **broken_handles(cube().vertices, 6, 1)))
    tet = q.make_tet_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], float),
                          np.array([[0, 1, 2, 3]], np.int32))
    tet_off_layout = s.load(write_npz(tmp_path / "toff.basis", **broken_handles(tet.vertices, 3, 11)))
    particles = np.array([[x, y, z] for x in (3.0, 3.05) for y in (0.0, 0.05) for z in (1.0, 1.05)])
    group_major = r"handles basis is not group-major B\[3i\+c, 12k\+3j\+c\] = w_k\(i\) \* aug_j\(i\) "
    count = r"^subspace muscle: muscle fiber field has 2 directions, expected 1 \(uniform\) or num_elements \(1\)$"
    return [
        ("never-returned handle", lambda: s.add_muscle(w, 4321, good, 1.0), RuntimeError,
         r"^Entity\{4321\} is not an entity of this world$"),
        ("another world's handle", lambda: s.add_muscle(w, other_world_handle(), good, 1.0), RuntimeError,
         r"^Entity\{5\} is not an entity of this world$"),
        ("a muscle as the body", lambda: s.add_muscle(w, muscle, good, 1.0), ValueError,
         rf"^subspace::add_muscle: Entity\{{{muscle}\}} is neither a subspace body nor a linear hex or tet FEM "
         r"solid$"),
        ("NaN gain", lambda: s.add_muscle(w, target, good, nan), ValueError,
         r"^subspace::add_muscle: muscle stiffness must be finite and >= 0, got nan$"),
        ("infinite gain", lambda: s.add_muscle(w, target, good, inf), ValueError,
         r"^subspace::add_muscle: muscle stiffness must be finite and >= 0, got inf$"),
        ("negative gain", lambda: s.add_muscle(w, target, good, -2.0), ValueError,
         r"^subspace::add_muscle: muscle stiffness must be finite and >= 0, got -2$"),
        ("gain whose energy overflows", lambda: s.add_muscle(w, target, good, 1e300), ValueError,
         r"^subspace::add_muscle: muscle stiffness 1e\+300 gives fibre forces that overflow the energy \(it must "
         r"stay below 1\.341e\+154\)$"),
        ("spring pin on a subspace body",
         lambda: q.boundary_conditions.pin_to_target(w, target, [0, 1], np.zeros((2, 3)), 10.0), ValueError,
         r"^boundary_conditions::pin_to_target: Entity\{1\} is a subspace body, whose DOFs are not per-vertex "
         r"positions -- a spring pin needs a body whose vertices ARE nodal DOFs \(FEM solid, shell, rod\)\. Bond a "
         r"reduced or affine body with boundary_conditions::attach instead\.$"),
        ("attach whose bond force overflows",
         lambda: q.boundary_conditions.attach(w, target, [0, 1], control, 1e200), ValueError,
         r"^boundary_conditions::attach: stiffness 1e\+200 gives a bond force that overflows the energy \(it must "
         r"stay below 1\.341e\+154\)$"),
        ("stitching a subspace follower", lambda: q.boundary_conditions.stitch(w, target, [0], control), ValueError,
         r"^stitch: follower Entity\{1\} is a subspace body, whose DOFs are not per-vertex positions; a stitch "
         r"follower must be a FEM solid, shell or rod \(bond other bodies with attach\)$"),
        ("NaN direction", lambda: s.add_muscle(w, target, np.array([[nan, 0.0, 1.0]]), 1.0), ValueError,
         r"^subspace muscle: muscle fiber direction is not finite$"),
        ("infinite direction", lambda: s.add_muscle(w, target, np.array([[inf, 0.0, 0.0]]), 1.0), ValueError,
         r"^subspace muscle: muscle fiber direction is not finite$"),
        ("zero direction", lambda: s.add_muscle(w, target, np.zeros((1, 3)), 1.0), ValueError,
         r"^subspace muscle: muscle fiber direction is \(near\) zero$"),
        ("near-zero direction", lambda: s.add_muscle(w, target, np.array([[0.0, 1e-13, 0.0]]), 1.0), ValueError,
         r"^subspace muscle: muscle fiber direction is \(near\) zero$"),
        ("two directions on one element", lambda: s.add_muscle(w, target, np.eye(3)[:2], 1.0), ValueError, count),
        ("NaN actuation", lambda: s.set_actuation(w, muscle, nan), ValueError,
         r"^subspace::set_actuation: value must be finite$"),
        ("infinite actuation", lambda: s.set_actuation(w, muscle, -inf), ValueError,
         r"^subspace::set_actuation: value must be finite$"),
        ("basis of another node count", lambda: s.add_hex_body(w, cube(), MATERIAL, 1000.0, twelve), ValueError,
         r"^subspace::add_hex_body: basis num_nodes \(12\) does not match world body num_nodes \(8\)$"),
        ("all-zero basis", lambda: s.add_hex_body(w, cube(), MATERIAL, 1000.0, zero), ValueError,
         r"^subspace::add_hex_body: basis B is all zeros, so the body could not move$"),
        # What the first step would refuse, refused where it is given.
        ("handles basis off the group-major layout", lambda: s.add_hex_body(w, cube(), MATERIAL, 1000.0, off_layout),
         ValueError, r"^subspace::add_hex_body: " + group_major + r"\(node 6, handle 0\)$"),
        ("tet handles basis off the group-major layout",
         lambda: s.add_tet_body(w, tet, MATERIAL, 1000.0, tet_off_layout), ValueError,
         r"^subspace::add_tet_body: " + group_major + r"\(node 3, handle 0\)$"),
        ("particles beside modal bodies",
         lambda: q.mpm.add_mpm_particles(w, particles, 1e-4, q.mpm.MpmMaterial(), cell_size=0.1), ValueError,
         r"^mpm::add_mpm_particles: MPM particles cannot share a world with a subspace body on the generic "
         r"\(reduced-block\) path \(the world already has Entity\{0\}, whose basis_kind is \"modal\" with r_modal 3 "
         r"and num_handles 0\): the particle grid is resized before every step"),
        ("pin_face", lambda: q.fem.pin_face(w, target, 2, 0.0), ValueError,
         r"^fem::pin_face: Entity\{1\} is a subspace body: it moves as x0 \+ B z, so pin it in its basis"),
        ("set_velocity", lambda: q.fem.set_velocity(w, target, np.ones((8, 3))), ValueError,
         r"^fem::set_velocity: Entity\{1\} is a subspace body: it starts at rest"),
        ("apply_affine_transform", lambda: q.fem.apply_affine_transform(w, target, np.eye(3), [0.0, 0.0, 1.0]),
         ValueError, r"^fem::apply_affine_transform: Entity\{1\} is a subspace body: it starts from the rest mesh"),
    ]


def test_bad_calls_are_refused_at_the_call_and_the_world_steps_as_a_control_world(tmp_path):
    w, control, target = two_body_world(tmp_path)
    muscle = s.add_muscle(w, target, np.array([[0.0, 0.0, 1.0]]), 10.0)
    s.set_actuation(w, muscle, 0.5)
    reference, _, ref_target = two_body_world(tmp_path)
    ref_muscle = s.add_muscle(reference, ref_target, np.array([[0.0, 0.0, 1.0]]), 10.0)
    s.set_actuation(reference, ref_muscle, 0.5)
    alive = (s.num_bodies(w), s.num_muscles(w, target), s.num_muscles(w, control), w.entity_count, w.structure_stamp)
    for name, call, error, message in bad_calls(tmp_path, w, control, target, muscle):
        with pytest.raises(error, match=message):
            call()
        assert (s.num_bodies(w), s.num_muscles(w, target), s.num_muscles(w, control), w.entity_count,
                w.structure_stamp) == alive, name
        assert s.actuation(w, muscle) == 0.5, name
        np.testing.assert_array_equal(q.fem.read_positions(w, target), cube().vertices)
    assert s.num_muscles(w, 4321) == 0
    for _ in range(3):
        w.step()
        reference.step()
    for body, ref in ((control, 0), (target, ref_target)):
        np.testing.assert_array_equal(s.read_state(w, body), s.read_state(reference, ref))
        np.testing.assert_array_equal(s.deformed_positions(w, body), s.deformed_positions(reference, ref))
    assert s.read_state(w, control)[2] < 0.0  # the control body falls


def test_a_stitch_onto_a_subspace_anchor_is_refused_at_the_call(tmp_path):
    # The dense basis lifts every point through all of the body's coordinates; a stitch eliminates onto nodes.
    def scene():
        w, control, target = two_body_world(tmp_path)
        follower = q.fem.add_hex_solid(w, cube(), MATERIAL, 1000.0)
        return w, control, target, follower

    reference, *_ = scene()
    w, control, target, follower = scene()
    with pytest.raises(ValueError, match=rf"^stitch: anchor Entity\{{{target}\}} lifts points with a rest offset or a "
                                         r"dense basis \(subspace\), which a stitch cannot eliminate onto; bond it with "
                                         r"attach \(a penalty bond\) instead$"):
        q.boundary_conditions.stitch(w, follower, [0, 1], target)
    assert not w.alive(follower + 1) and w.structure_stamp == reference.structure_stamp
    for _ in range(2):
        w.step()
        reference.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, follower), q.fem.read_positions(reference, follower))
    assert s.read_state(w, control)[2] < 0.0  # the control body falls


def test_precompute_operators_hold_no_nan(tmp_path):
    mesh = q.make_beam_tet_mesh((1.0, 0.5, 0.5), (2, 1, 1))
    w = q.World()
    body = q.fem.add_tet_solid(w, mesh, MATERIAL, 1000.0)
    # Huge but finite directions are normalised, not overflowed.
    s.add_muscle(w, body, np.array([[1e300, 1e300, 0.0]]), 2.0)
    for fn in (s.fem_muscle_stiffness_matrix, s.fem_rest_operator):
        A = fn(w)
        assert np.isfinite(A.data).all() and A.nnz > 0
    A = s.fem_muscle_stiffness_matrix(w).toarray()
    assert np.linalg.eigvalsh(A).min() > -1e-10 * np.abs(A).max()
    # A gain that overflows the operator (k w |grad N|^2 grows with the element size) is refused instead of
    # returned as infinities.
    big = q.World()
    huge = q.fem.add_tet_solid(big, q.make_beam_tet_mesh((100.0, 50.0, 50.0), (2, 1, 1)), MATERIAL, 1000.0)
    s.add_muscle(big, huge, np.array([[0.0, 0.0, 1.0]]), 1e308)
    for fn in (s.fem_muscle_stiffness_matrix, s.fem_rest_operator):
        with pytest.raises(ValueError, match=r"^subspace::precompute muscle operator: the muscle stiffness overflows "
                                             r"the operator \(not finite at row \d+, column \d+\)$"):
            fn(big)


@pytest.mark.parametrize("saver", [np.savez, np.savez_compressed], ids=["stored", "deflated"])
def test_randomly_damaged_archives_numpy_refuses_are_refused(tmp_path, saver):
    # NumPy's reader is the oracle: every damaged archive it refuses is refused here too, always with the
    # reader's own error. (An archive NumPy refuses only for a zip feature it does not implement is no oracle.)
    good = open(write_npz(tmp_path / "good.basis", saver, **basis_dict()), "rb").read()
    rng = np.random.default_rng(2026)
    path = tmp_path / "damaged.basis"
    refused_by_numpy = 0
    for _ in range(600):
        data = bytearray(good)
        for _ in range(int(rng.integers(1, 4))):
            data[int(rng.integers(len(data)))] ^= 1 << int(rng.integers(8))
        path.write_bytes(bytes(data))
        try:
            with np.load(path) as f:
                for key in basis_dict():
                    f[key]
            continue
        except NotImplementedError:
            continue
        except Exception:
            refused_by_numpy += 1
        with pytest.raises(RuntimeError):
            s.load(str(path))
    assert refused_by_numpy > 300


# ---- rank-deficient bases -------------------------------------------------------------------------------------------

def first_dependent_column(B, tol=1e-7):
    """The first column with less than `tol` of its length outside the span of the columns before it (NumPy's
    least squares as the oracle), or None."""
    for j in range(B.shape[1]):
        b = B[:, j]
        scale = np.abs(b).max()
        if scale == 0.0:
            return j
        b = b / scale
        if j == 0:
            continue
        prev = B[:, :j] / np.abs(B[:, :j]).max(axis=0)
        residual = b - prev @ np.linalg.lstsq(prev, b, rcond=None)[0]
        if np.linalg.norm(residual) < tol * np.linalg.norm(b):
            return j
    return None


def rank_cases():
    """name, B (24 rows: the cube's 8 nodes), the column the refusal names, the message's reason."""
    t = translation(8)
    tx, ty, tz = t.T
    rng = np.random.default_rng(7)
    wobble = rng.standard_normal(24)
    dependent = r"depends linearly on the columns before it \(only [^)]* of its length lies outside their span, " \
                r"below 1e-07\)"
    zero = r"is zero on every node of the mesh's elements"
    return [
        ("zero column", np.column_stack([tx, ty, np.zeros(24)]), 2, zero),
        ("zero column before a dependent one", np.column_stack([tx, np.zeros(24), tx]), 1, zero),
        ("repeated column", np.column_stack([tx, ty, tz, ty]), 3, dependent),
        ("dependent column", np.column_stack([tx, ty, tz, tx - 2.5 * tz]), 3, dependent),
        ("near-duplicate (1e-12)", np.column_stack([tx, ty, tx + 1e-12 * wobble]), 2, dependent),
        ("dependent column among large ones", 1e150 * np.column_stack([tx, ty, 3.0 * ty]), 2, dependent),
        ("more columns than the nodes can take", rng.standard_normal((24, 25)), 24, dependent),
        ("scaled by 1e-300", 1e-300 * t, 0, r"is too small \(its squared norm underflows\)"),
    ]


@pytest.mark.parametrize("name, B, column, reason", rank_cases(), ids=[c[0] for c in rank_cases()])
def test_rank_deficient_bases_are_refused_at_the_call_naming_the_first_dependent_column(tmp_path, name, B,
                                                                                         column, reason):
    # Independent oracles for the column the table names: NumPy's least squares, or NumPy's own squared norm.
    if "small" in reason:
        assert B[:, column] @ B[:, column] < np.finfo(float).tiny
    else:
        assert first_dependent_column(B) == column
    basis = s.load(write_npz(tmp_path / "rank.basis", **basis_dict(B=B)))
    w, control, target = two_body_world(tmp_path)
    reference, _, ref_target = two_body_world(tmp_path)
    with pytest.raises(ValueError, match=rf"^subspace::add_hex_body: basis B column {column} {reason}"):
        s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis)
    assert s.num_bodies(w) == 2
    for _ in range(2):
        w.step()
        reference.step()
    for body, ref in ((control, 0), (target, ref_target)):
        np.testing.assert_array_equal(s.read_state(w, body), s.read_state(reference, ref))
    assert s.read_state(w, control)[2] < 0.0  # the control body falls


def test_tet_bodies_refuse_a_dependent_basis_too(tmp_path):
    mesh = q.make_beam_tet_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    n = mesh.vertices.shape[0]
    t = translation(n)
    B = np.column_stack([t, t[:, 1] + t[:, 2]])
    basis = s.load(write_npz(tmp_path / "tet.basis", **basis_dict(n, B=B)))
    w = q.World()
    with pytest.raises(ValueError, match=r"^subspace::add_tet_body: basis B column 3 depends linearly"):
        s.add_tet_body(w, mesh, MATERIAL, 1000.0, basis)
    assert s.num_bodies(w) == 0


def test_a_column_that_moves_only_a_node_no_element_uses_is_refused(tmp_path):
    mesh = q.make_hex_mesh(np.vstack([cube().vertices, [[5.0, 5.0, 5.0]]]), cube().hexes)
    spare = np.zeros(27)
    spare[24] = 1.0
    B = np.column_stack([translation(9), spare])
    w = q.World()
    with pytest.raises(ValueError, match=r"^subspace::add_hex_body: basis B column 3 is zero on every node of the "
                                         r"mesh's elements"):
        s.add_hex_body(w, mesh, MATERIAL, 1000.0, s.load(write_npz(tmp_path / "spare.basis", **basis_dict(9, B=B))))
    assert s.num_bodies(w) == 0


def test_well_conditioned_bases_are_accepted_whatever_their_scale(tmp_path):
    # Scale is not rank: a uniformly tiny basis, columns of unlike lengths, or columns nearly (but not
    # numerically) dependent give a body that steps and falls as the plain translation basis does.
    t = translation(8)
    rng = np.random.default_rng(3)
    wobble = rng.standard_normal(24)
    bases = {
        "translation": t,
        "columns scaled 1e-3, 1, 1e3": t * np.array([1e-3, 1.0, 1e3]),
        "uniformly 1e-10": 1e-10 * t,
        "a column 1e-5 off a repeat": np.column_stack([t, t[:, 2] + 1e-5 * wobble]),
    }
    drops = {}
    for name, B in bases.items():
        assert first_dependent_column(B) is None, name
        w = q.World(timestep=0.01)
        body = s.add_hex_body(w, cube(), MATERIAL, 1000.0, s.load(write_npz(tmp_path / "ok.basis", **basis_dict(B=B))))
        w.step()
        assert w.last_report().converged, name
        drops[name] = s.deformed_positions(w, body)[:, 2].mean() - cube().vertices[:, 2].mean()
    for name, drop in drops.items():
        assert drop == pytest.approx(drops["translation"], rel=1e-6), name
    assert drops["translation"] < 0.0


def test_an_attach_whose_nodes_lie_outside_the_anchor_is_refused_at_the_call(tmp_path):
    def world():
        w, control, target = two_body_world(tmp_path)
        mesh = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))
        mesh = q.make_hex_mesh(mesh.vertices + [0.5, 0.0, 0.0], mesh.hexes)  # holds the target's nodes at x = 1 only
        anchor = q.fem.add_hex_solid(w, mesh, MATERIAL, 1000.0)
        q.fem.pin_face(w, anchor, 0, 1.5)
        return w, control, target, anchor

    reference, ref_control, ref_target, ref_anchor = world()
    w, control, target, anchor = world()
    alive = [h for h in range(16) if w.alive(h)]
    # Node 0 sits at the origin, 0.5 m outside the anchor; the first step would refuse the bond.
    with pytest.raises(ValueError, match=r"^fem::locate_rest_points: point 0 lies inside no rest element of the "
                                         r"body$"):
        q.boundary_conditions.attach(w, target, [0, 1], anchor)
    assert [h for h in range(16) if w.alive(h)] == alive
    nodes_inside = [i for i, x in enumerate(q.fem.read_positions(w, target)) if x[0] > 0.5]
    q.boundary_conditions.attach(w, target, nodes_inside, anchor)
    q.boundary_conditions.attach(reference, ref_target, nodes_inside, ref_anchor)
    for _ in range(3):
        w.step()
        reference.step()
    np.testing.assert_array_equal(s.read_state(w, target), s.read_state(reference, ref_target))
    np.testing.assert_array_equal(s.read_state(w, control), s.read_state(reference, ref_control))
    assert s.read_state(w, control)[2] < 0.0  # the control body falls


# ---- pairings the first step refuses --------------------------------------------------------------------------------

PARTICLES = np.array([[x, y, z] for x in (3.0, 3.05) for y in (0.0, 0.05) for z in (1.0, 1.05)])
GRID = ("the particle grid is resized before every step, which moves the reduced coordinates that {} contact surface, "
        "lifts and boundary conditions address. Simulate them in separate worlds, or give the subspace body a "
        "handles basis (basis_kind \"handles\").")


def add_particles(w, _):
    return q.mpm.add_mpm_particles(w, PARTICLES, 1e-4, q.mpm.MpmMaterial(), cell_size=0.1)


def add_body(kind):
    def add(w, tmp_path):
        d = handles_dict(cube().vertices) if kind == "handles" else basis_dict()
        return s.add_hex_body(w, cube(), MATERIAL, 1000.0, s.load(write_npz(tmp_path / f"{kind}.basis", **d)))
    return add


# (name, first adder, second adder, message; None: both are taken and the world steps)
PAIRINGS = [
    ("a modal body beside particles", add_particles, add_body("modal"),
     "subspace::add_hex_body: this basis (basis_kind \"modal\", r_modal 3, num_handles 0) puts the body on the "
     "generic (reduced-block) path, which cannot share a world with MPM particles (the world already has "
     "Entity{0}): " + GRID.format("the body's")),
    ("particles beside a modal body", add_body("modal"), add_particles,
     "mpm::add_mpm_particles: MPM particles cannot share a world with a subspace body on the generic (reduced-block) "
     "path (the world already has Entity{0}, whose basis_kind is \"modal\" with r_modal 3 and num_handles 0): " +
     GRID.format("its")),
    ("a handles body beside particles", add_particles, add_body("handles"), None),
    ("particles beside a handles body", add_body("handles"), add_particles, None),
]


@pytest.mark.parametrize("first, second, message", [p[1:] for p in PAIRINGS], ids=[p[0] for p in PAIRINGS])
def test_generic_bodies_and_particles_are_refused_at_the_second_add(tmp_path, first, second, message):
    def start():
        w = q.World(timestep=0.01)
        return w, first(w, tmp_path)

    def height(w, body):
        return (q.mpm.read_particles(w) if first is add_particles else q.fem.read_positions(w, body))[:, 2].min()

    control, control_body = start()
    control.step()
    w, body = start()
    count, stamp, z0 = w.entity_count, w.structure_stamp, height(w, body)
    if message is None:
        second(w, tmp_path)
        assert w.entity_count == count + 1
        w.step()
        assert w.last_report().converged
        assert height(w, body) < z0
        return
    with pytest.raises(ValueError) as info:
        second(w, tmp_path)
    assert str(info.value) == message
    assert (w.entity_count, w.structure_stamp, height(w, body)) == (count, stamp, z0)
    w.step()
    assert height(w, body) == height(control, control_body) < z0  # it falls as if the call was never made


def test_a_stitch_onto_a_subspace_body_is_refused_at_the_call(tmp_path):
    # The anchor's lift carries a rest offset and a dense basis, which no elimination row can hold.
    basis = s.load(write_npz(tmp_path / "t.basis", **basis_dict()))

    def start(anchor_kind):
        w = q.World(timestep=0.01)
        anchor = (s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis) if anchor_kind == "subspace"
                  else q.fem.add_hex_solid(w, cube(), MATERIAL, 1000.0))
        follower = q.fem.add_hex_solid(w, cube(), MATERIAL, 500.0)
        return w, anchor, follower

    w, anchor, follower = start("subspace")
    control, control_anchor, control_follower = start("subspace")
    count, stamp = w.entity_count, w.structure_stamp
    with pytest.raises(ValueError) as info:
        q.boundary_conditions.stitch(w, follower, [0, 1], anchor)
    assert str(info.value) == (f"stitch: anchor Entity{{{anchor}}} lifts points with a rest offset or a dense basis "
                               "(subspace), which a stitch cannot eliminate onto; bond it with attach (a penalty "
                               "bond) instead")
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    w.step()
    control.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, follower), q.fem.read_positions(control, control_follower))
    np.testing.assert_array_equal(s.read_state(w, anchor), s.read_state(control, control_anchor))
    assert s.read_state(w, anchor)[2] < 0.0  # it falls
    # The same stitch onto a FEM body is taken and holds.
    w, anchor, follower = start("fem")
    q.boundary_conditions.stitch(w, follower, [0, 1], anchor)
    w.step()
    np.testing.assert_allclose(q.fem.read_positions(w, follower)[:2], q.fem.read_positions(w, anchor)[:2],
                               atol=1e-12)
