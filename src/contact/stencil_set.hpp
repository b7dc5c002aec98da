#pragma once
// The stencils of one kind as the contact term keeps them: k point indices
// per row (rows one after another), one parameter record per row, and the
// sub-term that reads both in place.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/energy_term.hpp"

namespace quoril::contact {

// The sub-term is declared last, so it dies before the arrays it points into.
template <class Record>
struct StencilSet {
    using RecordType = Record;

    std::vector<std::int32_t> indices;
    std::vector<Record> records;
    std::unique_ptr<EnergyTerm> term;

    std::int64_t rows() const { return static_cast<std::int64_t>(records.size()); }

    // Drops every row, keeping the storage.
    void clear() {
        indices.clear();
        records.clear();
    }
};

}  // namespace quoril::contact
