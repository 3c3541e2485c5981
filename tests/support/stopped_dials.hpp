// The stopped-dial check that the tabs and the file panel share: dials held at every step of the handshake by a
// stalling server, stopped, and the program's threads, descriptors and connections counted after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "support/held_resources.hpp"
#include "support/invoke_driver.hpp"
#include "support/stalling_server.hpp"

namespace orv::testing {

// Starts `n` dials named from the prefix to the port, waits until `reached` says they wait where the case wants
// them, and stops them all.
using StartThenStop =
    std::function<void(const std::string& prefix, std::uint16_t port, std::size_t n, const std::function<bool()>&)>;

// For each step a dial can wait at (the server says nothing, sends its banner and then nothing, or, as a relay in
// front of sshd at `sshd_port`, stops after its first key-exchange packet or after its NEWKEYS): the dials
// started and stopped by `start_then_stop`, then the harness back at `baseline` and every connection closed.
inline void stop_at_every_handshake_step(InvokeDriver& h, const Held& baseline, std::uint16_t sshd_port,
                                         const std::string& prefix, const StartThenStop& start_then_stop) {
    struct Case {
        StallStep step;
        std::size_t dials;
    };
    // sshd takes at most 100 connections that have not logged in; the relayed steps stay below.
    const Case cases[] = {
        {StallStep::Banner, 200}, {StallStep::KeyExchange, 200}, {StallStep::KexReply, 40}, {StallStep::Login, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.step));
        StallingServer server(c.step, sshd_port);
        auto reached = [&] { return server.reached(c.dials); };
        start_then_stop(prefix + std::to_string(static_cast<int>(c.step)) + "-", server.port(), c.dials, reached);
        EXPECT_TRUE(back_to_baseline(h, baseline, server.port()));
        EXPECT_TRUE(h.wait_until([&] { return server.closed_by_client() == c.dials; }, std::chrono::seconds(5)))
            << server.closed_by_client() << " of " << c.dials << " connections closed";
    }
}

}  // namespace orv::testing
