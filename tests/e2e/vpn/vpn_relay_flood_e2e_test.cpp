// A flood of 10,000 HTTP CONNECTs through the program's own proxy from 128 loopback addresses, to a server
// that accepts and never answers and to one whose backlog is full (dials that get no answer), with a small
// relay cap set for the test: while the flood goes on and holds every place it can, another client's fetches
// through the proxy succeed on both protocols (each new relay of an address holding fewer places ends one of
// an address holding the most), the program's MCP port answers, and the program's descriptors stay within
// the cap's; once the flood and its server have gone they are all given back.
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

constexpr std::size_t kTotal = 400;
constexpr std::size_t kSources = 128;
constexpr std::size_t kFlood = 10'000;

// The MCP port's answer to a request without its bearer ("401"), or curl's failure.
std::string mcp_answer(const TempDir& dir) {
    auto v = orv::json::parse_strict(read_file(dir / "mcp-endpoint.json"));
    if (!v) return "no endpoint";
    auto r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-m", "5", (*v)["url"].get<std::string>()});
    return r.exit_code == 0 ? r.out : fmt::format("curl {}: {}", r.exit_code, r.err);
}

}  // namespace

TEST(VpnRelayFlood, DuringAFloodOfConnectsFromManyAddressesAnotherClientsFetchesSucceed) {
    // The flood's own sockets; a login shell's soft limit is often 1024.
    ASSERT_TRUE(raise_fd_limit(16384)) << "the flood needs 16384 descriptors";
    TempDir dir;
    FileServers servers(dir);
    const std::string body = random_bytes(256 * 1024 + 3, 7);
    write_file(servers.root() / "blob.bin", body);
    ASSERT_TRUE(servers.ready());
    auto silent = std::make_unique<SilentServer>();
    FullBacklog busy;
    TempDir mcp;
    SignedInDesktop s({{"ORVTERMINAL_TEST_PROXY_MAX_RELAYS", std::to_string(kTotal)},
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
        return curl({"-m", "20", road == "socks5" ? "--socks5" : "-x", road == "socks5" ? addr : "http://" + addr,
                     fmt::format("http://127.0.0.1:{}/blob.bin", servers.http_port())});
    };
    // A first fetch, so that what the program sets up once for relays is counted before.
    EXPECT_EQ(fetch("socks5").exit_code, 0);
    const auto fds = open_fd_count(h.pid());
    // The relays' two sockets each, those of relays still winding down after they gave way, the watch of each
    // client whose dial still waits (the flood's dials never get an answer), and a little room for the starts
    // and the fetches.
    const auto most_fds = fds + 2 * (kTotal + kTotal / 8 + 1) + kTotal + 64;

    std::size_t rounds = 0, during = 0, peak = 0;
    {
        ConnectFlood flood(port, {silent->port(), busy.port()}, kSources, kFlood);
        const auto until = std::chrono::steady_clock::now() + 180s;
        // Fetch after fetch on both protocols while the flood is sent, and a few more while it holds its relays.
        for (std::size_t after = 0; after < 3 && std::chrono::steady_clock::now() < until; ++rounds) {
            const bool sending = !flood.sent_all();
            for (const char* road : {"socks5", "http"}) {
                auto got = fetch(road);
                EXPECT_EQ(got.exit_code, 0) << road << " in round " << rounds << ": " << got.err;
                EXPECT_TRUE(got.out == body) << road << ": body of " << got.out.size() << " bytes";
                peak = std::max(peak, open_fd_count(h.pid()));
            }
            if (sending)
                ++during;
            else
                ++after;
        }
        ASSERT_TRUE(flood.sent_all()) << "the flood was not sent in time";
        EXPECT_GE(during, 1u);
        EXPECT_EQ(mcp_answer(mcp), "401");
        const auto t = flood.tally();
        EXPECT_EQ(t.sent, kFlood);
        EXPECT_EQ(t.other, 0u);
        // The flood holds as many relays as the cap allows (a few may still be winding down) and the rest
        // were ended to make room.
        const auto tally = fmt::format("opened {} refused {} timed out {} ended {} of {}; {} rounds, {} during",
                                       t.opened, t.refused, t.timed_out, t.ended, t.sent, rounds, during);
        EXPECT_TRUE(h.wait_until([&] { return flood.open() <= kTotal; }, 10s)) << flood.open() << ": " << tally;
        EXPECT_GE(flood.open(), kTotal - 2 * kSources) << tally;
        EXPECT_LE(peak, most_fds) << fds << " -> " << peak << " for " << kTotal << " relays";
        RecordProperty("tally", tally);
    }
    // The flood's clients have gone, and so has the silent server: every relay ends (a dial that gets no
    // answer at its limit) and gives its descriptors back.
    silent.reset();
    EXPECT_TRUE(h.wait_until([&] { return open_fd_count(h.pid()) <= fds; }, 40s))
        << fds << " -> " << open_fd_count(h.pid());
    auto again = fetch("http");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(again.out == body);
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}
