/*
 * Compares subspace bases, picks the path they run on, and moves them between memory and an npz
 * archive. load reads the three counts first, because they fix the sizes that x0 and B must have,
 * and copies array bytes only after their type and shape have passed. save checks the same size
 * relations, then writes the entries under the names load looks up. B is column-major in memory
 * and row-major in the archive, so both directions convert it.
 */
#include "subspace/basis.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/escaped_bytes.hpp"

namespace quoril {

// For r_modal = 4 and num_handles = 2 the result is 4 + 24 = 28. load and save compute this sum in
// 64 bits instead, so that an oversized basis shows up as a mismatch and not as a wrapped size.
std::int32_t Basis::reduced_size() const {
    // Wraps like 32-bit arithmetic instead of overflowing.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(r_modal) + 12 * static_cast<std::int64_t>(num_handles));
}

// Exact comparison without tolerance. A NaN in x0 or B makes a basis unequal even to itself, while
// 0.0 and -0.0 count as equal. The sizes are compared first because the loops index both operands
// with the bounds of this one.
bool Basis::operator==(const Basis& o) const {
    if (num_nodes != o.num_nodes || r_modal != o.r_modal || num_handles != o.num_handles) return false;
    if (basis_kind != o.basis_kind || mesh_hash != o.mesh_hash) return false;
    if (x0.size() != o.x0.size() || B.rows() != o.B.rows() || B.cols() != o.B.cols()) return false;
    for (Eigen::Index i = 0; i < x0.size(); ++i)
        if (!(x0[i] == o.x0[i])) return false;
    for (Eigen::Index j = 0; j < B.cols(); ++j)
        for (Eigen::Index i = 0; i < B.rows(); ++i)
            if (!(B(i, j) == o.B(i, j))) return false;
    return true;
}

namespace subspace {

bool declares_handles(const Basis& b) { return b.basis_kind == "handles" && b.num_handles > 0 && b.r_modal == 0; }

// The environment is read at each call, so a change during a run affects later calls. A variable
// set to an empty value still counts as present.
bool takes_generic_path(const Basis& b) { return std::getenv(force_scalar_env) != nullptr || !declares_handles(b); }

namespace {

using Entries = std::map<std::string, npz::NpyArray>;

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

bool is_le_float64(const npz::NpyArray& a) { return a.kind() == 'f' && a.word_size == 8 && a.little_endian(); }

// The type string comes from the file and may hold arbitrary bytes, so it is escaped before it
// enters the message.
[[noreturn]] void not_le_float64(const std::string& key, const npz::NpyArray& a) {
    throw std::runtime_error("subspace::load: entry '" + key + "' must be little-endian float64 ('<f8'), got '" +
                             escaped_bytes(a.descr) + "'");
}

// The operating system takes paths as C strings: a NUL would cut the path
// short and name another file.
void require_no_nul(const std::string& path, const char* who) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(who) + ": path contains an embedded null byte");
}

}  // namespace

// The reference points into entries and is valid only while that map keeps the element.
const npz::NpyArray& basis_entry(const Entries& entries, const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) throw std::runtime_error("subspace::load: missing entry '" + key + "'");
    return it->second;
}

// The count is tested before the type, so a wrong-sized entry is reported by its size. Unsigned
// values above 2147483647 come out negative: four bytes of 0xFF give -1.
std::int32_t read_basis_int32_scalar(const Entries& entries, const std::string& key) {
    const npz::NpyArray& a = basis_entry(entries, key);
    const std::uint64_t count = a.num_elements();
    if (count != 1)
        throw std::runtime_error("subspace::load: entry '" + key + "' is not a scalar (size " + std::to_string(count) +
                                 ")");
    if (a.word_size != 4) throw std::runtime_error("subspace::load: entry '" + key + "' wrong dtype size");
    // A float's bits or a big-endian integer read as a little-endian int32
    // would be a wrong count, not a refusal.
    if ((a.kind() != 'i' && a.kind() != 'u') || !a.little_endian())
        throw std::runtime_error("subspace::load: entry '" + key +
                                 "' must be a little-endian integer of 4 bytes, got '" + escaped_bytes(a.descr) + "'");
    const std::uint8_t* p = a.data.data();
    // Assembling the value by shifts works on a host of either byte order. Bytes 2C 01 00 00 give
    // 0x2C + 0x100 = 300.
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<std::int32_t>(bits);
}

// Each check has to precede the copy that depends on it, since the copies take their lengths from
// the counts and not from the arrays. The result owns its data; entries is released on return.
Basis load(const std::string& path) {
    require_no_nul(path, "subspace::load");
    // Only the entries a basis holds are read: another member, however large, costs nothing.
    Entries entries = npz::load(path, {"num_nodes", "r_modal", "num_handles", "basis_kind", "mesh_hash", "x0", "B"});
    Basis b;
    b.num_nodes = read_basis_int32_scalar(entries, "num_nodes");
    b.r_modal = read_basis_int32_scalar(entries, "r_modal");
    b.num_handles = read_basis_int32_scalar(entries, "num_handles");

    // The entries are looked up by named keys: gcc 13 and later take a temporary key as one the returned
    // reference could point into, and warn (-Wdangling-reference).
    const std::string kind_key = "basis_kind";
    const npz::NpyArray& kind = basis_entry(entries, kind_key);
    if (kind.word_size != 1) throw std::runtime_error("subspace::load: 'basis_kind' wrong dtype");
    // The bytes are taken with their length, so an embedded NUL stays part of the kind.
    b.basis_kind.assign(reinterpret_cast<const char*>(kind.data.data()), kind.data.size());

    const std::string hash_key = "mesh_hash";
    const npz::NpyArray& hash = basis_entry(entries, hash_key);
    // The copy below takes exactly 32 bytes, so a shorter entry would be read past its end.
    if (hash.word_size != 1 || hash.num_elements() != 32)
        throw std::runtime_error("subspace::load: 'mesh_hash' must be uint8[32]");
    std::memcpy(b.mesh_hash.data(), hash.data.data(), 32);

    const std::int64_t n = b.num_nodes;
    // Computed in 64 bits so that the range test sees the true values. With num_nodes = 715827883,
    // rows is 2147483649, just above the int32 maximum of 2147483647; in 32 bits it would have
    // wrapped to a negative number.
    const std::int64_t r = static_cast<std::int64_t>(b.r_modal) + 12 * static_cast<std::int64_t>(b.num_handles);
    if (r <= 0 || n <= 0) throw std::runtime_error("subspace::load: non-positive shape");
    const std::int64_t rows = 3 * n;
    if (rows > int32_max || r > int32_max)
        throw std::runtime_error("subspace::load: a basis of 3 * num_nodes = " + std::to_string(rows) +
                                 " rows and r_modal + 12 * num_handles = " + std::to_string(r) +
                                 " columns does not fit 32-bit DOF indices");

    const std::string x0_key = "x0";
    const npz::NpyArray& x0 = basis_entry(entries, x0_key);
    // Only the element count of x0 is checked, so an N x 3 array is accepted as well as a flat
    // one.
    if (x0.word_size != 8 || x0.num_elements() != static_cast<std::uint64_t>(rows))
        throw std::runtime_error("subspace::load: 'x0' shape/dtype mismatch");
    // An 8-byte integer or a big-endian double passes the size test, but its bits would be copied
    // as wrong numbers.
    if (!is_le_float64(x0)) not_le_float64("x0", x0);

    const std::string B_key = "B";
    const npz::NpyArray& B = basis_entry(entries, B_key);
    if (B.word_size != 8) throw std::runtime_error("subspace::load: 'B' wrong dtype");
    if (!is_le_float64(B)) not_le_float64("B", B);
    // B must have exactly two dimensions: a transposed array has the same element count but would
    // scramble the columns.
    if (B.shape.size() != 2 || B.shape[0] != static_cast<std::uint64_t>(rows) ||
        B.shape[1] != static_cast<std::uint64_t>(r))
        throw std::runtime_error("subspace::load: 'B' shape != (3*N, r_total)");

    b.x0.resize(rows);
    std::memcpy(b.x0.data(), x0.data.data(), static_cast<std::size_t>(rows) * sizeof(double));
    // The archive's data is row-major (the reader turned Fortran order into C order).
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // The map only views the archive bytes; the assignment copies them and reorders rows into the
    // column-major B. Mapping them as column-major would mix up the entries unless B had a single
    // row or column.
    b.B = Eigen::Map<const RowMajor>(reinterpret_cast<const double*>(B.data.data()), rows, r);
    return b;
}

// All checks run before the archive is written, so an inconsistent basis leaves an existing file
// untouched.
void save(const std::string& path, const Basis& basis) {
    require_no_nul(path, "subspace::save");
    // Widened to 64 bits so that 3 * n cannot overflow. A negative num_nodes is refused too, since
    // no vector has a negative size.
    const std::int64_t n = basis.num_nodes;
    const std::int64_t r =
        static_cast<std::int64_t>(basis.r_modal) + 12 * static_cast<std::int64_t>(basis.num_handles);
    if (basis.x0.size() != 3 * n) throw std::invalid_argument("subspace::save: x0.size() != 3*N");
    if (basis.B.rows() != 3 * n || basis.B.cols() != r)
        throw std::invalid_argument("subspace::save: B shape inconsistent with metadata");

    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // A second full copy of B exists until save returns, because make_array is handed one
    // contiguous block in row order.
    const RowMajor row_major = basis.B;
    const auto u64 = [](Eigen::Index v) { return static_cast<std::uint64_t>(v); };
    std::vector<std::pair<std::string, npz::NpyArray>> out;
    out.emplace_back("x0", npz::make_array("<f8", 8, {u64(basis.x0.size())}, basis.x0.data()));
    out.emplace_back("B", npz::make_array("<f8", 8, {u64(row_major.rows()), u64(row_major.cols())}, row_major.data()));
    // Writes the low byte first whatever the host's byte order, matching the "<i4" tag and the
    // shifts in read_basis_int32_scalar. The value 300 becomes 2C 01 00 00.
    const auto int32_le = [](std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                       static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
        return npz::make_array("<i4", 4, {1}, bytes);
    };
    out.emplace_back("num_nodes", int32_le(basis.num_nodes));
    out.emplace_back("r_modal", int32_le(basis.r_modal));
    out.emplace_back("num_handles", int32_le(basis.num_handles));
    // Stored as raw bytes with their length as the shape, which load turns back into the same
    // string.
    out.emplace_back("basis_kind", npz::make_array("|u1", 1, {basis.basis_kind.size()}, basis.basis_kind.data()));
    out.emplace_back("mesh_hash", npz::make_array("|u1", 1, {32}, basis.mesh_hash.data()));
    npz::save(path, out);
}

}  // namespace subspace
}  // namespace quoril
