// The forward's data path against a real sshd: every byte both ways, half-closes in either order, a target
// that refuses to read while it sends, and stopping a forward with a connection open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "relay_support.hpp"
#include "services/forward/port_forward_service.hpp"

namespace orv {
namespace {

using namespace testing;

class Relay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (SshdServer::unavailable()) return;
        sshd_ = new SshdServer();
        if (auto err = sshd_->start()) {
            start_error_ = *err;
            delete sshd_;
            sshd_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        ASSERT_NE(sshd_, nullptr) << start_error_;
        auto conn = password_connection(*sshd_);
        ASSERT_TRUE(conn) << conn.error() << sshd_->log();
        conn_ = *conn;
        register_live(*ssh_, "s", conn_);
    }
    void TearDown() override {
        rt::block_on(pf_->stop_all());
        if (conn_) rt::block_on(conn_->disconnect());
    }

    // A forward to the target port; the local port.
    std::uint16_t forward_to(std::uint16_t target) {
        auto port = rt::block_on(pf_->start_local("f", "s", 0, "127.0.0.1", target));
        EXPECT_TRUE(port) << port.error();
        return port ? *port : 0;
    }

    static inline SshdServer* sshd_ = nullptr;
    static inline std::string start_error_;
    std::shared_ptr<SshService> ssh_ = std::make_shared<SshService>();
    std::shared_ptr<PortForwardService> pf_ = std::make_shared<PortForwardService>(ssh_);
    std::shared_ptr<SshConnection> conn_;
};

// Serves one connection on `target`: reads the whole request into `request`, answers what `answer` makes of
// it and closes.
template <typename Answer>
std::thread serve_one(Listener& target, std::string& request, Answer answer) {
    return std::thread([&target, &request, answer] {
        int c = target.accept_one();
        recv_limit(c, 60);
        request = read_to_end(c);
        const std::string reply = answer(request);
        send_all(c, reply.data(), reply.size());
        ::close(c);
    });
}

// A client of the forward that sends `request` and half-closes; -1 when it cannot connect.
int send_and_half_close(std::uint16_t port, std::string_view request) {
    int client = tcp_connect(port);
    if (client < 0) return client;
    recv_limit(client, 60);
    send_all(client, request.data(), request.size());
    ::shutdown(client, SHUT_WR);
    return client;
}

TEST_F(Relay, HalfCloseFromTheClientStillBringsTheReplyBack) {
    Listener target;
    std::string got_request;
    auto server = serve_one(target, got_request, [](const std::string& request) { return "reply:" + request; });
    int client = send_and_half_close(forward_to(target.port), "request-body");
    ASSERT_GE(client, 0);
    EXPECT_EQ(read_to_end(client), "reply:request-body");
    ::close(client);
    server.join();
    EXPECT_EQ(got_request, "request-body");
}

// Each 8-byte word holds its own offset, so a lost, doubled or misplaced piece shows.
std::string numbered_bytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t at = 0; at + 8 <= size; at += 8) std::memcpy(out.data() + at, &at, 8);
    return out;
}

// A client that stops reading now and then makes the relay's writes to it stop halfway: what the socket did not
// take must follow in order, after the client's half-close and up to the target's end of stream.
TEST_F(Relay, ABigReplyToASlowClientArrivesWholeAndInOrderAfterItsHalfClose) {
    const std::string reply = numbered_bytes(32u << 20);
    Listener target;
    std::string got_request;
    auto server = serve_one(target, got_request, [&reply](const std::string&) { return reply; });
    int client = send_and_half_close(forward_to(target.port), "GET");
    ASSERT_GE(client, 0);
    std::string got;
    char buf[65536];
    for (;;) {
        if (got.size() % (4u << 20) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        auto n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);
    server.join();
    EXPECT_EQ(got_request, "GET");
    ASSERT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "first difference at byte "
                              << std::mismatch(got.begin(), got.end(), reply.begin()).first - got.begin();
}

TEST_F(Relay, EndOfStreamFromTheTargetFirstLeavesTheClientSending) {
    Listener target;
    std::string late;
    std::thread server([&] {
        int c = target.accept_one();
        recv_limit(c, 20);
        send_all(c, "hello", 5);
        ::shutdown(c, SHUT_WR);
        late = read_to_end(c);
        ::close(c);
    });
    int client = tcp_connect(forward_to(target.port));
    ASSERT_GE(client, 0);
    recv_limit(client, 20);
    EXPECT_EQ(read_to_end(client), "hello");
    send_all(client, "still-talking", 13);
    ::shutdown(client, SHUT_WR);
    server.join();
    EXPECT_EQ(late, "still-talking");
    ::close(client);
}

TEST_F(Relay, TargetClosingAtOnceClosesTheClient) {
    Listener target;
    std::thread server([&] { ::close(target.accept_one()); });
    int client = tcp_connect(forward_to(target.port));
    ASSERT_GE(client, 0);
    recv_limit(client, 20);
    EXPECT_EQ(read_to_end(client), "");
    server.join();
    ::close(client);
}

// The target sends everything before it reads anything, while the client uploads at the same time: a relay
// that serves one direction at a time blocks on the upload and never delivers the download.
TEST_F(Relay, ADirectionThatCannotMoveNeverStallsTheOther) {
    constexpr std::size_t kSize = 48u << 20;
    Listener target;
    std::atomic<std::size_t> uploaded{0};
    std::thread server([&] {
        int c = target.accept_one();
        recv_limit(c, 60);
        std::string block(1 << 20, 'd');
        for (std::size_t sent = 0; sent < kSize; sent += block.size())
            if (!send_all(c, block.data(), block.size())) break;
        ::shutdown(c, SHUT_WR);
        uploaded = read_to_end(c).size();
        ::close(c);
    });
    int client = tcp_connect(forward_to(target.port));
    ASSERT_GE(client, 0);
    recv_limit(client, 60);
    std::thread up([&] {
        std::string block(1 << 20, 'u');
        for (std::size_t sent = 0; sent < kSize; sent += block.size())
            if (!send_all(client, block.data(), block.size())) break;
        ::shutdown(client, SHUT_WR);
    });
    const auto downloaded = read_to_end(client).size();
    up.join();
    server.join();
    ::close(client);
    EXPECT_EQ(downloaded, kSize);
    EXPECT_EQ(uploaded.load(), kSize);
}

TEST_F(Relay, StoppingTheForwardClosesAnOpenConnectionPromptly) {
    Listener target;
    std::thread server([&] {
        int c = target.accept_one();
        recv_limit(c, 20);
        read_to_end(c);
        ::close(c);
    });
    int client = tcp_connect(forward_to(target.port));
    ASSERT_GE(client, 0);
    recv_limit(client, 20);
    send_all(client, "x", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    rt::block_on(pf_->stop("f"));
    EXPECT_EQ(read_to_end(client), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    server.join();
    ::close(client);
}

}  // namespace
}  // namespace orv
