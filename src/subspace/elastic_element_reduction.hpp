#pragma once
// The deterministic element reduction of the reduced elastic terms: the split
// tree depends only on the element count, every right half starts from zero
// and joins add right into left, so a sum is the same bit for bit on any
// number of worker threads.

#include <cstdint>
#include <utility>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

namespace quoril::subspace {

// Leaves of at most 8 elements up to 512 elements, exactly 64 leaves beyond.
inline std::int32_t elastic_reduction_grain(std::int32_t n) { return n <= 512 ? 8 : (n + 63) / 64; }

namespace detail {

inline double zero_like(double) { return 0.0; }
template <class Derived>
Derived zero_like(const Eigen::PlainObjectBase<Derived>& v) {
    return Derived::Zero(v.rows(), v.cols());
}

template <class Value, class Leaf>
class ElementReductionBody {
public:
    ElementReductionBody(Value zero, const Leaf& leaf) : value(std::move(zero)), leaf_(&leaf) {}
    ElementReductionBody(ElementReductionBody& other, tbb::split) : value(zero_like(other.value)), leaf_(other.leaf_) {}

    void operator()(const tbb::blocked_range<std::int32_t>& r) { (*leaf_)(r.begin(), r.end(), value); }
    void join(ElementReductionBody& right) { value += right.value; }

    Value value;

private:
    const Leaf* leaf_;
};

}  // namespace detail

// Sums leaf(begin, end, value) over [0, n): leaf adds its elements, in
// ascending order, into value. zero is the identity, returned for n <= 0.
template <class Value, class Leaf>
Value deterministic_element_reduce(std::int32_t n, Value zero, const Leaf& leaf) {
    if (n <= 0) return zero;
    detail::ElementReductionBody<Value, Leaf> body(std::move(zero), leaf);
    // A context of its own: a cancellation elsewhere cannot cut this sum short.
    tbb::task_group_context context;
    tbb::parallel_deterministic_reduce(tbb::blocked_range<std::int32_t>(0, n, elastic_reduction_grain(n)), body,
                                       tbb::simple_partitioner(), context);
    return std::move(body.value);
}

}  // namespace quoril::subspace
