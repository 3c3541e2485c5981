// Test helpers of the file logger: a clock the test moves by hand, civil-time points and file polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filelog/filelog.hpp"
#include "support/temp_dir.hpp"

namespace filelog_test {

using std::chrono::system_clock;

// The test binary runs in UTC (set before main), so wall times and stamps are exact.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0, int ms = 0);

// Wall and monotonic time set by the test. While the gate is closed, wall() blocks on every thread but the
// one that made the clock, so a test can hold the writer between taking a line and stamping it.
class FakeClock final : public filelog::Clock {
public:
    explicit FakeClock(system_clock::time_point wall);

    system_clock::time_point wall() const override;
    std::chrono::steady_clock::time_point monotonic() const override;

    void set_wall(system_clock::time_point t);
    void advance_monotonic(std::chrono::steady_clock::duration d);
    void close_gate();
    void open_gate();
    // True once another thread waits at the closed gate.
    bool wait_held(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::thread::id owner_;
    system_clock::time_point wall_;
    std::chrono::steady_clock::time_point mono_;
    bool gate_closed_ = false;
    mutable int held_ = 0;
};

// Polls until `path` holds `needle`.
bool wait_for_content(const std::filesystem::path& path, const std::string& needle,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
// The lines of a file, without their line feeds.
std::vector<std::string> file_lines(const std::filesystem::path& path);
// The file names in a directory, sorted.
std::vector<std::string> dir_names(const std::filesystem::path& dir);

// A logger without a writer, over a queue that the test drains or hands to a writer itself.
struct QueuedLogger {
    explicit QueuedLogger(filelog::Level level, bool console = false, std::size_t capacity = filelog::kQueueCapacity)
        : QueuedLogger(level, console, filelog::make_queue(capacity)) {}

    QueuedLogger(filelog::Level level, bool console, std::pair<filelog::LineSender, filelog::LineReceiver> q)
        : rx(std::move(q.second)),
          clock(std::make_shared<FakeClock>(utc(2026, 12, 16, 14, 5, 9, 123))),
          stop(std::make_shared<std::atomic<bool>>(false)),
          logger(filelog::LoggerConfig{level, "terminal", "/nonexistent", 72, console}, std::move(q.first), stop,
                 clock) {}

    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto item = rx.try_recv()) out.push_back(std::get<std::string>(*item));
        return out;
    }

    filelog::LineReceiver rx;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<std::atomic<bool>> stop;
    filelog::Logger logger;
};

// A started logger (real writer thread, real files) on a fake clock, in a fresh temp folder.
class WriterTest : public ::testing::Test {
protected:
    void start(std::string name = "terminal", filelog::SizeLimits limits = {}) {
        logger.emplace(filelog::start(
            filelog::LoggerConfig{filelog::Level::Info, std::move(name), dir, 72, false, limits}, clock));
    }
    // Logs `message` and waits until the writer has put it into `file`.
    void log_and_wait(const std::string& message, const std::string& file = "app.log") {
        logger->log({filelog::Level::Info, "t", message});
        ASSERT_TRUE(wait_for_content(dir / file, message)) << message << " never reached " << file;
    }
    void TearDown() override {
        clock->open_gate();
        logger.reset();
    }

    orv::testing::TempDir tmp;
    std::filesystem::path dir = tmp / "logs";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(utc(2026, 12, 16, 13, 30));
    std::optional<filelog::Logger> logger;
};

}  // namespace filelog_test
