#pragma once
// What a body adds to the message of a step whose direct solve fails to
// factor: put by the add call on a body that holds an element (or the like)
// the call could not judge alone, and read only when a factorisation fails.

#include <stdexcept>
#include <string>

namespace quoril {

struct FactorizationNote {
    std::string text;  // a clause that starts from "its ..." (the body), up to its cure
    // What the user can do, e.g. "pin it ..., or take a smaller time step":
    // said as is while the world's structure is open, and as a reason to
    // build the world again where a failed step leaves it fixed.
    std::string cure;
};

// The exception of a step whose linear system could not be factorised, after
// the solver has named the causes it can see.
class FactorizationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quoril
