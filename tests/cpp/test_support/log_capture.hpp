#pragma once
// Collects what the library logger writes while a LogCapture is alive, at
// info level and up even when the logger was quieter.

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"

namespace quoril::test {

struct LogCapture {
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::level::level_enum previous = logger()->level();
    LogCapture() {
        sink->set_pattern("[%l] %v");
        if (previous > spdlog::level::info) logger()->set_level(spdlog::level::info);
        logger()->sinks().push_back(sink);
    }
    ~LogCapture() {
        logger()->sinks().pop_back();
        logger()->set_level(previous);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return out.str(); }
    long lines() const {
        const std::string t = text();
        return static_cast<long>(std::count(t.begin(), t.end(), '\n'));
    }
};

}  // namespace quoril::test
