/*
 * Maps the kind and material numbers of an element group, known only at run time, to one
 * FemElasticTerm class and constructs it. make_elastic_terms switches on the kind, the per-kind
 * function fixes the first template argument, append_for_kind switches on the material, and
 * append_term adds the object to the end of the shared vector. Each group yields one term or the
 * whole call throws.
 */
#include "fem/fem_elastic_term.hpp"

#include <stdexcept>
#include <string>

namespace quoril::fem {

namespace {

// The records arrive as const void* and their type cannot be checked here, so the group's kind and
// material must name the very layout its records were written in.
template <SolidDiscretization K, MaterialModel M>
void append_term(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                 std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out) {
    using Term = FemElasticTerm<K, M>;
    // The name is copied because the group holds only a view of it; connectivity and records are
    // handed over as bare pointers.
    out.push_back(std::make_unique<Term>(dof_offset, std::string(group.name), node_count, group.connectivity,
                                         group.element_count,
                                         static_cast<const typename Term::ElementData*>(group.element_data),
                                         project_spd));
}

template <SolidDiscretization K>
void append_for_kind(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                     std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out) {
    // A negative number reaches default too: -1 becomes 4294967295. The labels are plain numbers,
    // so renumbering MaterialModel means editing them here as well.
    switch (static_cast<std::uint32_t>(group.material)) {
        case 0: return append_term<K, MaterialModel::StableNeoHookean>(group, project_spd, node_count, dof_offset, out);
        case 1: return append_term<K, MaterialModel::Corotational>(group, project_spd, node_count, dof_offset, out);
        case 2: return append_term<K, MaterialModel::StableFung>(group, project_spd, node_count, dof_offset, out);
        case 3: return append_term<K, MaterialModel::NeohookeanBW>(group, project_spd, node_count, dof_offset, out);
        case 4: return append_term<K, MaterialModel::ARAP>(group, project_spd, node_count, dof_offset, out);
        case 5: return append_term<K, MaterialModel::QuadraticVolume>(group, project_spd, node_count, dof_offset, out);
        default: throw std::runtime_error("constitutive: unknown MaterialModel");
    }
}

}  // namespace

// The per-kind functions differ only in the kind they fix. None compares it with group.kind, so a
// direct caller must pick the function that matches the group.
void make_elastic_term_hex_q1(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out) {
    append_for_kind<SolidDiscretization::hex_q1>(group, project_spd, node_count, dof_offset, out);
}

void make_elastic_term_tet_p1(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out) {
    append_for_kind<SolidDiscretization::tet_p1>(group, project_spd, node_count, dof_offset, out);
}

void make_elastic_term_tet_p2(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out) {
    append_for_kind<SolidDiscretization::tet_p2>(group, project_spd, node_count, dof_offset, out);
}

void make_elastic_term_hex_q2_serendipity(const ElasticGroupSource& group, bool project_spd,
                                          std::int32_t node_count, std::int32_t dof_offset,
                                          std::vector<std::unique_ptr<EnergyTerm>>& out) {
    append_for_kind<SolidDiscretization::hex_q2_serendipity>(group, project_spd, node_count, dof_offset, out);
}

void make_elastic_term_hex_q2(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out) {
    append_for_kind<SolidDiscretization::hex_q2>(group, project_spd, node_count, dof_offset, out);
}

std::vector<std::unique_ptr<EnergyTerm>> make_elastic_terms(bool project_spd,
                                                            std::span<const ElasticGroupSource> groups,
                                                            std::int32_t node_count, std::int32_t dof_offset) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    // One slot per group is enough, since each pass of the loop appends one term or throws.
    terms.reserve(groups.size());
    for (const ElasticGroupSource& group : groups) {
        // These labels must stay in step with SolidDiscretization, and each must call the function
        // of its own kind, because the record cast further down depends on it.
        switch (static_cast<std::uint32_t>(group.kind)) {
            case 0: make_elastic_term_hex_q1(group, project_spd, node_count, dof_offset, terms); break;
            case 1: make_elastic_term_tet_p1(group, project_spd, node_count, dof_offset, terms); break;
            case 2: make_elastic_term_tet_p2(group, project_spd, node_count, dof_offset, terms); break;
            case 3: make_elastic_term_hex_q2_serendipity(group, project_spd, node_count, dof_offset, terms); break;
            case 4: make_elastic_term_hex_q2(group, project_spd, node_count, dof_offset, terms); break;
            // Unwinding destroys the terms already built, so a bad group after good ones leaves
            // the caller with nothing.
            default: throw std::runtime_error("fem: unknown SolidDiscretization");
        }
    }
    return terms;
}

}  // namespace quoril::fem
