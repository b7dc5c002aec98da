/*
 * Builds the shared spdlog logger lazily; setting a level goes through the same accessor, so it
 * too can create the logger.
 */
#include "core/logger.hpp"

#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace quoril {

spdlog::logger* logger() {
    // Initialised once, even under concurrent first calls; holding shared ownership keeps the
    // returned raw pointer valid if spdlog's registry drops the logger.
    static const std::shared_ptr<spdlog::logger> instance = [] {
        // A reused logger keeps its own level and pattern.
        if (auto existing = spdlog::get("quoril")) return existing;
        auto created = spdlog::stdout_color_mt("quoril", spdlog::color_mode::automatic);
        created->set_level(spdlog::level::info);
        created->set_pattern("[%^%L%$][quoril] %v", spdlog::pattern_time_type::local);
        return created;
    }();
    return instance.get();
}

void set_log_level(std::uint32_t level) {
    static constexpr spdlog::level::level_enum map[] = {
        spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
        spdlog::level::warn,  spdlog::level::err,   spdlog::level::off,
    };
    // 5 is the last index of map; a negative argument wraps to a large unsigned value and is
    // ignored too.
    if (level > 5) return;
    logger()->set_level(map[level]);
}

}  // namespace quoril
