#pragma once
// The library's one logger, "quoril", created on first use.

#include <cstdint>

namespace spdlog { class logger; }

namespace quoril {

// Valid until process exit. Reuses a logger named "quoril" that the host
// program registered before the first call.
spdlog::logger* logger();

// 0 trace, 1 debug, 2 info, 3 warn, 4 err, 5 off; any other value does nothing.
void set_log_level(std::uint32_t level);

}  // namespace quoril
