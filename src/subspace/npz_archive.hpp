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
// the entry for an unreadable file, a malformed header, an unsupported dtype,
// or data whose length differs from count x width.
std::map<std::string, NpyArray> load(const std::string& path);

// Parses one .npy byte stream; name is used in messages only.
NpyArray parse_npy(const std::uint8_t* bytes, std::size_t size, const std::string& name);

// One .npy byte stream (header version 1.0, C order).
std::vector<std::uint8_t> encode_npy(const NpyArray& array);

// Writes the entries, in order, as uncompressed members "<name>.npy" of a new
// archive at path, replacing any existing file. Throws std::runtime_error
// when the file cannot be written.
void save(const std::string& path, const std::vector<std::pair<std::string, NpyArray>>& entries);

// Array builders for the writer.
NpyArray make_array(std::string descr, std::size_t word_size, std::vector<std::uint64_t> shape, const void* data);

}  // namespace quoril::npz
