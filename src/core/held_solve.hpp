#pragma once
// A solve whose first Newton step found no descent: the state has not moved,
// and since nothing changes before the next step, that step would hold too.
// The modules that know what sent the step so far past its minimiser name it
// and raise, which takes the step back whole.

#include "core/solve_report.hpp"

namespace quoril {

inline bool solve_held_at_start(const SolveReport& report) {
    return report.iterations == 1 && report.per_iteration.size() == 1 && report.per_iteration.front().line_search_failed;
}

}  // namespace quoril
