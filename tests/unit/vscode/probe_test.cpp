// The tunnel probe against loopback peers that answer as an SSH server, a web server, in pieces, or not at
// all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "services/vscode/vscode_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

using namespace orv;
using orv::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

using Peer = orv::testing::LoopbackServer;

void say(int c, std::string_view text) { ::send(c, text.data(), text.size(), MSG_NOSIGNAL); }

// Waits until the client has gone, so that what was sent is all it could read.
void until_closed(int c) {
    char b[64];
    while (::recv(c, b, sizeof b, 0) > 0) {}
}

vscode_service::VscodeTimings quick() {
    vscode_service::VscodeTimings t;
    t.probe_read = 700ms;
    return t;
}

}  // namespace

TEST(Probe, TheBannerLineOfAnSshServer) {
    Peer peer([](int c) {
        say(c, "SSH-2.0-OpenSSH_9.6\r\n");
        until_closed(c);
    });
    LogCapture logs;
    EXPECT_EQ(vscode_service::probe_tunnel(peer.port()).value(), "SSH-2.0-OpenSSH_9.6");
    EXPECT_TRUE(logs.contains(fmt::format("[VSCode] tunnel probe ok port:{} banner:SSH-2.0-OpenSSH_9.6", peer.port())));
}

TEST(Probe, WrongAnswersAreQuoted) {
    struct Case {
        std::string sent;
        std::string quoted;
    };
    std::string long_text = std::string(63, 'a') + "\xC3\xA9" + "tail";
    const Case cases[] = {
        {"HTTP/1.1 400 Bad Request\r\n\r\n", R"("HTTP/1.1 400 Bad Request\r\n\r\n")"},
        {"hello\nSSH-2.0-x\r\n", R"("hello\nSSH-2.0-x\r\n")"},
        {"SS", R"("SS")"},
        {long_text, "\"" + std::string(63, 'a') + "\""},
        {std::string("a\0b\x01\"\\\t", 7), R"("a\0b\u{1}\"\\\t")"},
    };
    for (const auto& c : cases) {
        Peer peer([&](int s) {
            say(s, c.sent);
            until_closed(s);
        });
        LogCapture logs;
        auto r = vscode_service::probe_tunnel(peer.port(), quick());
        ASSERT_FALSE(r);
        const auto text = fmt::format("tunnel endpoint is not an SSH server (got: {})", c.quoted);
        EXPECT_EQ(r.error(), text);
        EXPECT_TRUE(
            logs.contains(fmt::format("WARN [VSCode] tunnel probe failed port:{} error:{}", peer.port(), text)));
    }
}

TEST(Probe, OnlyTheFirstReadCounts) {
    Peer peer([](int c) {
        say(c, "SS");
        std::this_thread::sleep_for(300ms);
        say(c, "H-2.0-late\r\n");
        until_closed(c);
    });
    EXPECT_EQ(vscode_service::probe_tunnel(peer.port(), quick()).error(),
              R"(tunnel endpoint is not an SSH server (got: "SS"))");
}

TEST(Probe, SilenceClosureAndRefusal) {
    {
        Peer silent([](int c) { until_closed(c); });
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(vscode_service::probe_tunnel(silent.port(), quick()).error(),
                  "no data through the tunnel within 20s");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 650ms);
    }
    {
        Peer closing([](int) {});
        EXPECT_EQ(vscode_service::probe_tunnel(closing.port(), quick()).error(),
                  "tunnel closed before any data \u2014 the host could not reach the SSH endpoint");
    }
    std::uint16_t port;
    {
        Peer gone([](int) {});
        port = gone.port();
        // Served and closed by the peer; its listener is closed when the peer goes.
        (void)vscode_service::probe_tunnel(port, quick());
    }
    LogCapture logs;
    auto r = vscode_service::probe_tunnel(port, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("connect to 127.0.0.1:{} failed: Connection refused (os error 111)", port));
    EXPECT_EQ(logs.count("tunnel probe failed"), 1u);
}
