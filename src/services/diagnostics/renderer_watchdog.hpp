// Watches the web view's heartbeats; restarts a hung view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace orv {

class RendererWatchdog {
public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

    RendererWatchdog() : started_(std::chrono::steady_clock::now()) {}
    std::chrono::steady_clock::time_point started() const { return started_; }
    std::uint64_t last_timer_heartbeat() const { return last_timer_beat_.load(); }
    std::uint64_t last_probe() const { return last_probe_.load(); }

private:
    std::chrono::steady_clock::time_point started_;
    std::atomic<std::uint64_t> last_timer_beat_{kNever};
    std::atomic<std::uint64_t> last_probe_{kNever};
};

}  // namespace orv
