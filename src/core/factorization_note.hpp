#pragma once
// What a body adds to the message of a step whose direct solve fails to
// factor: put by the add call on a body that holds an element (or the like)
// the call could not judge alone, and read only when a factorisation fails.

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/entity.hpp"
#include "core/world_config.hpp"

namespace quoril {

class Registry;

struct FactorizationNote {
    using Explain = std::function<FactorizationNote(const Registry&, Entity, const WorldConfig&)>;

    FactorizationNote() = default;
    FactorizationNote(std::string text_, std::string cure_, Explain explain_ = {})
        : text(std::move(text_)), cure(std::move(cure_)), explain(std::move(explain_)) {}

    std::string text;  // a clause that starts from "its ..." (the body), up to its cure
    // What the user can do, e.g. "pin it ..., or take a smaller time step":
    // said as is while the world's structure is open, and as a reason to
    // build the world again where a failed step leaves it fixed.
    std::string cure;
    // Where weighing the body's elements costs a pass over all of them, the
    // note is worked out only when a factorisation fails, from the body's
    // components and the world's settings then; an empty text adds nothing.
    Explain explain;

    FactorizationNote resolved(const Registry& registry, Entity body, const WorldConfig& config) const {
        if (!explain) return {text, cure, {}};
        return explain(registry, body, config);
    }
};

// The exception of a step whose linear system could not be factorised, after
// the solver has named the causes it can see.
class FactorizationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quoril
