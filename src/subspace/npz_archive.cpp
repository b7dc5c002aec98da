#include "subspace/npz_archive.hpp"

#include <zip.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace quoril::npz {

namespace {

constexpr char magic[] = "\x93NUMPY";
constexpr std::size_t magic_len = 6;

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error("npz: entry '" + name + "': " + what);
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
        if (n > (1u << 30)) return 0;
        ++i;
    }
    if (i == 2) return 0;
    if (i != descr.size()) {
        // Only time units may follow the width.
        if ((kind != 'M' && kind != 'm') || descr[i] != '[' || descr.back() != ']') return 0;
    }
    if (kind == 'U') n *= 4;
    return static_cast<std::size_t>(n);
}

// A tiny reader of the header's Python dict literal.
class HeaderParser {
public:
    HeaderParser(std::string text, std::string name) : s_(std::move(text)), name_(std::move(name)) {}

    std::size_t find_key(const char* key) {
        for (const char q : {'\'', '"'}) {
            const std::string pattern = std::string(1, q) + key + q;
            const std::size_t at = s_.find(pattern);
            if (at != std::string::npos) {
                std::size_t p = at + pattern.size();
                skip_space(p);
                if (p >= s_.size() || s_[p] != ':') break;
                ++p;
                skip_space(p);
                return p;
            }
        }
        fail(name_, std::string("the npy header has no '") + key + "' key");
    }

    std::string read_string(std::size_t p) {
        if (p >= s_.size() || (s_[p] != '\'' && s_[p] != '"'))
            fail(name_, "only plain dtypes are supported (the npy header's 'descr' is not a string)");
        const char q = s_[p];
        const std::size_t end = s_.find(q, p + 1);
        if (end == std::string::npos) fail(name_, "the npy header is malformed");
        return s_.substr(p + 1, end - p - 1);
    }

    bool read_bool(std::size_t p) {
        if (s_.compare(p, 4, "True") == 0) return true;
        if (s_.compare(p, 5, "False") == 0) return false;
        fail(name_, "the npy header's 'fortran_order' is neither True nor False");
    }

    std::vector<std::uint64_t> read_shape(std::size_t p) {
        if (p >= s_.size() || s_[p] != '(') fail(name_, "the npy header's 'shape' is not a tuple");
        ++p;
        std::vector<std::uint64_t> shape;
        for (;;) {
            skip_space(p);
            if (p >= s_.size()) fail(name_, "the npy header is malformed");
            if (s_[p] == ')') break;
            if (!std::isdigit(static_cast<unsigned char>(s_[p])))
                fail(name_, "the npy header's 'shape' holds something other than non-negative integers");
            std::uint64_t v = 0;
            while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
                const std::uint64_t d = static_cast<std::uint64_t>(s_[p] - '0');
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    fail(name_, "the npy header's 'shape' overflows 64 bits");
                v = v * 10 + d;
                ++p;
            }
            if (p < s_.size() && s_[p] == 'L') ++p;
            shape.push_back(v);
            skip_space(p);
            if (p < s_.size() && s_[p] == ',') ++p;
        }
        return shape;
    }

private:
    void skip_space(std::size_t& p) const {
        while (p < s_.size() && std::isspace(static_cast<unsigned char>(s_[p]))) ++p;
    }
    std::string s_;
    std::string name_;
};

std::uint64_t checked_count(const std::vector<std::uint64_t>& shape, std::size_t word, const std::string& name) {
    std::uint64_t count = 1;
    for (const std::uint64_t d : shape) {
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
    for (std::uint64_t c = 0; c < count; ++c) {
        std::memcpy(out.data() + c * word, src + f * word, word);
        // Advance idx in C order (last axis fastest).
        for (std::size_t a = nd; a-- > 0;) {
            if (++idx[a] < shape[a]) {
                f += fstride[a];
                break;
            }
            f -= fstride[a] * (shape[a] - 1);
            idx[a] = 0;
        }
    }
    return out;
}

std::string format_header(const NpyArray& a) {
    std::string shape = "(";
    for (std::size_t i = 0; i < a.shape.size(); ++i) {
        shape += std::to_string(a.shape[i]);
        if (a.shape.size() == 1 || i + 1 < a.shape.size()) shape += ",";
        if (i + 1 < a.shape.size()) shape += " ";
    }
    shape += ")";
    std::string dict = "{'descr': '" + a.descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Magic (6) + version (2) + length (2) + dict, padded to 64 bytes, ending in '\n'.
    const std::size_t unpadded = magic_len + 2 + 2 + dict.size() + 1;
    const std::size_t padded = (unpadded + 63) / 64 * 64;
    dict.append(padded - unpadded, ' ');
    dict += '\n';
    return dict;
}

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

std::string open_error(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return msg;
}

}  // namespace

std::uint64_t NpyArray::num_elements() const {
    std::uint64_t n = 1;
    for (const std::uint64_t d : shape) n *= d;
    return n;
}

bool NpyArray::little_endian() const {
    if (descr.empty()) return false;
    if (descr[0] == '<' || descr[0] == '|') return true;
    if (descr[0] == '=') return std::endian::native == std::endian::little;
    return false;
}

NpyArray parse_npy(const std::uint8_t* bytes, std::size_t size, const std::string& name) {
    if (size < magic_len + 4 || std::memcmp(bytes, magic, magic_len) != 0) fail(name, "not an npy array");
    const std::uint8_t major = bytes[6];
    std::size_t header_len = 0;
    std::size_t header_start = 0;
    if (major == 1) {
        header_len = static_cast<std::size_t>(bytes[8]) | (static_cast<std::size_t>(bytes[9]) << 8);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        if (size < 12) fail(name, "the npy header is truncated");
        header_len = static_cast<std::size_t>(bytes[8]) | (static_cast<std::size_t>(bytes[9]) << 8) |
                     (static_cast<std::size_t>(bytes[10]) << 16) | (static_cast<std::size_t>(bytes[11]) << 24);
        header_start = 12;
    } else {
        fail(name, "unsupported npy format version " + std::to_string(major));
    }
    if (header_len > size - header_start) fail(name, "the npy header is truncated");
    HeaderParser parser(std::string(reinterpret_cast<const char*>(bytes + header_start), header_len), name);

    NpyArray a;
    a.descr = parser.read_string(parser.find_key("descr"));
    a.word_size = descr_word_size(a.descr);
    if (a.word_size == 0) fail(name, "unsupported dtype '" + a.descr + "'");
    const bool fortran = parser.read_bool(parser.find_key("fortran_order"));
    a.shape = parser.read_shape(parser.find_key("shape"));

    const std::uint64_t count = checked_count(a.shape, a.word_size, name);
    const std::uint64_t expected = count * a.word_size;
    const std::size_t data_start = header_start + header_len;
    const std::uint64_t available = size - data_start;
    if (available != expected)
        fail(name, "holds " + std::to_string(available) + " bytes of data, but its header describes " +
                       std::to_string(count) + " elements of " + std::to_string(a.word_size) + " bytes (" +
                       std::to_string(expected) + " bytes)");
    const std::uint8_t* src = bytes + data_start;
    if (fortran) {
        a.data = fortran_to_c(src, a.shape, a.word_size, count);
    } else {
        a.data.assign(src, src + expected);
    }
    return a;
}

std::map<std::string, NpyArray> load(const std::string& path) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!z) throw std::runtime_error("npz: cannot read '" + path + "' as an npz archive: " + open_error(code));
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    std::map<std::string, NpyArray> out;
    std::vector<std::uint8_t> buffer;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            throw std::runtime_error("npz: '" + path + "': cannot read member " + std::to_string(i) + ": " +
                                     zip_strerror(z.get()));
        std::string member = st.name;
        if (member.size() < 4 || member.compare(member.size() - 4, 4, ".npy") != 0) continue;
        const std::string name = member.substr(0, member.size() - 4);
        std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
        if (!f) throw std::runtime_error("npz: '" + path + "': cannot open entry '" + name + "': " + zip_strerror(z.get()));
        buffer.resize(static_cast<std::size_t>(st.size));
        zip_uint64_t got = 0;
        while (got < st.size) {
            const zip_int64_t r = zip_fread(f.get(), buffer.data() + got, st.size - got);
            if (r < 0)
                throw std::runtime_error("npz: '" + path + "': cannot read entry '" + name +
                                         "': " + zip_file_strerror(f.get()));
            if (r == 0) break;
            got += static_cast<zip_uint64_t>(r);
        }
        if (got != st.size)
            throw std::runtime_error("npz: '" + path + "': entry '" + name + "' is truncated");
        out.insert_or_assign(name, parse_npy(buffer.data(), buffer.size(), name));
    }
    return out;
}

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
    if (!a.data.empty()) std::memcpy(out.data() + prefix + header.size(), a.data.data(), a.data.size());
    return out;
}

void save(const std::string& path, const std::vector<std::pair<std::string, NpyArray>>& entries) {
    // Encode everything first: libzip reads the buffers when the archive closes.
    std::vector<std::vector<std::uint8_t>> streams;
    streams.reserve(entries.size());
    for (const auto& [name, array] : entries) streams.push_back(encode_npy(array));

    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!z) throw std::runtime_error("npz: cannot create '" + path + "': " + open_error(code));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::string member = entries[k].first + ".npy";
        zip_source_t* src = zip_source_buffer(z.get(), streams[k].data(), streams[k].size(), 0);
        if (!src) throw std::runtime_error("npz: cannot write '" + path + "': " + zip_strerror(z.get()));
        const zip_int64_t idx = zip_file_add(z.get(), member.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            throw std::runtime_error("npz: cannot write '" + path + "': " + zip_strerror(z.get()));
        }
        zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    zip_t* raw = z.release();
    if (zip_close(raw) != 0) {
        const std::string msg = zip_strerror(raw);
        zip_discard(raw);
        throw std::runtime_error("npz: cannot write '" + path + "': " + msg);
    }
}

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
