// The proxy's pure rules: reading the start request, host and port texts, SOCKS method choice, credentials,
// SOCKS address texts, and which targets a client on another host may not reach.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/json.hpp"
#include "proxy_test_support.hpp"
#include "services/proxy/proxy_egress.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The parse result is unwrapped without a look at it, so the text must be well-formed JSON; the
// only refusals these tests can compare come from the step that turns the JSON into a ProxyConfig.
Result<ProxyConfig> read(const std::string& text) { return proxy_config::read(json::parse_strict(text).value()); }

// Folds both outcomes into one string for the table: the error when the reading fails, otherwise
// "accepted". No row expects that word, so a text that is wrongly let through fails its row and
// shows why.
std::string error_of(const std::string& text) {
    auto r = read(text);
    return r ? "accepted" : r.error();
}

}  // namespace

// Messages are compared in full, so their wording is part of what is kept. The first rows also fix
// the order: `{}` lacks three fields and only `listenHost` is named, then `port`, then `egress`. A
// whole number out of range is an invalid value (70000 is above 65535, 4294967296 is one above the
// largest u32), while a fraction or a string is an invalid type. Variant names are case-sensitive.
TEST(ProxyConfigReading, RefusalsNameTheFirstFault) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "missing field `listenHost`"},
        {R"({"egress":{"type":"direct"}})", "missing field `listenHost`"},
        {R"({"listenHost":"127.0.0.1","egress":{"type":"direct"}})", "missing field `port`"},
        {R"({"listenHost":"127.0.0.1","port":1})", "missing field `egress`"},
        {R"({"listenHost":"127.0.0.1","port":70000,"egress":{"type":"direct"}})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"listenHost":"127.0.0.1","port":-1,"egress":{"type":"direct"}})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"listenHost":"127.0.0.1","port":8080.5,"egress":{"type":"direct"}})",
         "invalid type: floating point `8080.5`, expected u16"},
        {R"({"listenHost":"127.0.0.1","port":"8080","egress":{"type":"direct"}})",
         "invalid type: string \"8080\", expected u16"},
        {R"({"listenHost":"127.0.0.1","port":1,"egress":{"type":"SSH"}})",
         "unknown variant `SSH`, expected `direct` or `ssh`"},
        {R"({"listenHost":"127.0.0.1","port":1,"egress":{"type":"Direct"}})",
         "unknown variant `Direct`, expected `direct` or `ssh`"},
        {R"({"listenHost":"127.0.0.1","port":1,"egress":{"hostId":"h","params":{}}})", "missing field `type`"},
        {R"({"listenHost":"127.0.0.1","port":1,"egress":{"type":"ssh","hostId":"h","params":{}}})",
         "missing field `hostLabel`"},
        {R"({"listenHost":"127.0.0.1","port":1,"egress":{"type":"ssh","hostId":"h","hostLabel":"l","params":{"host":"x","port":22}}})",
         "missing field `username`"},
        {R"({"listenHost":"127.0.0.1","port":1,"auth":{"username":"u"},"egress":{"type":"direct"}})",
         "missing field `password`"},
        {R"({"listenHost":"127.0.0.1","port":1,"egress":{"type":"direct"},"tunMaxSessions":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"([1,2])", "invalid type: sequence, expected struct ProxyConfig"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(text), expected) << text;
}

// Reading checks shape and integer range, not sense: port 0, an empty host, a field that belongs
// to the other egress type and an unknown field all pass. Making the reader stricter on these
// breaks this test.
TEST(ProxyConfigReading, AcceptsWhatLaterStepsJudge) {
    auto direct = read(R"({"listenHost":"","port":0,"auth":null,"egress":{"type":"direct","hostId":"stray"},
                          "tunMaxSessions":0,"ruleUrl":"","extra":true})");
    // Has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_TRUE(std::holds_alternative<DirectEgress>(direct->egress));
    // An explicit null counts as no credentials at all, unlike an `auth` object without its
    // password, which is refused.
    EXPECT_FALSE(direct->auth);
    EXPECT_EQ(direct->tun_max_sessions, 0u);
    EXPECT_EQ(direct->rule_url, "");

    auto ssh = read(R"({"listenHost":"0.0.0.0","port":1080,"auth":{"username":"u","password":"p"},
        "egress":{"type":"ssh","hostId":"h1","hostLabel":"Exit","params":{"host":"e","port":22,"username":"me",
        "password":null,"socks5Proxy":"127.0.0.1:41055"}},"tunMaxSessions":4294967295})");
    ASSERT_TRUE(ssh) << ssh.error();
    // std::get throws if the egress was read as the other type, which also fails the test. The
    // reference points into `ssh`, so it holds only as long as that result does.
    const auto& exit = std::get<SshEgressConfig>(ssh->egress);
    EXPECT_EQ(exit.host_label, "Exit");
    // A null password is read as none, not as an empty text.
    EXPECT_FALSE(exit.params->password);
    EXPECT_EQ(exit.params->socks5_proxy, "127.0.0.1:41055");
    EXPECT_EQ(ssh->auth->username, "u");
    // The largest u32 comes through unchanged; one more is the value refused in the test above.
    EXPECT_EQ(ssh->tun_max_sessions, 4294967295u);
}

// A missing port takes the default, but a colon with nothing after it ("h:") is refused. Brackets
// keep the colons of an IPv6 address apart from the port and are stripped from the host. A colon
// in first place starts no port, so ":8080" stays whole as the host with port 443. Twenty nines
// overflow even 64 bits and must be refused, not wrapped into range.
TEST(ParseHostPort, Table) {
    struct Case {
        const char* text;
        std::uint16_t default_port;
        const char* host;
        // An int rather than a u16, so that -1 can stand beside 65535.
        int port;  // -1: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"example.com", 443, "example.com", 443, ""},
        {"example.com:8443", 443, "example.com", 8443, ""},
        {"[::1]:8443", 443, "::1", 8443, ""},
        {"[::1]", 443, "::1", 443, ""},
        {"[::1]xyz", 443, "::1", 443, ""},
        {"[::1", 443, "", -1, "unterminated IPv6 literal"},
        {":8080", 443, ":8080", 443, ""},
        // A sign is no part of a port: resolvers and servers read "+80" in different ways.
        {"h:+80", 443, "", -1, "bad port"},
        {"h:-0", 443, "", -1, "bad port"},
        {"h: 80", 443, "", -1, "bad port"},
        {"h:65535", 443, "h", 65535, ""},
        {"h:70000", 443, "", -1, "bad port"},
        {"h:", 443, "", -1, "bad port"},
        {"h:-1", 443, "", -1, "bad port"},
        {"h:8o", 443, "", -1, "bad port"},
        {"h:+", 443, "", -1, "bad port"},
        {"h:99999999999999999999", 80, "", -1, "bad port"},
    };
    for (const auto& c : cases) {
        auto r = proxy_server::parse_host_port(c.text, c.default_port);
        if (c.port < 0) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(r->first, c.host) << c.text;
            EXPECT_EQ(r->second, c.port) << c.text;
        }
    }
}

// The first argument of the method choice says whether credentials are required. The answers are
// the SOCKS5 codes: 0x00 no authentication, 0x02 user name and password, 0xFF nothing acceptable.
TEST(SocksRules, MethodChoiceCredentialsAndAddresses) {
    const std::uint8_t both[] = {0x00, 0x02};
    const std::uint8_t none_only[] = {0x00, 0x01};
    EXPECT_EQ(proxy_server::choose_socks_method(false, both), 0x00);
    EXPECT_EQ(proxy_server::choose_socks_method(true, both), 0x02);
    // With credentials required there is no falling back to 0x00, even when the client offers
    // nothing better.
    EXPECT_EQ(proxy_server::choose_socks_method(true, none_only), 0xFF);
    // An open proxy still needs the client to offer 0x00; an empty offer gets 0xFF.
    EXPECT_EQ(proxy_server::choose_socks_method(false, {}), 0xFF);

    ProxyAuthConfig auth{"user", "pass"};
    EXPECT_TRUE(proxy_server::credentials_match(auth, "user", "pass"));
    // A prefix, a longer text and another letter case must each fail, so the comparison covers the
    // full length and every byte.
    EXPECT_FALSE(proxy_server::credentials_match(auth, "use", "pass"));
    EXPECT_FALSE(proxy_server::credentials_match(auth, "user", "passs"));
    EXPECT_FALSE(proxy_server::credentials_match(auth, "User", "pass"));
    EXPECT_EQ(proxy_server::expected_basic_token(auth), "dXNlcjpwYXNz");
    EXPECT_EQ(proxy_server::expected_basic_token({"u", "p"}), "dTpw");

    const std::uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The groups are 2001, db8, 0, 0, 1, 0, 0, ab: two zero runs of equal length. Only the first
    // is shortened to "::", and leading zeros inside a group are dropped.
    const std::uint8_t v6_doc[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xAB};
    const std::uint8_t v4[4] = {10, 0, 0, 255};
    EXPECT_EQ(proxy_server::socks_ipv6_text(v6_loopback), "::1");
    EXPECT_EQ(proxy_server::socks_ipv6_text(v6_doc), "2001:db8::1:0:0:ab");
    EXPECT_EQ(proxy_server::socks_ipv4_text(v4), "10.0.0.255");
}

TEST(LoopbackTargets, WhichAddressesCount) {
    namespace ip = boost::asio::ip;
    for (const char* a : {"127.0.0.1", "127.255.1.2", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1"})
        EXPECT_TRUE(vpn_direct::is_loopback_target(ip::make_address(a))) << a;
    for (const char* a : {"10.0.0.1", "192.168.1.1", "::ffff:10.0.0.1", "2001:db8::1", "128.0.0.1"})
        EXPECT_FALSE(vpn_direct::is_loopback_target(ip::make_address(a))) << a;
}

// The texts a resolver takes for a loopback address without asking a name server.
TEST(LoopbackTargets, EverySpellingOfTheLoopbackCounts) {
    for (const char* h : {"127.0.0.1",
                          "127.1",
                          "127.0.1",
                          "127.256",
                          "2130706433",
                          "0x7f000001",
                          "0x7f.1",
                          "0177.0.0.1",
                          "0177.0.0.01",
                          "00000000000000177.1",
                          "127.000.000.001",
                          "0",
                          "0.0.0.0",
                          "0x",
                          "127.0.0.1.",
                          " 127.0.0.1 ",
                          "127.0.0.1 x",
                          "127.0.0.1\t",
                          "::1",
                          "[::1]",
                          "::1%lo",
                          "0:0:0:0:0:0:0:1",
                          "::",
                          "::ffff:127.0.0.1",
                          "::FFFF:7F00:1",
                          "localhost",
                          "LOCALHOST.",
                          "localhost..",
                          "a.b.localhost",
                          "localhost.localdomain",
                          "ip6-localhost",
                          "ip6-loopback",
                          "localhost6",
                          "localhost4.localdomain4",
                          "",
                          ".",
                          "  "})
        EXPECT_TRUE(vpn_direct::names_loopback(h)) << "'" << h << "'";
    // The length is passed so that the string keeps its NUL and what follows (9 + 1 + 12 = 22). A
    // C-string resolver stops at the NUL and sees only 127.0.0.1.
    EXPECT_TRUE(vpn_direct::names_loopback(std::string("127.0.0.1\0.example.com", 22)));
    EXPECT_TRUE(vpn_direct::names_loopback(std::string("localhost\0x", 11)));
    for (const char* h : {"128.0.0.1", "10.0.0.1", "192.168.1.1", "0x80.1", "0200.0.0.1", "2147483649", "1.127.0.0",
                          "127.0.0.1.2", "08.0.0.1", "127..1", "::2", "::ffff:10.0.0.1", "2001:db8::1", "example.com",
                          "localhost.example.com", "mylocalhost", "127.0.0.1.nip.io", "0x7g.1"})
        EXPECT_FALSE(vpn_direct::names_loopback(h)) << "'" << h << "'";
}

// A client from another host (the listener on all interfaces) never reaches the loopback services of this
// machine nor those of the exit host, whichever way it names them and whichever road the target takes; the
// SOCKS reply is "not allowed", the HTTP reply 403. Through the exit nothing is asked of it: the exit here is
// being rebuilt, which any other target is told.
TEST(LoopbackTargets, RefusedForAClientOnAnotherHostOnEveryRoad) {
    namespace asio = boost::asio;
    // A real listener on loopback: a target that slipped through would connect and be counted, not
    // fail for some other reason.
    EchoUpstream up;
    const auto port = up.port();
    struct Case {
        std::string request;
        std::string reply;
    };
    // Two replies in a row, since greeting and request go out together: 5, 0 accepts the method,
    // then code 2 says not allowed, with an all-zero IPv4 address and port.
    const std::string refused_socks = bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
    // The name's length travels in a single byte, so a name may have at most 255 characters.
    auto socks_name = [&](const std::string& name) {
        return bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + port_bytes(port);
    };
    const auto forbidden = std::string(proxy_server::kReply403);
    const auto p = std::to_string(port);
    const Case cases[] = {
        {bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port), refused_socks},
        {socks_name("localhost"), refused_socks},
        {bytes({5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0}) + port_bytes(port), refused_socks},
        {bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}) + port_bytes(port),
         refused_socks},
        {socks_name("127.1"), refused_socks},
        {socks_name("0x7f.0.0.1"), refused_socks},
        {socks_name("2130706433"), refused_socks},
        {socks_name("LocalHost."), refused_socks},
        {socks_name("[::1]"), refused_socks},
        {"CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n", forbidden},
        {"GET http://localhost:" + p + "/ HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT [::ffff:127.0.0.1]:" + p + " HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT 0177.0.0.1:" + p + " HTTP/1.1\r\n\r\n", forbidden},
        {"GET http://u@app.localhost:" + p + "/ HTTP/1.1\r\n\r\n", forbidden},
    };
    // The client really connects over loopback; the `false` is what makes the handler treat it as
    // one on another host. The socket is taken by value, so the coroutine owns it, and closing it
    // ends the client's recv_all, which would otherwise wait for its receive limit.
    auto handle = [](asio::ip::tcp::socket s, ProxyShared sh) -> rt::Task<Status> {
        auto r = co_await proxy_server::proxy_handle_conn(s, sh, false);
        s.close();
        co_return r;
    };
    // One thread can play both sides: the connect completes in the listen backlog before accept,
    // and the small request waits in the socket buffer until block_on runs the handler to its end.
    // Only then is the reply read.
    auto run = [&](const ProxyShared& shared, const std::string& request) {
        asio::ip::tcp::acceptor acceptor(rt::executor(), {asio::ip::address_v4::loopback(), 0});
        RawClient client(acceptor.local_endpoint().port());
        auto server = acceptor.accept();
        client.send(request);
        auto done = rt::block_on(handle(std::move(server), shared));
        return std::pair{client.recv_all(), done ? std::string("success") : done.error()};
    };
    rt::CancelToken exit_token;
    ProxyShared direct;
    ProxyShared through_exit;
    through_exit.relay.egress = std::make_shared<SshEgress>(SshConnectParams{}, nullptr, nullptr, exit_token);
    for (const auto* road : {&direct, &through_exit}) {
        SCOPED_TRACE(road == &direct ? "direct" : "through the exit");
        for (const auto& c : cases) {
            auto [reply, error] = run(*road, c.request);
            EXPECT_EQ(reply, c.reply) << c.request;
            // The error text is checked besides the reply because it proves the reason. On the
            // exit road it also shows that the loopback check comes before the egress is asked,
            // which would have reported that it is reconnecting.
            EXPECT_NE(error.find("is a loopback address, refused for a client on another host"), std::string::npos)
                << c.request << ": " << error;
        }
    }
    // Covers both roads: no target was dialled first and refused afterwards.
    EXPECT_EQ(up.connections(), 0u);
    // The exit road itself stands open to the client for other targets.
    auto [reply, error] = run(through_exit, "CONNECT 192.0.2.1:" + p + " HTTP/1.1\r\n\r\n");
    // 502 instead of 403 shows that the refusals above come from the target, not from the road.
    EXPECT_EQ(reply, std::string(proxy_server::kReply502));
    EXPECT_EQ(error, "VPN egress is reconnecting");
    exit_token.cancel();
}
