// The MCP port against hostile and careless peers on loopback: a flood of connections that never send a
// request head is closed after the head deadline and holds no more than the cap of descriptors meanwhile,
// while real clients keep being served; and a client that sends its whole body without waiting for an answer
// still reads the refusal (413, or 401 without the bearer) instead of a reset.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "mcp_support.hpp"
#include "support/loopback_server.hpp"
#include "support/process_resources.hpp"

using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

// The program's defaults: the head deadline and the connections held while they wait for a head.
constexpr auto kHeadDeadline = 10s;
constexpr std::size_t kHeadWaits = 128;
constexpr int kFlood = 3000;

// Room for the flood's client ends in this process, and the same for the harness it starts.
void raise_descriptor_limit() {
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 16384);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    ASSERT_GE(r.rlim_cur, static_cast<rlim_t>(kFlood + 512));
}

// Whether the server has ended this connection (an end of stream or a reset when read).
bool ended_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A client that writes its whole request before it reads anything: whether every byte went out, and the
// answer's status line.
struct Sequential {
    bool sent_all = false;
    std::string status_line;
};

Sequential send_then_read(std::uint16_t port, const std::string& head, std::size_t body_bytes) {
    Sequential out;
    int fd = tcp_connect(port);
    if (fd < 0) return out;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string body(body_bytes, ' ');
    std::string all = head + body;
    std::string_view rest(all);
    while (!rest.empty()) {
        auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    out.sent_all = rest.empty();
    std::string answer;
    char buf[4096];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.status_line = answer.substr(0, answer.find("\r\n"));
    return out;
}

}  // namespace

TEST(McpConnections, SilentConnectionsAreCappedAndClosedWhileRealClientsAreServed) {
    raise_descriptor_limit();
    McpHarness m;
    const pid_t pid = m.harness.pid();
    ASSERT_FALSE(open_session(m.ep, "warm-up").empty());
    const auto before = open_fd_count(pid);

    std::vector<int> silent;
    silent.reserve(kFlood);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int i = 0; i < kFlood; ++i)
            if (int fd = tcp_connect(m.ep.port); fd >= 0) silent.push_back(fd);
        flooding = false;
    });
    // Real clients while the flood comes in, and the server's descriptors at every turn.
    int tried = 0, served = 0;
    std::size_t peak = 0;
    for (;;) {
        const bool last = !flooding;
        ++tried;
        auto sid = open_session(m.ep, "real-client");
        if (!sid.empty() && post_in(m.ep, sid, request_body("ping")).status == 200) ++served;
        peak = std::max(peak, open_fd_count(pid));
        if (last) break;
    }
    flood.join();
    EXPECT_EQ(silent.size(), static_cast<std::size_t>(kFlood));
    EXPECT_EQ(served, tried);
    EXPECT_LT(peak, before + kHeadWaits + 64) << "before the flood: " << before;

    // A connection that sends part of a head and then stops is ended after the deadline too, and so is one
    // that was refused (401) and then stays silent (opened after the flood, so that none of them is pushed out).
    const std::vector<std::string> openings = {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                               "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
    std::vector<int> stalled;
    for (const auto& opening : openings) {
        int fd = tcp_connect(m.ep.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
        stalled.push_back(fd);
    }
    const auto sent_at = std::chrono::steady_clock::now();

    // Each silent connection is ended by the server, the last ones once the head deadline has passed.
    const auto until = std::chrono::steady_clock::now() + kHeadDeadline + 10s;
    std::size_t ended = 0;
    std::vector<bool> done(silent.size(), false);
    while (ended < silent.size() && std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < silent.size(); ++i)
            if (!done[i] && ended_by_server(silent[i])) {
                done[i] = true;
                ++ended;
            }
        if (ended < silent.size()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ended, silent.size());
    for (int fd : silent) ::close(fd);
    EXPECT_LT(open_fd_count(pid), before + 16);
    EXPECT_FALSE(open_session(m.ep, "after-the-flood").empty());

    std::string refusal(256, '\0');
    auto n = ::recv(stalled[1], refusal.data(), refusal.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 401")) << refusal;
    for (int fd : stalled) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHeadDeadline + 10s).count())), 1);
        EXPECT_TRUE(ended_by_server(fd));
        ::close(fd);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, kHeadDeadline - 1s);
    m.harness.finish();
    EXPECT_EQ(read_log(m.home.path() / ".local/share/orvantix-terminal/logs/app.log").find(m.ep.token),
              std::string::npos);
}

TEST(McpConnections, AClientSendingItsBodyWithoutWaitingReadsTheRefusal) {
    McpHarness m;
    const std::string big_head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + m.ep.token +
                                 "\r\nAccept: application/json, text/event-stream\r\nContent-Type: "
                                 "application/json\r\nContent-Length: 9437184\r\n\r\n";
    const std::string anonymous_head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n\r\n";
    struct Case {
        std::string what;
        std::string head;
        std::size_t body;
        std::string status_line;
    };
    for (const auto& c :
         std::vector<Case>{{"over the body cap", big_head, 9437184, "HTTP/1.1 413 Payload Too Large"},
                           {"without the bearer", anonymous_head, 4194304, "HTTP/1.1 401 Unauthorized"}}) {
        auto got = send_then_read(m.ep.port, c.head, c.body);
        EXPECT_TRUE(got.sent_all) << c.what;
        EXPECT_EQ(got.status_line, c.status_line) << c.what;
    }
    // curl told not to wait for "100 Continue".
    {
        std::ofstream f(m.dir / "big.json");
        f << std::string(9 * 1024 * 1024, ' ');
    }
    auto h = kPostHeaders;
    h.push_back("Expect:");
    auto big = curl(m.ep, {"POST", "/mcp", h, std::nullopt, true, 20, (m.dir / "big.json").string()});
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.exit_code, 0);
    EXPECT_EQ(big.body, "Payload Too Large: request body exceeds 8388608 bytes");
    // The server goes on serving.
    EXPECT_FALSE(open_session(m.ep, "after").empty());
}
