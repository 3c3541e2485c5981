// The threads and descriptors a program holds, taken as a baseline before work it starts, and the check that
// the work gave them back once it was stopped.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/invoke_driver.hpp"
#include "support/process_resources.hpp"

namespace orv::testing {

struct Held {
    std::size_t threads = 0;
    std::size_t fds = 0;
};

inline Held held_by(pid_t pid) { return {thread_count(pid), open_fd_count(pid)}; }

// Whether the harness is back to `baseline`'s threads and descriptors, with no socket left to `port`, within 5 s.
inline ::testing::AssertionResult back_to_baseline(InvokeDriver& h, const Held& baseline, std::uint16_t port) {
    const bool back = h.wait_until(
        [&] {
            auto now = held_by(h.pid());
            return now.threads <= baseline.threads && now.fds <= baseline.fds && tcp_sockets_to(h.pid(), port).empty();
        },
        std::chrono::seconds(5));
    if (back) return ::testing::AssertionSuccess();
    auto now = held_by(h.pid());
    return ::testing::AssertionFailure() << "threads " << baseline.threads << " -> " << now.threads << ", descriptors "
                                         << baseline.fds << " -> " << now.fds
                                         << ", sockets to the server: " << describe(tcp_sockets_to(h.pid(), port));
}

}  // namespace orv::testing
