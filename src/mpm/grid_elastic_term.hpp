#pragma once
// What the MPM elastic terms share: the grid they read, where its block starts
// in the state (followed across relayouts) and whether Hessians are projected.

#include <cstdint>

#include "core/energy_term.hpp"
#include "core/state_layout.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

class MpmGridElasticTerm : public EnergyTerm {
public:
    std::int32_t capability_flag() const override { return 1; }
    void on_dofs_resized(const StateLayout& layout) override { offset_ = layout.block_offset("mpm_grid"); }

    std::int32_t offset() const { return offset_; }
    bool project() const { return project_; }

protected:
    MpmGridElasticTerm(std::int32_t offset, MpmGrid* grid, bool project)
        : offset_(offset), grid_(grid), project_(project) {}

    std::int32_t offset_;
    MpmGrid* grid_;
    bool project_;
};

}  // namespace quoril
