#pragma once
// Element groups: the elements of all FEM bodies gathered by element kind and
// material model (elastic groups) or by element kind alone (consistent-mass
// groups). A group holds the global node ids of its elements and one
// fixed-size record per element that extraction fills once and the energy
// terms read at every evaluation.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/material_model.hpp"
#include "fem/elastic_element_data.hpp"

namespace quoril {

// "hex_q1", ...; throws std::runtime_error "fem: unknown SolidDiscretization".
std::string_view solid_discretization_word(std::int32_t kind);
// "stable_neohookean", ...; throws std::runtime_error "constitutive: unknown MaterialModel".
std::string_view material_model_name_word(std::int32_t material);
// n of an element kind; throws like solid_discretization_word.
int element_node_count(std::int32_t kind);

// Calls fn(std::integral_constant<SolidDiscretization, K>{}) for the kind;
// other values throw std::runtime_error "fem: unknown SolidDiscretization".
template <class Fn>
decltype(auto) dispatch_solid_discretization(std::int32_t kind, Fn&& fn) {
    using S = SolidDiscretization;
    switch (kind) {
        case 0: return fn(std::integral_constant<S, S::hex_q1>{});
        case 1: return fn(std::integral_constant<S, S::tet_p1>{});
        case 2: return fn(std::integral_constant<S, S::tet_p2>{});
        case 3: return fn(std::integral_constant<S, S::hex_q2_serendipity>{});
        case 4: return fn(std::integral_constant<S, S::hex_q2>{});
        default: throw std::runtime_error("fem: unknown SolidDiscretization");
    }
}

// Calls fn(std::integral_constant<MaterialModel, M>{}); other values throw
// std::runtime_error "constitutive: unknown MaterialModel".
template <class Fn>
decltype(auto) dispatch_material_model(std::int32_t material, Fn&& fn) {
    using M = MaterialModel;
    switch (material) {
        case 0: return fn(std::integral_constant<M, M::StableNeoHookean>{});
        case 1: return fn(std::integral_constant<M, M::Corotational>{});
        case 2: return fn(std::integral_constant<M, M::StableFung>{});
        case 3: return fn(std::integral_constant<M, M::NeohookeanBW>{});
        case 4: return fn(std::integral_constant<M, M::ARAP>{});
        case 5: return fn(std::integral_constant<M, M::QuadraticVolume>{});
        default: throw std::runtime_error("constitutive: unknown MaterialModel");
    }
}

// count itself, or std::length_error when it is negative.
std::int32_t checked_count(std::int32_t count);

class ElasticGroup {
public:
    // Tests the material first, then the kind.
    ElasticGroup(std::int32_t kind, std::int32_t material);
    virtual ~ElasticGroup() = default;
    ElasticGroup(const ElasticGroup&) = delete;
    ElasticGroup& operator=(const ElasticGroup&) = delete;

    virtual std::int32_t element_count() const = 0;
    // The n global node ids of element i, 0 <= i < element_count().
    virtual std::span<const std::int32_t> element(std::int32_t i) const = 0;

    std::int32_t kind;      // SolidDiscretization
    std::int32_t material;  // MaterialModel
    std::string name;       // "elastic_" + element word + "_" + material word
};

// What the concrete groups add to their base (ElasticGroup or
// ConsistentInertiaGroup): the connectivity and one record per element of a
// kind with N nodes.
template <class Base, int N, class R>
class GroupElements : public Base {
public:
    static constexpr int n = N;
    using Record = R;
    using Connectivity = Eigen::Matrix<std::int32_t, N, Eigen::Dynamic>;

    // base_args go to the base constructor, which runs first.
    template <class... BaseArgs>
    explicit GroupElements(std::int32_t count, BaseArgs... base_args)
        : Base(base_args...),
          connectivity(Connectivity::Zero(N, checked_count(count))),
          elements(static_cast<std::size_t>(count)) {}

    std::int32_t element_count() const override { return static_cast<std::int32_t>(connectivity.cols()); }
    std::span<const std::int32_t> element(std::int32_t i) const override {
        return {connectivity.data() + static_cast<std::ptrdiff_t>(i) * N, static_cast<std::size_t>(N)};
    }

    // Column e: the n global node ids of element e (contiguous, element by element).
    Connectivity connectivity;
    // One record per element, value-initialised.
    std::vector<Record> elements;
};

template <SolidDiscretization K, MaterialModel M>
class ElasticGroupImpl final
    : public GroupElements<ElasticGroup, ElementKindTraits<K>::n, ElasticElementDataOf<K, M>> {
public:
    static constexpr SolidDiscretization kind_value = K;
    static constexpr MaterialModel material_value = M;
    static constexpr int Q = ElementKindTraits<K>::Q;

    explicit ElasticGroupImpl(std::int32_t count)
        : ElasticGroupImpl::GroupElements(count, static_cast<std::int32_t>(K), static_cast<std::int32_t>(M)) {}

    // The rest-data records under the name the elastic terms use.
    std::vector<typename ElasticGroupImpl::Record>& element_data = this->elements;
};

// Mass record of one element of a consistent-mass group.
template <int N>
struct InertiaElementData {
    static constexpr int nodes_per_element = N;
    std::array<double, N * N> mass{};   // element mass matrix, column-major, density included
    std::array<std::int32_t, N> nodes{};  // global node ids
    const double* x_hat = nullptr;      // the solid's predicted positions, set with the term
    const double* dt = nullptr;         // the solid's step size, set with the term
};

class ConsistentInertiaGroup {
public:
    explicit ConsistentInertiaGroup(std::int32_t kind);
    virtual ~ConsistentInertiaGroup() = default;
    ConsistentInertiaGroup(const ConsistentInertiaGroup&) = delete;
    ConsistentInertiaGroup& operator=(const ConsistentInertiaGroup&) = delete;

    virtual std::int32_t element_count() const = 0;
    virtual std::span<const std::int32_t> element(std::int32_t i) const = 0;

    std::int32_t kind;  // SolidDiscretization
    std::string name;   // "inertia_consistent_" + element word
};

template <SolidDiscretization K>
class ConsistentInertiaGroupImpl final
    : public GroupElements<ConsistentInertiaGroup, ElementKindTraits<K>::n,
                           InertiaElementData<ElementKindTraits<K>::n>> {
public:
    static constexpr SolidDiscretization kind_value = K;

    explicit ConsistentInertiaGroupImpl(std::int32_t count)
        : ConsistentInertiaGroupImpl::GroupElements(count, static_cast<std::int32_t>(K)) {}
};

// Factories of empty groups with count value-initialised records. A material
// outside 0..5 throws "constitutive: unknown MaterialModel" before anything is
// allocated; a negative count throws std::length_error.
std::unique_ptr<ElasticGroup> make_elastic_group_hex_q1(std::int32_t material, std::int32_t count);
std::unique_ptr<ElasticGroup> make_elastic_group_tet_p1(std::int32_t material, std::int32_t count);
std::unique_ptr<ElasticGroup> make_elastic_group_tet_p2(std::int32_t material, std::int32_t count);
std::unique_ptr<ElasticGroup> make_elastic_group_hex_q2_serendipity(std::int32_t material, std::int32_t count);
std::unique_ptr<ElasticGroup> make_elastic_group_hex_q2(std::int32_t material, std::int32_t count);
// Any of the five kinds; others throw "fem: unknown SolidDiscretization".
std::unique_ptr<ConsistentInertiaGroup> make_inertia_group(std::int32_t kind, std::int32_t count);

// The concrete group behind a base reference, chosen by its kind and material;
// fn receives the typed group. Throws like the dispatchers above.
template <class Fn>
decltype(auto) visit_elastic_group(ElasticGroup& group, Fn&& fn) {
    return dispatch_solid_discretization(group.kind, [&](auto k) -> decltype(auto) {
        return dispatch_material_model(group.material, [&](auto m) -> decltype(auto) {
            return fn(static_cast<ElasticGroupImpl<decltype(k)::value, decltype(m)::value>&>(group));
        });
    });
}
template <class Fn>
decltype(auto) visit_elastic_group(const ElasticGroup& group, Fn&& fn) {
    return dispatch_solid_discretization(group.kind, [&](auto k) -> decltype(auto) {
        return dispatch_material_model(group.material, [&](auto m) -> decltype(auto) {
            return fn(static_cast<const ElasticGroupImpl<decltype(k)::value, decltype(m)::value>&>(group));
        });
    });
}
template <class Fn>
decltype(auto) visit_inertia_group(ConsistentInertiaGroup& group, Fn&& fn) {
    return dispatch_solid_discretization(group.kind, [&](auto k) -> decltype(auto) {
        return fn(static_cast<ConsistentInertiaGroupImpl<decltype(k)::value>&>(group));
    });
}

}  // namespace quoril
