// The SOCKS5 client: target encoding, every refusal the scripted server can give, and a real proxy (ssh -D).
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "services/ssh/socks5_client.hpp"
#include "support/socks_servers.hpp"

namespace orv::testing {
namespace {

using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;

// The result holds a shared_ptr because an asio socket can only be moved, while a shared_ptr lets
// the tests copy the Result and reach the socket through `**sock`. An error from socks5::connect
// passes through with its text unchanged, which the exact text comparisons below depend on.
rt::Task<Result<Socket>> connect_via(std::string proxy, std::string host, std::uint16_t port) {
    auto r = co_await socks5::connect(std::move(proxy), std::move(host), port);
    if (!r) co_return fail(r.error());
    co_return std::make_shared<boost::asio::ip::tcp::socket>(std::move(*r));
}

Result<Socket> dial(std::uint16_t proxy_port, std::string host, std::uint16_t port) {
    return rt::block_on(connect_via("127.0.0.1:" + std::to_string(proxy_port), std::move(host), port));
}

TEST(Socks5, TargetAddressTypes) {
    using B = std::vector<std::uint8_t>;
    // One type byte, the four octets, then the port with its high byte first: 22 becomes 0, 22.
    EXPECT_EQ(*socks5::encode_target("10.1.2.3", 22), (B{1, 10, 1, 2, 3, 0, 22}));
    auto v6 = *socks5::encode_target("::1", 0x1234);
    // 1 type byte + 16 address bytes + 2 port bytes = 19. The address fills indexes 1 to 16, so
    // v6[16] is the final 1 of "::1".
    EXPECT_EQ(v6.size(), 19u);
    EXPECT_EQ(v6[0], 4);
    EXPECT_EQ(v6[16], 1);
    auto bracketed = *socks5::encode_target("[::1]", 22);
    EXPECT_EQ(bracketed[0], 3);  // brackets make it a name
    // A name carries its length after the type byte, and "[::1]" has 5 characters.
    EXPECT_EQ(bracketed[1], 5);
    // The length has a single byte, so 255 is the longest name that fits and 256 has to be refused
    // rather than wrap to 0.
    auto longest = socks5::encode_target(std::string(255, 'a'), 22);
    ASSERT_TRUE(longest);
    EXPECT_EQ((*longest)[1], 255);
    auto overlong = socks5::encode_target(std::string(256, 'a'), 22);
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error(), "Target address is invalid: overlong domain");
}

TEST(Socks5, RefusalsAndBrokenRepliesHaveTheirTexts) {
    struct Case {
        SocksScript script;
        std::string error;
    };
    // A row changes one part of the script and leaves the rest at its defaults. Codes 1 to 8 have
    // their own texts; 9 and 255 check that codes outside that range share a fallback. The raw
    // replies break one byte at a time: first the version, then the reserved third byte, then the
    // address type in the fourth. With nullopt as the code, the client reports an early end of
    // stream.
    const std::vector<Case> cases = {
        {{.method_reply = {5, 0xFF}}, "No acceptable auth methods"},
        {{.method_reply = {5, 0x02}}, "Authorization required"},
        {{.method_reply = {5, 0x01}}, "Unknown auth method"},
        {{.method_reply = {4, 0x00}}, "Invalid response version"},
        {{.reply_code = 1}, "General SOCKS server failure"},
        {{.reply_code = 2}, "Connection not allowed by ruleset"},
        {{.reply_code = 3}, "Network unreachable"},
        {{.reply_code = 4}, "Host unreachable"},
        {{.reply_code = 5}, "Connection refused"},
        {{.reply_code = 6}, "TTL expired"},
        {{.reply_code = 7}, "Command not supported"},
        {{.reply_code = 8}, "Address type not supported"},
        {{.reply_code = 9}, "Unknown auth method"},
        {{.reply_code = 255}, "Unknown auth method"},
        {{.raw_reply = {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}}, "Invalid response version"},
        {{.raw_reply = {5, 0, 1, 1, 0, 0, 0, 0, 0, 0}}, "Invalid reserved byte"},
        {{.raw_reply = {5, 0, 0, 7, 0, 0}}, "Unknown address type"},
        {{.reply_code = std::nullopt}, "early eof"},
    };
    for (const auto& c : cases) {
        ScriptedSocksServer server(c.script);
        auto r = dial(server.port(), "example.internal", 2222);
        // Stops the test at the first unexpected success, since r.error() would have no error to
        // read. The expected text is printed to tell which row it was.
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Socks5, SendsNamesForTheProxyToResolveAndOffersNoAuthOnly) {
    // The bound address in this reply is a name: type 3, length 4, "host", port 1. The client has
    // to use the length byte to find the end of the reply.
    ScriptedSocksServer server(SocksScript{.raw_reply = {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 1}});
    auto r = dial(server.port(), "only.the-proxy.knows", 2222);
    ASSERT_TRUE(r) << r.error();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Version 5, one method offered, and that method is 0.
    EXPECT_EQ(reqs[0].greeting, (std::vector<std::uint8_t>{5, 1, 0}));
    EXPECT_EQ(reqs[0].command, 1);
    EXPECT_EQ(reqs[0].address_type, 3);
    EXPECT_EQ(reqs[0].host, "only.the-proxy.knows");
    EXPECT_EQ(reqs[0].port, 2222);

    // The same check with a type 4 reply: 4 header bytes, 16 address bytes and 2 port bytes, 22 in
    // all.
    ScriptedSocksServer v6(
        SocksScript{.raw_reply = {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}});
    ASSERT_TRUE(dial(v6.port(), "::1", 22));
    EXPECT_EQ(v6.requests()[0].address_type, 4);
    EXPECT_EQ(v6.requests()[0].host, "::1");
}

TEST(Socks5, ProxyProblemsBeforeTheExchange) {
    auto unreachable = dial(free_loopback_port(), "h", 1);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "Proxy server unreachable");
    // A proxy address without a port is an error too; its wording is left open here.
    auto no_port = rt::block_on(connect_via("127.0.0.1", "h", 1));
    EXPECT_FALSE(no_port);
    // The overlong name is refused before the proxy is contacted.
    ScriptedSocksServer server;
    auto overlong = dial(server.port(), std::string(256, 'n'), 22);
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error(), "Target address is invalid: overlong domain");
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Socks5, CarriesAStreamThroughSshDashD) {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    SshdServer sshd;
    // start() gives nullopt on success, so a returned text fails the test and is printed.
    ASSERT_EQ(sshd.start(), std::nullopt);
    SshSocksProxy proxy(sshd);
    ASSERT_EQ(proxy.start(), std::nullopt);
    TcpEchoServer echo;
    auto sock = dial(proxy.port(), "127.0.0.1", echo.port());
    ASSERT_TRUE(sock) << sock.error();
    const std::string msg = "through the tunnel";
    boost::asio::write(**sock, boost::asio::buffer(msg));
    std::string back(msg.size(), '\0');
    // read returns once the buffer is full, so the echo may arrive in pieces. It throws if the
    // stream ends before all 18 bytes are back.
    boost::asio::read(**sock, boost::asio::buffer(back));
    EXPECT_EQ(back, msg);
    // A target nobody listens on: ssh -D answers with a failure code.
    auto refused = dial(proxy.port(), "127.0.0.1", free_loopback_port());
    EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace orv::testing
