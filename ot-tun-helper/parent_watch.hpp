// The stop watchers: the stop file, the parent process, SIGINT/SIGTERM, and the watchdog that ends a stop
// that takes too long.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "stop_token.hpp"

namespace ottun {

struct WatchTimings {
    std::chrono::milliseconds stop_file_poll{1000};
    std::chrono::milliseconds parent_poll{1000};
    std::chrono::milliseconds graceful_limit{8000};
    std::chrono::milliseconds last_words{100};
};
inline constexpr int kForcedExitCode = 3;

// The stop file counts as present while its metadata can be read.
bool stop_file_present(const std::string& path);

// Starts the watchdog, the signal watcher, the stop-file watcher (with a path) and the parent watch (with a
// process id other than 0). All run detached until the process ends.
void spawn_watchers(const boost::asio::any_io_executor& executor, const StopToken& token, std::uint32_t parent_pid,
                    std::optional<std::string> stop_file, const WatchTimings& timings = {});

// The parent watch on its own: a thread that waits on a pidfd of the parent; false when none could be opened.
bool parent_watch_wait(std::uint32_t pid, const StopToken& token, std::chrono::milliseconds poll_period);
// A thread that tests every period whether the parent still lives.
void parent_watch_poll(std::uint32_t pid, const StopToken& token, std::chrono::milliseconds poll_period);
// Whether the process lives (a zombie counts as gone).
bool process_alive(std::uint32_t pid);

}  // namespace ottun
