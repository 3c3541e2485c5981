// A flood of relays through the program's own proxy to a loopback server that accepts and never answers, with
// small caps set for the test: the proxy opens no more relays than its caps and refuses the rest, each silent
// relay costs the program its two sockets, a normal fetch through the proxy and the program's MCP port still
// answer meanwhile, and the flood's relays end at the idle limit, giving their descriptors back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "support/answers.hpp"
#include "support/process_resources.hpp"
#include "support/relay_flood.hpp"
#include "vpn_support.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTotal = 40;
constexpr std::size_t kPerSource = 20;
constexpr auto kIdle = 6000ms;
// Asked for by each flooding address: many times its share.
constexpr std::size_t kAsked = 150;

// The MCP port's answer to a request without its bearer ("401"), or curl's failure.
std::string mcp_answer(const TempDir& dir) {
    auto v = orv::json::parse_strict(read_file(dir / "mcp-endpoint.json"));
    if (!v) return "no endpoint";
    auto r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-m", "5", (*v)["url"].get<std::string>()});
    return r.exit_code == 0 ? r.out : fmt::format("curl {}: {}", r.exit_code, r.err);
}

}  // namespace

TEST(VpnRelayFlood, AFloodOfSilentRelaysIsCappedWhileFetchesAndTheMcpPortAnswerAndDescriptorsStayBounded) {
    TempDir dir;
    FileServers servers(dir);
    const std::string body = random_bytes(256 * 1024 + 3, 7);
    write_file(servers.root() / "blob.bin", body);
    ASSERT_TRUE(servers.ready());
    SilentServer silent;
    TempDir mcp;
    SignedInDesktop s({{"ORVTERMINAL_TEST_PROXY_MAX_RELAYS", std::to_string(kTotal)},
                       {"ORVTERMINAL_TEST_PROXY_MAX_RELAYS_PER_SOURCE", std::to_string(kPerSource)},
                       {"ORVTERMINAL_TEST_PROXY_IDLE_MS", std::to_string(kIdle.count())},
                       {"ORVTERMINAL_TEST_MCP_ENDPOINT_FILE", (mcp / "mcp-endpoint.json").string()}});
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    ASSERT_TRUE(h.wait_until([&] { return mcp_answer(mcp) == "401"; }, 20s)) << mcp_answer(mcp);
    Value config = {{"listenHost", "127.0.0.1"}, {"port", 0}, {"egress", {{"type", "direct"}}}};
    auto started = h.call("vpn_start", {{"config", config}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    const auto addr = started["ok"]["listenAddr"].get<std::string>();
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    const auto fetch = [&](const std::string& road) {
        return curl({road == "socks5" ? "--socks5" : "-x", road == "socks5" ? addr : "http://" + addr,
                     fmt::format("http://127.0.0.1:{}/blob.bin", servers.http_port())});
    };
    // A first fetch, so that what the program sets up once for relays is counted before.
    EXPECT_EQ(fetch("socks5").exit_code, 0);
    const auto fds = open_fd_count(h.pid());

    // One flooding address gets its share and no more.
    RelayFlood flood;
    EXPECT_EQ(flood.add(port, "127.0.0.2", silent.port(), kAsked), kPerSource);
    ASSERT_TRUE(h.wait_until([&] { return silent.held() == kPerSource; }, 10s)) << silent.held();
    // Meanwhile another client fetches through the proxy, on both protocols, and the MCP port answers.
    for (const char* road : {"socks5", "http"}) {
        auto got = fetch(road);
        EXPECT_EQ(got.exit_code, 0) << road << ": " << got.err;
        EXPECT_TRUE(got.out == body) << road << ": body of " << got.out.size() << " bytes";
    }
    EXPECT_EQ(mcp_answer(mcp), "401");
    // A second flooding address takes what is left of the total; then even a new client is refused, with
    // the protocol's own reply, while the MCP port still answers.
    EXPECT_EQ(flood.add(port, "127.0.0.3", silent.port(), kAsked), kTotal - kPerSource);
    EXPECT_EQ(flood.odd(), 0u);
    ASSERT_TRUE(h.wait_until([&] { return silent.held() == kTotal; }, 10s)) << silent.held();
    EXPECT_EQ(ask_relay(port, "127.0.0.1", silent.port()).rep, 0x01);
    auto refused = curl({"-p", "-x", "http://" + addr, fmt::format("http://127.0.0.1:{}/", silent.port())});
    EXPECT_NE(refused.err.find("503"), std::string::npos) << refused.err;
    EXPECT_EQ(silent.held(), kTotal);
    EXPECT_EQ(mcp_answer(mcp), "401");
    // Each silent relay holds its two sockets in the program (a little room for the refused ones going).
    const auto during = open_fd_count(h.pid());
    EXPECT_LE(during, fds + 2 * kTotal + 16) << fds << " -> " << during << " for " << kTotal << " relays";

    // Silent past the idle limit, every relay of the flood ends at both ends and gives its descriptors back.
    EXPECT_TRUE(h.wait_until([&] { return flood.closed() == flood.size(); }, kIdle + 10s)) << flood.closed();
    EXPECT_TRUE(h.wait_until([&] { return silent.ended() == kTotal; }, 10s)) << silent.ended();
    EXPECT_TRUE(h.wait_until([&] { return open_fd_count(h.pid()) <= fds; }, 10s))
        << fds << " -> " << open_fd_count(h.pid());
    auto again = fetch("socks5");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(again.out == body);
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}
