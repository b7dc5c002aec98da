#include "core/thread_control.hpp"

#include <memory>
#include <stdexcept>

#include <tbb/global_control.h>

namespace quoril {

namespace {
std::unique_ptr<tbb::global_control>& cap_slot() {
    static std::unique_ptr<tbb::global_control> slot;
    return slot;
}
}  // namespace

void set_max_threads(int num_threads) {
    if (num_threads < 1) throw std::invalid_argument("set_max_threads: need >= 1");
    auto& slot = cap_slot();
    // The new control exists before the old one goes, so the process is never uncapped.
    auto next = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      static_cast<std::size_t>(num_threads));
    std::swap(slot, next);
    next.reset();
}

int get_max_threads() {
    return static_cast<int>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

}  // namespace quoril
