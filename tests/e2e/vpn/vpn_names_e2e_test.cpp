// The program's own proxy with a direct egress, its name lookups made by the system resolver in the test's own
// namespaces, whose name server on loopback never answers most names: while 30 clients wait for names that get no
// answer, curl fetches through the proxy by address and by a name that resolves as quickly as ever, and the waiting
// clients get their failure reply when the resolver gives up instead of holding anyone up.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "support/answers.hpp"
#include "support/named_connects.hpp"
#include "support/private_resolver.hpp"
#include "support/relay_flood.hpp"
#include "support/stub_name_server.hpp"
#include "vpn_support.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

// The resolver's own wait for a silent name (timeout 3 s, 2 attempts, one server); the shorter deadline the
// test sets gives way to it.
constexpr auto kResolverGivesUp = 6000ms;
constexpr auto kShorterDeadline = 3000ms;
constexpr int kSlow = 30;

}  // namespace

TEST(VpnProxyNames, FetchesByAddressAndByNameAreQuickWhileThirtyNamesWaitAndTheWaitingFailAtTheDeadline) {
    if (auto why = PrivateResolver::unavailable()) GTEST_SKIP() << *why;
    PrivateResolver world("nameserver 127.0.0.1\noptions timeout:3 attempts:2\n");
    TempDir dir;
    FileServers servers(dir);
    const std::string body = random_bytes(64 * 1024 + 5, 11);
    write_file(servers.root() / "blob.bin", body);
    ASSERT_TRUE(servers.ready());
    StubNameServer dns;
    SignedInDesktop s({{"ORVTERMINAL_TEST_PROXY_LOOKUP_MS", std::to_string(kShorterDeadline.count())}});
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    Value config = {{"listenHost", "127.0.0.1"}, {"port", 0}, {"egress", {{"type", "direct"}}}};
    auto started = h.call("vpn_start", {{"config", config}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    const auto addr = started["ok"]["listenAddr"].get<std::string>();
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

    const auto asked = std::chrono::steady_clock::now();
    ClientSockets waiting;
    for (int i = 0; i < kSlow; ++i)
        waiting.add(connect_from(port, "127.0.0.2", socks_by_name(fmt::format("slow{}.test", i), servers.http_port())));
    ASSERT_TRUE(poll_until([&] { return dns.silent_names() >= kSlow; }, 5s)) << dns.silent_names();

    // How long each fetch took until its transfer could begin: the proxy's part, without curl's own start.
    const auto by_address = fmt::format("http://127.0.0.1:{}/blob.bin", servers.http_port());
    const auto by_name = fmt::format("http://files.ok.test:{}/blob.bin", servers.http_port());
    struct Road {
        const char* name;
        std::vector<std::string> args;
    };
    const Road roads[] = {
        {"socks5 to an address", {"--socks5", addr, by_address}},
        {"socks5 to a name", {"--socks5-hostname", addr, by_name}},
        {"connect tunnel to a name", {"-p", "-x", "http://" + addr, by_name}},
        {"http forward to a name", {"-x", "http://" + addr, by_name}},
    };
    for (const auto& road : roads) {
        auto args = road.args;
        args.insert(args.begin(), {"-o", "-", "-w", "\n%{time_pretransfer}"});
        auto r = curl(args);
        ASSERT_EQ(r.exit_code, 0) << road.name << ": " << r.err;
        const auto cut = r.out.rfind('\n');
        EXPECT_TRUE(r.out.substr(0, cut) == body) << road.name << ": body of " << cut << " bytes";
        EXPECT_LT(std::stod(r.out.substr(cut + 1)), 1.0) << road.name;
    }
    EXPECT_GE(dns.answered_names(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kResolverGivesUp);

    // The waiting clients are answered with SOCKS5's "host unreachable" once the resolver gives up.
    for (int fd : waiting.all()) EXPECT_EQ(socks_reply_within(fd, kResolverGivesUp + 5s), 0x04);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kResolverGivesUp - 500ms);
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
    h.finish();
}
