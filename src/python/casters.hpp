#pragma once
// Conversions shared by the binding files: entity handles as plain unsigned
// 32-bit integers, and copies of Eigen matrices as new NumPy arrays.

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/entity.hpp"
#include "geometry/mesh.hpp"

namespace quoril::python {

// An (n, 3) float64 array, taken read-only in any memory order (other dtypes
// are converted first) and copied into the owned row-major block the core
// receives.
struct Rows3 {
    RowMatX3d rows;
};

// A two-dimensional float64 array of any shape and memory order, copied.
struct AnyRows {
    Eigen::MatrixXd rows;
};

// Copies the 2-D array view a into m, resized to its shape; false where that
// fails (allocation).
template <class Array, class Matrix>
bool copy_rows(const Array& a, Matrix& m) noexcept {
    try {
        m.resize(static_cast<Eigen::Index>(a.shape(0)), static_cast<Eigen::Index>(a.shape(1)));
        auto v = a.view();
        for (size_t i = 0; i < a.shape(0); ++i)
            for (size_t j = 0; j < a.shape(1); ++j) m(Eigen::Index(i), Eigen::Index(j)) = v(i, j);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace quoril::python

namespace nanobind::detail {

template <>
struct type_caster<quoril::Entity> {
    NB_TYPE_CASTER(quoril::Entity, const_name("int"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<std::uint32_t> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value = quoril::Entity{inner.value};
        return true;
    }
    static handle from_cpp(quoril::Entity e, rv_policy, cleanup_list*) noexcept {
        return PyLong_FromUnsignedLong(quoril::to_integral(e));
    }
};

template <>
struct type_caster<quoril::python::Rows3> {
    using View = ndarray<const double, shape<-1, 3>, device::cpu>;
    NB_TYPE_CASTER(quoril::python::Rows3,
                   const_name("numpy.ndarray[dtype=float64, writable=False, shape=(*, 3), order='*']"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<View> view;
        if (!view.from_python(src, flags, cleanup)) return false;
        return quoril::python::copy_rows(view.value, value.rows);
    }
};

template <>
struct type_caster<quoril::python::AnyRows> {
    using View = ndarray<const double, ndim<2>, device::cpu>;
    NB_TYPE_CASTER(quoril::python::AnyRows,
                   const_name("numpy.ndarray[dtype=float64, writable=False, shape=(*, *), order='*']"))

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<View> view;
        if (!view.from_python(src, flags, cleanup)) return false;
        return quoril::python::copy_rows(view.value, value.rows);
    }
};

}  // namespace nanobind::detail

namespace quoril::python {

// Index rows (element connectivity, triangles) as the caller gave them,
// widened to 64 bits: the dtype conversion of an int64 array to int32 wraps,
// and would turn an index int32 cannot hold into a valid-looking one. C is the
// column count, -1 for any.
template <nanobind::ssize_t C>
struct IndexRows {
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, (C < 0 ? Eigen::Dynamic : int(C)), Eigen::RowMajor> rows;
};

// True for an array whose elements are not integers (float, bool, complex):
// an index array refuses those instead of letting the conversion truncate
// 0.7 to 0. Anything that is no array is left to the caster that follows.
inline bool has_non_integer_dtype(nanobind::handle src) noexcept {
    nanobind::detail::make_caster<nanobind::ndarray<nanobind::ro>> any;
    if (!any.from_python(src, 0, nullptr)) return false;
    const std::uint8_t code = any.value.dtype().code;
    return code != static_cast<std::uint8_t>(nanobind::dlpack::dtype_code::Int) &&
           code != static_cast<std::uint8_t>(nanobind::dlpack::dtype_code::UInt);
}

}  // namespace quoril::python

namespace nanobind::detail {

// Presents itself as an int32 array parameter: int32 arrays match without
// conversion; in the converting pass every other dtype is converted to int64,
// which holds whatever that conversion can give.
template <nanobind::ssize_t C>
struct type_caster<quoril::python::IndexRows<C>> {
    using Int32 = ndarray<const std::int32_t, shape<-1, C>, device::cpu>;
    using Int64 = ndarray<const std::int64_t, shape<-1, C>, device::cpu>;
    NB_TYPE_CASTER(quoril::python::IndexRows<C>, make_caster<Int32>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<Int32> exact;
        if (exact.from_python(src, flags & ~uint8_t(cast_flags::convert), cleanup)) return take(exact.value);
        if (!(flags & uint8_t(cast_flags::convert))) return false;
        if (quoril::python::has_non_integer_dtype(src)) return false;
        make_caster<Int64> wide;
        if (!wide.from_python(src, flags, cleanup)) return false;
        return take(wide.value);
    }

private:
    template <class Array>
    bool take(const Array& a) noexcept {
        return quoril::python::copy_rows(a, value.rows);
    }
};

}  // namespace nanobind::detail

namespace quoril::python {


// Index rows narrowed to the int32 the core stores; a value int32 cannot hold
// is beyond any vertex count and is refused rather than wrapped.
template <nanobind::ssize_t C>
Eigen::Matrix<std::int32_t, Eigen::Dynamic, (C < 0 ? Eigen::Dynamic : int(C)), Eigen::RowMajor> narrow_index_rows(
    const IndexRows<C>& given, const char* scope, const char* name) {
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, (C < 0 ? Eigen::Dynamic : int(C)), Eigen::RowMajor> out(
        given.rows.rows(), given.rows.cols());
    for (Eigen::Index i = 0; i < given.rows.rows(); ++i)
        for (Eigen::Index j = 0; j < given.rows.cols(); ++j) {
            const std::int64_t v = given.rows(i, j);
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                throw std::invalid_argument(std::string(scope) + ": " + name + "[" + std::to_string(i) + ", " +
                                            std::to_string(j) + "] = " + std::to_string(v) +
                                            " is outside [0, number of vertices)");
            out(i, j) = static_cast<std::int32_t>(v);
        }
    return out;
}

// A new NumPy array owning a copy of m, in m's own storage order.
template <class Derived>
auto to_numpy(const Eigen::PlainObjectBase<Derived>& m) {
    using T = typename Derived::Scalar;
    constexpr bool row_major = Derived::IsRowMajor;
    auto* data = new T[static_cast<size_t>(m.size())];
    if (m.size()) std::memcpy(data, m.data(), sizeof(T) * static_cast<size_t>(m.size()));
    nanobind::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    if constexpr (Derived::ColsAtCompileTime == 1) {
        const size_t shape[1] = {static_cast<size_t>(m.size())};
        return nanobind::ndarray<nanobind::numpy, T, nanobind::ndim<1>>(data, 1, shape, owner);
    } else {
        const size_t shape[2] = {static_cast<size_t>(m.rows()), static_cast<size_t>(m.cols())};
        const int64_t strides[2] = {row_major ? int64_t(m.cols()) : 1, row_major ? 1 : int64_t(m.rows())};
        return nanobind::ndarray<nanobind::numpy, T, nanobind::ndim<2>>(data, 2, shape, owner, strides);
    }
}

// A new 1-D NumPy array owning a copy of v.
template <class T>
auto to_numpy(const std::vector<T>& v) {
    return to_numpy(Eigen::Matrix<T, Eigen::Dynamic, 1>(Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>>(
        v.data(), static_cast<Eigen::Index>(v.size()))));
}

}  // namespace quoril::python
