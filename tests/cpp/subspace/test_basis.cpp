// The .basis archive: NumPy-written archives read (both savers, both storage
// orders, every scalar shape, npy header versions 1 and 2), refusals with
// their messages, our writer read back by NumPy, and record equality.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subspace/basis.hpp"
#include "subspace/npz_archive.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

// The record the Python side writes: N = 4, r = 2, B(i, j) = i + 0.01 j + 0.25.
Basis expected_basis(const std::string& kind = "modal") {
    // Must agree with base() in the Python script below, since loaded records are compared with
    // this one by operator==.
    Basis b;
    b.num_nodes = 4;
    b.r_modal = 2;
    b.x0.resize(12);
    for (int i = 0; i < 12; ++i) b.x0[i] = 0.5 * i;
    b.B.resize(12, 2);
    // The sum is written in the same order as in the script, so both sides round alike and the
    // doubles are identical. Reordering the terms could change a last bit and fail the exact
    // comparison.
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 2; ++j) b.B(i, j) = i + 0.01 * j + 0.25;
    b.basis_kind = kind;
    for (int k = 0; k < 32; ++k) b.mesh_hash[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k);
    return b;
}

// One archive to write and the outcome of loading it. The name becomes the file name, so two cases
// must not share one.
struct ArchiveCase {
    const char* name;
    // The text is pasted between double quotes in the script and run by exec, so it must not hold
    // a double quote itself. It can rebind d, saver or post, which the script resets for each
    // case.
    const char* edit;     // Python statements changing the dict d (or the saver)
    const char* message;  // "" = loads; a trailing '*' = prefix of the message; a leading '~' = part of it
    // The basis_kind expected after a successful load; cases that are refused don't use it.
    const char* kind = "modal";
};

// The fixture writes the archives from this table and the test loads them from it, so a new row
// needs no other change. The overflow rows work in 64 bits: 2 + 12 * 2^28 = 3221225474 columns,
// past the 32-bit range, while -12 + 12 * 1 = 0 columns tests the lower end.
const std::vector<ArchiveCase>& archive_cases() {
    static const std::vector<ArchiveCase> cases = {
        {"savez", "", ""},
        {"savez_compressed", "saver = np.savez_compressed", ""},
        {"fortran_B", "d['B'] = np.asfortranarray(d['B']); assert not d['B'].flags.c_contiguous", ""},
        {"zero_d_scalars", "d['num_nodes'] = np.array(4, np.int32); d['r_modal'] = np.array(2, np.int32); "
                           "d['num_handles'] = np.array(0, np.int32)", ""},
        {"one_by_one_scalars", "d['num_nodes'] = np.array([[4]], np.int32)", ""},
        {"uint32_scalar", "d['r_modal'] = np.array([2], np.uint32)", ""},
        {"x0_n_by_3", "d['x0'] = d['x0'].reshape(4, 3)", ""},
        {"x0_fortran_n_by_3", "d['x0'] = np.asfortranarray(d['x0'].reshape(4, 3))", ""},
        {"extra_entry", "d['notes'] = np.zeros(5)", ""},
        {"empty_kind", "d['basis_kind'] = np.zeros(0, np.uint8)", "", ""},
        {"int8_kind", "d['basis_kind'] = np.frombuffer(b'modal', np.int8)", ""},
        {"npy_version_2", "saver = save_v2", ""},
        {"int64_scalar", "d['num_nodes'] = np.array([4], np.int64)",
         "subspace::load: entry 'num_nodes' wrong dtype size"},
        {"two_element_scalar", "d['num_nodes'] = np.array([4, 4], np.int32)",
         "subspace::load: entry 'num_nodes' is not a scalar (size 2)"},
        {"float32_scalar", "d['r_modal'] = np.array([2.0], np.float32)",
         "subspace::load: entry 'r_modal' must be a little-endian integer of 4 bytes, got '<f4'"},
        {"big_endian_scalar", "d['num_handles'] = np.array([0], '>i4')",
         "subspace::load: entry 'num_handles' must be a little-endian integer of 4 bytes, got '>i4'"},
        {"kind_fixed_width_string", "d['basis_kind'] = np.array(b'handles')",
         "subspace::load: 'basis_kind' wrong dtype"},
        {"hash_31_bytes", "d['mesh_hash'] = np.zeros(31, np.uint8)", "subspace::load: 'mesh_hash' must be uint8[32]"},
        {"hash_int32", "d['mesh_hash'] = np.zeros(32, np.int32)", "subspace::load: 'mesh_hash' must be uint8[32]"},
        {"zero_nodes", "d['num_nodes'] = np.array([0], np.int32)", "subspace::load: non-positive shape"},
        {"zero_columns", "d['r_modal'] = np.array([-12], np.int32); d['num_handles'] = np.array([1], np.int32)",
         "subspace::load: non-positive shape"},
        {"columns_overflow_32_bits", "d['num_handles'] = np.array([1 << 28], np.int32)",
         "subspace::load: a basis of 3 * num_nodes = 12 rows and r_modal + 12 * num_handles = 3221225474 columns "
         "does not fit 32-bit DOF indices"},
        {"rows_overflow_32_bits", "d['num_nodes'] = np.array([1 << 30], np.int32)",
         "subspace::load: a basis of 3 * num_nodes = 3221225472 rows and r_modal + 12 * num_handles = 2 columns "
         "does not fit 32-bit DOF indices"},
        {"x0_wrong_count", "d['x0'] = d['x0'][:11]", "subspace::load: 'x0' shape/dtype mismatch"},
        {"x0_float32", "d['x0'] = d['x0'].astype(np.float32)", "subspace::load: 'x0' shape/dtype mismatch"},
        {"x0_big_endian", "d['x0'] = d['x0'].astype('>f8')",
         "subspace::load: entry 'x0' must be little-endian float64 ('<f8'), got '>f8'"},
        {"x0_int64", "d['x0'] = d['x0'].astype(np.int64)",
         "subspace::load: entry 'x0' must be little-endian float64 ('<f8'), got '<i8'"},
        {"B_float32", "d['B'] = d['B'].astype(np.float32)", "subspace::load: 'B' wrong dtype"},
        {"B_big_endian", "d['B'] = d['B'].astype('>f8')",
         "subspace::load: entry 'B' must be little-endian float64 ('<f8'), got '>f8'"},
        {"B_one_dimensional", "d['B'] = d['B'].ravel()", "subspace::load: 'B' shape != (3*N, r_total)"},
        {"B_column", "d['B'] = d['B'].reshape(24, 1)", "subspace::load: 'B' shape != (3*N, r_total)"},
        {"B_transposed", "d['B'] = np.ascontiguousarray(d['B'].T)", "subspace::load: 'B' shape != (3*N, r_total)"},
        {"missing_B", "del d['B']", "subspace::load: missing entry 'B'"},
        {"missing_num_nodes", "del d['num_nodes']", "subspace::load: missing entry 'num_nodes'"},
        {"truncated_archive", "post = truncate", "npz: cannot read '*"},
        {"short_npy_data", "saver = save_short_B", "npz: entry 'B': holds 184 bytes of data, but its header "
                                                   "describes 24 elements of 8 bytes (192 bytes)"},
        // Damaged archives NumPy refuses too, or reads otherwise than any one reading of the header would.
        {"flipped_bit_in_B", "post = flip_B", "~': member 'B.npy' fails its CRC-32 check (the archive records 0x"},
        {"flipped_bit_in_compressed_B", "saver = np.savez_compressed; post = flip_B", "npz: '*"},
        {"repeated_header_key", "saver = save_repeated_key",
         "npz: entry 'B': the npy header repeats the key 'fortran_order'"},
        {"unknown_header_key", "saver = save_unknown_key",
         "npz: entry 'B': the npy header holds the key 'notes'; only 'descr', 'fortran_order' and 'shape' are "
         "allowed"},
        {"non_utf8_dtype", "saver = save_non_utf8_dtype", "npz: entry 'B': unsupported dtype '<\\xFF8'"},
        {"header_claims_3_GB", "saver = save_huge_shape",
         "npz: entry 'B': holds 192 bytes of data, but its header describes 400000000 elements of 8 bytes "
         "(3200000000 bytes)"},
        {"member_claims_3_GB", "saver = np.savez_compressed; post = claim_3_GB",
         "~': entry 'B': the archive claims 3000000000 bytes, but its "},
    };
    return cases;
}

// Template of the writer script: %CASES% is replaced by one (name, edit) tuple per case. An edit
// changes the dict before saving, picks another saver, or sets post, which damages the finished
// file. flip_B reads the name and extra lengths from the local header to find where the member's
// data begins, then flips one bit near its middle. claim_3_GB changes the uncompressed size in
// both the local header and the central directory, so the two agree with each other and disagree
// with the data.
const char* python_writer = R"PY(
import sys, os, zipfile, io, struct
import numpy as np

def base():
    N, r = 4, 2
    return dict(
        x0=np.arange(3 * N, dtype='<f8') * 0.5,
        B=np.array([[i + 0.01 * j + 0.25 for j in range(r)] for i in range(3 * N)], dtype='<f8'),
        num_nodes=np.array([N], np.int32), r_modal=np.array([r], np.int32), num_handles=np.array([0], np.int32),
        basis_kind=np.frombuffer(b'modal', np.uint8), mesh_hash=np.arange(32, dtype=np.uint8))

def save_v2(f, **d):
    with zipfile.ZipFile(f, 'w') as z:
        for k, v in d.items():
            buf = io.BytesIO()
            np.lib.format.write_array(buf, np.asanyarray(v), version=(2, 0))
            z.writestr(k + '.npy', buf.getvalue())

def save_short_B(f, **d):
    with zipfile.ZipFile(f, 'w') as z:
        for k, v in d.items():
            buf = io.BytesIO()
            np.lib.format.write_array(buf, np.asanyarray(v))
            data = buf.getvalue()
            if k == 'B':
                data = data[:-8]
            z.writestr(k + '.npy', data)

def raw_B(header):
    def saver(f, **d):
        with zipfile.ZipFile(f, 'w', zipfile.ZIP_DEFLATED) as z:
            for k, v in d.items():
                buf = io.BytesIO()
                np.lib.format.write_array(buf, np.asanyarray(v))
                data = buf.getvalue()
                if k == 'B':
                    h = header.encode('latin1')
                    h += b' ' * ((64 - (10 + len(h) + 1) % 64) % 64) + b'\n'
                    data = b'\x93NUMPY\x01\x00' + struct.pack('<H', len(h)) + h + np.ascontiguousarray(v).tobytes()
                z.writestr(k + '.npy', data)
    return saver

save_repeated_key = raw_B("{'descr': '<f8', 'fortran_order': True, 'shape': (12, 2), 'fortran_order': False, }")
save_unknown_key = raw_B("{'descr': '<f8', 'fortran_order': False, 'shape': (12, 2), 'notes': 1, }")
save_non_utf8_dtype = raw_B("{'descr': '<\xff8', 'fortran_order': False, 'shape': (12, 2), }")
save_huge_shape = raw_B("{'descr': '<f8', 'fortran_order': False, 'shape': (20000, 20000), }")

def member_info(path):
    with zipfile.ZipFile(path) as z:
        return z.getinfo('B.npy')

def flip_B(path):
    info = member_info(path)
    with open(path, 'r+b') as f:
        f.seek(info.header_offset + 26)
        n, e = struct.unpack('<HH', f.read(4))
        at = info.header_offset + 30 + n + e + info.compress_size // 2 + 4
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x10]))

def claim_3_GB(path):
    info = member_info(path)
    size = struct.pack('<I', 3000000000)
    with open(path, 'r+b') as f:
        data = bytearray(f.read())
        data[info.header_offset + 22:info.header_offset + 26] = size
        at = data.find(b'PK\x01\x02')
        while at >= 0:
            n = struct.unpack('<H', data[at + 28:at + 30])[0]
            if bytes(data[at + 46:at + 46 + n]) == b'B.npy':
                data[at + 24:at + 28] = size
            at = data.find(b'PK\x01\x02', at + 4)
        f.seek(0)
        f.write(bytes(data))

def truncate(path):
    size = os.path.getsize(path)
    with open(path, 'r+b') as f:
        f.truncate(size // 2)

out = sys.argv[1]
cases = [
%CASES%
]
for name, edit in cases:
    d = base()
    saver = np.savez
    post = None
    exec(edit)
    path = os.path.join(out, name + '.basis')
    with open(path, 'wb') as f:
        saver(f, **d)
    if post:
        post(path)
)PY";

// Writes all archives once for the whole suite, with a single Python run. The static members carry
// the result to each test: a null dir_ means NumPy was not found, and a false written_ means the
// script failed.
class NumpyArchives : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!numpy_available()) return;
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("quoril_basis_" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        // Each entry becomes a line such as ('savez', ""), and an empty edit makes exec do
        // nothing, which leaves the plain np.savez archive.
        std::string list;
        for (const ArchiveCase& c : archive_cases())
            list += "    ('" + std::string(c.name) + "', \"" + c.edit + "\"),\n";
        std::string script = python_writer;
        // 7 is the length of %CASES%. The marker must occur in the template, because replace
        // throws when find returns npos.
        script.replace(script.find("%CASES%"), 7, list);
        TempFile file("writer.py");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before python3 opens the script.
        std::ofstream(file.path()) << script;
        // An uncaught Python exception gives a nonzero exit status, so a single failing edit marks
        // the whole set as not written.
        written_ = std::system(("python3 '" + file.path() + "' '" + dir_->string() + "'").c_str()) == 0;
    }
    static void TearDownTestSuite() {
        // This also runs when the tests were skipped, and then dir_ is still null.
        if (dir_) std::filesystem::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A machine without NumPy skips the tests, but a script that fails where NumPy exists is
        // an error. The order matters, since written_ is false in both situations.
        if (!numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
        ASSERT_TRUE(written_) << "the NumPy writer script failed";
    }
    // Dereferences dir_, so it may be called only from a test that got past SetUp.
    static std::string path_of(const char* name) { return (*dir_ / (std::string(name) + ".basis")).string(); }

    static inline std::filesystem::path* dir_ = nullptr;
    static inline bool written_ = false;
};

TEST_F(NumpyArchives, LoadOrRefuseWithTheMessage) {
    for (const ArchiveCase& c : archive_cases()) {
        SCOPED_TRACE(c.name);
        const std::string message = c.message;
        // The empty message must be handled first, because front() and back() below need at least
        // one character.
        if (message.empty()) {
            const Basis loaded = subspace::load(path_of(c.name));
            EXPECT_TRUE(loaded == expected_basis(c.kind));
            continue;
        }
        try {
            (void)subspace::load(path_of(c.name));
            // Records the failure without throwing or returning, so the remaining cases still run.
            // An exception of another type than runtime_error leaves the loop and fails the test.
            ADD_FAILURE() << "loaded, expected: " << message;
        } catch (const std::runtime_error& e) {
            if (message.front() == '~') {
                // Used where the message starts with the archive's path, which differs from run to
                // run; the part after the '~' may stand anywhere in it.
                EXPECT_NE(std::string(e.what()).find(message.substr(1)), std::string::npos) << e.what();
            } else if (message.back() == '*') {
                // Both sides are cut to the text before the '*'. For "npz: cannot read '*" the
                // first 18 characters are compared and the path and reason after them are left
                // open.
                EXPECT_EQ(std::string(e.what()).substr(0, message.size() - 1), message.substr(0, message.size() - 1));
            } else {
                EXPECT_EQ(std::string(e.what()), message);
            }
        }
    }
}

TEST_F(NumpyArchives, FortranOrderedArraysComeBackInRowMajorOrder) {
    const auto entries = npz::load(path_of("fortran_B"));
    const npz::NpyArray& B = entries.at("B");
    // The shape has to hold before the raw pointer below reads 24 doubles from the data.
    ASSERT_EQ(B.shape, (std::vector<std::uint64_t>{12, 2}));
    const auto* v = reinterpret_cast<const double*>(B.data.data());
    // For i = 3, j = 1 the index is 7 and the value 3.26. The file stores whole columns, so its
    // element 7 is B(7, 0) = 7.25, and a reader that skipped the reordering would fail here.
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_EQ(v[2 * i + j], i + 0.01 * j + 0.25);
    // The reader ignores members that are not arrays; entries that are keep their names.
    EXPECT_EQ(entries.size(), 7u);
}

TEST(BasisArchive, UnreadablePathIsTheReadersError) {
    try {
        (void)subspace::load("/nonexistent/dir/none.basis");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix, so whatever follows the path in the message is
        // left open.
        EXPECT_EQ(std::string(e.what()).rfind("npz: cannot read '/nonexistent/dir/none.basis'", 0), 0u) << e.what();
    }
}

TEST(BasisArchive, PathsWithANulByteAreRefusedNotCutShort) {
    const Basis b = translation_basis(unit_cube_hex().vertices);
    TempFile file("nul.basis");
    subspace::save(file.path(), b);
    // The length 5 is needed because a string built from the bare literal would end at the NUL. A
    // good archive exists under the part before the NUL, so a loader that passed the path on as a
    // C string would succeed and fail this test.
    const std::string cut = file.path() + std::string("\0.bak", 5);
    EXPECT_THROW(
        {
            try {
                (void)subspace::load(cut);
            } catch (const std::invalid_argument& e) {
                // Checks the message, then rethrows so that EXPECT_THROW still sees the exception.
                EXPECT_EQ(std::string(e.what()), "subspace::load: path contains an embedded null byte");
                throw;
            }
        },
        std::invalid_argument);
    TempFile other("nul_written.basis");
    EXPECT_THROW(subspace::save(other.path() + std::string("\0x", 2), b), std::invalid_argument);
    // TempFile only makes up a name, so a file here could come only from a save that cut the path
    // at the NUL.
    EXPECT_FALSE(std::filesystem::exists(other.path()));
    EXPECT_THROW(npz::load(cut), std::invalid_argument);
}

// Only the members asked for are read: another member, even one that fails
// its CRC-32, costs nothing.
TEST(BasisArchive, MembersNotAskedForAreNotRead) {
    TempFile file("selective.basis");
    const double values[3] = {1.0, 2.0, 3.0};
    // Both members hold the same 24 bytes of data; the names alone tell them apart.
    npz::save(file.path(), {{"a", npz::make_array("<f8", 8, {3}, values)}, {"b", npz::make_array("<f8", 8, {3}, values)}});
    std::string bytes;
    {
        // The inner scope closes the input stream before the same file is rewritten.
        std::ifstream in(file.path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The last data byte of member b (stored, so its bytes lie in the file as they are).
    const std::size_t b_local = bytes.find("b.npy");
    // PK 01 02 opens a central directory record. Member b comes after a, so the first such record
    // behind its name follows b's data directly, and the byte before it is the last one of the
    // data.
    const std::size_t b_end = bytes.find(std::string("PK\x01\x02", 4), b_local);
    ASSERT_NE(b_end, std::string::npos);
    // One flipped bit leaves all sizes and headers as they were, so the checksum is the one thing
    // that no longer agrees.
    bytes[b_end - 1] = static_cast<char>(bytes[b_end - 1] ^ 0x01);
    std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << bytes;
    const auto only_a = npz::load(file.path(), {"a"});
    ASSERT_EQ(only_a.size(), 1u);
    // Three doubles of 8 bytes; the npy header is not counted in data.
    EXPECT_EQ(only_a.at("a").data.size(), 24u);
    try {
        (void)npz::load(file.path());
        ADD_FAILURE() << "a member that fails its CRC-32 was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("': member 'b.npy' fails its CRC-32 check"), std::string::npos)
            << e.what();
    }
}

TEST(BasisArchive, WriterOutputLoadsBackEqual) {
    const RowMatX3d rest = unit_cube_hex().vertices;
    // On the cube's 8 nodes these have 3, 24 and 5 columns, so both kinds of basis and several
    // widths make the trip.
    for (const Basis& b : {translation_basis(rest), handles_basis(rest, 2), modal_basis(rest, 5)}) {
        Basis copy = b;
        // The bytes run from 0 to 7 * 31 = 217 without wrapping, so they are all different and a
        // shifted or reordered hash would show.
        for (int k = 0; k < 32; ++k) copy.mesh_hash[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(7 * k);
        TempFile file("roundtrip.basis");
        subspace::save(file.path(), copy);
        EXPECT_TRUE(subspace::load(file.path()) == copy);
        // Saving again replaces the file.
        subspace::save(file.path(), b);
        // b and copy differ in their mesh hash, so equality with b proves that the second save
        // took effect.
        EXPECT_TRUE(subspace::load(file.path()) == b);
    }
}

TEST(BasisArchive, DefaultRecordIsWrittenButRefusedOnLoad) {
    TempFile file("default.basis");
    // An empty record is consistent with itself, 0 nodes with 0 rows and 0 columns, which is what
    // the writer checks. The reader also asks for a positive shape, so this file can be written
    // but not loaded.
    subspace::save(file.path(), Basis{});
    expect_throw_message<std::runtime_error>([&] { (void)subspace::load(file.path()); },
                                             "subspace::load: non-positive shape");
}

TEST(BasisArchive, WriterRefusesInconsistentRecords) {
    TempFile file("bad.basis");
    Basis b = translation_basis(unit_cube_hex().vertices);
    Basis short_x0 = b;
    // The cube has 8 nodes, so x0 needs 24 entries and 23 is one short.
    short_x0.x0.conservativeResize(23);
    expect_throw_message<std::invalid_argument>([&] { subspace::save(file.path(), short_x0); },
                                                "subspace::save: x0.size() != 3*N");
    Basis wide = b;
    // The counters now promise 3 + 12 = 15 columns while B still has 3.
    wide.num_handles = 1;
    expect_throw_message<std::invalid_argument>([&] { subspace::save(file.path(), wide); },
                                                "subspace::save: B shape inconsistent with metadata");
    Basis short_rows = b;
    // 21 rows would fit 7 nodes, but num_nodes still says 8.
    short_rows.B.conservativeResize(21, 3);
    expect_throw_message<std::invalid_argument>([&] { subspace::save(file.path(), short_rows); },
                                                "subspace::save: B shape inconsistent with metadata");
    // The refusals must come before the file is created, or a bad record would leave a file behind
    // or destroy an older one.
    EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(BasisArchive, NumpyReadsTheWriterOutputWithItsDtypesShapesAndOrder) {
    if (!numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    Basis b = handles_basis(unit_cube_hex().vertices, 1);
    b.r_modal = 2;
    // One handle gives 12 columns and the two modal ones come after them, 14 in all.
    // conservativeResize keeps the first 12 and leaves the new ones uninitialised, so the loop
    // below has to fill them.
    b.B.conservativeResize(Eigen::NoChange, 14);
    for (Eigen::Index i = 0; i < b.B.rows(); ++i) {
        b.B(i, 12) = 1000.0 + i;
        b.B(i, 13) = -0.5 * i;
    }
    // The explicit length keeps the NUL inside the kind, which shows that the writer stores all 8
    // bytes and does not stop at the terminator.
    b.basis_kind = std::string("han\0dles", 8);
    for (int k = 0; k < 32; ++k) b.mesh_hash[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(255 - k);
    TempFile file("numpy_read.basis");
    subspace::save(file.path(), b);

    std::string script = "import numpy as np\nd = np.load('" + file.path() + "')\n";
    // With a single handle every weight is 1, so B holds plain coordinates. Node 6 lies at (1, 1,
    // 1): row 3 * 6 + 1 and column 3 * 2 + 1 pair its y row with the y coordinate and give 1,
    // while column 3 * 2 belongs to the x row and gives 0. Swapped rows and columns would break
    // these lines.
    script += R"PY(
assert sorted(d.files) == sorted(['x0', 'B', 'num_nodes', 'r_modal', 'num_handles', 'basis_kind', 'mesh_hash']), d.files
for k in ['num_nodes', 'r_modal', 'num_handles']:
    assert d[k].dtype == np.dtype('<i4') and d[k].shape == (1,), (k, d[k].dtype, d[k].shape)
assert d['num_nodes'][0] == 8 and d['r_modal'][0] == 2 and d['num_handles'][0] == 1
x0, B = d['x0'], d['B']
assert x0.dtype == np.dtype('<f8') and x0.shape == (24,)
assert B.dtype == np.dtype('<f8') and B.shape == (24, 14) and B.flags.c_contiguous and not B.flags.f_contiguous
assert np.array_equal(x0.reshape(8, 3)[6], [1, 1, 1])
assert np.array_equal(B[:, 12], 1000.0 + np.arange(24)) and np.array_equal(B[:, 13], -0.5 * np.arange(24))
assert B[3 * 6 + 1, 3 * 2 + 1] == 1.0 and B[3 * 6 + 1, 3 * 2] == 0.0
assert d['basis_kind'].dtype == np.uint8 and bytes(d['basis_kind']) == b'han\x00dles'
assert d['mesh_hash'].dtype == np.uint8 and d['mesh_hash'].shape == (32,)
assert list(d['mesh_hash']) == [255 - k for k in range(32)]
)PY";
    // A failed assert ends the script with a nonzero status, and its traceback goes to stderr.
    EXPECT_EQ(run_python(script), 0);
}

TEST(BasisRecord, EqualityComparesEveryFieldBitForValue) {
    const Basis a = expected_basis();
    Basis b = a;
    EXPECT_TRUE(a == b);
    // The two zeros have different bytes, so a comparison of raw memory would call these records
    // unequal.
    b.B(3, 1) = -0.0;
    Basis a0 = a;
    a0.B(3, 1) = 0.0;
    EXPECT_TRUE(a0 == b);  // 0.0 equals -0.0
    b = a;
    b.x0[2] = std::numeric_limits<double>::quiet_NaN();
    // Comparing a record with itself also rules out a shortcut that returns true for equal
    // addresses.
    EXPECT_FALSE(b == b);  // NaN never compares equal
    b = a;
    // Changes the lowest bit of the last byte, 31 to 30, so a comparison that stops early would
    // miss it.
    b.mesh_hash[31] ^= 1;
    EXPECT_FALSE(a == b);
    b = a;
    // The added NUL changes the length but not the text seen as a C string, so the sizes must be
    // compared as well.
    b.basis_kind += '\0';
    EXPECT_FALSE(a == b);
    b = a;
    // B keeps its 2 columns, so the counter alone makes the difference.
    b.r_modal = 3;
    EXPECT_FALSE(a == b);
    b = a;
    // The matrices now differ in width, and the comparison has to settle that before it goes
    // through the entries.
    b.B.conservativeResize(12, 1);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(Basis{}.reduced_size(), 0);
    b.r_modal = 0;
    b.num_handles = 2;
    // The size comes from the counters, 0 + 12 * 2 = 24, and not from B, which has a single column
    // at this point.
    EXPECT_EQ(b.reduced_size(), 24);
}

}  // namespace
}  // namespace quoril::test
