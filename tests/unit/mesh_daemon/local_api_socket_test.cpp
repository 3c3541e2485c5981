// The local API client against a socket of the test's own: one request per connection written as the bytes
// the client promises, a missing socket, a full listen queue that clears, and a daemon that never answers,
// which the exchange's time limit ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "services/mesh_daemon/local_api.hpp"
#include "support/temp_dir.hpp"

namespace orv::mesh_daemon {
namespace {

using namespace std::chrono_literals;

// Gives back a bound, listening descriptor that the caller must close. Closing it does not remove
// the socket file, so a test can leave behind a path with nobody listening on it.
int listen_at(const std::filesystem::path& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zero fill together with a copy of at most sizeof sun_path - 1 bytes keeps the path
    // terminated.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
}

std::string read_request(int c) {
    std::string got;
    char buf[4096];
    // Stops at the blank line that ends the head, so body bytes are included only if they came in
    // with the same read. On end of stream or an error it returns what has arrived so far, which
    // may be empty.
    while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(LocalApiSocket, EachExchangeSendsTheExactRequestAndReadsToTheEnd) {
    testing::TempDir dir;
    const auto path = dir / "api.sock";
    int l = listen_at(path, 4);
    std::string seen;
    std::thread server([&] {
        int c = ::accept(l, nullptr, nullptr);
        seen = read_request(c);
        // The head's end plus 4 bytes of blank line plus the 43 body bytes. The client may deliver
        // the body in a later write, and comparing before it has arrived would see half a request.
        while (seen.size() < seen.find("\r\n\r\n") + 4 + 43) {
            char buf[64];
            auto n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        // One chunk of size 2 holding {} and then the zero chunk, so the exchange succeeds only if
        // the client also decodes chunked replies.
        std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
    });
    auto r = rt::block_on(want_running_off(LocalApiClient(path)));
    // The join must come before seen is read, since it is a plain string filled by the server
    // thread.
    server.join();
    ::close(l);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(
        seen,
        "PATCH /localapi/v0/prefs HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 43\r\n\r\n{\"WantRunning\":false,\"WantRunningSet\":true}");
}

TEST(LocalApiSocket, AMissingSocketSaysTheDaemonIsNotRunning) {
    testing::TempDir dir;
    // Nothing was ever bound at this path, so the connect fails because the file does not exist.
    auto r = rt::block_on(get_status(LocalApiClient(dir / "none.sock")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LocalApiError::Kind::SocketMissing);
    EXPECT_EQ(r.error().display(),
              "LocalAPI socket not present at " + (dir / "none.sock").string() + " — tailscaled not running?");
    // A socket file with nobody behind it counts as missing as well.
    ::close(listen_at(dir / "stale.sock", 1));
    // Here the file exists but its listener is closed, so the connect is refused instead. Both
    // failures must map to the same kind.
    auto stale = rt::block_on(get_status(LocalApiClient(dir / "stale.sock")));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, LocalApiError::Kind::SocketMissing);
}

TEST(LocalApiSocket, ADaemonThatNeverAnswersIsGivenUpOnAtTheLimit) {
    testing::TempDir dir;
    const auto path = dir / "wedged.sock";
    int l = listen_at(path, 4);
    const auto start = std::chrono::steady_clock::now();
    // The kernel completes a connect into the listen queue without an accept, so the client gets
    // through and then waits for a reply. The second constructor argument shortens the exchange's
    // limit to 300 ms.
    auto r = rt::block_on(get_status(LocalApiClient(path, 300ms)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LocalApiError::Kind::Io);
    EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
    // The lower bound shows that the limit ended the wait and not an early failure. The upper
    // bound leaves room for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    ::close(l);
}

TEST(LocalApiSocket, AFullListenQueueIsWaitedOutUntilTheDaemonAccepts) {
    testing::TempDir dir;
    const auto path = dir / "busy.sock";
    int l = listen_at(path, 0);
    // Fill the queue with connections nobody accepts yet.
    std::vector<int> fillers;
    // Non-blocking sockets make a full queue show up as a failed connect instead of a hang. The
    // first failure ends the loop, so the exact queue length that backlog 0 gives does not matter.
    for (int i = 0; i < 8; ++i) {
        int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(f);
            break;
        }
        fillers.push_back(f);
    }
    std::atomic<bool> done{false};
    std::thread server([&] {
        // Keeps the queue full while the client makes its first attempts, so it has to wait for
        // room.
        std::this_thread::sleep_for(400ms);
        for (;;) {
            int c = ::accept(l, nullptr, nullptr);
            // Both exits are needed: shutdown makes a blocked accept fail, and done covers a
            // connection accepted after the test has finished.
            if (c < 0 || done) break;
            auto req = read_request(c);
            // The closed fillers come out of accept first and have sent nothing, so their request
            // is empty. Replying to them would write to a socket whose peer has gone, which can
            // raise SIGPIPE.
            if (req.starts_with("GET")) {
                std::string reply = "HTTP/1.1 200 OK\r\n\r\n{\"BackendState\":\"Running\"}";
                (void)!::write(c, reply.data(), reply.size());
            }
            ::close(c);
        }
    });
    // Closing the client ends does not take them out of the listen queue. It stays full until the
    // server thread accepts them.
    for (int f : fillers) ::close(f);
    auto r = rt::block_on(get_status(LocalApiClient(path)));
    done = true;
    ::shutdown(l, SHUT_RDWR);
    // Joined before the listener is closed, so the thread never calls accept on a descriptor
    // number that has been given back.
    server.join();
    ::close(l);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->backend_state.kind, BackendState::Kind::Running);
}

}  // namespace
}  // namespace orv::mesh_daemon

namespace orv::mesh_daemon {
namespace {

// The count includes the descriptor the directory iterator itself holds open. It is in both
// measurements, so it cancels out when they are compared.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(LocalApiSocket, ExchangesGiveBackTheirDescriptors) {
    testing::TempDir dir;
    const auto path = dir / "many.sock";
    int l = listen_at(path, 16);
    std::atomic<bool> done{false};
    std::thread server([&] {
        for (;;) {
            int c = ::accept(l, nullptr, nullptr);
            if (c < 0 || done) break;
            // The request is read even though it is not looked at: on Linux, closing a Unix socket
            // with unread data resets the peer, which could cost the client its reply.
            read_request(c);
            std::string reply = "HTTP/1.1 200 OK\r\n\r\n{\"BackendState\":\"Running\"}";
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    });
    (void)rt::block_on(get_status(LocalApiClient(path)));
    // Taken after one complete exchange, so that anything set up once on first use is already
    // counted.
    const auto before = open_fds();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(rt::block_on(get_status(LocalApiClient(path))));
    // One descriptor of slack is allowed. A leak of one per exchange would add 30 and fail
    // clearly.
    EXPECT_LE(open_fds(), before + 1);
    done = true;
    ::shutdown(l, SHUT_RDWR);
    server.join();
    ::close(l);
}

}  // namespace
}  // namespace orv::mesh_daemon
