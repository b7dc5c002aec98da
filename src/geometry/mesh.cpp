/*
 * Builds structured box meshes of hexahedra or tetrahedra. Both generators check resolution and
 * extent first, then call build_hex, which relies on those checks and makes none of its own. The
 * tet generator cuts each hex into six tets through a fixed table of local corners and keeps the
 * hex mesh's vertex array, so both mesh kinds number their nodes alike.
 */
#include "geometry/mesh.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace quoril {

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Validates res and checks the node and hex counts (hex count times
// elems_per_hex) in 64 bits, so every index fits int32.
void check_beam_resolution(const Eigen::Vector3i& res, std::int64_t elems_per_hex, const char* who) {
    if (res[0] < 1 || res[1] < 1 || res[2] < 1) {
        throw std::invalid_argument("make_beam_hex_mesh: resolution must be positive");
    }
    const std::int64_t nodes = (std::int64_t(res[0]) + 1) * (std::int64_t(res[1]) + 1) * (std::int64_t(res[2]) + 1);
    // The caller's factor matters: at 750 cells per axis the 421,875,000 hexes fit int32, but the
    // 2,531,250,000 tets do not.
    const std::int64_t elems = std::int64_t(res[0]) * std::int64_t(res[1]) * std::int64_t(res[2]) * elems_per_hex;
    if (nodes > int32_max || elems > int32_max) {
        throw std::invalid_argument(std::string(who) + ": resolution too large (node or element count exceeds int32)");
    }
}

HexMesh build_hex(const Eigen::Vector3d& size, const Eigen::Vector3i& res, const Eigen::Vector3d& origin) {
    const std::int32_t nx = res[0], ny = res[1], nz = res[2];
    // Nodes per row along x and y, one more than the cells; they are the strides of the node
    // numbering.
    const std::int32_t b = nx + 1, c = ny + 1;
    const double hx = size[0] / nx, hy = size[1] / ny, hz = size[2] / nz;

    HexMesh m;
    // The leading Eigen::Index makes the whole product evaluate in that type instead of int32.
    m.vertices.resize(Eigen::Index(b) * c * (nz + 1), 3);
    m.hexes.resize(Eigen::Index(nx) * ny * nz, 8);

    Eigen::Index n = 0;
    // x runs fastest, then y, then z. This nesting must match node() below, or the hexes would
    // name the wrong corners.
    for (std::int32_t k = 0; k <= nz; ++k)
        for (std::int32_t j = 0; j <= ny; ++j)
            for (std::int32_t i = 0; i <= nx; ++i, ++n) {
                m.vertices(n, 0) = origin[0] + i * hx;
                m.vertices(n, 1) = origin[1] + j * hy;
                m.vertices(n, 2) = origin[2] + k * hz;
            }

    // With nx = 2 and ny = 1, b = 3 and c = 2, so node(1, 1, 1) = 1 + 3 * (1 + 2 * 1) = 10.
    auto node = [b, c](std::int32_t i, std::int32_t j, std::int32_t k) { return i + b * (j + c * k); };
    Eigen::Index h = 0;
    for (std::int32_t k = 0; k < nz; ++k)
        for (std::int32_t j = 0; j < ny; ++j)
            for (std::int32_t i = 0; i < nx; ++i, ++h) {
                m.hexes(h, 0) = node(i, j, k);
                m.hexes(h, 1) = node(i + 1, j, k);
                m.hexes(h, 2) = node(i + 1, j + 1, k);
                m.hexes(h, 3) = node(i, j + 1, k);
                m.hexes(h, 4) = node(i, j, k + 1);
                m.hexes(h, 5) = node(i + 1, j, k + 1);
                m.hexes(h, 6) = node(i + 1, j + 1, k + 1);
                m.hexes(h, 7) = node(i, j + 1, k + 1);
            }
    return m;
}

// A non-finite size or origin puts every node at NaN or infinity.
void check_beam_extent(const Eigen::Vector3d& size, const Eigen::Vector3d& origin, const char* who) {
    if (!size.allFinite() || !origin.allFinite())
        throw std::invalid_argument(std::string(who) + ": size and origin must be finite");
}

}  // namespace

HexMesh make_beam_hex_mesh(const Eigen::Vector3d& size, const Eigen::Vector3i& res, const Eigen::Vector3d& origin) {
    check_beam_resolution(res, 1, "make_beam_hex_mesh");
    check_beam_extent(size, origin, "make_beam_hex_mesh");
    return build_hex(size, res, origin);
}

TetMesh make_beam_tet_mesh(const Eigen::Vector3d& size, const Eigen::Vector3i& res, const Eigen::Vector3d& origin) {
    check_beam_resolution(res, 6, "make_beam_tet_mesh");
    check_beam_extent(size, origin, "make_beam_tet_mesh");
    HexMesh hm = build_hex(size, res, origin);

    // Six tets around the diagonal p0-p6, as local hex node indices.
    static constexpr int split[6][4] = {{0, 1, 2, 6}, {0, 5, 1, 6}, {0, 2, 3, 6},
                                        {0, 3, 7, 6}, {0, 4, 5, 6}, {0, 7, 4, 6}};
    TetMesh tm;
    tm.tets.resize(hm.hexes.rows() * 6, 4);
    // Tet t of hex h goes to row 6h + t: h = 2, t = 3 fills row 15 from local corners 0, 3, 7, 6.
    for (Eigen::Index h = 0; h < hm.hexes.rows(); ++h)
        for (int t = 0; t < 6; ++t)
            for (int v = 0; v < 4; ++v) tm.tets(6 * h + t, v) = hm.hexes(h, split[t][v]);
    // The tets hold the hex mesh's node indices unchanged, so the vertices can be handed over
    // without renumbering.
    tm.vertices = std::move(hm.vertices);
    return tm;
}

}  // namespace quoril
