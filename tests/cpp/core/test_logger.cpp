/*
 * Checks the library's process-wide logger: its level numbers, the lines the logging observer
 * writes, and its reuse of a logger the host registered first. Output is read through a temporary
 * extra sink. The level outlives each test, so tests set it themselves before relying on it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"
#include "core/solver_observer.hpp"

using namespace quoril;

namespace {
// Captures the library logger's output through an extra sink with its pattern.
struct Capture {
    // Declared before the sink, which is built on this stream and writes into it.
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    Capture() {
        sink->set_pattern("[%L][quoril] %v");
        logger()->sinks().push_back(sink);
    }
    // Removes the last sink, so captures must end in reverse order of creation. Left in place, the
    // sink would write to a destroyed stream.
    ~Capture() { logger()->sinks().pop_back(); }
};
}  // namespace

TEST(Logger, LevelMapAndDefaults) {
    spdlog::logger* l = logger();
    EXPECT_EQ(l, logger());
    EXPECT_EQ(l->name(), "quoril");
    EXPECT_EQ(spdlog::get("quoril").get(), l);
    Capture cap;
    set_log_level(2);
    EXPECT_EQ(l->level(), spdlog::level::info);
    l->info("hello");
    l->debug("hidden");
    // The index is the level number, from 0 for trace to 5 for off; spdlog's critical level has no
    // number.
    const spdlog::level::level_enum expected[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                                  spdlog::level::warn,  spdlog::level::err,   spdlog::level::off};
    for (unsigned k = 0; k < 6; ++k) {
        set_log_level(k);
        EXPECT_EQ(l->level(), expected[k]);
    }
    l->error("silenced");
    // Numbers above 5 must leave the logger off.
    set_log_level(6);
    set_log_level(100);
    EXPECT_EQ(l->level(), spdlog::level::off);
    set_log_level(1);
    l->debug("shown");
    set_log_level(2);
    // Exactly two lines: "hidden" fell below info, and "silenced" came while logging was off.
    EXPECT_EQ(cap.out.str(), "[I][quoril] hello\n[D][quoril] shown\n");
}

TEST(Logger, LoggingObserverLines) {
    // Starts from off, so that the info level seen below can only come from the observer's
    // constructor.
    set_log_level(5);
    Capture cap;
    LoggingObserver obs;  // sets info
    EXPECT_EQ(logger()->level(), spdlog::level::info);
    IterReport it;
    it.iter = 3;
    it.energy = 1.5;
    it.residual = 0.25;
    it.step_size = 1.0;
    obs.on_iteration(it);
    SolveReport r;
    r.iterations = 4;
    r.final_residual = 1e-5;
    // Reported before converged is set, to get the "did NOT converge" line.
    obs.on_step_end(r);
    r.converged = true;
    obs.on_step_end(r);
    EXPECT_EQ(cap.out.str(),
              "[I][quoril] iter   3  E=1.5000e+00  res=2.500e-01  step=1.000e+00\n"
              "[I][quoril] did NOT converge in 4 Newton iters, final residual 1.000e-05\n"
              "[I][quoril] converged in 4 Newton iters, final residual 1.000e-05\n");
}

TEST(Logger, HostRegisteredLoggerIsReused) {
    // The library logger is created once per process: run in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child registers its logger before the first logger() call. It exits with 0 only if that
    // very logger comes back with its pattern, sink and warn level intact, so "dropped" is
    // filtered out.
    EXPECT_EXIT(
        {
            std::ostringstream out;
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
            auto host = std::make_shared<spdlog::logger>("quoril", sink);
            host->set_pattern("host: %v");
            host->set_level(spdlog::level::warn);
            spdlog::register_logger(host);
            const bool same = logger() == host.get();
            logger()->info("dropped");
            logger()->warn("kept");
            std::exit(same && out.str() == "host: kept\n" && host->level() == spdlog::level::warn ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
