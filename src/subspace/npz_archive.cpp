/*
 * Converts between .npz zip archives and arrays in memory, checking claimed sizes before data is
 * handed out. On the way in, load_members walks the zip entries and read_member reads one member
 * in chunks; read_layout parses the npy header as soon as enough bytes are there, and array_of
 * turns the finished stream into a C-ordered array. parse_npy takes the same last two steps for a
 * stream already in memory, without a CRC check. On the way out, save encodes all arrays with
 * encode_npy and keeps those buffers alive until libzip writes them on closing.
 */
#include "subspace/npz_archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <bit>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/escaped_bytes.hpp"

namespace quoril::npz {

namespace {

constexpr char magic[] = "\x93NUMPY";
// The array also holds the literal's terminating NUL, so sizeof(magic) would be one too many for
// the comparison and the copy.
constexpr std::size_t magic_len = 6;

// Being noreturn, it can end a function that must return a value, as in read_bool. The name is
// escaped because it can come straight from the archive.
[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error("npz: entry '" + escaped_bytes(name) + "': " + what);
}

// Element width of a plain dtype string ("<f8", "|S7", "<U3", "<M8[ns]");
// 0 when the dtype is not one we read.
std::size_t descr_word_size(const std::string& descr) {
    if (descr.size() < 3) return 0;
    const char order = descr[0];
    if (order != '<' && order != '>' && order != '|' && order != '=') return 0;
    const char kind = descr[1];
    if (std::strchr("biufcSUVMma", kind) == nullptr) return 0;
    std::size_t i = 2;
    std::uint64_t n = 0;
    while (i < descr.size() && std::isdigit(static_cast<unsigned char>(descr[i]))) {
        n = n * 10 + static_cast<std::uint64_t>(descr[i] - '0');
        // Tested after each digit, so n cannot wrap however long the digit string is, and the
        // factor 4 below still fits in 64 bits.
        if (n > (1u << 30)) return 0;
        ++i;
    }
    if (i == 2) return 0;
    if (i != descr.size()) {
        // Only time units may follow the width.
        if ((kind != 'M' && kind != 'm') || descr[i] != '[' || descr.back() != ']') return 0;
    }
    // NumPy stores 'U' strings as four bytes per character, so "<U3" gives 12.
    if (kind == 'U') n *= 4;
    return static_cast<std::size_t>(n);
}

// A reader of the header's Python dict literal: exactly the keys 'descr',
// 'fortran_order' and 'shape', each once. NumPy keeps the last of repeated
// keys; taking any one of them silently could transpose an array, so a
// repeat is refused instead.
struct NpyHeader {
    std::string descr;
    bool fortran = false;
    std::vector<std::uint64_t> shape;
};

// Single-pass parser over the header text. The position p is owned by parse and handed by
// reference to the readers, which leave it just past what they consumed. Any failure throws
// through fail, so a returned header is complete.
class HeaderParser {
public:
    HeaderParser(std::string text, std::string name) : s_(std::move(text)), name_(std::move(name)) {}

    NpyHeader parse() {
        NpyHeader h;
        bool have_descr = false, have_fortran = false, have_shape = false;
        std::size_t p = 0;
        skip_space(p);
        if (p >= s_.size() || s_[p] != '{') malformed();
        ++p;
        // The closing brace is tested at the top of each round, which is what lets the usual
        // trailing comma in "'shape': (3, 4), }" pass. An empty dict also leaves here and is
        // caught by the missing-key checks below.
        for (;;) {
            skip_space(p);
            if (p >= s_.size()) malformed();
            if (s_[p] == '}') {
                ++p;
                break;
            }
            if (s_[p] != '\'' && s_[p] != '"') malformed();
            const std::string key = read_quoted(p);
            skip_space(p);
            if (p >= s_.size() || s_[p] != ':') malformed();
            ++p;
            skip_space(p);
            bool* seen = nullptr;
            if (key == "descr") seen = &have_descr;
            else if (key == "fortran_order") seen = &have_fortran;
            else if (key == "shape") seen = &have_shape;
            else
                fail(name_, "the npy header holds the key '" + escaped_bytes(key) +
                                "'; only 'descr', 'fortran_order' and 'shape' are allowed");
            // The key is one of the three known names by now, so it needs no escaping in the
            // message.
            if (*seen) fail(name_, "the npy header repeats the key '" + key + "'");
            *seen = true;
            if (key == "descr") {
                if (s_[p] != '\'' && s_[p] != '"')
                    fail(name_, "only plain dtypes are supported (the npy header's 'descr' is not a string)");
                h.descr = read_quoted(p);
            } else if (key == "fortran_order") {
                h.fortran = read_bool(p);
            } else {
                h.shape = read_shape(p);
            }
            skip_space(p);
            // A value must be followed by a comma or the closing brace; the brace is left in place
            // for the next round to consume.
            if (p < s_.size() && s_[p] == ',') {
                ++p;
            } else if (p >= s_.size() || s_[p] != '}') {
                malformed();
            }
        }
        // Writers pad the header with spaces and a newline, which are skipped; anything else after
        // the dict is refused.
        skip_space(p);
        if (p != s_.size()) malformed();
        if (!have_descr) missing("descr");
        if (!have_fortran) missing("fortran_order");
        if (!have_shape) missing("shape");
        return h;
    }

private:
    [[noreturn]] void malformed() const { fail(name_, "the npy header is malformed"); }
    [[noreturn]] void missing(const char* key) const {
        fail(name_, std::string("the npy header has no '") + key + "' key");
    }

    // A quoted string starting at p; p moves past its closing quote.
    std::string read_quoted(std::size_t& p) {
        const char q = s_[p];
        // The next quote of the same kind ends the string. Backslash escapes are not interpreted,
        // so a backslash stays in the result as an ordinary character.
        const std::size_t end = s_.find(q, p + 1);
        if (end == std::string::npos) malformed();
        std::string out = s_.substr(p + 1, end - p - 1);
        p = end + 1;
        return out;
    }

    bool read_bool(std::size_t& p) {
        for (const auto& [word, value] : {std::pair<std::string_view, bool>{"True", true}, {"False", false}}) {
            if (s_.compare(p, word.size(), word) == 0) {
                const std::size_t after = p + word.size();
                // Requires a word boundary: "True," is accepted, while "Truex" leaves the loop and
                // is refused.
                if (after < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[after])) || s_[after] == '_'))
                    break;
                p = after;
                return value;
            }
        }
        fail(name_, "the npy header's 'fortran_order' is neither True nor False");
    }

    // Reads a tuple of non-negative integers: "()" gives an empty shape, "(5,)" gives {5} and "(3,
    // 4)" gives {3, 4}. As in parse, a trailing comma is accepted because the closing parenthesis
    // is tested first in each round.
    std::vector<std::uint64_t> read_shape(std::size_t& p) {
        if (p >= s_.size() || s_[p] != '(') fail(name_, "the npy header's 'shape' is not a tuple");
        ++p;
        std::vector<std::uint64_t> shape;
        for (;;) {
            skip_space(p);
            if (p >= s_.size()) malformed();
            if (s_[p] == ')') {
                ++p;
                break;
            }
            if (!std::isdigit(static_cast<unsigned char>(s_[p])))
                fail(name_, "the npy header's 'shape' holds something other than non-negative integers");
            std::uint64_t v = 0;
            while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
                const std::uint64_t d = static_cast<std::uint64_t>(s_[p] - '0');
                // Rearranged from v * 10 + d > max so that the test itself cannot overflow; the
                // division rounds down, which keeps it exact for integers.
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    fail(name_, "the npy header's 'shape' overflows 64 bits");
                v = v * 10 + d;
                ++p;
            }
            // Python 2 writes long integers with an L suffix, as in "(3L, 4L)".
            if (p < s_.size() && s_[p] == 'L') ++p;
            shape.push_back(v);
            skip_space(p);
            if (p < s_.size() && s_[p] == ',') {
                ++p;
            } else if (p >= s_.size() || s_[p] != ')') {
                malformed();
            }
        }
        return shape;
    }

    void skip_space(std::size_t& p) const {
        while (p < s_.size() && std::isspace(static_cast<unsigned char>(s_[p]))) ++p;
    }
    std::string s_;
    std::string name_;
};

// Returns the product of the extents, 1 for an empty shape, and also proves that count * word fits
// in 64 bits. read_layout and fortran_to_c multiply the two without checking again.
std::uint64_t checked_count(const std::vector<std::uint64_t>& shape, std::size_t word, const std::string& name) {
    std::uint64_t count = 1;
    for (const std::uint64_t d : shape) {
        // The division is skipped for a zero extent, which sets count to 0; it then stays 0
        // whatever extents follow.
        if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) fail(name, "its shape overflows 64 bits");
        count *= d;
    }
    if (word != 0 && count > std::numeric_limits<std::uint64_t>::max() / word)
        fail(name, "its byte count overflows 64 bits");
    return count;
}

// Fortran-ordered bytes to C order (the transpose of the index order).
std::vector<std::uint8_t> fortran_to_c(const std::uint8_t* src, const std::vector<std::uint64_t>& shape,
                                       std::size_t word, std::uint64_t count) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count * word));
    const std::size_t nd = shape.size();
    // With at most one axis the two orders are the same, and an empty array has nothing to
    // permute. Past this point every extent is at least 1, so shape[a] - 1 below cannot wrap.
    if (nd <= 1 || count == 0) {
        std::memcpy(out.data(), src, out.size());
        return out;
    }
    // Fortran strides (in elements) of each axis.
    std::vector<std::uint64_t> fstride(nd);
    std::uint64_t s = 1;
    for (std::size_t a = 0; a < nd; ++a) {
        fstride[a] = s;
        s *= shape[a];
    }
    std::vector<std::uint64_t> idx(nd, 0);
    std::uint64_t f = 0;  // Fortran linear index of idx
    // Walks the output in order and keeps f in step instead of recomputing it from idx. For shape
    // (2, 3) the strides are {1, 2} and f runs 0, 2, 4, 1, 3, 5.
    for (std::uint64_t c = 0; c < count; ++c) {
        std::memcpy(out.data() + c * word, src + f * word, word);
        // Advance idx in C order (last axis fastest).
        for (std::size_t a = nd; a-- > 0;) {
            if (++idx[a] < shape[a]) {
                f += fstride[a];
                break;
            }
            // This axis is exhausted: take back its whole contribution and carry into the axis
            // before it. In the (2, 3) example f drops from 4 to 0, then axis 0 adds 1. After the
            // last element all axes wrap and the outer loop ends.
            f -= fstride[a] * (shape[a] - 1);
            idx[a] = 0;
        }
    }
    return out;
}

// Returns only the dict with its padding and newline; encode_npy writes the preamble in front,
// whose bytes are nevertheless counted in the padding here.
std::string format_header(const NpyArray& a) {
    std::string shape = "(";
    for (std::size_t i = 0; i < a.shape.size(); ++i) {
        shape += std::to_string(a.shape[i]);
        // A one-element tuple needs its comma: {5} becomes "(5,)", since "(5)" is a plain integer
        // in Python. {2, 3} becomes "(2, 3)" and an empty shape "()".
        if (a.shape.size() == 1 || i + 1 < a.shape.size()) shape += ",";
        if (i + 1 < a.shape.size()) shape += " ";
    }
    shape += ")";
    std::string dict = "{'descr': '" + a.descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Magic (6) + version (2) + length (2) + dict, padded to 64 bytes, ending in '\n'.
    const std::size_t unpadded = magic_len + 2 + 2 + dict.size() + 1;
    // Rounds up to a multiple of 64. A dict of 59 characters gives 70 bytes unpadded and 128
    // padded, so 58 spaces are added and the data starts at byte 128.
    const std::size_t padded = (unpadded + 63) / 64 * 64;
    dict.append(padded - unpadded, ' ');
    dict += '\n';
    return dict;
}

// Discards rather than closes, so an exception while an archive is being built drops the pending
// changes instead of writing half of them.
struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};

// When zip_open fails there is no archive to ask for a message, only a code. The text belongs to
// err, so it is copied before zip_error_fini releases it.
std::string open_error(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return msg;
}

}  // namespace

// Multiplies without an overflow check: shapes read from a stream have passed checked_count, and a
// shape built by a caller must fit in 64 bits.
std::uint64_t NpyArray::num_elements() const {
    std::uint64_t n = 1;
    for (const std::uint64_t d : shape) n *= d;
    return n;
}

// Loading never swaps bytes, so a '>' array comes back as it was stored and callers need this test
// before reinterpreting data. '=' means the byte order of the machine running the code.
bool NpyArray::little_endian() const {
    if (descr.empty()) return false;
    if (descr[0] == '<' || descr[0] == '|') return true;
    if (descr[0] == '=') return std::endian::native == std::endian::little;
    return false;
}

namespace {

// Where the data of an npy stream starts and what its header describes.
struct NpyLayout {
    NpyHeader header;
    std::size_t word_size = 0;
    std::uint64_t count = 0;
    std::size_t data_start = 0;
};

// Reads the preamble and header of an npy stream of total bytes of which the
// first have are at hand. False while the header is not complete yet; refuses
// a stream whose header describes another data length than total holds, so
// nothing is read or sized beyond what the header declares.
bool read_layout(const std::uint8_t* bytes, std::size_t have, std::uint64_t total, const std::string& name,
                 NpyLayout& out) {
    // With the whole stream at hand, too few bytes is an error rather than a reason to wait. A
    // call with have == total therefore returns true or throws, never false.
    const bool whole = have == total;
    // Ten bytes cover the magic, the two version bytes and the two-byte header length of version
    // 1.
    if (have < magic_len + 4) {
        if (whole) fail(name, "not an npy array");
        return false;
    }
    if (std::memcmp(bytes, magic, magic_len) != 0) fail(name, "not an npy array");
    const std::uint8_t major = bytes[6];
    std::uint64_t header_len = 0;
    std::size_t header_start = 0;
    if (major == 1) {
        // The length is little-endian and is assembled byte by byte, so the host's byte order does
        // not matter: bytes 0x76 0x00 give 118, and the data starts at 128.
        header_len = static_cast<std::uint64_t>(bytes[8]) | (static_cast<std::uint64_t>(bytes[9]) << 8);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        // Versions 2 and 3 widen the length field to four bytes, so two more bytes are needed
        // before it can be read.
        if (have < 12) {
            if (whole) fail(name, "the npy header is truncated");
            return false;
        }
        header_len = static_cast<std::uint64_t>(bytes[8]) | (static_cast<std::uint64_t>(bytes[9]) << 8) |
                     (static_cast<std::uint64_t>(bytes[10]) << 16) | (static_cast<std::uint64_t>(bytes[11]) << 24);
        header_start = 12;
    } else {
        fail(name, "unsupported npy format version " + std::to_string(major));
    }
    // total is at least have, which is at least header_start here, so the subtraction cannot wrap.
    // Comparing this way also avoids adding an unchecked length to an offset.
    if (header_len > total - header_start) fail(name, "the npy header is truncated");
    if (have < header_start + header_len) return false;
    HeaderParser parser(
        std::string(reinterpret_cast<const char*>(bytes + header_start), static_cast<std::size_t>(header_len)), name);
    out.header = parser.parse();
    out.word_size = descr_word_size(out.header.descr);
    if (out.word_size == 0) fail(name, "unsupported dtype '" + escaped_bytes(out.header.descr) + "'");
    out.count = checked_count(out.header.shape, out.word_size, name);
    out.data_start = header_start + static_cast<std::size_t>(header_len);
    const std::uint64_t expected = out.count * out.word_size;
    const std::uint64_t available = total - out.data_start;
    // Must match exactly, in both directions. A "<f8" array of shape (3, 4) needs 12 * 8 = 96
    // bytes after the header; 95 or 97 are refused. array_of relies on this when it takes all
    // remaining bytes as data.
    if (available != expected)
        fail(name, "holds " + std::to_string(available) + " bytes of data, but its header describes " +
                       std::to_string(out.count) + " elements of " + std::to_string(out.word_size) + " bytes (" +
                       std::to_string(expected) + " bytes)");
    return true;
}

// The array of a complete npy stream whose layout was read; a C-ordered
// stream gives up its buffer instead of being copied.
NpyArray array_of(std::vector<std::uint8_t>&& stream, const NpyLayout& layout) {
    NpyArray a;
    a.descr = layout.header.descr;
    a.word_size = layout.word_size;
    a.shape = layout.header.shape;
    const std::uint8_t* src = stream.data() + layout.data_start;
    if (layout.header.fortran) {
        a.data = fortran_to_c(src, a.shape, a.word_size, layout.count);
    } else {
        // Moves the data down over the header inside the same allocation; what remains is exactly
        // count * word_size bytes.
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(layout.data_start));
        a.data = std::move(stream);
    }
    return a;
}

// The operating system takes paths as C strings: a NUL would cut the path
// short and name another file.
void require_no_nul(const std::string& path, const char* who) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(who) + ": path contains an embedded null byte");
}

std::string hex32(std::uint32_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "0x";
    // Emits all eight digits from the top four bits down, keeping leading zeros: 0xAB becomes
    // "0x000000ab".
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
    return out;
}

// Deflate produces at most 1032 bytes per input byte (258-byte matches in
// under two bits each): a larger claim cannot be met by the stored bytes.
constexpr std::uint64_t deflate_max_ratio = 1032;
// Also bounds what a single zip_fread can return, so the count fits the narrower uInt that crc32
// takes.
constexpr std::size_t read_chunk = std::size_t{1} << 16;

// One member, read whole and checked: its sizes against the file before any
// buffer is sized, the npy header against the member's claimed size, and the
// bytes against the member's CRC-32.
NpyArray read_member(zip_t* z, zip_uint64_t index, const zip_stat_t& st, const std::string& path,
                     const std::string& name, std::uint64_t file_size) {
    const std::string where = "npz: '" + path + "': entry '" + escaped_bytes(name) + "'";
    // libzip marks in valid which fields it filled in; the checks below mean nothing on a field
    // that is not marked.
    if (!(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_CRC) || !(st.valid & ZIP_STAT_COMP_METHOD))
        throw std::runtime_error(where + ": the archive does not record its sizes and CRC-32");
    if (st.comp_size > file_size)
        throw std::runtime_error(where + ": the archive claims " + std::to_string(st.comp_size) +
                                 " stored bytes, but the whole file has " + std::to_string(file_size));
    // For methods other than stored and deflate no bound is known, so the claim is compared with
    // itself and passes; the chunked reading below still limits the memory used.
    std::uint64_t obtainable = st.size;
    if (st.comp_method == ZIP_CM_STORE) {
        obtainable = st.comp_size;
    } else if (st.comp_method == ZIP_CM_DEFLATE) {
        // Ten stored bytes allow at most 1032 * 10 + 64 = 10384 bytes. comp_size is already
        // limited by the file size at this point.
        obtainable = deflate_max_ratio * st.comp_size + 64;
    }
    if (st.size > obtainable)
        throw std::runtime_error(where + ": the archive claims " + std::to_string(st.size) + " bytes, but its " +
                                 std::to_string(st.comp_size) + " stored bytes cannot hold more than " +
                                 std::to_string(obtainable));
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
    if (!f)
        throw std::runtime_error("npz: '" + path + "': cannot open entry '" + escaped_bytes(name) + "': " +
                                 zip_strerror(z));
    // A stored member's size is bytes of the file; any other grows the buffer
    // with the bytes actually inflated, never to a size only claimed.
    std::vector<std::uint8_t> buffer;
    buffer.reserve(static_cast<std::size_t>(
        st.comp_method == ZIP_CM_STORE ? st.size : std::min<std::uint64_t>(st.size, read_chunk)));
    NpyLayout layout;
    bool have_layout = false;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t got = 0;
    while (got < st.size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(st.size - got, read_chunk));
        buffer.resize(static_cast<std::size_t>(got) + want);
        const zip_int64_t r = zip_fread(f.get(), buffer.data() + got, want);
        if (r < 0)
            throw std::runtime_error("npz: '" + path + "': cannot read entry '" + escaped_bytes(name) +
                                     "': " + zip_file_strerror(f.get()));
        // The data ended before the claimed size; the length check after the loop reports it.
        if (r == 0) break;
        crc = crc32(crc, buffer.data() + got, static_cast<uInt>(r));
        got += static_cast<std::uint64_t>(r);
        // A read may return less than was asked for, so the buffer is cut back to real bytes
        // before read_layout looks at it.
        buffer.resize(static_cast<std::size_t>(got));
        // Retried after each chunk until the header is complete, so a header that disagrees with
        // the claimed size stops the work before the rest is inflated. This comes before the CRC
        // check, so damage in the header may be reported as a header error.
        if (!have_layout) have_layout = read_layout(buffer.data(), buffer.size(), st.size, name, layout);
    }
    buffer.resize(static_cast<std::size_t>(got));
    if (got != st.size) throw std::runtime_error(where + " is truncated");
    if (static_cast<std::uint32_t>(crc) != st.crc)
        throw std::runtime_error("npz: '" + path + "': member '" + escaped_bytes(name) +
                                 ".npy' fails its CRC-32 check (the archive records " + hex32(st.crc) +
                                 ", its bytes give " + hex32(static_cast<std::uint32_t>(crc)) + ")");
    // Reached without a layout only by a member of size 0, because the last round of the loop sees
    // the whole stream. read_layout then throws.
    if (!have_layout) read_layout(buffer.data(), buffer.size(), st.size, name, layout);
    return array_of(std::move(buffer), layout);
}

// A null wanted reads all arrays. A wanted name that the archive lacks is not an error here; it is
// simply absent from the result, so callers must look for it.
std::map<std::string, NpyArray> load_members(const std::string& path, const std::vector<std::string>* wanted) {
    require_no_nul(path, "npz::load");
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!z) throw std::runtime_error("npz: cannot read '" + path + "' as an npz archive: " + open_error(code));
    std::error_code ec;
    const std::uint64_t file_size = std::filesystem::file_size(path, ec);
    if (ec) throw std::runtime_error("npz: cannot read '" + path + "': " + ec.message());
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    std::map<std::string, NpyArray> out;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            throw std::runtime_error("npz: '" + path + "': cannot read member " + std::to_string(i) + ": " +
                                     zip_strerror(z.get()));
        const std::string member = st.name;
        // The length test comes first because size() - 4 would wrap for shorter names. A member
        // called just ".npy" passes and gets an empty entry name.
        if (member.size() < 4 || member.compare(member.size() - 4, 4, ".npy") != 0) continue;
        std::string name = member.substr(0, member.size() - 4);
        // Filtered before anything is read, so a damaged member that was not asked for does not
        // fail the load.
        if (wanted != nullptr && std::find(wanted->begin(), wanted->end(), name) == wanted->end()) continue;
        NpyArray array = read_member(z.get(), static_cast<zip_uint64_t>(i), st, path, name, file_size);
        // If two members share a name, the later one replaces the earlier.
        out.insert_or_assign(std::move(name), std::move(array));
    }
    return out;
}

}  // namespace

NpyArray parse_npy(const std::uint8_t* bytes, std::size_t size, const std::string& name) {
    NpyLayout layout;
    // The whole stream is passed, so the call either fills layout or throws and its result needs
    // no test.
    read_layout(bytes, size, size, name, layout);
    // array_of consumes its buffer, so it is given a copy and the caller's bytes stay untouched.
    return array_of(std::vector<std::uint8_t>(bytes, bytes + size), layout);
}

std::map<std::string, NpyArray> load(const std::string& path) { return load_members(path, nullptr); }

std::map<std::string, NpyArray> load(const std::string& path, const std::vector<std::string>& names) {
    return load_members(path, &names);
}

// Writes a.data as it stands: it must already be in C order and hold as many bytes as shape and
// descr describe, or read_layout will refuse the stream when it is loaded.
std::vector<std::uint8_t> encode_npy(const NpyArray& a) {
    const std::string header = format_header(a);
    const std::size_t prefix = magic_len + 4;
    std::vector<std::uint8_t> out(prefix + header.size() + a.data.size());
    std::memcpy(out.data(), magic, magic_len);
    out[6] = 1;  // version 1.0
    out[7] = 0;
    out[8] = static_cast<std::uint8_t>(header.size() & 0xFF);
    out[9] = static_cast<std::uint8_t>(header.size() >> 8);
    std::memcpy(out.data() + prefix, header.data(), header.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!a.data.empty()) std::memcpy(out.data() + prefix + header.size(), a.data.data(), a.data.size());
    return out;
}

void save(const std::string& path, const std::vector<std::pair<std::string, NpyArray>>& entries) {
    require_no_nul(path, "npz::save");
    // Encode everything first: libzip reads the buffers when the archive closes.
    std::vector<std::vector<std::uint8_t>> streams;
    streams.reserve(entries.size());
    for (const auto& [name, array] : entries) streams.push_back(encode_npy(array));

    int code = 0;
    // Declared after streams and so destroyed before it: the archive is gone before the buffers it
    // points into, also when an exception is thrown.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!z) throw std::runtime_error("npz: cannot create '" + path + "': " + open_error(code));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::string member = entries[k].first + ".npy";
        // The final 0 tells libzip not to free the buffer, which stays owned by streams.
        zip_source_t* src = zip_source_buffer(z.get(), streams[k].data(), streams[k].size(), 0);
        if (!src) throw std::runtime_error("npz: cannot write '" + path + "': " + zip_strerror(z.get()));
        // With the overwrite flag a repeated entry name replaces the earlier member instead of
        // failing.
        const zip_int64_t idx = zip_file_add(z.get(), member.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // The archive takes ownership of the source only when the add succeeds, so after a
            // failure it must be freed here.
            zip_source_free(src);
            throw std::runtime_error("npz: cannot write '" + path + "': " + zip_strerror(z.get()));
        }
        zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    // zip_close frees the archive on success, so the smart pointer has to let go first or it would
    // be released twice. On failure the handle stays valid: its message is copied, then it is
    // discarded.
    zip_t* raw = z.release();
    if (zip_close(raw) != 0) {
        const std::string msg = zip_strerror(raw);
        zip_discard(raw);
        throw std::runtime_error("npz: cannot write '" + path + "': " + msg);
    }
}

// Copies product(shape) * word_size bytes from data, which must point to at least that many, in C
// order. data may be null when that product is 0. descr and word_size are stored as given, without
// checking that they agree.
NpyArray make_array(std::string descr, std::size_t word_size, std::vector<std::uint64_t> shape, const void* data) {
    NpyArray a;
    a.descr = std::move(descr);
    a.word_size = word_size;
    a.shape = std::move(shape);
    const std::size_t bytes = static_cast<std::size_t>(a.num_elements() * word_size);
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (bytes > 0) a.data.assign(p, p + bytes);
    return a;
}

}  // namespace quoril::npz
