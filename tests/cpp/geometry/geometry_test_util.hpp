#pragma once
// Shared helpers of the geometry tests.

#include <stdexcept>
#include <string>

namespace quoril::test {

// The message of the E that fn throws, or "<no error>" when it returns.
template <class E = std::runtime_error, class Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace quoril::test
