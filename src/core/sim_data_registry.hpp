#pragma once
// The table through which modules publish data to each other while a
// simulator is built. Each type has at most one publisher, which keeps
// ownership.

#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace quoril {

// The text a type contributes to the registry's messages; empty for every type.
template <class T>
constexpr std::string_view type_label() { return {}; }

class SimDataRegistry {
public:
    template <class T>
    bool publish(T* object) {
        auto [it, inserted] = entries_.try_emplace(std::type_index(typeid(T)), static_cast<void*>(object));
        if (!inserted)
            throw std::runtime_error("SimDataRegistry: " + std::string(type_label<T>()) +
                                     " is published by two modules; exactly one may own it");
        return true;
    }

    template <class T>
    T* find() const {
        auto it = entries_.find(std::type_index(typeid(T)));
        return it == entries_.end() ? nullptr : static_cast<T*>(it->second);
    }

    template <class T>
    T& require(std::string_view who) const {
        T* p = find<T>();
        if (!p)
            throw std::runtime_error(std::string(who) + " requires " + std::string(type_label<T>()) +
                                     ", which no module published (check the spec order)");
        return *p;
    }

private:
    std::unordered_map<std::type_index, void*> entries_;
};

}  // namespace quoril
