/*
 * Turns a triangle surface into a mesh of axis-aligned cubes whose size varies from place to
 * place, the smaller ones halving a base edge a whole number of times. A base lattice marks the
 * cells to keep, a level is chosen for each kept cell and balanced against its face neighbours,
 * and the cells are then split down to their levels, dropping octants that hold no kept cell of
 * the finest lattice. From there on cells and nodes are integer keys in units of the finest edge,
 * so points are matched exactly and turned into coordinates last. Fine corners that lie on a
 * coarser face without being its corners are numbered after the regular nodes and recorded as
 * weighted sums of them. The steps must run in this order: balancing fixes the finest level, which
 * fixes the units of the keys.
 */
#include "embedded/adaptive_voxelizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quoril::embedded {

namespace {

using CellKey = std::array<std::int32_t, 3>;

// The low 21 bits of each component packed into 64 bits; neighbouring keys
// land in neighbouring buckets.
struct CellKeyHash {
    // Negative components wrap to their low 21 bits, so -1 becomes 0x1fffff. Keys that differ by a
    // multiple of 2^21 in a component hash alike, and CellKeyEqual, which compares the full
    // values, tells them apart.
    std::size_t operator()(const CellKey& k) const noexcept {
        const std::uint64_t i = static_cast<std::uint32_t>(k[0]) & 0x1fffffu;
        const std::uint64_t j = static_cast<std::uint32_t>(k[1]) & 0x1fffffu;
        const std::uint64_t l = static_cast<std::uint32_t>(k[2]) & 0x1fffffu;
        return static_cast<std::size_t>(i << 42 | j << 21 | l);
    }
};

struct CellKeyEqual {
    bool operator()(const CellKey& a, const CellKey& b) const noexcept {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    }
};

// A hash table that remembers insertion order; its walks follow that order.
template <class V>
struct OrderedTable {
    // Maps a key to its position in items. A position stays right when the vector grows, where a
    // pointer would not, and it relies on entries not being erased or reordered.
    std::unordered_map<CellKey, std::size_t, CellKeyHash, CellKeyEqual> index;
    std::vector<std::pair<CellKey, V>> items;

    OrderedTable() { index.max_load_factor(1.0f); }
    void reserve(std::size_t n) {
        index.reserve(n);
        items.reserve(n);
    }
    // False when the key is present already (its value stays).
    bool insert(const CellKey& k, V v) {
        // items.size() is the position the new value is about to take, so the append below must
        // follow directly.
        auto [it, fresh] = index.try_emplace(k, items.size());
        if (!fresh) return false;
        items.emplace_back(k, std::move(v));
        return true;
    }
    // The pointer leads into items, so an insert that makes the vector grow invalidates it. Null
    // when the key is absent.
    V* find(const CellKey& k) {
        auto it = index.find(k);
        return it == index.end() ? nullptr : &items[it->second].second;
    }
    const V* find(const CellKey& k) const {
        auto it = index.find(k);
        return it == index.end() ? nullptr : &items[it->second].second;
    }
    std::size_t size() const { return items.size(); }
};

// A level of L means the cell is to be cut into cubes of edge h / 2^L. touched comes from the
// lattice's cell_touched flag and decides how many points the level is sampled at.
struct BaseCell {
    bool touched = false;
    std::int32_t level = 0;
};

struct HangingEntry {
    CellKey coarse{};
    std::int32_t edge = 0;  // of the coarse cell, finest units
    std::int32_t axis = 0;  // normal of the face
};

// Rounds toward negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // Division truncates toward zero, so an inexact quotient of operands with opposite signs is
    // one too high: -2 / 4 gives 0 and is corrected to -1.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// The level is the rounded number of halvings that bring the base edge nearest, on a log scale, to
// the wanted one. With a base of 0.1 and a target of 0.03, log2(3.33) is about 1.74, which gives
// level 2 and an edge of 0.025. The returned function owns the moved sizing field.
LevelField sizing_to_level(SizingField sizing_field, double base_voxel_size, std::int32_t max_level) {
    return [f = std::move(sizing_field), base_voxel_size, max_level](const Eigen::Vector3d& p) -> std::int32_t {
        const double h = f(p);
        // NaN is no size at all; a finite value out of range is clamped below.
        if (std::isnan(h))
            throw std::invalid_argument(fmt::format(
                "embedded::add_embedded_solid: sizing_field returned {} at ({:g}, {:g}, {:g}); it must return a "
                "target edge length",
                h, p.x(), p.y(), p.z()));
        // NaN has been refused above, so this takes zero and negative sizes, for which the
        // logarithm has no finite value, as a wish for the finest level.
        if (!(h > 0.0)) return max_level;
        const double l = std::log2(base_voxel_size / h);
        if (l < 0.0) return 0;
        // Tested before rounding because lround has no defined result for infinity or a value
        // beyond long. Values between max_level and max_level + 1 pass and are capped after
        // rounding.
        if (!(l < static_cast<double>(max_level) + 1.0)) return max_level;  // also for +inf
        const long r = std::lround(l);
        return r > max_level ? max_level : static_cast<std::int32_t>(r);
    };
}

// Bad arguments and lattices too large for the integer keys throw std::invalid_argument, while a
// surface that keeps no base cell returns early through warn_zero_cells. Hexes come out ordered by
// level, coarsest first, because the leaves are created that way.
VoxelMesh adaptive_voxelize_trimesh(const Eigen::Ref<const VertexMatrix>& V,
                                    const Eigen::Ref<const TriangleMatrix>& F, const LevelField& level_field,
                                    std::int32_t max_level, double base_voxel_size) {
    if (V.cols() != 3 || F.cols() != 3)
        throw std::invalid_argument("adaptive_voxelize_trimesh: V and F must be Nx3");
    // Written as a negated comparison so that NaN is refused too; infinity passes here and is
    // caught by the next check.
    if (!(base_voxel_size > 0.0))
        throw std::invalid_argument("adaptive_voxelize_trimesh: base_voxel_size must be > 0");
    if (!std::isfinite(base_voxel_size))
        throw std::invalid_argument("adaptive_voxelize_trimesh: base_voxel_size must be finite");
    if (max_level < 0) throw std::invalid_argument("adaptive_voxelize_trimesh: max_level must be >= 0");
    if (!level_field) throw std::invalid_argument("adaptive_voxelize_trimesh: level_field is empty");
    validate_surface_input("adaptive_voxelize_trimesh", V, F);

    const double h = base_voxel_size;
    VoxelMesh result;
    if (V.rows() == 0) {
        warn_zero_cells(result, "adaptive voxelization", h);
        return result;
    }

    // Base lattice and its kept cells.
    const LatticeBox box = compute_lattice_box(V, h);
    // Not const, because these flags are handed on as the finest lattice when no cell is refined.
    std::vector<std::uint8_t> flags = build_occupancy_lattice(V, F, box, h);
    OrderedTable<BaseCell> base;
    {
        std::size_t kept = 0;
        for (std::uint8_t f : flags) kept += cell_kept(f) ? 1 : 0;
        base.reserve(kept);
    }
    const std::int64_t nx = box.dims[0], ny = box.dims[1], nz = box.dims[2];
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x) {
                const std::uint8_t f = flags[static_cast<std::size_t>(x + nx * (y + ny * z))];
                if (!cell_kept(f)) continue;
                // Keys are absolute lattice coordinates, not offsets in the box: cell i spans i *
                // h to (i + 1) * h along its axis. The same anchoring lets keys be scaled to finer
                // units by a plain multiplication.
                base.insert({static_cast<std::int32_t>(x + box.origin[0]), static_cast<std::int32_t>(y + box.origin[1]),
                             static_cast<std::int32_t>(z + box.origin[2])},
                            BaseCell{(f & cell_touched) != 0, 0});
            }
    if (base.size() == 0) {
        warn_zero_cells(result, "adaptive voxelization", h);
        return result;
    }

    // Levels: the centre, plus the eight corners of a touched cell.
    for (auto& [key, cell] : base.items) {
        const double i = key[0], j = key[1], k = key[2];
        std::int32_t level = level_field(Eigen::Vector3d((i + 0.5) * h, (j + 0.5) * h, (k + 0.5) * h));
        // The bits of c choose the corner: bit 0 is x, bit 1 is y and bit 2 is z, so c = 5 is the
        // corner at (1, 0, 1). The highest level among the samples wins.
        if (cell.touched)
            for (int c = 0; c < 8; ++c)
                level = std::max(level, level_field(Eigen::Vector3d((i + (c & 1)) * h, (j + ((c >> 1) & 1)) * h,
                                                                    (k + ((c >> 2) & 1)) * h)));
        // level_field may be any callable, so its result is forced into range here, and the later
        // shifts depend on that.
        cell.level = std::clamp(level, 0, max_level);
    }

    // 2:1 balance across faces.
    {
        // Levels are only raised, to at least one below each kept face neighbour. In a row of
        // levels 3, 0, 0 the second cell rises to 2, is queued again, and then raises the third to
        // 1. Since no cell rises above the highest level already present, the queue runs dry.
        // Cells that meet only at an edge or corner are not compared.
        std::deque<CellKey> queue;
        for (const auto& item : base.items) queue.push_back(item.first);
        static constexpr int dirs[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        while (!queue.empty()) {
            const CellKey k = queue.front();
            queue.pop_front();
            // Read when the cell is popped, not when it was queued, so a rise in between is taken
            // into account.
            const std::int32_t L = base.find(k)->level;
            for (const auto& d : dirs) {
                const CellKey nkey{k[0] + d[0], k[1] + d[1], k[2] + d[2]};
                BaseCell* n = base.find(nkey);
                if (n && n->level < L - 1) {
                    n->level = L - 1;
                    queue.push_back(nkey);
                }
            }
        }
    }

    // The highest level in use can be below max_level, and it alone sets the finest lattice, which
    // keeps the dense tables below no finer than needed.
    std::int32_t Lmax = 0;
    for (const auto& item : base.items) Lmax = std::max(Lmax, item.second.level);
    // Keys in finest units must fit int32.
    {
        // Worked out in double so that the test itself cannot overflow, and done before the shift
        // and the key multiplications that rely on it. A level above 30 is refused because 1 << 31
        // does not fit int32.
        const double R = std::ldexp(1.0, Lmax);
        constexpr double lim = static_cast<double>(std::numeric_limits<std::int32_t>::max());
        for (int a = 0; a < 3; ++a) {
            const double lo = static_cast<double>(box.origin[static_cast<std::size_t>(a)]) * R;
            const double hi =
                (static_cast<double>(box.origin[static_cast<std::size_t>(a)]) + box.dims[static_cast<std::size_t>(a)] + 1.0) * R;
            if (Lmax > 30 || !(lo >= -lim && hi <= lim))
                throw std::invalid_argument(
                    "adaptive_voxelize_trimesh: the refined lattice does not fit 32-bit cell coordinates (lower "
                    "max_level, or move the mesh closer to the origin)");
        }
    }
    // R is the number of finest cells along a base edge and hf the length of one. With Lmax = 3, R
    // is 8 and a base key of -5 becomes -40.
    const std::int32_t R = std::int32_t{1} << Lmax;
    const double hf = h / static_cast<double>(R);

    // The finest lattice decides which octants hold part of the solid.
    LatticeBox fbox = box;
    std::vector<std::uint8_t> fflags;
    if (Lmax > 0) {
        // The base flags are released before the much larger finest lattice is built, so the two
        // are not held together. With Lmax = 0 the lattices are the same and the flags are reused.
        flags = std::vector<std::uint8_t>();
        fbox = compute_lattice_box(V, hf);
        fflags = build_occupancy_lattice(V, F, fbox, hf);
    } else {
        fflags = std::move(flags);
    }
    const std::int64_t fx = fbox.dims[0], fy = fbox.dims[1], fz = fbox.dims[2];
    // Tells whether the cube with low corner C and edge s, both in finest units, holds a kept
    // cell. The finest box is fitted to the vertices anew and may be smaller than the scaled base
    // box, so the cube is clipped to it and whatever lies outside counts as empty.
    auto occupied = [&](const CellKey& C, std::int32_t s) {
        std::int64_t lo[3], hi[3];
        for (std::size_t a = 0; a < 3; ++a) {
            const std::int64_t rel = static_cast<std::int64_t>(C[a]) - fbox.origin[a];
            lo[a] = std::max<std::int64_t>(0, rel);
            hi[a] = std::min<std::int64_t>(rel + s, fbox.dims[a]) - 1;
            if (lo[a] > hi[a]) return false;
        }
        for (std::int64_t z = lo[2]; z <= hi[2]; ++z)
            for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
                for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
                    if (cell_kept(fflags[static_cast<std::size_t>(x + fx * (y + fy * z))])) return true;
        return false;
    };

    // Seeding and refinement. Leaves are distinct by construction, so a list
    // in creation order serves as the leaf table; lookups go through the
    // dense cell index below.
    std::vector<std::pair<CellKey, std::int32_t>> leaves;  // key, level
    std::vector<std::pair<CellKey, std::int32_t>> split;
    // Cells of level 0 become leaves without an occupancy test, having been kept by the base
    // lattice. The rest wait in split with their target level.
    for (const auto& [key, cell] : base.items) {
        const CellKey k{key[0] * R, key[1] * R, key[2] * R};
        if (cell.level == 0) leaves.emplace_back(k, 0);
        else split.emplace_back(k, cell.level);
    }
    // Each round halves the waiting cubes. With R = 8 the children have edge 4 in round 1 and 2 in
    // round 2. An empty child is dropped with all it would have contained, and a child that
    // reaches its target T becomes a leaf. All leaves of one base cell thus share one level, and
    // split is empty at the end because no T exceeds Lmax.
    for (std::int32_t l = 1; l <= Lmax; ++l) {
        const std::int32_t s = R >> l;
        std::vector<std::pair<CellKey, std::int32_t>> next;
        for (const auto& [P, T] : split)
            for (int c = 0; c < 8; ++c) {
                const CellKey C{P[0] + (c & 1) * s, P[1] + ((c >> 1) & 1) * s, P[2] + ((c >> 2) & 1) * s};
                if (!occupied(C, s)) continue;
                if (l == T) leaves.emplace_back(C, l);
                else next.emplace_back(C, T);
            }
        split = std::move(next);
    }
    // Frees the finest flags before the cell index and node table, which are dense as well, are
    // allocated.
    fflags.clear();
    fflags.shrink_to_fit();
    (void)fz;
    if (leaves.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("adaptive_voxelize_trimesh: more hexes than int32 indices allow");
    // Edge of a leaf in finest units: with Lmax = 3, level 0 gives 8 and level 3 gives 1.
    auto edge_of = [Lmax](std::int32_t level) { return std::int32_t{1} << (Lmax - level); };

    // The cell index over the leaves' bounding box: finest cell -> leaf.
    const auto M = static_cast<Eigen::Index>(leaves.size());
    VoxelCellIndex& index = result.cell_index;
    if (M > 0) {
        std::array<std::int64_t, 3> lo{}, hi{};
        lo.fill(std::numeric_limits<std::int64_t>::max());
        hi.fill(std::numeric_limits<std::int64_t>::min());
        for (const auto& [C, L] : leaves)
            for (std::size_t a = 0; a < 3; ++a) {
                lo[a] = std::min<std::int64_t>(lo[a], C[a]);
                // hi is the last cell covered, not the one past it, hence the - 1 here and the + 1
                // in dims.
                hi[a] = std::max<std::int64_t>(hi[a], static_cast<std::int64_t>(C[a]) + edge_of(L) - 1);
            }
        for (std::size_t a = 0; a < 3; ++a) {
            index.origin[a] = static_cast<std::int32_t>(lo[a]);
            index.dims[a] = static_cast<std::int32_t>(hi[a] - lo[a] + 1);
        }
        index.cells.assign(static_cast<std::size_t>(std::int64_t(index.dims[0]) * index.dims[1] * index.dims[2]), -1);
    }
    // A leaf writes its number into each finest cell it covers, so a level 0 leaf with Lmax = 3
    // fills 8 * 8 * 8 = 512 entries. Entries left at -1 belong to no leaf.
    for (Eigen::Index e = 0; e < M; ++e) {
        const auto& [C, L] = leaves[static_cast<std::size_t>(e)];
        const std::int32_t s = edge_of(L);
        const std::int64_t x0 = C[0] - index.origin[0], y0 = C[1] - index.origin[1], z0 = C[2] - index.origin[2];
        for (std::int64_t z = z0; z < z0 + s; ++z)
            for (std::int64_t y = y0; y < y0 + s; ++y)
                for (std::int64_t x = x0; x < x0 + s; ++x)
                    index.cells[static_cast<std::size_t>(x + std::int64_t(index.dims[0]) *
                                                                 (y + std::int64_t(index.dims[1]) * z))] =
                        static_cast<std::int32_t>(e);
    }
    // The level of the leaf whose key is K, or -1.
    auto leaf_level = [&](const CellKey& K) -> std::int32_t {
        const std::int32_t e = index.at(std::int64_t(K[0]) - index.origin[0], std::int64_t(K[1]) - index.origin[1],
                                        std::int64_t(K[2]) - index.origin[2]);
        if (e < 0) return -1;
        const auto& leaf = leaves[static_cast<std::size_t>(e)];
        // A cell inside a larger leaf, but not at its low corner, does not count as that leaf, so
        // callers must pass a key aligned to the size they look for.
        return leaf.first == K ? leaf.second : -1;
    };

    // Hanging nodes: corners of fine faces that are not corners of the
    // coarse face they lie on.
    OrderedTable<HangingEntry> hanging;
    for (const auto& [C, L] : leaves) {
        if (L < 1) continue;
        const std::int32_t s = edge_of(L);
        // Balancing leaves face neighbours at most one level apart, so a coarser neighbour has
        // exactly twice the edge and a key that is a multiple of S.
        const std::int32_t S = 2 * s;
        for (int d = 0; d < 3; ++d) {
            const std::size_t du = static_cast<std::size_t>(d);
            const std::size_t a = static_cast<std::size_t>((d + 1) % 3), b = static_cast<std::size_t>((d + 2) % 3);
            for (int side = 0; side < 2; ++side) {
                CellKey nb = C;
                nb[du] += side == 0 ? -s : s;
                // A leaf of the same size across the face makes it conforming;
                // a coarser leaf at that key is handled as the coarse cell.
                if (leaf_level(nb) == L) continue;
                CellKey K{};
                const std::int64_t cd = C[du];
                if (side == 1) {
                    // Finds the key of the cube of edge S across the face. With s = 2 and S = 4, a
                    // leaf at 2 looks up to 4, and a leaf at 4 looks down to 0. For a face inside
                    // the leaf's own parent cube K is that parent, where any leaf found has level
                    // L, so the test on kl discards it. Rounding must go downward: -2 belongs to
                    // the cube at -4, not at 0.
                    K[du] = static_cast<std::int32_t>(floor_div(cd + s, S) * S);
                } else {
                    std::int64_t kd = floor_div(cd, S) * S;
                    if (cd % S == 0) kd -= S;
                    K[du] = static_cast<std::int32_t>(kd);
                }
                K[a] = static_cast<std::int32_t>(floor_div(C[a], S) * S);
                K[b] = static_cast<std::int32_t>(floor_div(C[b], S) * S);
                const std::int32_t kl = leaf_level(K);
                if (kl < 0 || kl >= L) continue;
                const std::int32_t plane = side == 0 ? C[du] : C[du] + s;
                for (int u = 0; u < 2; ++u)
                    for (int v = 0; v < 2; ++v) {
                        CellKey Q{};
                        Q[du] = plane;
                        Q[a] = C[a] + u * s;
                        Q[b] = C[b] + v * s;
                        // With the coarse face at 0, S = 4 and a fine face from 0 to 2 on both
                        // axes, (0, 0) is a shared corner while (2, 0), (0, 2) and (2, 2) hang. A
                        // point reached from several fine faces keeps its first entry, since
                        // insert ignores repeats.
                        const bool corner =
                            (Q[a] == K[a] || Q[a] == K[a] + S) && (Q[b] == K[b] || Q[b] == K[b] + S);
                        if (!corner) hanging.insert(Q, HangingEntry{K, S, d});
                    }
            }
        }
    }

    // Node numbering on a dense table of the lattice points of the leaves'
    // bounding box: corners in order of first appearance, regular ones first,
    // then the hanging ones in hanging-table order.
    const std::int64_t px = std::int64_t(index.dims[0]) + 1, py = std::int64_t(index.dims[1]) + 1,
                       pz = std::int64_t(index.dims[2]) + 1;
    // Both marks are negative, so they cannot be mistaken for a node number: unseen is a lattice
    // point no leaf has as a corner, seen a corner still waiting for its number.
    constexpr std::int32_t unseen = -1, seen = -2;
    std::vector<std::int32_t> node_id(M > 0 ? static_cast<std::size_t>(px * py * pz) : 0, unseen);
    auto point_slot = [&](const CellKey& Q) -> std::int32_t* {
        const std::int64_t x = std::int64_t(Q[0]) - index.origin[0], y = std::int64_t(Q[1]) - index.origin[1],
                           z = std::int64_t(Q[2]) - index.origin[2];
        if (x < 0 || y < 0 || z < 0 || x >= px || y >= py || z >= pz) return nullptr;
        return &node_id[static_cast<std::size_t>(x + px * (y + py * z))];
    };
    std::vector<CellKey> corners;
    for (const auto& [C, L] : leaves) {
        const std::int32_t s = edge_of(L);
        for (int c = 0; c < 8; ++c) {
            const CellKey Q{C[0] + (c & 1) * s, C[1] + ((c >> 1) & 1) * s, C[2] + ((c >> 2) & 1) * s};
            // Not null for a leaf corner, because the table has one more point than cells along
            // each axis and so includes the far faces of the box.
            std::int32_t& slot = *point_slot(Q);
            if (slot == unseen) {
                slot = seen;
                corners.push_back(Q);
            }
        }
    }
    if (corners.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("adaptive_voxelize_trimesh: more nodes than int32 indices allow");
    std::int32_t next_id = 0;
    // Regular nodes take 0 to node_count - 1 and hanging ones follow in table order. The chain
    // step finds a record as id - node_count, so the records must be built in this same order.
    for (const CellKey& Q : corners)
        if (!hanging.find(Q)) *point_slot(Q) = next_id++;
    const std::int32_t node_count = next_id;
    for (const auto& item : hanging.items) *point_slot(item.first) = next_id++;

    result.nodes.resize(next_id, 3);
    for (const CellKey& Q : corners) {
        const std::int32_t id = *point_slot(Q);
        for (int a = 0; a < 3; ++a) result.nodes(id, a) = static_cast<double>(Q[static_cast<std::size_t>(a)]) * hf;
    }

    // Goes around the bottom face and then the top one, unlike the bit order used in the loops
    // above: corner 2 is (1, 1, 0) here and (0, 1, 0) there.
    static constexpr int corner_order[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                               {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    result.hexes.resize(M, 8);
    result.hex_levels.resize(static_cast<std::size_t>(M));
    for (Eigen::Index e = 0; e < M; ++e) {
        const auto& [C, L] = leaves[static_cast<std::size_t>(e)];
        const std::int32_t s = edge_of(L);
        for (int c = 0; c < 8; ++c) {
            const CellKey Q{C[0] + corner_order[c][0] * s, C[1] + corner_order[c][1] * s, C[2] + corner_order[c][2] * s};
            result.hexes(e, c) = *point_slot(Q);
        }
        result.hex_levels[static_cast<std::size_t>(e)] = L;
    }

    // Hanging records: the corners of the coarse face, bilinear weights.
    std::vector<HangingNode>& records = result.hanging_nodes;
    records.reserve(hanging.size());
    for (const auto& [Q, entry] : hanging.items) {
        const int d = entry.axis, a = (d + 1) % 3, b = (d + 2) % 3;
        const CellKey& K = entry.coarse;
        const std::int32_t S = entry.edge;
        // Position within the coarse face, from 0 to 1. An edge midpoint has u = 0.5 and v = 0,
        // giving weights 0.5, 0.5, 0, 0; the face centre gives 0.25 four times. The weights sum to
        // 1.
        const double u = static_cast<double>(Q[static_cast<std::size_t>(a)] - K[static_cast<std::size_t>(a)]) / S;
        const double v = static_cast<double>(Q[static_cast<std::size_t>(b)] - K[static_cast<std::size_t>(b)]) / S;
        HangingNode rec;
        rec.node = *point_slot(Q);
        const std::int32_t da[4] = {0, S, 0, S}, db[4] = {0, 0, S, S};
        const double w[4] = {(1 - u) * (1 - v), u * (1 - v), (1 - u) * v, u * v};
        for (int m = 0; m < 4; ++m) {
            CellKey P{};
            P[static_cast<std::size_t>(d)] = Q[static_cast<std::size_t>(d)];
            P[static_cast<std::size_t>(a)] = K[static_cast<std::size_t>(a)] + da[m];
            P[static_cast<std::size_t>(b)] = K[static_cast<std::size_t>(b)] + db[m];
            const std::int32_t* id = point_slot(P);
            if (!id || *id < 0) continue;
            rec.masters.push_back(*id);
            rec.weights.push_back(w[m]);
        }
        records.push_back(std::move(rec));
    }

    // Chains: a master that hangs itself is replaced by its own masters.
    if (Lmax > 1) {
        auto record_of = [&](std::int32_t id) -> HangingNode& {
            return records[static_cast<std::size_t>(id - node_count)];
        };
        // One pass may not be enough, because the record substituted can itself still name hanging
        // masters. Records change in place, so later ones in a pass already see the earlier
        // results.
        for (std::int32_t pass = 0; pass < Lmax; ++pass) {
            bool rebuilt = false;
            for (HangingNode& rec : records) {
                bool chained = false;
                for (std::int32_t m : rec.masters) chained = chained || m >= node_count;
                if (!chained) continue;
                // Adds up the weights of a master reached by several routes and yields the masters
                // in ascending order. Half of node 3 plus half of a hanging node that is itself
                // half of 3 and half of 7 gives 0.75 and 0.25.
                std::map<std::int32_t, double> sums;
                for (std::size_t j = 0; j < rec.masters.size(); ++j) {
                    const std::int32_t m = rec.masters[j];
                    if (m < node_count) {
                        sums[m] += rec.weights[j];
                    } else {
                        const HangingNode& sub = record_of(m);
                        for (std::size_t t = 0; t < sub.masters.size(); ++t)
                            sums[sub.masters[t]] += rec.weights[j] * sub.weights[t];
                    }
                }
                rec.masters.clear();
                rec.weights.clear();
                for (const auto& [m, w] : sums)
                    if (std::abs(w) > 1e-14) {
                        rec.masters.push_back(m);
                        rec.weights.push_back(w);
                    }
                rebuilt = true;
            }
            if (!rebuilt) break;
        }
    }

    // The finest edge, not the base one: a leaf of level L is 2^(Lmax - L) times as long.
    // node_count leaves out the hanging nodes, so nodes has more rows than that whenever some
    // hang.
    result.voxel_size = hf;
    result.node_count = node_count;
    return result;
}

}  // namespace quoril::embedded
