#pragma once
// Entity handles: 32 bits, the low 20 the index, the high 12 the version.

#include <cstdint>
#include <string>

namespace quoril {

enum class Entity : std::uint32_t {};

inline constexpr std::uint32_t entity_index_bits = 20;
inline constexpr std::uint32_t entity_index_mask = (1u << entity_index_bits) - 1u;
inline constexpr std::uint32_t entity_version_mask = 0xFFFu;
inline constexpr Entity null_entity{0xFFFFFFFFu};

constexpr std::uint32_t to_integral(Entity e) noexcept { return static_cast<std::uint32_t>(e); }
constexpr std::uint32_t entity_index(Entity e) noexcept { return to_integral(e) & entity_index_mask; }
constexpr std::uint32_t entity_version(Entity e) noexcept { return to_integral(e) >> entity_index_bits; }
constexpr Entity make_entity(std::uint32_t index, std::uint32_t version) noexcept {
    return Entity{(index & entity_index_mask) | ((version & entity_version_mask) << entity_index_bits)};
}

// "Entity{<n>}" with the whole 32-bit value, index and version together.
std::string entity_to_string(Entity e);

}  // namespace quoril
