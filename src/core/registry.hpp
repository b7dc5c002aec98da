/*
 * Maps versioned entity handles to components and keeps both consistent as entities come and go. A
 * Registry issues handles from its slot table and finds the Storage of a component type through
 * its type_index; that Storage turns the handle's index into a position in tightly packed arrays.
 * Lookups compare the whole handle, version included, so a handle kept after destroy finds nothing
 * even when its index is in use again. Creation runs guards, allocates, then calls listeners;
 * destruction calls listeners first, while the components can still be read. Context variables
 * live beside the storages and belong to no entity.
 */
#pragma once
// A small entity registry: entities with versioned handles, one typed storage
// per component type, typed context variables, and entity creation and
// destruction signals.
//
// A storage yields its entities most recently added first (the reverse of
// insertion order while nothing was removed); removal moves the last element
// into the freed slot. Component addresses stay stable while other components
// of the same type are added.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/entity.hpp"

namespace quoril {

class Registry;

namespace detail {

// The type-erased face of a storage, which lets Registry::destroy remove an entity from every
// storage without knowing the component types.
class StorageBase {
public:
    virtual ~StorageBase() = default;
    virtual bool remove(Entity e) = 0;
    virtual bool contains(Entity e) const = 0;
    virtual std::size_t size() const = 0;
};

}  // namespace detail

// A sparse set. sparse_ maps an entity index to a position, and dense_ and values_ hold the handle
// and the component at that position, so the two always have equal length.
template <class T>
class Storage final : public detail::StorageBase {
public:
    // Walks dense_ backwards. pos_ is one more than the position it reads, so begin is size() and
    // end is 0 without an index ever going below zero. Removing the current entity while iterating
    // is harmless to the walk: the element moved into its slot was already visited or is the
    // current one itself.
    class iterator {
    public:
        using value_type = Entity;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const std::vector<Entity>* dense, std::size_t pos) : dense_(dense), pos_(pos) {}
        Entity operator*() const { return (*dense_)[pos_ - 1]; }
        iterator& operator++() { --pos_; return *this; }
        iterator operator++(int) { iterator t = *this; --pos_; return t; }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }
    private:
        const std::vector<Entity>* dense_ = nullptr;
        std::size_t pos_ = 0;
    };

    bool contains(Entity e) const override {
        const std::uint32_t i = entity_index(e);
        // The last comparison rejects a handle with the same index but another version.
        return i < sparse_.size() && sparse_[i] != npos && dense_[sparse_[i]] == e;
    }
    std::size_t size() const override { return dense_.size(); }
    bool empty() const { return dense_.empty(); }

    // Throws if e already has a T, before anything changes. The returned reference lasts until
    // this component is removed or moved into another slot by a removal.
    template <class... Args>
    T& emplace(Entity e, Args&&... args) {
        if (contains(e)) throw std::logic_error("Registry: the entity already has this component");
        const std::uint32_t i = entity_index(e);
        // New entries get npos, so indices skipped by the growth read as absent.
        if (i >= sparse_.size()) sparse_.resize(i + 1, npos);
        // Aggregates are built with braces, since emplace_back would need a constructor taking
        // these arguments. The value is built before sparse_ and dense_ are touched, so a throwing
        // constructor leaves e without the component.
        if constexpr (std::is_aggregate_v<T>) {
            values_.push_back(T{std::forward<Args>(args)...});
        } else {
            values_.emplace_back(std::forward<Args>(args)...);
        }
        sparse_[i] = static_cast<std::uint32_t>(dense_.size());
        dense_.push_back(e);
        return values_.back();
    }

    T* try_get(Entity e) { return contains(e) ? &values_[sparse_[entity_index(e)]] : nullptr; }
    const T* try_get(Entity e) const { return contains(e) ? &values_[sparse_[entity_index(e)]] : nullptr; }

    T& get(Entity e) {
        T* p = try_get(e);
        if (!p) throw std::logic_error("Registry: the entity lacks this component");
        return *p;
    }
    const T& get(Entity e) const { return const_cast<Storage*>(this)->get(e); }

    // Swap and pop, in constant time. With dense_ = {A, B, C}, removing A moves C into position 0
    // and leaves {C, B}, so iteration then gives B, C. Pointers to the removed component and to
    // the last one (C here) must not be used afterwards.
    bool remove(Entity e) override {
        if (!contains(e)) return false;
        const std::uint32_t pos = sparse_[entity_index(e)];
        const std::uint32_t last = static_cast<std::uint32_t>(dense_.size() - 1);
        // When e is itself the last element there is nothing to move, and the component is not
        // move-assigned to itself.
        if (pos != last) {
            values_[pos] = std::move(values_[last]);
            dense_[pos] = dense_[last];
            sparse_[entity_index(dense_[pos])] = pos;
        }
        values_.pop_back();
        dense_.pop_back();
        sparse_[entity_index(e)] = npos;
        return true;
    }

    // Most recently added first.
    iterator begin() const { return iterator(&dense_, dense_.size()); }
    iterator end() const { return iterator(&dense_, 0); }

    // Calls fn(entity, component) in iteration order.
    template <class Fn>
    void each(Fn&& fn) {
        // Additions made by fn are not visited, as k starts from the old size. fn may remove the
        // entity it was given, but removing ones not yet visited can cause repeats or run past the
        // end.
        for (std::size_t k = dense_.size(); k-- > 0;) fn(dense_[k], values_[k]);
    }

    // Entities in insertion order (positions shift only through removals).
    const std::vector<Entity>& packed() const { return dense_; }

private:
    // Marks an entity index without a component; no position may reach this value.
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;
    std::vector<std::uint32_t> sparse_;
    std::vector<Entity> dense_;
    // A deque because push_back leaves references to its elements valid, where a vector would move
    // them on growth.
    std::deque<T> values_;
};

// Typed singletons owned by the registry.
class ContextVariables {
public:
    // Returns the existing object, ignoring args, when a T is already present; insert_or_assign is
    // the one that overwrites.
    template <class T, class... Args>
    T& emplace(Args&&... args) {
        auto it = vars_.find(std::type_index(typeid(T)));
        if (it == vars_.end())
            it = vars_.emplace(std::type_index(typeid(T)), make_holder<T>(std::forward<Args>(args)...)).first;
        return *static_cast<T*>(it->second.get());
    }
    // An existing T is assigned in place, so pointers obtained earlier from find or get see the
    // new value.
    template <class T>
    T& insert_or_assign(T value) {
        auto it = vars_.find(std::type_index(typeid(T)));
        if (it != vars_.end()) {
            *static_cast<T*>(it->second.get()) = std::move(value);
        } else {
            it = vars_.emplace(std::type_index(typeid(T)), make_holder<T>(std::move(value))).first;
        }
        return *static_cast<T*>(it->second.get());
    }
    template <class T>
    T* find() {
        auto it = vars_.find(std::type_index(typeid(T)));
        return it == vars_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    const T* find() const {
        auto it = vars_.find(std::type_index(typeid(T)));
        return it == vars_.end() ? nullptr : static_cast<const T*>(it->second.get());
    }
    template <class T>
    bool contains() const { return find<T>() != nullptr; }
    template <class T>
    T& get() {
        T* p = find<T>();
        if (!p) throw std::logic_error("Registry: missing context variable");
        return *p;
    }
    template <class T>
    bool erase() { return vars_.erase(std::type_index(typeid(T))) > 0; }

private:
    using Holder = std::unique_ptr<void, void (*)(void*)>;
    // The deleter is a plain function that remembers T, so the map can own objects of different
    // types behind void pointers and still destroy them properly.
    template <class T, class... Args>
    static Holder make_holder(Args&&... args) {
        T* p;
        if constexpr (std::is_aggregate_v<T>) {
            p = new T{std::forward<Args>(args)...};
        } else {
            p = new T(std::forward<Args>(args)...);
        }
        return Holder(p, [](void* q) { delete static_cast<T*>(q); });
    }
    std::unordered_map<std::type_index, Holder> vars_;
};

// Owns every component and context variable. It can be moved but not copied, and storages sit
// behind pointers, so their addresses survive both a move and a rehash of the map.
class Registry {
public:
    // Listeners receive the registry that emits, so they keep working after
    // the registry is moved.
    using Listener = void (*)(Registry&, Entity);
    // Runs before an entity is allocated; throwing refuses the creation.
    using Guard = void (*)(const Registry&);

    Registry() = default;
    Registry(Registry&&) noexcept = default;
    Registry& operator=(Registry&&) noexcept = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Guards run before any state changes, so one that throws leaves the registry as it was.
    // Listeners run once the entity is alive and may add components to it, but must not register
    // further create listeners, which could reallocate the list being walked.
    Entity create() {
        for (Guard g : before_create_) g(*this);
        Entity e;
        if (!free_.empty()) {
            const std::uint32_t i = free_.back();
            free_.pop_back();
            // destroy already stored the next version in the slot. If index 3 was retired at
            // version 0, slots_[3] holds version 1 and that handle is issued here.
            e = make_entity(i, entity_version(slots_[i]));
            slots_[i] = e;
            live_[i] = 1;
        } else {
            // Indices stop at entity_index_mask - 1, so the index equal to the mask is never
            // issued.
            if (slots_.size() >= entity_index_mask)
                throw std::length_error("Registry::create: no entity index left");
            e = make_entity(static_cast<std::uint32_t>(slots_.size()), 0);
            slots_.push_back(e);
            live_.push_back(1);
        }
        ++alive_;
        for (Listener l : on_create_) l(*this, e);
        return e;
    }

    // Removes every component of e, then retires its handle.
    void destroy(Entity e) {
        if (!valid(e)) throw std::logic_error("Registry::destroy: invalid entity");
        // Listeners see e still valid with all its components, so this must come before the
        // removal loop.
        for (Listener l : on_destroy_) l(*this, e);
        for (auto& [type, storage] : storages_) storage->remove(e);
        const std::uint32_t i = entity_index(e);
        // Versions run from 0 to entity_version_mask - 1 and then start again at 0. Storing the
        // new one in the slot is what makes existing copies of e invalid.
        std::uint32_t v = (entity_version(e) + 1) & entity_version_mask;
        if (v == entity_version_mask) v = 0;  // the all-ones version is never issued
        slots_[i] = make_entity(i, v);
        live_[i] = 0;
        free_.push_back(i);
        --alive_;
    }

    // The slot of a free index already holds the next handle to be issued, so equality alone does
    // not prove that an entity is alive; live_ settles it.
    bool valid(Entity e) const {
        if (e == null_entity) return false;
        const std::uint32_t i = entity_index(e);
        return i < slots_.size() && slots_[i] == e && !is_free(i);
    }

    std::size_t alive() const { return alive_; }

    // Visits entities by ascending index, which is not creation order once indices have been
    // reused.
    template <class Fn>
    void each_entity(Fn&& fn) const {
        for (std::uint32_t i = 0; i < slots_.size(); ++i)
            if (!is_free(i)) fn(slots_[i]);
    }

    // Creates the storage on first use. The static_cast holds because the entry under T's
    // type_index is only ever filled with a Storage<T>.
    template <class T>
    Storage<T>& storage() {
        auto& slot = storages_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_unique<Storage<T>>();
        return static_cast<Storage<T>&>(*slot);
    }
    // Null when no component of type T was ever stored.
    template <class T>
    Storage<T>* find_storage() {
        auto it = storages_.find(std::type_index(typeid(T)));
        return it == storages_.end() ? nullptr : static_cast<Storage<T>*>(it->second.get());
    }
    template <class T>
    const Storage<T>* find_storage() const {
        auto it = storages_.find(std::type_index(typeid(T)));
        return it == storages_.end() ? nullptr : static_cast<const Storage<T>*>(it->second.get());
    }
    // True when the storage of T exists and holds at least one entity.
    template <class T>
    bool any_of_type() const {
        const Storage<T>* s = find_storage<T>();
        return s && !s->empty();
    }

    template <class T, class... Args>
    T& emplace(Entity e, Args&&... args) {
        check_valid(e);
        return storage<T>().emplace(e, std::forward<Args>(args)...);
    }
    // Replacing assigns to the existing component, so its address and its place in the iteration
    // order stay the same.
    template <class T, class... Args>
    T& emplace_or_replace(Entity e, Args&&... args) {
        check_valid(e);
        Storage<T>& s = storage<T>();
        if (T* p = s.try_get(e)) {
            if constexpr (std::is_aggregate_v<T>) {
                *p = T{std::forward<Args>(args)...};
            } else {
                *p = T(std::forward<Args>(args)...);
            }
            return *p;
        }
        return s.emplace(e, std::forward<Args>(args)...);
    }
    // Null when e is not alive or lacks T.
    template <class T>
    T* try_get(Entity e) {
        if (!valid(e)) return nullptr;
        Storage<T>* s = find_storage<T>();
        return s ? s->try_get(e) : nullptr;
    }
    template <class T>
    const T* try_get(Entity e) const {
        if (!valid(e)) return nullptr;
        const Storage<T>* s = find_storage<T>();
        return s ? s->try_get(e) : nullptr;
    }
    template <class T>
    T& get(Entity e) {
        T* p = try_get<T>(e);
        if (!p) throw std::logic_error("Registry::get: the entity lacks this component");
        return *p;
    }
    template <class T>
    const T& get(Entity e) const { return const_cast<Registry*>(this)->get<T>(e); }
    // With no types given, all_of is true for a valid entity and any_of is false.
    template <class... T>
    bool all_of(Entity e) const { return valid(e) && (contains_one<T>(e) && ...); }
    template <class... T>
    bool any_of(Entity e) const { return valid(e) && (contains_one<T>(e) || ...); }
    // Needs no validity check: a stale handle matches nothing in the storage and gives false. No
    // listener is called.
    template <class T>
    bool remove(Entity e) {
        Storage<T>* s = find_storage<T>();
        return s ? s->remove(e) : false;
    }

    // fn(entity, first&, rest&...) for every entity holding all of them, in
    // the first type's storage order.
    template <class First, class... Rest, class Fn>
    void each(Fn&& fn) {
        Storage<First>* s = find_storage<First>();
        if (!s) return;
        // A snapshot, so entities that gain First during the loop are not visited. Rest is checked
        // again for each entity but First is not, so fn must not take First away from an entity
        // still to come.
        std::vector<Entity> order(s->begin(), s->end());  // fn may add components
        for (Entity e : order) {
            if (!(contains_one<Rest>(e) && ...)) continue;
            fn(e, *s->try_get(e), *find_storage<Rest>()->try_get(e)...);
        }
    }

    ContextVariables& ctx() { return ctx_; }
    const ContextVariables& ctx() const { return ctx_; }

    void on_before_create(Guard g) { before_create_.push_back(g); }
    void on_create(Listener l) { on_create_.push_back(l); }
    void on_destroy(Listener l) { on_destroy_.push_back(l); }

private:
    bool is_free(std::uint32_t i) const { return live_[i] == 0; }
    void check_valid(Entity e) const {
        if (!valid(e)) throw std::logic_error("Registry: invalid entity " + entity_to_string(e));
    }
    template <class T>
    bool contains_one(Entity e) const {
        const Storage<T>* s = find_storage<T>();
        return s && s->contains(e);
    }

    // Indexed by entity index, as is live_: the current handle of a live entity, or the next
    // handle to issue for a free one.
    std::vector<Entity> slots_;
    std::vector<std::uint8_t> live_;
    // Used as a stack, so the index retired last is reused first.
    std::vector<std::uint32_t> free_;
    std::size_t alive_ = 0;
    std::unordered_map<std::type_index, std::unique_ptr<detail::StorageBase>> storages_;
    ContextVariables ctx_;
    std::vector<Guard> before_create_;
    std::vector<Listener> on_create_;
    std::vector<Listener> on_destroy_;
};

}  // namespace quoril
