#pragma once
// One step of the per-step pipeline: sync-in, predictor, the nonlinear solve,
// integrate, sync-out.

#include <string_view>

namespace quoril {

struct StepContext;

class Stage {
public:
    virtual ~Stage() = default;
    virtual std::string_view name() const = 0;
    virtual void run(StepContext& context) = 0;
};

}  // namespace quoril
