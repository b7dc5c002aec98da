#include "python/handle_kind.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

namespace quoril::python {

namespace {

// "Entity{<digits>} has no ", the core's words for a handle without the component a call reads.
bool missing_component(std::string_view what) {
    constexpr std::string_view head = "Entity{";
    constexpr std::string_view tail = "} has no ";
    if (what.substr(0, head.size()) != head) return false;
    std::size_t i = head.size();
    const std::size_t digits = i;
    while (i < what.size() && std::isdigit(static_cast<unsigned char>(what[i]))) ++i;
    return i > digits && what.substr(i, tail.size()) == tail;
}

std::string naming(std::string_view call, std::string_view what, std::string_view takes) {
    std::string out(call);
    out += ": ";
    out += what;
    out += "; it takes ";
    out += takes;
    return out;
}

}  // namespace

void rethrow_naming_handle(std::string_view call, std::string_view takes) {
    try {
        throw;
    } catch (const std::invalid_argument& e) {
        if (missing_component(e.what())) throw std::invalid_argument(naming(call, e.what(), takes));
        throw;
    } catch (const std::runtime_error& e) {
        if (missing_component(e.what())) throw std::runtime_error(naming(call, e.what(), takes));
        throw;
    }
}

}  // namespace quoril::python
