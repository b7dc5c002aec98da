/*
 * Tests reading tetrahedral .msh files and writing tet and hex meshes as .obj text. Most inputs
 * are assembled in memory, as ASCII strings or through a small binary writer, stored in a scratch
 * directory and read back; a few fixtures come from the test data directory. Reading is checked
 * for node order, tet orientation and the exact text of each error, writing for exact bytes,
 * number formatting and failures. Helpers near the top are shared by all tests, and the scratch
 * directory lives until the process exits.
 */
#include "geometry/mesh_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Dense>

#include "geometry/geometry_test_util.hpp"
#include "geometry/mesh.hpp"
#include "geometry/mesh_topology.hpp"

using namespace quoril;
namespace fs = std::filesystem;

namespace {

// Three parents up from this source file is the tests directory, so the fixtures are found only
// while the source tree is present at the path it was compiled from.
const fs::path data_dir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "data" / "msh";

// A private directory for the files the tests write, removed at exit.
struct ScratchDir {
    fs::path path;
    // The process id in the name keeps test processes that run at the same time from deleting each
    // other's files.
    ScratchDir() : path(fs::path(testing::TempDir()) / ("quoril_mesh_io_" + std::to_string(::getpid()))) {
        fs::create_directories(path);
    }
    ~ScratchDir() {
        // The error_code overload reports failure without throwing. An exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path scratch_dir() {
    // The static is built on the first call and destroyed at normal exit, so all tests in the
    // process share one directory.
    static const ScratchDir dir;
    return dir.path;
}

std::string write_file(const std::string& name, const std::string& bytes) {
    const fs::path p = scratch_dir() / name;
    // Binary mode keeps line endings and zero bytes as given, and truncation lets a test reuse a
    // name. The stream is closed when the function returns, so the caller can read the file at
    // once.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return p.string();
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

using test::error_of;

// Six times the signed volume, from the three edges that leave the tet's first node. A positive
// value is the orientation the reader is expected to deliver.
double tet_det(const RowMatX3d& X, const RowMatX4i& T, Eigen::Index t) {
    Eigen::Matrix3d D;
    for (int c = 0; c < 3; ++c) D.col(c) = (X.row(T(t, c + 1)) - X.row(T(t, 0))).transpose();
    return D.determinant();
}

// Binary .msh assembly with a chosen byte order.
struct BinWriter {
    bool big_endian = false;
    std::string out;

    void text(const std::string& s) { out += s; }
    void raw(const void* p, std::size_t n) {
        std::string b(static_cast<const char*>(p), n);
        // Reversing the bytes of one value yields big-endian data on a little-endian host, so each
        // number needs its own call. Text bypasses this function and is never reversed.
        if (big_endian) std::reverse(b.begin(), b.end());
        out += b;
    }
    void i32(std::int32_t v) { raw(&v, 4); }
    void f64(double v) { raw(&v, 8); }
};

// Five nodes with sparse tags, node 5 unused; the tet (10, 7, 3, 42) is negative.
const char* sparse_ascii =
    "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n"
    "$PhysicalNames\n1\n3 1 \"body\"\n$EndPhysicalNames\n"
    "$Nodes\n5\n"
    "10 0 0 0\n"
    "3 1 0 0\n"
    "7 0 1 0\n"
    "42 0 0 1\n"
    "5 9 9 9\n"
    "$EndNodes\n"
    "$Elements\n6\n"
    "1 15 2 0 1 10\n"
    "2 1 2 0 1 10 3\n"
    "3 2 2 0 1 10 3 7\n"
    "4 4 2 1 1 10 7 3 42\n"
    "5 3 2 0 1 10 3 7 42\n"
    "6 4 3 1 1 0 3 7 42 10\n"
    "$EndElements\n"
    "$Comments\nanything $Nodes goes here\n$EndComments\n";

std::string sparse_binary(bool big_endian) {
    BinWriter w{big_endian, {}};
    w.text("$MeshFormat\n2.2 1 8\n");
    // The marker is the integer 1 in the file's own byte order, from which a reader can tell
    // whether to swap bytes.
    w.i32(1);
    w.text("\n$EndMeshFormat\n$Nodes\n5\n");
    const int tags[5] = {10, 3, 7, 42, 5};
    const double X[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {9, 9, 9}};
    for (int i = 0; i < 5; ++i) {
        // A binary node record is a 4-byte tag followed by three doubles, 28 bytes with nothing
        // between records.
        w.i32(tags[i]);
        for (double x : X[i]) w.f64(x);
    }
    w.text("\n$EndNodes\n$Elements\n4\n");
    // One triangle block, then a block of two tets with one tag, then a point.
    w.i32(2), w.i32(1), w.i32(2);
    // After the block header of type, element count and tag count comes each element: its number,
    // its tags and its nodes. Here that is element 1, tags 0 and 1, nodes 10, 3 and 7.
    w.i32(1), w.i32(0), w.i32(1), w.i32(10), w.i32(3), w.i32(7);
    w.i32(4), w.i32(2), w.i32(1);
    w.i32(2), w.i32(1), w.i32(10), w.i32(7), w.i32(3), w.i32(42);
    w.i32(3), w.i32(1), w.i32(3), w.i32(7), w.i32(42), w.i32(10);
    w.i32(15), w.i32(1), w.i32(0);
    // The blocks hold 1 + 2 + 1 elements, which must match the 4 declared for the section.
    w.i32(4), w.i32(5);
    // A data section follows the mesh and holds two binary records of one tag and two doubles. The
    // file must still read as the same mesh.
    w.text("\n$EndElements\n$NodeData\n1\n\"t\"\n1\n0.0\n3\n0\n2\n2\n");
    w.i32(10), w.f64(1.0), w.f64(2.0);
    w.i32(3), w.f64(3.0), w.f64(4.0);
    w.text("\n$EndNodeData\n");
    return w.out;
}

// Takes the mesh of any of the encodings, since they all describe the same nodes and tets. It
// returns void because the ASSERT macros leave the function with a plain return.
void expect_sparse_mesh(const TetMesh& m) {
    // Rows follow the order in the file and not the tag values: tags 10, 3, 7, 42, 5 become rows 0
    // to 4.
    ASSERT_EQ(m.num_nodes(), 5);
    ASSERT_EQ(m.num_elems(), 2);
    EXPECT_EQ(m.vertices.row(4), Eigen::RowVector3d(9, 9, 9));  // unused nodes stay
    EXPECT_EQ(m.vertices.row(1), Eigen::RowVector3d(1, 0, 0));
    // (10, 7, 3, 42) = (0, 2, 1, 3) is negative and comes back as (0, 2, 3, 1).
    EXPECT_EQ(m.tets.row(0), Eigen::RowVector4i(0, 2, 3, 1));
    // Tags (3, 7, 42, 10) are rows (1, 2, 3, 0) with determinant -1, so this tet is turned as well
    // by swapping its last two nodes.
    EXPECT_EQ(m.tets.row(1), Eigen::RowVector4i(1, 2, 0, 3));
    for (Eigen::Index t = 0; t < 2; ++t) EXPECT_GT(tet_det(m.vertices, m.tets, t), 0.0);
}

}  // namespace

TEST(MeshIo, SparseTagsMixedElementsAndOrientation) {
    expect_sparse_mesh(read_tet_msh(write_file("sparse_ascii.msh", sparse_ascii)));
    expect_sparse_mesh(read_tet_msh(write_file("sparse_le.msh", sparse_binary(false))));
    expect_sparse_mesh(read_tet_msh(write_file("sparse_be.msh", sparse_binary(true))));
    // Windows line endings.
    std::string crlf;
    for (const char* c = sparse_ascii; *c; ++c) {
        if (*c == '\n') crlf += '\r';
        crlf += *c;
    }
    expect_sparse_mesh(read_tet_msh(write_file("sparse_crlf.msh", crlf)));
}

TEST(MeshIo, ZeroVolumeTetIsLeftAsIs) {
    const std::string msh =
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 2 0 0\n4 3 0 0\n$EndNodes\n"
        "$Elements\n1\n1 4 0 4 3 2 1\n$EndElements\n";
    const TetMesh m = read_tet_msh(write_file("flat.msh", msh));
    // All four nodes lie on the x axis, so the determinant is 0 and no swap applies. Tags 4 3 2 1
    // simply become rows 3 2 1 0.
    EXPECT_EQ(m.tets.row(0), Eigen::RowVector4i(3, 2, 1, 0));
}

TEST(MeshIo, MeshioFilesReadBack) {
    RowMatX3d X(5, 3);
    X << 0, 0, 0, 1.5, 0, 0, 0, 2, 0, 0, 0, 0.75, 1, 1, 1;
    RowMatX4i T(2, 4);
    // Both tets are already positive, with determinants 2.25 and 3.375, so they must come back in
    // this node order. The coordinates are exact in binary, which allows the exact comparison.
    T << 0, 1, 2, 3, 1, 2, 3, 4;
    for (const char* name : {"meshio_ascii.msh", "meshio_binary.msh"}) {
        const TetMesh m = read_tet_msh((data_dir / name).string());
        EXPECT_EQ(m.vertices, X) << name;
        EXPECT_EQ(m.tets, T) << name;
    }
}

TEST(MeshIo, GmshFilesReadBackToTheSamePointsAndTets) {
    std::ifstream ref(data_dir / "gmsh_box_ref.txt");
    ASSERT_TRUE(ref.good());
    ref.imbue(std::locale::classic());
    int n = 0, m = 0;
    ref >> n;
    RowMatX3d X(n, 3);
    for (int i = 0; i < n; ++i) ref >> X(i, 0) >> X(i, 1) >> X(i, 2);
    ref >> m;
    RowMatX4i T(m, 4);
    for (int i = 0; i < m; ++i) ref >> T(i, 0) >> T(i, 1) >> T(i, 2) >> T(i, 3);
    // A short or malformed reference stops the test here. good() is also false once the end of the
    // file was reached, so the reference needs a newline after its last number.
    ASSERT_TRUE(ref.good());
    // The reference tets get the same treatment as the reader's: a negative one has its last two
    // nodes swapped, so the rows can be compared directly.
    for (int i = 0; i < m; ++i)
        if (tet_det(X, T, i) < 0.0) std::swap(T(i, 2), T(i, 3));

    for (const char* name : {"gmsh_box_ascii.msh", "gmsh_box_binary.msh"}) {
        const TetMesh mesh = read_tet_msh((data_dir / name).string());
        // The ASCII file holds 16 significant digits, the binary one the doubles themselves.
        ASSERT_EQ(mesh.vertices.rows(), X.rows()) << name;
        EXPECT_LE((mesh.vertices - X).cwiseAbs().maxCoeff(), 1e-15) << name;
        if (std::string(name) == "gmsh_box_ascii.msh") {
            EXPECT_EQ(mesh.vertices, X);
        }
        EXPECT_EQ(mesh.tets, T) << name;
        double volume = 0.0;
        for (Eigen::Index t = 0; t < mesh.num_elems(); ++t) {
            const double d = tet_det(mesh.vertices, mesh.tets, t);
            EXPECT_GT(d, 0.0);
            // A tet's volume is a sixth of its determinant. The sum must fill the box of volume 1,
            // which a missing or repeated tet would break.
            volume += d / 6.0;
        }
        EXPECT_NEAR(volume, 1.0, 1e-12);
        // The boundary of a consistently oriented tet mesh must be closed, which checks how the
        // tets fit together and not just each one alone.
        EXPECT_NO_THROW(require_closed_oriented(tet_boundary_triangles(mesh.tets).F));
    }
}

TEST(MeshIo, ReadFailuresCarryTheirMessage) {
    const std::string header = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n";
    const std::string nodes4 = "$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n$EndNodes\n";
    auto bin_nodes = [](bool truncate) {
        BinWriter w;
        w.text("$MeshFormat\n2.2 1 8\n");
        w.i32(1);
        w.text("\n$EndMeshFormat\n$Nodes\n4\n");
        for (int i = 0; i < 4; ++i) {
            w.i32(i + 1);
            // The comparisons turn into 0.0 or 1.0, which gives the origin and the three unit
            // points for tags 1 to 4.
            w.f64(i == 1), w.f64(i == 2), w.f64(i == 3);
        }
        std::string s = w.out;
        // Dropping 5 bytes leaves only 3 of the last 8-byte coordinate, so the data ends in the
        // middle of a number.
        if (truncate) return s.substr(0, s.size() - 5);
        return s + "\n$EndNodes\n";
    };
    auto bin_elements = [&](std::int32_t type, bool truncate) {
        BinWriter w;
        w.text(bin_nodes(false) + "$Elements\n1\n");
        w.i32(type), w.i32(1), w.i32(0);
        w.i32(1), w.i32(1), w.i32(2), w.i32(3), w.i32(4);
        std::string s = w.out;
        // Three bytes fewer leave a single byte of the last node tag.
        if (truncate) return s.substr(0, s.size() - 3);
        return s + "\n$EndElements\n";
    };
    // Builds files whose counts fit in 32 bits but promise far more data than follows. At 28 bytes
    // a node, 2000000000 nodes would need 56 GB.
    auto huge_binary_counts = [](bool tags) {
        BinWriter w;
        w.text("$MeshFormat\n2.2 1 8\n");
        w.i32(1);
        if (!tags) {
            w.text("\n$EndMeshFormat\n$Nodes\n2000000000\n");
            w.i32(1), w.f64(0), w.f64(0), w.f64(0);
            return w.out;
        }
        w.text("\n$EndMeshFormat\n$Nodes\n1\n");
        w.i32(1), w.f64(0), w.f64(0), w.f64(0);
        w.text("\n$EndNodes\n$Elements\n2000000000\n");
        // Each element would take 2000000005 integers: its number, the tags and four nodes. Times
        // the element count and 4 bytes that is about 1.6e19, beyond a signed 64-bit integer, so a
        // plain product in a size check could overflow.
        w.i32(4), w.i32(2000000000), w.i32(2000000000);
        return w.out;
    };
    std::string bad_marker = bin_nodes(false);
    // Overwrites the first byte of the marker, which directly follows the format line. The four
    // bytes 07 00 00 00 are not 1 in either byte order.
    bad_marker[std::string("$MeshFormat\n2.2 1 8\n").size()] = 7;

    struct Case {
        const char* name;
        std::string content;
        const char* cause;  // empty: the file holds no tetrahedra
    };
    // Most rows damage one thing in an otherwise valid file, so the expected cause belongs to that
    // damage. With too many nodes, for example, the fourth record stands where $EndNodes is due.
    const Case cases[] = {
        {"empty", "", "missing $MeshFormat"},
        {"no_format", nodes4, "missing $MeshFormat (only format 2.2 is read)"},
        {"version4", "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n" + nodes4, "unsupported format version 4.1"},
        {"only_triangles", header + nodes4 + "$Elements\n1\n1 2 0 1 2 3\n$EndElements\n", ""},
        {"no_elements", header + nodes4, ""},
        {"undefined_tag", header + nodes4 + "$Elements\n1\n1 4 0 1 2 3 9\n$EndElements\n",
         "element refers to undefined node tag 9"},
        {"duplicate_tag",
         header + "$Nodes\n4\n1 0 0 0\n2 1 0 0\n2 0 1 0\n4 0 0 1\n$EndNodes\n$Elements\n1\n1 4 0 1 2 4 4\n$EndElements\n",
         "node tag 2 defined twice"},
        {"too_few_nodes", header + "$Nodes\n5\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n$EndNodes\n",
         "fewer nodes than declared"},
        {"too_many_nodes", header + "$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n$EndNodes\n", "missing $EndNodes"},
        {"too_few_elements", header + nodes4 + "$Elements\n2\n1 4 0 1 2 3 4\n$EndElements\n",
         "fewer elements than declared"},
        {"tet_with_three_nodes", header + nodes4 + "$Elements\n1\n1 4 0 1 2 3\n$EndElements\n",
         "wrong node count for element type 4"},
        {"bad_number", header + "$Nodes\n1\n1 0 x 0\n$EndNodes\n", "bad number 'x'"},
        // Bytes of the file are quoted escaped: a message must stay valid text whatever the file holds.
        {"non_utf8_number", header + "$Nodes\n1\n1 0 \xff\x01y 0\n$EndNodes\n", "bad number '\\xFF\\x01y'"},
        {"non_utf8_version", "$MeshFormat\n2\xe9 0 8\n$EndMeshFormat\n" + nodes4,
         "unsupported format version 2\\xE9"},
        {"non_utf8_section", header + nodes4 + "$F\xc3\x28\nbar\n", "missing $EndF\\xC3("},
        {"unterminated_section", header + nodes4 + "$Elements\n1\n1 4 0 1 2 3 4\n", "unexpected end of file"},
        {"unterminated_unknown_section", header + nodes4 + "$Foo\nbar\n", "missing $EndFoo"},
        {"truncated_binary_nodes", bin_nodes(true), "truncated binary block"},
        {"truncated_binary_elements", bin_elements(4, true), "truncated binary block"},
        {"unknown_binary_element_type", bin_elements(77, false), "unknown element type 77"},
        {"bad_endianness_marker", bad_marker, "bad endianness marker"},
        // Declared counts far beyond the file are refused without allocating for them.
        {"huge_ascii_node_count", header + "$Nodes\n2000000000\n1 0 0 0\n$EndNodes\n", "fewer nodes than declared"},
        {"huge_binary_node_count", huge_binary_counts(false), "truncated binary block"},
        {"huge_binary_element_block", huge_binary_counts(true), "truncated binary block"},
    };
    for (const Case& c : cases) {
        const std::string path = write_file(std::string(c.name) + ".msh", c.content);
        // An empty cause selects the other message: such a file parses well but yields no tets, so
        // the text does not speak of a failed read.
        const std::string expected = *c.cause == '\0'
                                         ? "read_tet_msh: no tetrahedra in " + path
                                         : "read_tet_msh: igl::readMSH failed for " + path + ": " + c.cause;
        EXPECT_EQ(error_of([&] { read_tet_msh(path); }), expected) << c.name;
    }
    EXPECT_EQ(bin_elements(4, false).size() > 0, true);
    // The undamaged output of the same builder must read, which shows that the binary cases above
    // fail because of their damage and not because of the builder.
    EXPECT_NO_THROW(read_tet_msh(write_file("bin_ok.msh", bin_elements(4, false))));
    const std::string missing = (scratch_dir() / "does_not_exist.msh").string();
    EXPECT_EQ(error_of([&] { read_tet_msh(missing); }),
              "read_tet_msh: igl::readMSH failed for " + missing + ": No such file or directory");
}

TEST(MeshIo, NonFiniteNodesAreRefusedByTag) {
    const std::string failed = "read_tet_msh: igl::readMSH failed for ";
    const std::string fixture = (data_dir / "nan_node.msh").string();
    EXPECT_EQ(error_of([&] { read_tet_msh(fixture); }), failed + fixture + ": node tag 30 has a non-finite coordinate");
    // The elements are valid, so only the coordinate can cause the refusal.
    const std::string tail = "$EndNodes\n$Elements\n1\n1 4 0 1 2 3 4\n$EndElements\n";
    const std::string ascii_inf =
        write_file("inf_node.msh",
                   "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 -inf\n" + tail);
    EXPECT_EQ(error_of([&] { read_tet_msh(ascii_inf); }),
              failed + ascii_inf + ": node tag 4 has a non-finite coordinate");
    BinWriter w;
    w.text("$MeshFormat\n2.2 1 8\n");
    w.i32(1);
    w.text("\n$EndMeshFormat\n$Nodes\n4\n");
    for (int i = 0; i < 4; ++i) {
        // Tags start at 7, so the NaN in the second node must be reported as tag 8. A message
        // using the row index or a count from one would not match.
        w.i32(i + 7);
        w.f64(i == 1 ? std::numeric_limits<double>::quiet_NaN() : 0.0), w.f64(i == 2), w.f64(i == 3);
    }
    w.text("\n$EndNodes\n");
    const std::string binary_nan = write_file("nan_node_binary.msh", w.out);
    EXPECT_EQ(error_of([&] { read_tet_msh(binary_nan); }),
              failed + binary_nan + ": node tag 8 has a non-finite coordinate");
}

TEST(MeshIo, OnlyRegularFilesAreRead) {
    const std::string dir = scratch_dir().string();
    EXPECT_EQ(error_of([&] { read_tet_msh(dir); }), "read_tet_msh: " + dir + " is not a regular file");
    for (const char* device : {"/dev/zero", "/dev/null"}) {
        // Systems without these device files skip the check.
        if (!fs::exists(device)) continue;
        EXPECT_EQ(error_of([&] { read_tet_msh(device); }),
                  std::string("read_tet_msh: ") + device + " is not a regular file");
    }
    // A pipe without a writer would block an ordinary open.
    const std::string fifo = (scratch_dir() / "pipe.msh").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { read_tet_msh(fifo); }), "read_tet_msh: " + fifo + " is not a regular file");
    // mkfifo fails if the name exists, so removing the pipe lets the test run again in the same
    // process.
    fs::remove(fifo);
    // A file the process may not read fails with the system's cause (root
    // reads everything, so only check what a plain user sees).
    const std::string locked = write_file("locked.msh", "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n");
    fs::permissions(locked, fs::perms::none);
    // Permission bits do not stop root from opening the file, so the expected error would not
    // occur there.
    if (::geteuid() != 0) {
        EXPECT_EQ(error_of([&] { read_tet_msh(locked); }),
                  "read_tet_msh: igl::readMSH failed for " + locked + ": Permission denied");
    }
    fs::permissions(locked, fs::perms::owner_all);
}

TEST(MeshIo, PathsWithANulByteAreRefusedNotCutShort) {
    const std::string good = write_file("cut.msh",
                                        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n"
                                        "3 0 1 0\n4 0 0 1\n$EndNodes\n$Elements\n1\n1 4 0 1 2 3 4\n$EndElements\n");
    // The shortened path must be readable: if the reader cut the longer path at the null byte, it
    // would then succeed and the check below would catch it.
    ASSERT_NO_THROW(read_tet_msh(good));
    // The null byte is added as a counted string, because a plain literal would end at it.
    const std::string with_nul = good + std::string(1, '\0') + "ignored";
    auto kind_and_message = [](const std::function<void()>& fn) -> std::string {
        try {
            fn();
        } catch (const std::invalid_argument& e) {
            return std::string("invalid_argument: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "<no exception>";
    };
    EXPECT_EQ(kind_and_message([&] { read_tet_msh(with_nul); }),
              "invalid_argument: read_tet_msh: path contains an embedded null byte");
    const std::string obj = (scratch_dir() / "cut.obj").string();
    const std::string obj_nul = obj + std::string(1, '\0') + ".txt";
    EXPECT_EQ(kind_and_message([&] { write_tet_obj(obj_nul, make_beam_tet_mesh({1, 1, 1}, {1, 1, 1})); }),
              "invalid_argument: write_tet_obj: path contains an embedded null byte");
    EXPECT_EQ(kind_and_message([&] { write_hex_obj(obj_nul, make_beam_hex_mesh({1, 1, 1}, {1, 1, 1})); }),
              "invalid_argument: write_hex_obj: path contains an embedded null byte");
    // A path cut at the null byte would have created cut.obj, so its absence shows that nothing
    // was written under the shorter name.
    EXPECT_FALSE(fs::exists(obj));
}

TEST(MeshIo, OrientationHoldsAtTheEndsOfTheDoubleRange) {
    // Negatively oriented unit-corner tets scaled to where the plain
    // determinant overflows (1e308: edge vectors of 2e308) or underflows
    // (1e-110: a determinant of 1e-330); the long double determinant, with
    // its wider exponent, is the oracle.
    for (double scale : {1e308, 1.5e307, 1e-110, 1e-300, 1.0}) {
        std::string msh = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n";
        char line[128];
        // The edges from the first corner are (2, 0, 0), (0, 0, 2) and (0, 2, 0), with determinant
        // -8 before scaling. The last two nodes must therefore be swapped at every scale.
        const double corners[4][3] = {{-1, -1, -1}, {1, -1, -1}, {-1, -1, 1}, {-1, 1, -1}};
        for (int i = 0; i < 4; ++i) {
            // Seventeen significant digits bring each double back exactly, so the file carries the
            // intended extreme values.
            std::snprintf(line, sizeof line, "%d %.17g %.17g %.17g\n", i + 1, scale * corners[i][0],
                          scale * corners[i][1], scale * corners[i][2]);
            msh += line;
        }
        msh += "$EndNodes\n$Elements\n1\n1 4 0 1 2 3 4\n$EndElements\n";
        const TetMesh m = read_tet_msh(write_file("scaled.msh", msh));
        EXPECT_EQ(m.tets.row(0), Eigen::RowVector4i(0, 1, 3, 2)) << scale;
        // Both coordinates are widened before the subtraction. At 1e308 the difference is 2e308,
        // which a double cannot hold.
        long double D[3][3];
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                D[r][c] = static_cast<long double>(m.vertices(m.tets(0, c + 1), r)) -
                          static_cast<long double>(m.vertices(m.tets(0, 0), r));
        const long double det = D[0][0] * (D[1][1] * D[2][2] - D[1][2] * D[2][1]) -
                                D[0][1] * (D[1][0] * D[2][2] - D[1][2] * D[2][0]) +
                                D[0][2] * (D[1][0] * D[2][1] - D[1][1] * D[2][0]);
        EXPECT_GT(det, 0.0L) << scale;
    }
}

TEST(MeshIo, TetObjIsWrittenByteForByte) {
    TetMesh m;
    m.vertices.resize(4, 3);
    m.vertices << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    m.tets.resize(1, 4);
    m.tets << 0, 1, 2, 3;
    const std::string path = (scratch_dir() / "tet.obj").string();
    write_tet_obj(path, m);
    // Faces count vertices from 1, so the triangle (0, 2, 1) is written as "f 1 3 2". The windings
    // make the normals point outward; this one faces down, away from the fourth node.
    EXPECT_EQ(read_file(path),
              "# quoril tet mesh (boundary triangles)\n"
              "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n"
              "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
}

TEST(MeshIo, HexObjWritesBoundaryQuadsAsTriangles) {
    // A hex listed in corner order.
    HexMesh m;
    m.vertices.resize(8, 3);
    m.vertices << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1;
    m.hexes.resize(1, 8);
    m.hexes << 0, 1, 2, 3, 4, 5, 6, 7;
    const std::string path = (scratch_dir() / "hex.obj").string();
    write_hex_obj(path, m);
    const std::string text = read_file(path);
    // The header takes 48 characters and each of the eight vertex lines takes 8, so the faces
    // begin at 48 + 64. These offsets hold only while every number has one digit.
    EXPECT_EQ(text.substr(0, 48), "# quoril hex mesh (boundary quads as triangles)\n");
    EXPECT_EQ(text.substr(48, 8 * 8), "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n");
    // Each quad is split along the diagonal from its first corner: 1 4 3 2 becomes 1 4 3 and 1 3
    // 2. Five lines of 8 characters are compared.
    EXPECT_EQ(text.substr(48 + 64, 40), "f 1 4 3\nf 1 3 2\nf 1 2 6\nf 1 6 5\nf 1 5 8\n");

    // The generated unit cube numbers its nodes x fastest: corner order (0, 1, 3, 2, ...).
    write_hex_obj(path, make_beam_hex_mesh({1, 1, 1}, {1, 1, 1}));
    const std::string gen = read_file(path);
    EXPECT_EQ(gen.substr(48 + 64, 32), "f 1 3 4\nf 1 4 2\nf 1 2 6\nf 1 6 5\n");
    // One header line, eight vertices and two triangles for each of the six sides make 21 lines.
    EXPECT_EQ(std::count(gen.begin(), gen.end(), '\n'), 1 + 8 + 12);
}

TEST(MeshIo, ObjRoundTripOfBeams) {
    const HexMesh h = make_beam_hex_mesh({2, 1, 1}, {2, 1, 1}, {0.1, -0.2, 0.3});
    const TetMesh t = make_beam_tet_mesh({1.0 / 3.0, 1, 2}, {2, 3, 1});
    struct Parsed {
        std::vector<Eigen::RowVector3d> v;
        std::vector<Eigen::RowVector3i> f;
    };
    // Reads just the form the writer produces: it drops the header line, takes every line without
    // "v" as a triangle, and moves indices back to start at 0.
    auto parse = [](const std::string& path) {
        std::istringstream in(read_file(path));
        in.imbue(std::locale::classic());
        std::string line, tag;
        Parsed p;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            ls.imbue(std::locale::classic());
            ls >> tag;
            if (tag == "v") {
                Eigen::RowVector3d x;
                ls >> x[0] >> x[1] >> x[2];
                p.v.push_back(x);
            } else {
                Eigen::RowVector3i f;
                ls >> f[0] >> f[1] >> f[2];
                p.f.push_back(f.array() - 1);
            }
        }
        return p;
    };
    const std::string hp = (scratch_dir() / "beam_hex.obj").string();
    write_hex_obj(hp, h);
    const Parsed ph = parse(hp);
    const BoundaryTopology bh = hex_boundary_triangles(h.hexes);
    // Two cells side by side show 10 outer quads, and each is written as two triangles.
    ASSERT_EQ(ph.f.size(), 20u);
    ASSERT_EQ(Eigen::Index(ph.v.size()), h.num_nodes());
    for (std::size_t i = 0; i < ph.f.size(); ++i) EXPECT_EQ(ph.f[i], bh.F.row(Eigen::Index(i)));
    for (std::size_t i = 0; i < ph.v.size(); ++i)
        EXPECT_LT((ph.v[i] - h.vertices.row(Eigen::Index(i))).norm(), 1e-5);

    const std::string tp = (scratch_dir() / "beam_tet.obj").string();
    write_tet_obj(tp, t);
    const Parsed pt = parse(tp);
    const BoundaryTopology bt = tet_boundary_triangles(t.tets);
    ASSERT_EQ(Eigen::Index(pt.f.size()), bt.F.rows());
    for (std::size_t i = 0; i < pt.f.size(); ++i) EXPECT_EQ(pt.f[i], bt.F.row(Eigen::Index(i)));
    // The text keeps six significant digits, so a value below 10 is off by at most 5e-6 and a
    // point by less than 1e-5.
    for (std::size_t i = 0; i < pt.v.size(); ++i)
        EXPECT_LT((pt.v[i] - t.vertices.row(Eigen::Index(i))).norm(), 1e-5);
}

TEST(MeshIo, NumbersAreFormattedLikePrintfG) {
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {{0.0, "0"},           {0.5, "0.5"},         {1.0 / 3.0, "0.333333"},
                          {0.00001, "1e-05"},    {1234567.0, "1.23457e+06"}, {-2.5, "-2.5"},
                          {0.0000001, "1e-07"},  {123456789.0, "1.23457e+08"}, {100000.0, "100000"},
                          {1e100, "1e+100"},     {0.0001, "0.0001"},   {-1e-300, "-1e-300"}};
    // A comma-decimal global C++ locale must not leak into the file.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The new locale takes ownership of the facet, so nothing here deletes it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    TetMesh m;
    m.vertices.resize(Eigen::Index(std::size(cases)), 3);
    // Each case is written as x, -x and 7, which covers both signs. For 0.0 the second value is
    // negative zero.
    for (std::size_t i = 0; i < std::size(cases); ++i) m.vertices.row(Eigen::Index(i)) << cases[i].x, -cases[i].x, 7;
    m.tets.resize(1, 4);
    m.tets << 0, 1, 2, 3;
    const std::string path = (scratch_dir() / "numbers.obj").string();
    write_tet_obj(path, m);
    // Restored before the file is read back, because new streams copy the global locale and later
    // tests would inherit the comma.
    std::locale::global(previous);

    std::istringstream in(read_file(path));
    std::string line;
    std::getline(in, line);
    for (const Case& c : cases) {
        std::getline(in, line);
        // Derives the text of -x from that of x: zero gives "-0", "-2.5" loses its sign and "0.5"
        // gains one.
        const std::string neg = c.x == 0.0 ? "-0" : (c.text[0] == '-' ? std::string(c.text + 1) : "-" + std::string(c.text));
        EXPECT_EQ(line, "v " + std::string(c.text) + " " + neg + " 7");
    }

    // Agreement with the C library's %g on random magnitudes.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(-10.0, 10.0);
    std::uniform_int_distribution<int> expo(-30, 30);
    TetMesh r;
    r.vertices.resize(300, 3);
    // Fills all 900 coordinates through the flat storage, with magnitudes across about sixty
    // powers of ten, so both fixed and exponent notation occur.
    for (Eigen::Index i = 0; i < r.vertices.size(); ++i) r.vertices.data()[i] = mant(rng) * std::pow(10.0, expo(rng));
    r.tets.resize(1, 4);
    r.tets << 0, 1, 2, 3;
    write_tet_obj(path, r);
    std::istringstream rin(read_file(path));
    std::getline(rin, line);
    for (Eigen::Index i = 0; i < r.vertices.rows(); ++i) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "v %g %g %g", r.vertices(i, 0), r.vertices(i, 1), r.vertices(i, 2));
        std::getline(rin, line);
        EXPECT_EQ(line, expected);
    }
}

TEST(MeshIo, WriteFailures) {
    TetMesh t = make_beam_tet_mesh({1, 1, 1}, {1, 1, 1});
    HexMesh h = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    // The parent directory does not exist, so the open itself must fail, and the writer must not
    // create the directory.
    const std::string missing_dir = (scratch_dir() / "no_such_dir" / "out.obj").string();
    EXPECT_EQ(error_of([&] { write_tet_obj(missing_dir, t); }), "write_tet_obj: cannot open " + missing_dir);
    EXPECT_EQ(error_of([&] { write_hex_obj(missing_dir, h); }), "write_hex_obj: cannot open " + missing_dir);
    EXPECT_FALSE(fs::exists(missing_dir));
    // This device opens normally but refuses every write for lack of space. Short output can wait
    // in the stream's buffer, so the failure may only show when the stream is flushed.
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(error_of([&] { write_tet_obj("/dev/full", t); }), "write_tet_obj: write failed for /dev/full");
        EXPECT_EQ(error_of([&] { write_hex_obj("/dev/full", h); }), "write_hex_obj: write failed for /dev/full");
    }
}
