/*
 * Creates the strategy object for a candidate search and does the bookkeeping around chunked
 * search work. Ranges of query boxes are cut into chunks; once each chunk's buffer is filled, a
 * running sum of the buffer sizes gives every buffer its place in its candidate list.
 */
#include "contact/broadphase.hpp"

#include <algorithm>

#include "contact/affine_relative_broadphase.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact/two_level_broadphase.hpp"

namespace quoril::contact {

std::unique_ptr<Broadphase> make_broadphase(BroadphaseKind kind) {
    switch (kind) {
        case BroadphaseKind::TwoLevel:
            return std::make_unique<TwoLevelBroadphase>();
        case BroadphaseKind::AffineRelative:
            return std::make_unique<AffineRelativeBroadphase>();
        default:
            return std::make_unique<FlatQbvhBroadphase>();
    }
}

namespace detail {

void ChunkedSearch::add(std::int32_t kind, std::int32_t a, std::int32_t b, std::int32_t count, std::int32_t grain,
                        bool face_vertex) {
    // A step of zero would never end the loop below. With count 10 and grain 4 the chunks are [0,
    // 4), [4, 8) and [8, 10).
    const std::int32_t g = std::max<std::int32_t>(grain, 1);
    grain_ = std::max(grain_, g);
    queries_ += std::max<std::int32_t>(count, 0);
    for (std::int32_t begin = 0; begin < count; begin += g) {
        chunks_.push_back({kind, a, b, begin, std::min(count, begin + g), face_vertex});
    }
}

void ChunkedSearch::gather(BroadphaseCandidates& out) {
    const std::size_t n = chunks_.size();
    // Offsets of every chunk in its target list, in chunk order.
    std::vector<std::size_t>& offset = offsets_;
    offset.resize(n);
    std::size_t fv_end = out.fv.size();
    std::size_t ee_end = out.ee.size();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t& end = chunks_[c].face_vertex ? fv_end : ee_end;
        offset[c] = end;
        end += buffers_[c].size();
    }
    // Taken before the resizes, while the lists still have their old sizes, so that only newly
    // found pairs count.
    last_pairs_ = static_cast<std::int64_t>(fv_end - out.fv.size() + ee_end - out.ee.size());
    out.fv.resize(fv_end);
    out.ee.resize(ee_end);
    // The lists already have their final size and the target ranges are disjoint, so the copies
    // need no lock.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
            std::vector<CandidatePair>& target = chunks_[c].face_vertex ? out.fv : out.ee;
            std::copy(buffers_[c].begin(), buffers_[c].end(),
                      target.begin() + static_cast<std::ptrdiff_t>(offset[c]));
        }
    });
}

}  // namespace detail

}  // namespace quoril::contact
