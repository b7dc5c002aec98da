#pragma once
// Packed integer coordinates of a grid cell or node, and the open-addressing
// map from such keys to indices that the grid rebuild uses.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quoril {

using MpmCellKey = std::uint64_t;

inline constexpr std::int32_t mpm_key_bias = 1 << 20;
inline constexpr std::uint64_t mpm_key_field = 0x1FFFFFull;

inline MpmCellKey pack_cell_key(std::int32_t i, std::int32_t j, std::int32_t k) {
    auto field = [](std::int32_t v) {
        return (static_cast<std::uint64_t>(static_cast<std::int64_t>(v) + mpm_key_bias)) & mpm_key_field;
    };
    return field(i) | (field(j) << 21) | (field(k) << 42);
}

inline std::int32_t cell_key_axis(MpmCellKey key, int axis) {
    return static_cast<std::int32_t>((key >> (21 * axis)) & mpm_key_field) - mpm_key_bias;
}

inline std::array<std::int32_t, 3> unpack_cell_key(MpmCellKey key) {
    return {cell_key_axis(key, 0), cell_key_axis(key, 1), cell_key_axis(key, 2)};
}

// floor(v) as a 32-bit integer; values beyond the 32-bit range give INT32_MIN.
inline std::int32_t floor_to_int32(double v) {
    const double f = std::fabs(v) < 4503599627370496.0 ? std::floor(v) : v;
    if (!(f >= -2147483648.0 && f <= 2147483647.0)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
}

// True when cells i and i + 1 along an axis both have exact keys.
inline bool cell_coordinate_in_key_range(std::int32_t i) {
    return i >= -mpm_key_bias && i < mpm_key_bias - 1;
}

// Key -> int32 index with linear probing. Keys never have bit 63 set, so the
// all-ones word marks an empty slot. clear() keeps the table's storage.
class MpmKeyMap {
public:
    MpmKeyMap() { rehash(1); }

    void reserve(std::size_t n) {
        std::size_t cap = 1;
        while (cap < 2 * n + 2) cap <<= 1;
        if (cap > keys_.size()) rehash(cap);
    }
    void clear() {
        if (size_ == 0) return;
        std::fill(keys_.begin(), keys_.end(), empty_key);
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    std::size_t bucket_count() const { return keys_.size(); }

    // -1 when absent.
    std::int32_t find(MpmCellKey key) const {
        for (std::size_t s = slot_of(key);; s = (s + 1) & mask_) {
            if (keys_[s] == key) return values_[s];
            if (keys_[s] == empty_key) return -1;
        }
    }
    // The index stored for key; inserts `value` when absent.
    std::int32_t find_or_insert(MpmCellKey key, std::int32_t value) {
        if (2 * (size_ + 1) > keys_.size()) rehash(2 * keys_.size());
        for (std::size_t s = slot_of(key);; s = (s + 1) & mask_) {
            if (keys_[s] == key) return values_[s];
            if (keys_[s] == empty_key) {
                keys_[s] = key;
                values_[s] = value;
                ++size_;
                return value;
            }
        }
    }

private:
    static constexpr MpmCellKey empty_key = ~MpmCellKey{0};

    std::size_t slot_of(MpmCellKey key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void rehash(std::size_t cap) {
        std::vector<MpmCellKey> old_keys = std::move(keys_);
        std::vector<std::int32_t> old_values = std::move(values_);
        keys_.assign(cap, empty_key);
        values_.assign(cap, -1);
        mask_ = cap - 1;
        int bits = 0;
        while ((std::size_t{1} << bits) < cap) ++bits;
        shift_ = bits == 0 ? 63 : 64 - bits;
        size_ = 0;
        for (std::size_t s = 0; s < old_keys.size(); ++s)
            if (old_keys[s] != empty_key) find_or_insert(old_keys[s], old_values[s]);
    }

    std::vector<MpmCellKey> keys_;
    std::vector<std::int32_t> values_;
    std::size_t mask_ = 0;
    int shift_ = 63;
    std::size_t size_ = 0;
};

}  // namespace quoril
