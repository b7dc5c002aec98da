/*
 * Folds a list of elimination records into a single record by running one templated merge twice,
 * first over the scalar lists and then over the node lists. Each run gathers the rows that
 * survive, replaces anchors that are themselves eliminated, and writes the result back as
 * offset-indexed lists. The output map does double duty: while gathering it marks which indices
 * are taken, and during substitution it finds the row behind an anchor. The inputs are only read,
 * and the two runs share no state.
 */
#include "boundary_conditions/dof_constraint_merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quoril::boundary_conditions {

namespace {

// One anchor of a row while the merge works on it.
struct Anchor {
    std::int32_t index = 0;
    double weight = 0.0;
};

// Pointers to the four lists of one view (scalar or node) of a record.
template <class EntryT>
struct View {
    std::vector<std::int32_t>* items;
    std::vector<std::int32_t>* starts;
    std::vector<EntryT>* entries;
    std::vector<std::int32_t>* map;
};
template <class EntryT>
struct ConstView {
    const std::vector<std::int32_t>* items;
    const std::vector<std::int32_t>* starts;
    const std::vector<EntryT>* entries;
    const std::vector<std::int32_t>* map;
};

std::int32_t index_of(const DofConstraint::Entry& e) { return e.dof; }
std::int32_t index_of(const DofConstraint::NodeEntry& e) { return e.node; }

// The views hold bare pointers into the record, so they are valid only while that record lives and
// stays in place.
ConstView<DofConstraint::Entry> scalar_view(const DofConstraint& c) {
    return {&c.eliminated_dofs, &c.row_offsets, &c.entries, &c.dof_row};
}
ConstView<DofConstraint::NodeEntry> node_view(const DofConstraint& c) {
    return {&c.eliminated_nodes, &c.node_row_offsets, &c.node_entries, &c.node_row};
}
View<DofConstraint::Entry> scalar_view(DofConstraint& c) {
    return {&c.eliminated_dofs, &c.row_offsets, &c.entries, &c.dof_row};
}
View<DofConstraint::NodeEntry> node_view(DofConstraint& c) {
    return {&c.eliminated_nodes, &c.node_row_offsets, &c.node_entries, &c.node_row};
}

// The third argument is never read. Its pointer type selects the overload, since the return type
// alone cannot.
DofConstraint::Entry make_entry(std::int32_t i, double w, DofConstraint::Entry*) { return {i, w}; }
DofConstraint::NodeEntry make_entry(std::int32_t i, double w, DofConstraint::NodeEntry*) { return {i, w}; }

// Gathers, substitutes and assembles one view. Returns whether some row
// ends with at least one anchor.
template <class EntryT, class GetView>
bool merge_view(const std::vector<const DofConstraint*>& inputs, GetView get_view, View<EntryT> out) {
    // A malformed input whose eliminated index lies past its own map still
    // gets a map entry, so the row is kept and later checks can see it.
    std::size_t map_len = 0;
    // Sizes the map to the longest input map, stretched to fit stray indices: with maps of length
    // 5 and an eliminated index 7, map_len becomes 8.
    for (const DofConstraint* in : inputs) {
        const ConstView<EntryT> v = get_view(*in);
        map_len = std::max(map_len, v.map->size());
        for (std::int32_t d : *v.items)
            if (d >= 0) map_len = std::max(map_len, static_cast<std::size_t>(d) + 1);
    }
    std::vector<std::int32_t>& map = *out.map;
    map.assign(map_len, -1);

    // Gathering: the first input that eliminates an index wins.
    std::vector<std::vector<Anchor>> rows;
    std::vector<std::int32_t>& items = *out.items;
    items.clear();
    for (const DofConstraint* in : inputs) {
        const ConstView<EntryT> v = get_view(*in);
        const std::size_t n = v.items->size();
        for (std::size_t r = 0; r < n; ++r) {
            const std::int32_t d = (*v.items)[r];
            if (d < 0) continue;  // names no DOF
            // Also catches an index listed twice within one record, where the earlier row wins.
            if (map[static_cast<std::size_t>(d)] != -1) continue;
            // The row number is taken before the push below, so map[d], items and rows stay
            // aligned: items[k] is eliminated by rows[k].
            map[static_cast<std::size_t>(d)] = static_cast<std::int32_t>(rows.size());
            items.push_back(d);
            std::vector<Anchor> row;
            // A row without an end offset is still registered, just with no anchors.
            if (r + 1 < v.starts->size()) {
                const std::int32_t b = (*v.starts)[r], c = (*v.starts)[r + 1];
                row.reserve(static_cast<std::size_t>(std::max(0, c - b)));
                for (std::int32_t k = b; k < c; ++k) {
                    const EntryT& e = (*v.entries)[static_cast<std::size_t>(k)];
                    row.push_back({index_of(e), e.weight});
                }
            }
            rows.push_back(std::move(row));
        }
    }

    auto eliminated_row = [&](std::int32_t i) -> std::int32_t {
        if (i < 0 || static_cast<std::size_t>(i) >= map_len) return -1;
        return map[static_cast<std::size_t>(i)];
    };

    // Substitution, in passes until nothing changes or the budget runs out
    // (a cycle of eliminations never settles).
    const std::size_t budget = rows.size() + 2;
    // Every slot must be -1 whenever a new row starts accumulating, because the stored positions
    // refer to acc, which is cleared for each row.
    std::vector<std::int32_t> slot(map_len, -1);  // accumulated position of an in-map anchor
    std::vector<Anchor> acc;
    // Sums weights per anchor. Indices inside the map are found through slot in constant time;
    // negative ones or ones past the map have no slot and are searched for linearly.
    auto add = [&](std::int32_t i, double w) {
        if (i >= 0 && static_cast<std::size_t>(i) < map_len) {
            std::int32_t& s = slot[static_cast<std::size_t>(i)];
            if (s < 0) {
                s = static_cast<std::int32_t>(acc.size());
                acc.push_back({i, 0.0});
            }
            acc[static_cast<std::size_t>(s)].weight += w;
            return;
        }
        for (Anchor& a : acc) {
            if (a.index == i) {
                a.weight += w;
                return;
            }
        }
        acc.push_back({i, w});
    };
    std::size_t passes = 0;
    while (true) {
        bool rewrote = false;
        // Rows are rewritten in place, so later rows in a pass see earlier results. With 1 -> 2, 2
        // -> 3, 3 -> 4 and 4 free, the first pass gives 1 -> 3 and 2 -> 4, the second gives 1 ->
        // 4, and the third changes nothing and ends the loop.
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::vector<Anchor>& row = rows[r];
            const bool needs = std::any_of(row.begin(), row.end(),
                                           [&](const Anchor& a) { return eliminated_row(a.index) >= 0; });
            if (!needs) continue;
            rewrote = true;
            acc.clear();
            // Builds into acc and leaves row intact until the loop ends, since rows[er] may be
            // this same row. For example, d = 0.5 d + 0.5 a becomes 0.25 d + 0.75 a.
            for (const Anchor& e : row) {
                const std::int32_t er = eliminated_row(e.index);
                if (er < 0) {
                    add(e.index, e.weight);
                    continue;
                }
                // A row naming itself reads its own entries as they stood
                // before this rewrite.
                for (const Anchor& a : rows[static_cast<std::size_t>(er)]) add(a.index, e.weight * a.weight);
            }
            row.clear();
            for (const Anchor& a : acc) {
                // Frees the slot even for an anchor about to be dropped; a stale position would
                // make the next row add into the wrong element of acc.
                if (a.index >= 0 && static_cast<std::size_t>(a.index) < map_len) slot[static_cast<std::size_t>(a.index)] = -1;
                // Removes anchors whose contributions cancel, such as 0.25 and -0.25 arriving over
                // two paths. Rows that needed no rewrite never reach this test and keep their
                // weights as given.
                if (std::abs(a.weight) > 1e-14) row.push_back(a);
            }
        }
        if (!rewrote) break;
        if (++passes >= budget) break;
    }

    // Assembly.
    std::vector<std::int32_t>& starts = *out.starts;
    std::vector<EntryT>& entries = *out.entries;
    starts.clear();
    entries.clear();
    starts.reserve(rows.size() + 1);
    // The leading 0 gives rows + 1 offsets, so row r spans starts[r] to starts[r + 1] and an empty
    // row shows as two equal offsets.
    starts.push_back(0);
    bool any_anchor = false;
    for (const std::vector<Anchor>& row : rows) {
        for (const Anchor& a : row) entries.push_back(make_entry(a.index, a.weight, static_cast<EntryT*>(nullptr)));
        starts.push_back(static_cast<std::int32_t>(entries.size()));
        any_anchor = any_anchor || !row.empty();
    }
    return any_anchor;
}

}  // namespace

// Null records are skipped. With no records left, the lists come out empty except for the single 0
// in each offset list.
DofConstraint merge_dof_eliminations(const std::vector<const DofConstraint*>& inputs) {
    DofConstraint out;
    std::vector<const DofConstraint*> present;
    present.reserve(inputs.size());
    for (const DofConstraint* in : inputs)
        if (in != nullptr) present.push_back(in);

    const bool active = merge_view<DofConstraint::Entry>(
        present, [](const DofConstraint& c) { return scalar_view(c); }, scalar_view(out));
    merge_view<DofConstraint::NodeEntry>(
        present, [](const DofConstraint& c) { return node_view(c); }, node_view(out));
    // Only the scalar result counts here; the node merge's return value is ignored.
    out.has_eliminations = active;
    return out;
}

}  // namespace quoril::boundary_conditions
