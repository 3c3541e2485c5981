// The local proxy's wire protocols on a running listener, byte for byte: SOCKS5 negotiation and refusals,
// the HTTP head rules and replies, what reaches the upstream, and the counters.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "proxy_test_support.hpp"
#include "services/proxy/socket_pump.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

const std::string kReplyOk = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

std::string socks_reply(int rep) { return bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0}); }

std::string connect_v4(std::uint16_t port, int cmd = 1) {
    return bytes({5, cmd, 0, 1, 127, 0, 0, 1}) + port_bytes(port);
}

std::shared_ptr<const ProxyAuthConfig> creds(std::string user, std::string pass) {
    return std::make_shared<const ProxyAuthConfig>(ProxyAuthConfig{std::move(user), std::move(pass)});
}

std::string userpass(const std::string& u, const std::string& p) {
    return bytes({1, static_cast<int>(u.size())}) + u + bytes({static_cast<int>(p.size())}) + p;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

struct SocksCase {
    const char* name;
    bool with_credentials;
    std::string sent;      // everything the client sends
    std::string expected;  // everything the proxy answers before it closes
    const char* logged;    // the handler's error text
};

class SocksRefusals : public ::testing::TestWithParam<SocksCase> {};

TEST_P(SocksRefusals, AnswerExactlyAndClose) {
    const auto& c = GetParam();
    LogCapture log;
    RunningProxy proxy(c.with_credentials ? creds("user", "pass") : nullptr);
    RawClient client(proxy.port());
    client.send(c.sent);
    client.shut_write();
    EXPECT_EQ(client.recv_all(), c.expected);
    EXPECT_TRUE(wait_for([&] { return log.contains(std::string("ended:") + c.logged); })) << c.logged;
    EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocksRefusals,
    ::testing::Values(SocksCase{"only_userpass_without_credentials", false, bytes({5, 1, 2}), bytes({5, 0xFF}),
                                "no acceptable socks auth method"},
                      SocksCase{"only_none_with_credentials", true, bytes({5, 1, 0}), bytes({5, 0xFF}),
                                "no acceptable socks auth method"},
                      SocksCase{"no_methods", false, bytes({5, 0}), bytes({5, 0xFF}),
                                "no acceptable socks auth method"},
                      SocksCase{"short_password", true, bytes({5, 2, 0, 2}) + userpass("user", "pas"),
                                bytes({5, 2, 1, 1}), "socks auth failed"},
                      SocksCase{"longer_user", true, bytes({5, 1, 2}) + userpass("users", "pass"), bytes({5, 2, 1, 1}),
                                "socks auth failed"},
                      SocksCase{"userpass_version", true, bytes({5, 1, 2, 5}), bytes({5, 2}), "bad userpass version"},
                      SocksCase{"username_not_utf8", true, bytes({5, 1, 2}) + userpass("\xff\xfe", "pass"),
                                bytes({5, 2}), "bad username utf8"},
                      SocksCase{"atyp_2", false, bytes({5, 1, 0, 5, 1, 0, 2}), bytes({5, 0}) + socks_reply(8),
                                "unsupported ATYP 0x2"},
                      SocksCase{"udp_associate", false, bytes({5, 1, 0}) + connect_v4(9, 3),
                                bytes({5, 0}) + socks_reply(7), "unsupported SOCKS cmd 0x3"},
                      SocksCase{"bind", false, bytes({5, 1, 0}) + connect_v4(9, 2), bytes({5, 0}) + socks_reply(7),
                                "unsupported SOCKS cmd 0x2"},
                      SocksCase{"domain_not_utf8", false, bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}),
                                bytes({5, 0}) + socks_reply(1), "bad domain utf8"},
                      SocksCase{"short_request", false, bytes({5, 1, 0, 5, 1}), bytes({5, 0}), "End of file"},
                      // A request of another version is not read on, whatever it asks for.
                      SocksCase{"request_version_4", false, bytes({5, 1, 0}) + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 9}),
                                bytes({5, 0}), "unsupported SOCKS version 0x4"},
                      SocksCase{"request_version_0_after_login", true,
                                bytes({5, 1, 2}) + userpass("user", "pass") + bytes({0, 1, 0, 1, 127, 0, 0, 1, 0, 9}),
                                bytes({5, 2, 1, 0}), "unsupported SOCKS version 0x0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocksConnect, CarriesBytesBothWaysAndCountsThem) {
    EchoUpstream up;
    RunningProxy proxy(creds("user", "pass"));
    {
        RawClient client(proxy.port());
        client.send(bytes({5, 2, 0, 2}));
        EXPECT_EQ(client.recv_n(2), bytes({5, 2}));
        client.send(userpass("user", "pass"));
        EXPECT_EQ(client.recv_n(2), bytes({1, 0}));
        client.send(connect_v4(up.port()));
        EXPECT_EQ(client.recv_n(10), kReplyOk);
        EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 1; }));
        const std::string payload(100'000, 'x');
        client.send(payload);
        EXPECT_EQ(client.recv_n(payload.size()), payload);
        client.shut_write();
        EXPECT_EQ(client.recv_all(), "");
    }
    EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 0; }));
    EXPECT_EQ(proxy.counters().bytes_up, 100'000u);
    EXPECT_EQ(proxy.counters().bytes_down, 100'000u);
}

namespace {
// Reads until the proxy closes, counting the bytes.
std::thread drain(const RawClient& client, std::atomic<std::uint64_t>& got) {
    return std::thread([&client, &got] {
        std::vector<char> buf(65536);
        for (;;) {
            auto n = ::recv(client.fd(), buf.data(), buf.size(), 0);
            if (n <= 0) return;
            got += static_cast<std::uint64_t>(n);
        }
    });
}
}  // namespace

TEST(SocksConnect, LongDownloadIsCountedExactly) {
    constexpr std::uint64_t kTotal = 48u << 20;
    StreamUpstream up(kTotal);
    RunningProxy proxy;
    {
        RawClient client(proxy.port());
        client.send(bytes({5, 1, 0}) + connect_v4(up.port()));
        ASSERT_EQ(client.recv_n(12), bytes({5, 0}) + kReplyOk);
        std::atomic<std::uint64_t> got{0};
        drain(client, got).join();
        EXPECT_EQ(got.load(), kTotal);
    }
    EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 0; }));
    EXPECT_EQ(proxy.counters().bytes_down, kTotal);
    EXPECT_EQ(proxy.counters().bytes_up, 0u);
}

// The cancellation shuts the client's socket down while the relay keeps writing into it: those writes fail
// without ending the program, and every connection ends.
TEST(SocksConnect, CancellingDuringADownloadEndsItQuietly) {
    StreamUpstream up;
    for (int round = 0; round < 10; ++round) {
        RunningProxy proxy;
        RawClient client(proxy.port());
        client.send(bytes({5, 1, 0}) + connect_v4(up.port()));
        ASSERT_EQ(client.recv_n(12), bytes({5, 0}) + kReplyOk);
        std::atomic<std::uint64_t> got{0};
        auto reader = drain(client, got);
        EXPECT_TRUE(wait_for([&] { return got.load() > (4u << 20); }));
        proxy.token().cancel();
        reader.join();
        EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 0; }));
        EXPECT_GE(proxy.counters().bytes_down, got.load());
    }
}

namespace {
// Bytes that differ from one place to the next, so that a lost, doubled or misplaced piece shows.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12) * 7 + seed) & 0xFF);
    return s;
}

// Reads until the peer's end of stream; none when a read failed or timed out first.
std::optional<std::string> read_to_end(int fd) {
    std::string out;
    std::vector<char> buf(65536);
    for (;;) {
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) return out;
        if (n < 0) return std::nullopt;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// An upstream that either reads the client's bytes to their end and then answers and closes, or answers
// first, shuts down its sending side and then reads; it keeps what it read.
class HalfCloseUpstream {
public:
    HalfCloseUpstream(bool answers_first, std::string answer)
        : answers_first_(answers_first), answer_(std::move(answer)) {}
    std::uint16_t port() const { return server_.port(); }
    std::string received() const {
        std::lock_guard l(m_);
        return received_;
    }

private:
    void serve(int c) {
        std::string got;
        if (answers_first_) {
            send_all(c);
            ::shutdown(c, SHUT_WR);
            got = read_to_end(c).value_or("");
        } else {
            got = read_to_end(c).value_or("");
            send_all(c);
        }
        {
            std::lock_guard l(m_);
            received_ = std::move(got);
        }
        ::close(c);
    }
    void send_all(int c) const {
        for (std::size_t done = 0; done < answer_.size();) {
            auto n = ::send(c, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    bool answers_first_;
    std::string answer_;
    mutable std::mutex m_;
    std::string received_;
    LoopbackServer server_{[this](int c, std::size_t) { serve(c); }};  // last: its threads use the above
};
}  // namespace

class SocksHalfClose : public ::testing::TestWithParam<bool> {};

// Each side's end of stream reaches the other while the opposite direction still carries many MiB, every
// byte arrives in its order, and the counters hold exactly what crossed.
TEST_P(SocksHalfClose, EndOfStreamCrossesWhileTheOtherWayGoesOn) {
    const bool upstream_first = GetParam();
    const std::string up_bytes = pattern(9u << 20, 1);
    const std::string down_bytes = pattern(21u << 20, 2);
    HalfCloseUpstream up(upstream_first, down_bytes);
    RunningProxy proxy;
    {
        RawClient client(proxy.port());
        client.send(bytes({5, 1, 0}) + connect_v4(up.port()));
        ASSERT_EQ(client.recv_n(12), bytes({5, 0}) + kReplyOk);
        if (upstream_first) {
            // The upstream's end arrives while the client has not sent a byte yet.
            EXPECT_TRUE(read_to_end(client.fd()) == std::optional(down_bytes));
            client.send(up_bytes);
            client.shut_write();
            EXPECT_EQ(client.recv_all(), "");
        } else {
            client.send(up_bytes);
            client.shut_write();
            EXPECT_TRUE(read_to_end(client.fd()) == std::optional(down_bytes));
        }
    }
    EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 0; }));
    EXPECT_TRUE(wait_for([&] { return up.received().size() == up_bytes.size(); }));
    EXPECT_TRUE(up.received() == up_bytes);
    EXPECT_EQ(proxy.counters().bytes_up, up_bytes.size());
    EXPECT_EQ(proxy.counters().bytes_down, down_bytes.size());
}

INSTANTIATE_TEST_SUITE_P(BothOrders, SocksHalfClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "upstream_first" : "client_first"; });

// More bulk downloads at once than the pumps grow pipes for: the grown ones stay within their bound while
// all run, every download arrives whole in its order, grown or not, and the bound is given back at the end.
TEST(SocksConnect, ManyBulkDownloadsAtOnceKeepTheGrownPipesBounded) {
    constexpr std::size_t kDownloads = 24;
    constexpr std::size_t kHead = 2u << 20;
    constexpr std::size_t kTotal = 3u << 20;
    // The client names its pattern with its first byte.
    LoopbackServer up([](int c, std::size_t) {
        char seed = 0;
        if (::recv(c, &seed, 1, MSG_WAITALL) == 1) {
            const auto body = pattern(kTotal, static_cast<unsigned char>(seed));
            for (std::size_t done = 0; done < body.size();) {
                auto n = ::send(c, body.data() + done, body.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
        ::close(c);
    });
    // The relay gate's own cap follows the process's descriptor limit (a soft 1,024 under sudo's session
    // limits admits 8 relays from one address); this test is about the pipes, so every download gets a place.
    RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{kDownloads, kDownloads});
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> got(kDownloads);
    for (std::size_t i = 0; i < kDownloads; ++i) {
        clients.push_back(std::make_unique<RawClient>(proxy.port()));
        clients[i]->send(bytes({5, 1, 0}) + connect_v4(up.port()) + bytes({static_cast<int>(i)}));
        ASSERT_EQ(clients[i]->recv_n(12), bytes({5, 0}) + kReplyOk);
    }
    // Every pump has moved past the MiB that makes a download bulk before any is read to its end.
    for (std::size_t i = 0; i < kDownloads; ++i) got[i] = clients[i]->recv_n(kHead);
    EXPECT_GT(socket_pump::bulk_pipes(), 0);
    EXPECT_LE(socket_pump::bulk_pipes(), 16);
    for (std::size_t i = 0; i < kDownloads; ++i) {
        auto rest = read_to_end(clients[i]->fd());
        ASSERT_TRUE(rest.has_value()) << "download " << i;
        got[i] += *rest;
        EXPECT_TRUE(got[i] == pattern(kTotal, static_cast<unsigned>(i))) << "download " << i;
    }
    clients.clear();
    EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 0; }));
    EXPECT_TRUE(wait_for([] { return socket_pump::bulk_pipes() == 0; }));
    EXPECT_EQ(proxy.counters().bytes_down, kDownloads * kTotal);
}

TEST(SocksConnect, NamesAndFailedUpstreams) {
    EchoUpstream up;
    RunningProxy proxy;
    {
        RawClient client(proxy.port());
        client.send(bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + port_bytes(up.port()));
        EXPECT_EQ(client.recv_n(12), bytes({5, 0}) + kReplyOk);
        client.send("ping");
        EXPECT_EQ(client.recv_n(4), "ping");
    }
    // A port with nobody listening: the upstream fails and the reply says so.
    std::uint16_t dead = 0;
    ::close(listen_loopback(dead));
    LogCapture log;
    RawClient client(proxy.port());
    client.send(bytes({5, 1, 0}) + connect_v4(dead));
    EXPECT_EQ(client.recv_all(), bytes({5, 0}) + socks_reply(4));
    EXPECT_TRUE(
        wait_for([&] { return log.contains("direct connect to 127.0.0.1:" + std::to_string(dead) + " failed: "); }));
    EXPECT_TRUE(log.contains("(os error 111)"));
}

struct HttpCase {
    const char* name;
    bool with_credentials;
    std::string sent;
    std::string expected;
    const char* logged;
};

class HttpRefusals : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpRefusals, AnswerExactlyAndClose) {
    const auto& c = GetParam();
    LogCapture log;
    RunningProxy proxy(c.with_credentials ? creds("u", "pw") : nullptr);
    RawClient client(proxy.port());
    client.send(c.sent);
    if (std::string(c.name) == "closed_early") client.shut_write();
    EXPECT_EQ(client.recv_all(), c.expected);
    EXPECT_TRUE(wait_for([&] { return log.contains(std::string("ended:") + c.logged); })) << c.logged;
}

std::string many_headers(int n) {
    std::string s = "GET http://127.0.0.1:1/ HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpRefusals,
    ::testing::Values(HttpCase{"https_target", false, "GET https://example.com/ HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply400), "not an http:// absolute URL"},
                      HttpCase{"plain_path", false, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n",
                               std::string(proxy_server::kReply400), "not an http:// absolute URL"},
                      HttpCase{"unterminated_v6", false, "CONNECT [::1 HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply400), "unterminated IPv6 literal"},
                      HttpCase{"port_70000", false, "CONNECT host:70000 HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply400), "bad port"},
                      HttpCase{"port_8o", false, "CONNECT host:8o HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply400), "bad port"},
                      HttpCase{"empty_port", false, "GET http://host:/ HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply400), "bad port"},
                      HttpCase{"signed_port", false, "CONNECT host:+80 HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply400), "bad port"},
                      HttpCase{"signed_port_in_url", false, "GET http://host:+80/ HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply400), "bad port"},
                      HttpCase{"65_headers", false, many_headers(65), std::string(proxy_server::kReply400),
                               "bad http: too many headers"},
                      HttpCase{"bad_version", false, "GET http://h/ HTTP/2.0\r\n\r\n",
                               std::string(proxy_server::kReply400), "bad http: "},
                      // One byte past the limit, all of it read by the proxy before it answers.
                      HttpCase{"head_too_large", false, "GET http://h/ HTTP/1.1\r\nX: " + std::string(16'385 - 27, 'a'),
                               std::string(proxy_server::kReply431), "http head too large"},
                      HttpCase{"no_credentials", true, "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n",
                               std::string(proxy_server::kReply407), "http proxy auth required"},
                      HttpCase{"lower_case_scheme", true,
                               "GET http://127.0.0.1:1/ HTTP/1.1\r\nProxy-Authorization: basic dTpwdw==\r\n\r\n",
                               std::string(proxy_server::kReply407), "http proxy auth required"},
                      HttpCase{"token_without_fill", true,
                               "GET http://127.0.0.1:1/ HTTP/1.1\r\nProxy-Authorization: Basic dTpwdw\r\n\r\n",
                               std::string(proxy_server::kReply407), "http proxy auth required"},
                      HttpCase{"closed_early", false, "GET http://h", "", "client closed before full http head"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpProxy, RepliesHaveTheirFixedLengths) {
    EXPECT_EQ(proxy_server::kReply200.size(), 39u);
    EXPECT_EQ(proxy_server::kReply400.size(), 28u);
    EXPECT_EQ(proxy_server::kReply407.size(), 112u);
    EXPECT_EQ(proxy_server::kReply431.size(), 48u);
    EXPECT_EQ(proxy_server::kReply502.size(), 28u);
}

TEST(HttpProxy, ForwardedHeadDropsHopByHopHeadersAndUserInfo) {
    EchoUpstream up;
    RunningProxy proxy(creds("u", "pw"));
    const auto target = "127.0.0.1:" + std::to_string(up.port());
    RawClient client(proxy.port());
    client.send("GET http://me:secret@" + target + " HTTP/1.0\r\nHost: " + target +
                "\r\nconnection: keep-alive\r\nKEEP-ALIVE: 5\r\nX-First: 1\r\nProxy-Connection: Keep-Alive\r\n"
                "Proxy-Authorization:   Basic dTpwdw==  \r\nX-Last: 2\r\n\r\nbody");
    const std::string expected =
        "GET / HTTP/1.0\r\nHost: " + target + "\r\nX-First: 1\r\nX-Last: 2\r\nConnection: close\r\n\r\nbody";
    EXPECT_EQ(client.recv_n(expected.size()), expected);
    EXPECT_TRUE(wait_for([&] { return proxy.counters().bytes_up == expected.size(); }));
}

TEST(HttpProxy, SixtyFourHeadersPass) {
    EchoUpstream up;
    RunningProxy proxy;
    RawClient client(proxy.port());
    auto head = many_headers(64);
    head.replace(head.find("127.0.0.1:1"), 11, "127.0.0.1:" + std::to_string(up.port()));
    client.send(head);
    auto echoed = client.recv_n(16);
    EXPECT_EQ(echoed, "GET / HTTP/1.1\r\n");
}

TEST(HttpProxy, ConnectSendsEarlyBytesFirstAndDoesNotCountItsOwnReply) {
    EchoUpstream up;
    RunningProxy proxy;
    RawClient client(proxy.port());
    client.send("CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly");
    EXPECT_EQ(client.recv_n(39 + 5), std::string(proxy_server::kReply200) + "early");
    client.send("late");
    EXPECT_EQ(client.recv_n(4), "late");
    EXPECT_TRUE(wait_for([&] { return proxy.counters().bytes_up == 9 && proxy.counters().bytes_down == 9; }));
    ASSERT_TRUE(wait_for([&] { return up.received().size() == 1 && up.received()[0] == "earlylate"; }));
}

// A SOCKS5 client that sends its whole negotiation and its first bytes in one segment gets every answer, and the
// bytes that came ahead of the proxy's reply go upstream first, counted once.
TEST(SocksConnect, NegotiationAndEarlyBytesInOneSegment) {
    EchoUpstream up;
    RunningProxy proxy(creds("user", "pass"));
    RawClient client(proxy.port());
    client.send(bytes({5, 1, 2}) + userpass("user", "pass") + connect_v4(up.port()) + "early");
    EXPECT_EQ(client.recv_n(4 + 10 + 5), bytes({5, 2, 1, 0}) + kReplyOk + "early");
    client.send("late");
    EXPECT_EQ(client.recv_n(4), "late");
    EXPECT_TRUE(wait_for([&] { return proxy.counters().bytes_up == 9 && proxy.counters().bytes_down == 9; }));
    ASSERT_TRUE(wait_for([&] { return up.received().size() == 1 && up.received()[0] == "earlylate"; }));
}

// The reader ends a head where the parser does: at the first empty line, whether lines end in CR LF or in a
// bare line feed. What follows the head goes upstream untouched.
TEST(HttpProxy, HeadsEndedByBareLineFeedsAreNotWaitedOn) {
    EchoUpstream up;
    RunningProxy proxy;
    const auto target = "127.0.0.1:" + std::to_string(up.port());
    struct Case {
        std::string sent;
        std::string upstream;  // what reaches the upstream
    };
    const Case cases[] = {
        {"GET http://" + target + "/a HTTP/1.1\nHost: x\n\nrest",
         "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nrest"},
        {"GET http://" + target + "/b HTTP/1.1\r\nHost: x\n\r\n",
         "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
        {"GET http://" + target + "/c HTTP/1.0\n\n", "GET /c HTTP/1.0\r\nConnection: close\r\n\r\n"},
        {"CONNECT " + target + " HTTP/1.1\nHost: x\n\n\r\n\r\n", "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client(proxy.port());
        client.send(c.sent);
        const bool tunnel = c.sent.starts_with("CONNECT");
        const auto expected = (tunnel ? std::string(proxy_server::kReply200) : std::string()) + c.upstream;
        EXPECT_EQ(client.recv_n(expected.size()), expected) << c.sent;
    }
}

TEST(HttpProxy, HeadWhoseTerminatorCrossesTheLimitIsAccepted) {
    EchoUpstream up;
    RunningProxy proxy;
    RawClient client(proxy.port());
    std::string head = "GET http://127.0.0.1:" + std::to_string(up.port()) + "/ HTTP/1.1\r\nX: ";
    head += std::string(16'384 - head.size() - 10, 'a');
    client.send(head);
    std::this_thread::sleep_for(100ms);  // the proxy holds the first 16,374 bytes, no terminator yet
    client.send(std::string(20, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.recv_n(16), "GET / HTTP/1.1\r\n");
}

// A client whose negotiation reaches the proxy in pieces (one byte per segment, each read waiting for the next)
// gets the same answers as one that sends it whole, and what it sent after the negotiation goes upstream first.
TEST(ProxyNegotiation, ArrivingByteByByteIsReadWhole) {
    EchoUpstream up;
    RunningProxy proxy(creds("user", "pass"));
    const auto target = "127.0.0.1:" + std::to_string(up.port());
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    };
    const Case cases[] = {
        {"socks5", bytes({5, 1, 2}) + userpass("user", "pass") + connect_v4(up.port()) + "early",
         bytes({5, 2, 1, 0}) + kReplyOk + "early"},
        {"connect", "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\nearly",
         std::string(proxy_server::kReply200) + "early"},
    };
    for (const auto& c : cases) {
        RawClient client(proxy.port());
        int one = 1;
        ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char b : c.sent) {
            client.send(std::string(1, b));
            std::this_thread::sleep_for(2ms);  // one segment per byte
        }
        EXPECT_EQ(client.recv_n(c.answer.size()), c.answer) << c.name;
    }
    ASSERT_TRUE(wait_for([&] { return up.received().size() == 2; }));
    EXPECT_EQ(up.received()[0], "early");
    EXPECT_EQ(up.received()[1], "early");
}

TEST(HttpProxy, UnknownFirstByteClosesSilently) {
    LogCapture log;
    RunningProxy proxy;
    for (int first : {0x16, 0x04, 0x61}) {
        RawClient client(proxy.port());
        client.send(bytes({first, 1, 2, 3}));
        EXPECT_EQ(client.recv_all(), "");
    }
    EXPECT_TRUE(wait_for([&] { return log.contains("[VPN] proxy unknown first byte:0x16"); }));
    EXPECT_TRUE(log.contains("[VPN] proxy unknown first byte:0x4"));
    EXPECT_FALSE(log.contains("ended:"));
}

TEST(ProxyListener, CancellingEndsClientsAndClosesThePort) {
    EchoUpstream up;
    LogCapture log;
    auto proxy = std::make_unique<RunningProxy>();
    const auto port = proxy->port();
    RawClient idle(port);
    RawClient tunnel(port);
    tunnel.send("CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.recv_n(39), std::string(proxy_server::kReply200));
    EXPECT_TRUE(wait_for([&] { return proxy->counters().active_connections == 2; }));
    proxy->token().cancel();
    EXPECT_EQ(idle.recv_all(), "");
    EXPECT_EQ(tunnel.recv_all(), "");
    EXPECT_TRUE(wait_for([&] { return proxy->counters().active_connections == 0; }));
    EXPECT_TRUE(wait_for([&] { return log.contains("[VPN] proxy listener stopped"); }));
    EXPECT_FALSE(log.contains("proxy accept error"));
    EXPECT_FALSE(log.contains("proxy conn from"));
    EXPECT_THROW(RawClient again(port), std::runtime_error);
}
