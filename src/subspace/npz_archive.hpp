#pragma once
// Reading and writing NumPy .npz archives: a zip file with one .npy array per
// member. Only what the .basis format needs: plain (non-structured) dtypes,
// stored or deflated members, zip64 extra fields, npy header versions 1 to 3.
//
// Arrays come back in C (row-major) order whatever order they were stored in.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quoril::npz {

struct NpyArray {
    // The dtype string of the header, e.g. "<f8", "|u1", "<i4".
    std::string descr;
    // Element width in bytes, from descr.
    std::size_t word_size = 0;
    std::vector<std::uint64_t> shape;  // empty for a 0-d array
    // Always C order: element (i, j, ...) at the row-major linear index.
    std::vector<std::uint8_t> data;

    // Product of shape (1 for a 0-d array).
    std::uint64_t num_elements() const;
    // The dtype letter ('f', 'i', 'u', 'b', 'S', ...).
    char kind() const { return descr.size() >= 2 ? descr[1] : '\0'; }
    // Little-endian or byte-order-free ('|', single bytes).
    bool little_endian() const;
};

// Entry name (member name without ".npy") -> array. Members whose name does
// not end in ".npy" are ignored. Throws std::runtime_error naming the path and
// the entry for an unreadable file, a member that fails its CRC-32 or claims
// more bytes than the file can hold, a malformed header (a repeated key, a key
// other than descr, fortran_order and shape), an unsupported dtype, or data
// whose length differs from count x width; bytes of the file quoted in a
// message are escaped. A path with an embedded NUL: std::invalid_argument.
std::map<std::string, NpyArray> load(const std::string& path);
// The same, reading only the entries named; the other members are not read.
std::map<std::string, NpyArray> load(const std::string& path, const std::vector<std::string>& names);

// Parses one .npy byte stream; name is used in messages only.
NpyArray parse_npy(const std::uint8_t* bytes, std::size_t size, const std::string& name);

// One .npy byte stream (header version 1.0, C order).
std::vector<std::uint8_t> encode_npy(const NpyArray& array);

// Writes the entries, in order, as uncompressed members "<name>.npy" of a new
// archive at path, replacing any existing file. Throws std::runtime_error
// when the file cannot be written, std::invalid_argument for a path with an
// embedded NUL.
void save(const std::string& path, const std::vector<std::pair<std::string, NpyArray>>& entries);

// Array builders for the writer.
NpyArray make_array(std::string descr, std::size_t word_size, std::vector<std::uint64_t> shape, const void* data);

}  // namespace quoril::npz
