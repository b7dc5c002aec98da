#pragma once
// Candidate search of the contact term: the pairs of primitives (edge-edge,
// face-vertex) whose swept, inflated boxes overlap. Three strategies share
// this interface; make_broadphase picks one from the contact settings.
//
// Every result holds no edge pair sharing an end vertex, no face-vertex pair
// whose vertex is a corner of the face, each pair at most once, and in every
// edge pair the smaller edge index first. The order of the pairs depends only
// on the input, never on the number of worker threads.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "contact/collision_mesh.hpp"
#include "contact/contact_config.hpp"
#include "geometry/aabb.hpp"

namespace quoril::contact {

// (edge a, edge b) or (face, vertex).
using CandidatePair = std::array<std::int32_t, 2>;

struct BroadphaseCandidates {
    std::vector<CandidatePair> ee;  // edge pairs into CollisionMesh::E, smaller index first
    std::vector<CandidatePair> fv;  // (row of CollisionMesh::F, vertex)

    // Empties both lists, keeping their capacity.
    void clear() {
        ee.clear();
        fv.clear();
    }
};

// N x 3 positions, column-major.
using PositionsView = Eigen::Ref<const Eigen::MatrixXd>;

// True when contact between two groups (a vertex_group value each, or the
// same one twice) is off.
using GroupPairPredicate = std::function<bool(std::int32_t, std::int32_t)>;

class Broadphase {
public:
    virtual ~Broadphase() = default;

    // Refills out with the candidates of the motion x0 -> x1 (pass the same
    // matrix twice for a static query). A primitive's box spans its vertices
    // at both x0 and x1, grown by inflation on every side; the overlap test is
    // inclusive. vertex_group holds one group per vertex (or is empty), used
    // by strategies that group primitives by surface.
    virtual void query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group,
                       const PositionsView& x0, const PositionsView& x1, const GroupPairPredicate& is_excluded,
                       double inflation, BroadphaseCandidates& out) = 0;

    // True when query itself leaves out the pairs is_excluded rejects.
    virtual bool applies_exclusions() const = 0;
};

// TwoLevel and AffineRelative give their strategies; every other value,
// FlatQbvh included, the flat one. The strategy starts empty.
std::unique_ptr<Broadphase> make_broadphase(BroadphaseKind kind);

namespace detail {

// Grows b by (x, y, z); a coordinate replaces the bound only when strictly
// beyond it, so NaN coordinates are ignored.
inline void grow(Aabb& b, double x, double y, double z) {
    const double p[3] = {x, y, z};
    for (int k = 0; k < 3; ++k) {
        if (p[k] < b.min[k]) b.min[k] = p[k];
        if (p[k] > b.max[k]) b.max[k] = p[k];
    }
}

inline void grow(Aabb& b, const PositionsView& x, std::int32_t row) { grow(b, x(row, 0), x(row, 1), x(row, 2)); }

// Union under the same strict rule.
inline void merge(Aabb& b, const Aabb& o) {
    for (int k = 0; k < 3; ++k) {
        if (o.min[k] < b.min[k]) b.min[k] = o.min[k];
        if (o.max[k] > b.max[k]) b.max[k] = o.max[k];
    }
}

inline void inflate(Aabb& b, double r) {
    b.min.array() -= r;
    b.max.array() += r;
}

// Swept box of the listed vertices over x0 and x1, inflated by r.
template <std::size_t K>
Aabb swept_box(const std::array<std::int32_t, K>& vertices, const PositionsView& x0, const PositionsView& x1,
               double r) {
    Aabb b = Aabb::empty();
    for (std::int32_t v : vertices) {
        grow(b, x0, v);
        grow(b, x1, v);
    }
    inflate(b, r);
    return b;
}

// One piece of search work: query boxes [begin, end) of some family. kind,
// a and b identify the family to the strategy that made it.
struct SearchChunk {
    std::int32_t kind = 0;
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t begin = 0;
    std::int32_t end = 0;
    bool face_vertex = false;  // results go to out.fv, else to out.ee
};

// Runs search chunks on the worker pool, each into a buffer of its own, and
// appends the buffers to the candidate lists in chunk order, so the result
// is the one a serial run of the chunks in order gives. Buffers keep their
// capacity from query to query.
class ChunkedSearch {
public:
    void clear() {
        chunks_.clear();
        queries_ = 0;
        grain_ = 1;
    }

    // Adds chunks covering [0, count) by pieces of at most grain boxes.
    void add(std::int32_t kind, std::int32_t a, std::int32_t b, std::int32_t count, std::int32_t grain,
             bool face_vertex);

    std::size_t size() const { return chunks_.size(); }

    // fn(const SearchChunk&, std::vector<CandidatePair>& buffer) appends the
    // chunk's pairs to buffer.
    template <class Fn>
    void run(Fn&& fn, BroadphaseCandidates& out);

private:
    void gather(BroadphaseCandidates& out);

    std::vector<SearchChunk> chunks_;
    std::int64_t queries_ = 0;  // the chunks' boxes together
    std::int32_t grain_ = 1;    // the largest grain a chunk was added with
    std::int64_t last_pairs_ = 0;  // the pairs the last run found
    std::vector<std::vector<CandidatePair>> buffers_;
    std::vector<std::size_t> offsets_;
};

}  // namespace detail

}  // namespace quoril::contact

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/task_grain.hpp"

namespace quoril::contact::detail {

template <class Fn>
void ChunkedSearch::run(Fn&& fn, BroadphaseCandidates& out) {
    if (buffers_.size() < chunks_.size()) buffers_.resize(chunks_.size());
    auto search = [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c != end; ++c) {
            std::vector<CandidatePair>& buf = buffers_[c];
            buf.clear();
            fn(chunks_[c], buf);
        }
    };
    // Chunks that together hold less than a loop's worth of queries and the
    // pairs they find (the pieces of a small scene) are searched on the
    // calling thread; the pairs the last search found stand for those this
    // one will find.
    if (queries_ <= grain_ || runs_whole(queries_ + last_pairs_, kQueryLoopItems)) {
        search(0, chunks_.size());
    } else {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks_.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& r) { search(r.begin(), r.end()); });
    }
    gather(out);
}

}  // namespace quoril::contact::detail
