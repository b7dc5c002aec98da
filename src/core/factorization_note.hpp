#pragma once
// What a body adds to the message of a step whose direct solve fails to
// factor: put by the add call on a body that holds an element (or the like)
// the call could not judge alone, and read only when a factorisation fails.

#include <stdexcept>
#include <string>

namespace quoril {

struct FactorizationNote {
    std::string text;  // a clause that starts from "its ..." (the body)
};

// The exception of a step whose linear system could not be factorised, after
// the solver has named the causes it can see.
class FactorizationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quoril
