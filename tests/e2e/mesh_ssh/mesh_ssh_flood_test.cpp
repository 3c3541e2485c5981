// A flood of connections that never authenticate, against the mesh SSH server on loopback: the server holds
// no more of them than its cap, closes the ones it holds at the deadline, and an established session goes on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "mesh_ssh_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_resources.hpp"
#include "support/socks_servers.hpp"

namespace orv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One round trip through a local forward; empty when it did not come back within `limit`.
std::string echo_through(std::uint16_t port, const std::string& text, std::chrono::milliseconds limit) {
    int fd = tcp_connect(port);
    if (fd < 0) return {};
    [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

class MeshSshFlood : public MeshSshFixture {};

TEST_F(MeshSshFlood, ConnectionsThatNeverAuthenticateAreCappedAndCutWhileASessionGoesOn) {
    auto settings = quick_settings();
    settings.preauth_grace = 5s;  // the product's is longer; the cap is the product's
    start_server(settings);
    const auto cap = settings.max_unauthenticated;
    LogCapture logs(log::Level::Info);

    // The established session: a local forward to an echo service.
    TcpEchoServer echo;
    auto local = free_loopback_port();
    auto forward = ssh_async({"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                              std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port())},
                             "");
    auto up_by = Clock::now() + 20s;
    while (echo_through(local, "up", 500ms) != "up" && Clock::now() < up_by) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(echo_through(local, "up", 2s), "up");
    const auto fds_before = open_fd_count(::getpid());
    const auto threads_before = thread_count(::getpid());

    // Silent connections, and every other one sending its identification line and nothing more.
    constexpr std::size_t kFlood = 300;
    std::vector<int> flood;
    std::vector<Clock::time_point> opened(kFlood);
    std::vector<std::optional<Clock::time_point>> ended(kFlood);
    for (std::size_t i = 0; i < kFlood; ++i) {
        opened[i] = Clock::now();
        int fd = tcp_connect(port);
        // A loaded machine may run the server's reset before the client's connect returns.
        if (fd < 0) {
            ASSERT_EQ(errno, ECONNRESET) << i << ": " << std::strerror(errno);
            ended[i] = Clock::now();
        } else if (i % 2 == 1) {
            const std::string banner = "SSH-2.0-flood\r\n";
            [[maybe_unused]] auto n = ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
        }
        flood.push_back(fd);
    }

    // Those beyond the cap are refused at once, long before the deadline.
    auto count_ended = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kFlood; ++i) {
            if (!ended[i] && ended_by_peer(flood[i])) ended[i] = Clock::now();
            if (ended[i]) ++n;
        }
        return n;
    };
    auto refused_by = Clock::now() + settings.preauth_grace / 2;
    while (count_ended() < kFlood - cap && Clock::now() < refused_by) std::this_thread::sleep_for(20ms);
    const auto refused = count_ended();
    std::vector<bool> held(kFlood);
    for (std::size_t i = 0; i < kFlood; ++i) held[i] = !ended[i];
    EXPECT_GE(refused, kFlood - cap);
    EXPECT_LT(refused, kFlood);  // the cap's worth is held until the deadline
    EXPECT_LE(server->connection_count(), cap + 1);
    EXPECT_LE(thread_count(::getpid()), threads_before + cap + 4);
    EXPECT_LE(open_fd_count(::getpid()), fds_before + kFlood + 3 * cap + 8);
    EXPECT_EQ(logs.count("[MeshSSH] unauthenticated connections at cap:" + std::to_string(cap) +
                         " — refusing new connections"),
              1u);

    // The established session is served meanwhile.
    auto probe = Clock::now();
    EXPECT_EQ(echo_through(local, "during the flood", 5s), "during the flood");
    EXPECT_LT(Clock::now() - probe, 1s);

    // The held ones end at the deadline, not before.
    auto cut_by = opened.back() + settings.preauth_grace + 5s;
    while (count_ended() < kFlood && Clock::now() < cut_by) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count_ended(), kFlood);
    for (std::size_t i = 0; i < kFlood; ++i) {
        if (!held[i] || !ended[i]) continue;
        EXPECT_GE(*ended[i] - opened[i], settings.preauth_grace - 300ms) << i;
    }
    for (int fd : flood)
        if (fd >= 0) ::close(fd);

    // Afterwards a new login gets in and the session still works.
    auto after = ssh({}, "echo in");
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.out, "in\n");
    EXPECT_TRUE(logs.contains("[MeshSSH] accepting again after refusing connections:"));
    EXPECT_EQ(echo_through(local, "after", 5s), "after");
    server->revoke_all_connections();
    forward.get();
}

}  // namespace
}  // namespace orv::testing
