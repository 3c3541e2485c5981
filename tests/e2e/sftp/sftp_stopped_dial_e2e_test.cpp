// The file panel's disconnect while its own connection's dial waits on a server that gets no further, through
// the headless harness: the dial ends at once at every step (the TCP connect, the banner, the key exchange,
// the login), its connect answers "SFTP connection cancelled" instead of waiting out the panel's 30 s, and the
// harness gives back the dial's socket and thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/answers.hpp"
#include "support/held_resources.hpp"
#include "support/signed_in_sshd.hpp"
#include "support/stalling_server.hpp"
#include "support/stopped_dials.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

struct StoppedPanels : SignedInSshd {
    void SetUp() override {
        SignedInSshd::SetUp();
        if (!started()) return;
        warm_up();
    }

    Value args(const std::string& id, std::uint16_t port) const {
        return {{"sftpId", id},
                {"host", "127.0.0.1"},
                {"port", port},
                {"username", sshd.user().name},
                {"password", sshd.user().password}};
    }

    // One panel connected and closed first, so that what the harness starts once is in the baseline, which is
    // taken once that panel's socket is gone.
    void warm_up() {
        auto& h = s.harness;
        ASSERT_EQ(h.call("sftp_connect_with_host", args("warm", sshd.port()))["ok"], "warm");
        ASSERT_ANSWER_OK(h.call("sftp_disconnect", {{"sftpId", "warm"}}));
        ASSERT_TRUE(h.wait_until([&] { return tcp_sockets_to(h.pid(), sshd.port()).empty(); }, 10s));
        baseline = held_by(h.pid());
    }

    // Opens `n` panels on `port`, waits until `reached` says their dials wait where the case wants them, lets
    // them wait a second and disconnects them all: each connect answers within a second of its disconnect
    // that it was cancelled, and files no session.
    void connect_then_disconnect(const std::string& name, std::uint16_t port, std::size_t n,
                                 const std::function<bool()>& reached) {
        auto& h = s.harness;
        std::vector<int> connects;
        for (std::size_t i = 0; i < n; ++i)
            connects.push_back(h.send("sftp_connect_with_host", args(name + std::to_string(i), port)));
        ASSERT_TRUE(h.wait_until(reached, 30s)) << name << ": the dials did not get there";
        std::this_thread::sleep_for(1s);
        for (std::size_t i = 0; i < n; ++i) h.send("sftp_disconnect", {{"sftpId", name + std::to_string(i)}});
        const auto asked = std::chrono::steady_clock::now();
        std::size_t cancelled = 0;
        Value other;
        for (int id : connects) {
            auto answer = h.answer(id, 40s);
            if (answer.value("err", "") == "SFTP connection cancelled")
                ++cancelled;
            else
                other = answer;
        }
        EXPECT_EQ(cancelled, n) << "another answer: " << other;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the connects did not end with their disconnects";
        EXPECT_EQ(h.call("sftp_home", {{"sftpId", name + "0"}})["err"], "SFTP session " + name + "0 not found");
    }

    Held baseline;
};

TEST_F(StoppedPanels, ADisconnectEndsTheDialAtEveryStepOfItsHandshake) {
    stop_at_every_handshake_step(s.harness, baseline, sshd.port(), "p",
                                 [&](auto&&... a) { connect_then_disconnect(a...); });
}

TEST_F(StoppedPanels, ADisconnectEndsAConnectThatNeverCompletes) {
    UnansweredPort port;
    constexpr std::size_t kPanels = 50;
    auto& h = s.harness;
    auto reached = [&] { return tcp_sockets_to(h.pid(), port.port()).size() == kPanels; };
    connect_then_disconnect("syn-", port.port(), kPanels, reached);
    EXPECT_TRUE(back_to_baseline(s.harness, baseline, port.port()));
}

}  // namespace
