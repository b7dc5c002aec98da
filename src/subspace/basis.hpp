#pragma once
// The basis of a subspace body, x = x0 + B z, and its .basis archive.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <Eigen/Core>

#include "subspace/npz_archive.hpp"

namespace quoril {

struct Basis {
    Eigen::VectorXd x0;  // 3N rest positions, node-major
    Eigen::MatrixXd B;   // 3N x r_total
    std::int32_t num_nodes = 0;
    std::int32_t r_modal = 0;
    std::int32_t num_handles = 0;  // each handle owns 12 columns of B
    std::string basis_kind;        // bytes; "handles" selects the handles path
    std::array<std::uint8_t, 32> mesh_hash{};

    // r_modal + 12 num_handles in 32-bit arithmetic.
    std::int32_t reduced_size() const;

    bool operator==(const Basis& other) const;
};

// Presence alone forces every body onto the generic path.
inline constexpr const char* force_scalar_env = "QUORIL_SUBSPACE_FORCE_SCALAR";

namespace subspace {

// Declared "handles", with handles and no modal columns: the simulator runs
// such a basis on the handles path, unless force_scalar_env is set.
bool declares_handles(const Basis& basis);

// The generic (reduced-block) path: every other basis, and every basis while
// force_scalar_env is set.
bool takes_generic_path(const Basis& basis);

// Reads a .basis archive; std::runtime_error on any failure of the file,
// std::invalid_argument for a path with an embedded NUL.
Basis load(const std::string& path);

// Writes basis as a .basis archive, replacing any file at path;
// std::invalid_argument when the record is inconsistent or the path holds a NUL.
void save(const std::string& path, const Basis& basis);

// The array stored under key, or std::runtime_error "subspace::load: missing
// entry '<key>'".
const npz::NpyArray& basis_entry(const std::map<std::string, npz::NpyArray>& entries, const std::string& key);

// A one-element, 4-byte integer entry read as int32.
std::int32_t read_basis_int32_scalar(const std::map<std::string, npz::NpyArray>& entries, const std::string& key);

}  // namespace subspace
}  // namespace quoril
