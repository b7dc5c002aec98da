#pragma once
// Collects what the library logger writes while a LogCapture is alive.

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
    LogCapture() {
        sink->set_pattern("[%l] %v");
        logger()->sinks().push_back(sink);
    }
    ~LogCapture() { logger()->sinks().pop_back(); }
    std::string text() const { return out.str(); }
    long lines() const {
        const std::string t = text();
        return static_cast<long>(std::count(t.begin(), t.end(), '\n'));
    }
};

}  // namespace quoril::test
