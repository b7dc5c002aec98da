/*
 * Reads tetrahedral meshes from Gmsh .msh 2.x files, text or binary, and writes the boundary
 * surface of hex and tet meshes as OBJ text. For reading, the file is loaded whole,
 * MshParser::parse collects node tags, coordinates and tet tags, and build, which must run after
 * it, turns tags into row indices. read_tet_msh adds the path to parse errors and flips tets of
 * negative orientation. Both writers derive boundary triangles from the connectivity and share one
 * buffered output routine.
 */
#include "geometry/mesh_io.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/escaped_bytes.hpp"
#include "geometry/mesh_topology.hpp"
#include "geometry/tet_orientation.hpp"

namespace quoril {

namespace {

// ---------------------------------------------------------------- .msh reading

struct ParseError {
    // Can contain raw bytes copied from the file, so read_tet_msh escapes it before building its
    // message.
    std::string what;
};

// Throws a type of its own, so that read_tet_msh can tell format errors from system errors and add
// the path to the former alone.
[[noreturn]] void fail(const std::string& what) { throw ParseError{what}; }

// Node count of a Gmsh element type, or -1 when unknown.
int element_node_count(int type) {
    static constexpr int counts[] = {
        -1, 2, 3, 4, 4, 8, 6, 5, 3, 6, 9, 10, 27, 18, 14, 1, 8, 20, 15, 13, 9, 10, 12, 15, 15, 21, 4, 5, 6, 20, 35, 56,
    };
    // The type indexes the table directly, with entry 0 as filler. Binary reading depends on this
    // count to step over elements it does not keep; text reading uses it as a check and tolerates
    // -1.
    if (type >= 1 && type < int(std::size(counts))) return counts[type];
    if (type == 92) return 64;
    if (type == 93) return 125;
    return -1;
}

// Walks the file with one cursor, pos_, which only moves forward and never passes the end of buf_.
// The views returned by line() and tokens() point into buf_, so buf_ must not change while they
// are in use.
class MshParser {
public:
    explicit MshParser(std::string data) : buf_(std::move(data)) {}

    void parse() {
        // $MeshFormat has to come before all other sections because it sets binary_ and swap_,
        // which decide how the rest is read. $Nodes and $Elements may follow in either order,
        // since tags are resolved later in build().
        bool have_format = false, have_nodes = false, have_elements = false;
        while (true) {
            skip_blank();
            if (pos_ >= buf_.size()) break;
            const std::string_view header = line();
            if (header.empty() || header[0] != '$') fail("expected a section header");
            const std::string name(header.substr(1));
            if (name == "MeshFormat") {
                if (have_format) fail("repeated $MeshFormat");
                read_format();
                have_format = true;
            } else if (!have_format) {
                fail("missing $MeshFormat (only format 2.2 is read)");
            } else if (name == "Nodes") {
                if (have_nodes) fail("repeated $Nodes");
                read_nodes();
                have_nodes = true;
            } else if (name == "Elements") {
                if (have_elements) fail("repeated $Elements");
                read_elements();
                have_elements = true;
            } else if (binary_ && (name == "NodeData" || name == "ElementData" || name == "ElementNodeData")) {
                // Binary values can contain newline bytes or resemble an end marker, so this data
                // is stepped over by computed size instead of being searched line by line.
                skip_binary_data(name);
            } else {
                skip_section(name);
            }
        }
        // Reached without a format when the file is empty or holds nothing but blanks.
        if (!have_format) fail("missing $MeshFormat");
    }

    // Node tags may be sparse and unordered, so they are mapped to rows in file order: tags 10,
    // 20, 5 become rows 0, 1, 2. Nodes that no tet uses keep their rows.
    TetMesh build() const {
        std::unordered_map<std::int32_t, std::int32_t> index_of;
        index_of.reserve(node_tags_.size());
        for (std::size_t i = 0; i < node_tags_.size(); ++i) {
            // emplace does not replace an existing entry; its second result is false for a
            // repeated tag.
            if (!index_of.emplace(node_tags_[i], std::int32_t(i)).second) {
                fail("node tag " + std::to_string(node_tags_[i]) + " defined twice");
            }
        }
        TetMesh m;
        m.vertices.resize(Eigen::Index(node_tags_.size()), 3);
        for (std::size_t i = 0; i < node_tags_.size(); ++i)
            for (int d = 0; d < 3; ++d) m.vertices(Eigen::Index(i), d) = coords_[3 * i + d];
        const std::size_t ntets = tet_tags_.size() / 4;
        m.tets.resize(Eigen::Index(ntets), 4);
        for (std::size_t t = 0; t < ntets; ++t) {
            for (int v = 0; v < 4; ++v) {
                const auto it = index_of.find(tet_tags_[4 * t + v]);
                if (it == index_of.end()) fail("element refers to undefined node tag " + std::to_string(tet_tags_[4 * t + v]));
                m.tets(Eigen::Index(t), v) = it->second;
            }
        }
        return m;
    }

private:
    std::string buf_;
    // Next unread byte. The size checks subtract it from buf_.size(), which would wrap around if
    // it ever went past the end.
    std::size_t pos_ = 0;
    bool binary_ = false;
    // True when the binary file's byte order is the opposite of this machine's.
    bool swap_ = false;
    std::vector<std::int32_t> node_tags_;
    // Three values per node: the node in node_tags_[i] owns entries 3i to 3i + 2.
    std::vector<double> coords_;
    // Four file tags per tet, not row indices; build() translates them.
    std::vector<std::int32_t> tet_tags_;

    void skip_blank() {
        while (pos_ < buf_.size() && (buf_[pos_] == '\n' || buf_[pos_] == '\r' || buf_[pos_] == ' ' || buf_[pos_] == '\t'))
            ++pos_;
    }

    // The next line without its line ending and surrounding blanks.
    std::string_view line() {
        // Ends every loop that reads by line when the file is cut short.
        if (pos_ >= buf_.size()) fail("unexpected end of file");
        // Without a further newline, find returns npos, the largest value, and min turns it into
        // the buffer size; a last line without a line ending is therefore accepted.
        const std::size_t end = std::min(buf_.find('\n', pos_), buf_.size());
        std::string_view s(buf_.data() + pos_, end - pos_);
        pos_ = end < buf_.size() ? end + 1 : end;
        while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return s;
    }

    // Splits at blanks and tabs without copying. Runs of separators produce no empty tokens, and a
    // blank line gives an empty vector.
    static std::vector<std::string_view> tokens(std::string_view s) {
        std::vector<std::string_view> out;
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
            const std::size_t b = i;
            while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
            if (i > b) out.push_back(s.substr(b, i - b));
        }
        return out;
    }

    // The whole token must be consumed, so 12abc fails, as does a value outside T, such as
    // 3000000000 for int32. from_chars ignores the locale, which keeps the decimal point fixed.
    template <class T>
    static T number(std::string_view s) {
        T v{};
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) fail("bad number '" + std::string(s) + "'");
        return v;
    }

    std::int64_t count_line(const char* what) {
        const auto t = tokens(line());
        if (t.size() != 1) fail(std::string("bad ") + what + " count line");
        const auto n = number<std::int64_t>(t[0]);
        // Node rows become int32 indices, hence the upper limit. It also keeps the byte counts
        // computed from n far from overflow.
        if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) fail(std::string("bad ") + what + " count");
        return n;
    }

    void expect_end(const std::string& name) {
        // After a binary block the cursor may stand on the newline before the end marker; line()
        // would return that as an empty line.
        skip_blank();
        if (line() != "$End" + name) fail("missing $End" + name);
    }

    void need(std::size_t bytes) const {
        // Comparing with the remaining size avoids the sum pos_ + bytes, which could overflow.
        if (buf_.size() - pos_ < bytes) fail("truncated binary block");
    }

    std::int32_t read_i32() {
        need(4);
        std::uint32_t u;
        // Copied bytewise because binary data can start at any offset, aligned or not.
        std::memcpy(&u, buf_.data() + pos_, 4);
        pos_ += 4;
        if (swap_) u = byteswap32(u);
        std::int32_t v;
        std::memcpy(&v, &u, 4);
        return v;
    }

    double read_f64() {
        need(8);
        // The bytes stay in an integer until they are in the right order; a reversed pattern is
        // not a meaningful double.
        std::uint64_t u;
        std::memcpy(&u, buf_.data() + pos_, 8);
        pos_ += 8;
        if (swap_) u = byteswap64(u);
        double v;
        std::memcpy(&v, &u, 8);
        return v;
    }

    static std::uint32_t byteswap32(std::uint32_t u) {
        return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
    }
    // Swaps the bytes in each half and exchanges the halves: 0x0102030405060708 becomes
    // 0x0807060504030201.
    static std::uint64_t byteswap64(std::uint64_t u) {
        return (std::uint64_t(byteswap32(std::uint32_t(u))) << 32) | byteswap32(std::uint32_t(u >> 32));
    }

    void read_format() {
        const auto t = tokens(line());
        if (t.size() != 3) fail("bad $MeshFormat line");
        const std::string_view version = t[0];
        // Accepts 2 and anything starting with 2., such as 2.2; 4.1 is refused.
        if (version != "2" && version.substr(0, 2) != "2.") fail("unsupported format version " + std::string(version));
        const int file_type = number<int>(t[1]);
        const int data_size = number<int>(t[2]);
        if (file_type != 0 && file_type != 1) fail("unknown file type");
        binary_ = file_type == 1;
        if (binary_) {
            // read_f64 takes 8 bytes per value. In text files the size is parsed but otherwise
            // ignored.
            if (data_size != 8) fail("binary data size must be 8");
            // The marker is the integer 1 in the writer's byte order. It is read raw, as swap_ is
            // not known yet: a value of 0x01000000 means that every later number needs swapping.
            need(4);
            std::uint32_t one;
            std::memcpy(&one, buf_.data() + pos_, 4);
            pos_ += 4;
            if (one == 1u) swap_ = false;
            else if (byteswap32(one) == 1u) swap_ = true;
            else fail("bad endianness marker");
        }
        expect_end("MeshFormat");
    }

    void read_nodes() {
        // A binary node takes 28 bytes, a 4-byte tag and three 8-byte coordinates. The shortest
        // text line, such as 1 0 0 0 with its newline, takes 8, so 100 declared nodes need at
        // least 2800 or 800 bytes.
        const std::int64_t n = count_line("node");
        // Refuse counts the rest of the file cannot hold before allocating for them.
        if (binary_) need(std::size_t(n) * 28);
        else if (std::size_t(n) > (buf_.size() - pos_) / 8) fail("fewer nodes than declared");
        node_tags_.resize(std::size_t(n));
        coords_.resize(3 * std::size_t(n));
        if (binary_) {
            for (std::int64_t i = 0; i < n; ++i) {
                node_tags_[i] = read_i32();
                for (int d = 0; d < 3; ++d) coords_[3 * i + d] = read_f64();
                check_finite(i);
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                const std::string_view l = line();
                // The end marker has come too early. Surplus nodes are caught by expect_end
                // instead.
                if (!l.empty() && l[0] == '$') fail("fewer nodes than declared");
                const auto t = tokens(l);
                if (t.size() != 4) fail("bad node line");
                node_tags_[i] = number<std::int32_t>(t[0]);
                for (int d = 0; d < 3; ++d) coords_[3 * i + d] = number<double>(t[1 + d]);
                check_finite(i);
            }
        }
        expect_end("Nodes");
    }

    // A node at NaN or infinity has no place in a mesh; naming its tag lets
    // the user find it in the file.
    void check_finite(std::int64_t i) const {
        // Needed for text as well as binary input, because from_chars accepts inf and nan as
        // doubles.
        for (int d = 0; d < 3; ++d)
            if (!std::isfinite(coords_[3 * std::size_t(i) + d]))
                fail("node tag " + std::to_string(node_tags_[std::size_t(i)]) + " has a non-finite coordinate");
    }

    // Stores the nodes of type 4 elements, the 4-node tets, and steps over the others.
    void read_elements() {
        const std::int64_t n = count_line("element");
        if (binary_) {
            std::int64_t done = 0;
            // Binary elements come in blocks that share one header of type, element count and tag
            // count; done counts elements, not blocks.
            while (done < n) {
                const std::int32_t type = read_i32();
                const std::int32_t follow = read_i32();
                const std::int32_t ntags = read_i32();
                const int nn = element_node_count(type);
                if (nn < 0) fail("unknown element type " + std::to_string(type));
                // A block of zero elements would bring the loop no closer to n, and one larger
                // than n - done would exceed the declared total.
                if (follow < 1 || ntags < 0 || follow > n - done) fail("bad element block header");
                // Integers per element: its number, its tags and its nodes. A tet with 2 tags has
                // 1 + 2 + 4 = 7, or 28 bytes.
                const std::size_t per = 1 + std::size_t(ntags) + std::size_t(nn);
                const std::size_t remaining = buf_.size() - pos_;
                // Dividing the remaining size avoids products that could overflow. With 28 bytes
                // per element and 2799 left, 2799 / 28 = 99, so a block of 100 is refused.
                if (per > remaining / 4 || std::size_t(follow) > remaining / (per * 4)) fail("truncated binary block");
                for (std::int32_t e = 0; e < follow; ++e) {
                    read_i32();  // element number
                    // The tags are not kept, but must be consumed for the cursor to reach the node
                    // list.
                    for (std::int32_t k = 0; k < ntags; ++k) read_i32();
                    if (type == 4) {
                        for (int v = 0; v < 4; ++v) tet_tags_.push_back(read_i32());
                    } else {
                        // Needs no check of its own, since the size test on the block already
                        // covers these bytes.
                        pos_ += std::size_t(nn) * 4;
                    }
                }
                done += follow;
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                const std::string_view l = line();
                if (!l.empty() && l[0] == '$') fail("fewer elements than declared");
                const auto t = tokens(l);
                if (t.size() < 3) fail("bad element line");
                const int type = number<int>(t[1]);
                const int ntags = number<int>(t[2]);
                // The sign is tested first because a negative count would turn into a huge size_t.
                if (ntags < 0 || std::size_t(ntags) + 3 > t.size()) fail("bad element line");
                const std::size_t nn = t.size() - 3 - std::size_t(ntags);
                const int expected = element_node_count(type);
                // An unknown type is tolerated here because the line ending bounds the element; a
                // binary block offers no such limit.
                if (expected >= 0 && nn != std::size_t(expected)) fail("wrong node count for element type " + std::to_string(type));
                if (type == 4) {
                    for (std::size_t v = 0; v < 4; ++v) tet_tags_.push_back(number<std::int32_t>(t[3 + ntags + v]));
                } else {
                    // Parsed just to reject tokens that are not integers; the values are dropped.
                    for (std::size_t v = 3; v < t.size(); ++v) number<std::int64_t>(t[v]);
                }
            }
        }
        expect_end("Elements");
    }

    // Binary node/element data: string, real and integer tag blocks in ASCII,
    // then per entity an int and the components (element-node data: an int, the
    // node count and count x components doubles).
    void skip_binary_data(const std::string& name) {
        std::vector<std::int64_t> int_tags;
        // String and real tags are read past; the integer tags in the third block give the size of
        // the data that follows.
        for (int block = 0; block < 3; ++block) {
            const std::int64_t count = count_line("tag");
            for (std::int64_t k = 0; k < count; ++k) {
                const std::string_view l = line();
                if (block == 2) int_tags.push_back(number<std::int64_t>(l));
            }
        }
        if (int_tags.size() < 3) fail("bad $" + name + " header");
        const std::int64_t components = int_tags[1], entities = int_tags[2];
        // With components and nodes both within int32, their product below fits int64.
        if (components < 0 || entities < 0 || components > std::numeric_limits<std::int32_t>::max()) {
            fail("bad $" + name + " header");
        }
        // Each pass consumes at least 4 bytes, so an exaggerated entity count ends in a truncation
        // error.
        for (std::int64_t e = 0; e < entities; ++e) {
            read_i32();
            std::int64_t values = components;
            if (name == "ElementNodeData") {
                const std::int32_t nodes = read_i32();
                if (nodes < 0) fail("bad $" + name + " block");
                values *= nodes;
            }
            if (std::size_t(values) > (buf_.size() - pos_) / 8) fail("truncated binary block");
            pos_ += std::size_t(values) * 8;
        }
        expect_end(name);
    }

    void skip_section(const std::string& name) {
        const std::string end = "$End" + name;
        while (true) {
            // Tested before line(), whose own error would not name the missing end marker.
            if (pos_ >= buf_.size()) fail("missing " + end);
            if (line() == end) return;
        }
    }
};

// ---------------------------------------------------------------- OBJ writing

// printf("%g") without the locale: 6 significant digits, shortest form.
void append_g(std::string& out, double v) {
    // The longest result, such as -1.23457e-308, has 13 characters, so to_chars cannot run out of
    // room and its error code is not examined.
    char tmp[32];
    const auto r = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::general, 6);
    out.append(tmp, r.ptr);
}

void append_int(std::string& out, long long v) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
    out.append(tmp, r.ptr);
}

// The operating system takes paths as C strings: a NUL would cut the path
// short and name another file.
void require_no_nul(const std::string& path, const char* who) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(who) + ": path contains an embedded null byte");
}

std::string error_text(int err) { return std::generic_category().message(err); }

// The whole content of a regular file. Directories, devices and pipes are
// refused before anything is read from them (/dev/zero would never end); every
// failure of the system calls carries its cause.
std::string read_regular_file(const std::string& path, const std::string& failed) {
    int fd = -1;
    do {
        // O_NONBLOCK keeps open from waiting for a writer when the path is a pipe, so that the
        // file type check below is reached. O_CLOEXEC keeps the descriptor out of programs started
        // by exec.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error(failed + ": " + error_text(errno));
    // Closes the descriptor on every way out from here on, exceptions included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the answer concerns the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) throw std::runtime_error(failed + ": " + error_text(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("read_tet_msh: " + path + " is not a regular file");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string data;
    // The size is merely a hint for the allocation; the loop reads until read returns 0, so a file
    // that grows or shrinks is still handled.
    if (st.st_size > 0) data.reserve(std::size_t(st.st_size));
    char buf[1 << 16];
    while (true) {
        const ::ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, std::size_t(n));
        } else if (n == 0) {
            return data;
        } else if (errno != EINTR) {
            throw std::runtime_error(failed + ": " + error_text(errno));
        }
    }
}

void write_obj(const std::string& path, const char* who, const char* header, const RowMatX3d& vertices,
               const RowMatX3i& faces) {
    require_no_nul(path, who);
    // Binary mode keeps line endings as a single newline, and trunc discards the content of an
    // existing file.
    std::ofstream f(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!f) throw std::runtime_error(std::string(who) + ": cannot open " + path);
    std::string buf;
    buf.reserve(1 << 20);
    buf += header;
    auto flush = [&](bool force) {
        // Runs after each line. The 128 bytes of headroom exceed the longest vertex or face line,
        // so the buffer stays within its reserved 1 MiB.
        if (force || buf.size() >= (1u << 20) - 128) {
            f.write(buf.data(), std::streamsize(buf.size()));
            buf.clear();
        }
    };
    // Writes all vertices, interior ones included, so the face indices need no renumbering.
    for (Eigen::Index i = 0; i < vertices.rows(); ++i) {
        buf += "v ";
        append_g(buf, vertices(i, 0));
        buf += ' ';
        append_g(buf, vertices(i, 1));
        buf += ' ';
        append_g(buf, vertices(i, 2));
        buf += '\n';
        flush(false);
    }
    for (Eigen::Index t = 0; t < faces.rows(); ++t) {
        buf += "f ";
        // OBJ counts vertices from 1. Widening before the addition keeps the largest int32 index
        // from overflowing.
        append_int(buf, (long long)faces(t, 0) + 1);
        buf += ' ';
        append_int(buf, (long long)faces(t, 1) + 1);
        buf += ' ';
        append_int(buf, (long long)faces(t, 2) + 1);
        buf += '\n';
        flush(false);
    }
    flush(true);
    f.close();
    // Stream errors persist, and close writes out what is still buffered, so one test after it
    // covers every write.
    if (f.fail()) throw std::runtime_error(std::string(who) + ": write failed for " + path);
}

}  // namespace

TetMesh read_tet_msh(const std::string& path) {
    require_no_nul(path, "read_tet_msh");
    const std::string failed = "read_tet_msh: igl::readMSH failed for " + path;
    TetMesh mesh;
    try {
        MshParser parser(read_regular_file(path, failed));
        parser.parse();
        mesh = parser.build();
    } catch (const ParseError& e) {
        // Only format errors are caught here. The system errors from read_regular_file pass
        // through, as they already name the path or the cause.
        throw std::runtime_error(failed + ": " + escaped_bytes(e.what));
    }
    if (mesh.tets.rows() == 0) throw std::runtime_error("read_tet_msh: no tetrahedra in " + path);
    if (mesh.vertices.cols() != 3 || mesh.tets.cols() != 4) {
        throw std::runtime_error("read_tet_msh: expected 3D vertices and 4-node tets in " + path);
    }
    for (Eigen::Index t = 0; t < mesh.tets.rows(); ++t) {
        auto x = [&](int k) { return Eigen::Vector3d(mesh.vertices.row(mesh.tets(t, k)).transpose()); };
        // Exchanging two corners reverses the orientation of a tet: (a, b, c, d) becomes (a, b, d,
        // c). A result of exactly zero leaves the order as it was.
        if (tet_orientation(x(0), x(1), x(2), x(3)) < 0.0) std::swap(mesh.tets(t, 2), mesh.tets(t, 3));
    }
    return mesh;
}

void write_hex_obj(const std::string& path, const HexMesh& mesh) {
    // Works from the connectivity alone; positions are first used when the vertices are written.
    const BoundaryTopology bt = hex_boundary_triangles(mesh.hexes);
    write_obj(path, "write_hex_obj", "# quoril hex mesh (boundary quads as triangles)\n", mesh.vertices, bt.F);
}

void write_tet_obj(const std::string& path, const TetMesh& mesh) {
    const BoundaryTopology bt = tet_boundary_triangles(mesh.tets);
    write_obj(path, "write_tet_obj", "# quoril tet mesh (boundary triangles)\n", mesh.vertices, bt.F);
}

}  // namespace quoril
