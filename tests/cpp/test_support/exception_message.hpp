#pragma once
// The message of an expected exception, for tests that check the text.

#include <exception>
#include <functional>
#include <string>

namespace quoril::test {

// The message of the exception fn throws, or "<no exception>" when it returns.
inline std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace quoril::test
