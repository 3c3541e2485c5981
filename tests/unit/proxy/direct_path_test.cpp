// The parts of the physical uplink and the DIRECT path that need no network: the DNS query and reply format,
// the resolver list, the cache's TTL, which adapters count as tunnels, the choice among adapters and routes,
// and how concurrent captures settle in the holder.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "core/runtime.hpp"
#include "services/proxy/direct_dns.hpp"
#include "services/proxy/physical_uplink.hpp"
#include "support/log_capture.hpp"
#include "support/tun_net.hpp"

namespace asio = boost::asio;
using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

Ipv4Address ip(const char* text) { return asio::ip::make_address_v4(text); }

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// A reply header for id 7 with the given counts, flags QR|RD|RA and response code `rcode`.
std::vector<std::uint8_t> header(int questions, int answers, int rcode = 0, int id = 7) {
    return bytes({id >> 8, id & 0xff, 0x81, 0x80 | rcode, 0, questions, 0, answers, 0, 0, 0, 0});
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The question "a.b" A IN.
const std::vector<std::uint8_t> kQuestion = bytes({1, 'a', 1, 'b', 0, 0, 1, 0, 1});

// An answer with a compression pointer to offset 12, of `type`, TTL `ttl` and `data`.
std::vector<std::uint8_t> answer(int type, std::uint32_t ttl, const std::vector<std::uint8_t>& data) {
    auto out = bytes({0xc0, 12, 0, type, 0, 1, int(ttl >> 24), int((ttl >> 16) & 0xff), int((ttl >> 8) & 0xff),
                      int(ttl & 0xff), 0, int(data.size())});
    append(out, data);
    return out;
}

std::string outcome(const Result<DnsAnswer>& r) {
    if (!r) return r.error();
    std::string out;
    for (const auto& a : r->addresses) out += a.to_string() + " ";
    return out + "ttl:" + std::to_string(r->ttl);
}

UplinkCandidate candidate(const std::string& name, std::uint32_t index, const char* address,
                          std::optional<const char*> gateway = std::nullopt) {
    UplinkCandidate c;
    c.name = name;
    c.if_index = index;
    c.up = true;
    c.metric_known = true;
    c.ipv4 = ip(address);
    if (gateway) c.gateway = ip(*gateway);
    return c;
}

std::string chosen(const Result<PhysicalUplink>& r) {
    if (!r) return r.error();
    return r->name + " " + r->local_ipv4.to_string() + " gw:" + (r->gateway ? r->gateway->to_string() : "none");
}

PhysicalUplink uplink(const std::string& name, const char* gateway = "192.168.1.1") {
    return PhysicalUplink{name, {ip("192.168.1.1")}, 4, ip("192.168.1.20"), ip(gateway)};
}

}  // namespace

TEST(DnsQuery, IsOneRecursiveAQuestionWithTheNameAsGiven) {
    const auto expected = bytes({0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 'e', 'x',
                                 'a',  'm',  'p',  'l',  'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01});
    EXPECT_EQ(*vpn_direct::build_dns_query(1, "example.com"), expected);
    EXPECT_EQ(*vpn_direct::build_dns_query(1, "example.com.."), expected);
    auto mixed = *vpn_direct::build_dns_query(0xabcd, "Shop.Example.com");
    EXPECT_EQ(mixed[0], 0xab);
    EXPECT_EQ(mixed[1], 0xcd);
    EXPECT_EQ(std::string(mixed.begin() + 13, mixed.begin() + 17), "Shop");

    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(62, 'd');  // 254 bytes
    const std::pair<std::string, std::string> refused[] = {
        {"", "invalid DNS name ''"},
        {"...", "invalid DNS name ''"},
        {long_name, "invalid DNS name '" + long_name + "'"},
        {"a..b", "invalid DNS label in 'a..b'"},
        {std::string(64, 'x') + ".com", "invalid DNS label in '" + std::string(64, 'x') + ".com'"},
    };
    for (const auto& [name, error] : refused) {
        auto q = vpn_direct::build_dns_query(1, name);
        ASSERT_FALSE(q) << name;
        EXPECT_EQ(q.error(), error);
    }
    EXPECT_TRUE(vpn_direct::build_dns_query(1, long_name.substr(1)));  // 253 bytes is the longest name
}

TEST(DnsReply, IsCheckedInOrderAndGivesTheAAnswersWithTheirSmallestTtl) {
    auto two_a = header(1, 3);
    append(two_a, kQuestion);
    append(two_a, answer(5, 30, bytes({1, 'c', 0})));  // a CNAME is skipped
    append(two_a, answer(1, 300, bytes({192, 0, 2, 1})));
    append(two_a, answer(1, 120, bytes({192, 0, 2, 2})));

    auto cname_only = header(1, 1);
    append(cname_only, kQuestion);
    append(cname_only, answer(5, 30, bytes({1, 'c', 0})));

    auto short_data = header(1, 1);
    append(short_data, kQuestion);
    auto cut = answer(1, 60, bytes({192, 0, 2, 1}));
    cut.pop_back();
    append(short_data, cut);

    auto question_cut = header(1, 0);
    append(question_cut, bytes({1, 'a', 0, 0, 1}));

    auto name_runs_out = header(1, 0);
    append(name_runs_out, bytes({1, 'a'}));

    auto label_beyond = header(1, 0);
    append(label_beyond, bytes({9, 'a', 'b'}));

    auto pointer_cut = header(1, 0);
    append(pointer_cut, bytes({0xc0}));

    auto no_qr = header(0, 0);
    no_qr[2] = 0x01;

    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {bytes({0, 7, 0x81, 0x80}), "dns response too short"},
        {header(0, 0, 0, 8), "dns response id mismatch"},
        {no_qr, "dns response missing QR bit"},
        {header(0, 0, 3), "dns rcode 3"},
        {header(0, 0, 5), "dns rcode 5"},
        {question_cut, "dns response truncated"},
        {name_runs_out, "dns name truncated"},
        {label_beyond, "dns response truncated"},
        {pointer_cut, "dns response truncated"},
        {short_data, "dns response truncated"},
        {header(0, 0), "ttl:0"},
        {cname_only, "ttl:0"},
        {two_a, "192.0.2.1 192.0.2.2 ttl:120"},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(outcome(vpn_direct::parse_dns_response(reply, 7)), expected);
}

TEST(DnsServers, AreTheUplinksThenBothPublicResolversEachOnce) {
    auto text = [](const PhysicalUplink& u) {
        std::string out;
        for (const auto& ep : vpn_direct::dns_servers_for(u)) out += ep.address().to_string() + ":53 ";
        return out;
    };
    PhysicalUplink none;
    EXPECT_EQ(text(none), "223.5.5.5:53 8.8.8.8:53 ");
    PhysicalUplink own;
    own.dns_servers = {ip("8.8.8.8"), ip("192.168.1.1")};
    EXPECT_EQ(text(own), "8.8.8.8:53 192.168.1.1:53 223.5.5.5:53 ");
    for (const auto& ep : vpn_direct::dns_servers_for(own)) EXPECT_EQ(ep.port(), 53);
}

TEST(DnsCacheTtl, IsKeptBetweenTenSecondsAndTenMinutes) {
    const std::pair<std::uint32_t, long> table[] = {{0, 10}, {9, 10}, {10, 10}, {60, 60}, {600, 600}, {86400, 600}};
    for (auto [ttl, seconds] : table) EXPECT_EQ(vpn_direct::cache_ttl(ttl).count(), seconds) << ttl;
}

TEST(DnsIds, CountUpAndWrapAround) {
    const auto a = vpn_direct::next_dns_id();
    const auto b = vpn_direct::next_dns_id();
    EXPECT_EQ(std::uint16_t(a + 1), b);
    for (int i = 0; i < 65535; ++i) (void)vpn_direct::next_dns_id();
    EXPECT_EQ(vpn_direct::next_dns_id(), b);  // 65536 ids later: the same one
}

TEST(TunnelAdapter, IsKnownByTheHelpersDeviceNameOrATunnelLikeNameNeverByTheAddressAlone) {
    const std::tuple<const char*, const char*, TunnelVerdict> table[] = {
        {"ottun0", "10.0.0.33", TunnelVerdict::TunnelSubnet},
        {"OTTUN3", "192.0.2.9", TunnelVerdict::TunnelSubnet},
        {"TUN0", "192.168.5.2", TunnelVerdict::TunnelName},
        {"utun3", "192.168.5.2", TunnelVerdict::TunnelName},
        {"MyWintunAdapter", "192.168.5.2", TunnelVerdict::TunnelName},
        {"my-ottun", "192.168.5.2", TunnelVerdict::TunnelName},
        {"xtun1", "192.168.5.2", TunnelVerdict::NotTunnel},
        {"Ethernet", "192.168.5.2", TunnelVerdict::NotTunnel},
        // A home LAN numbered 10.0.0.x is an uplink like any other.
        {"eth0", "10.0.0.7", TunnelVerdict::NotTunnel},
        {"wlan0", "10.0.1.7", TunnelVerdict::NotTunnel},
    };
    for (const auto& [name, address, verdict] : table)
        EXPECT_EQ(vpn_direct::is_tunnel_adapter(name, ip(address)), verdict) << name;
}

TEST(UsableIpv4, LeavesOutUnspecifiedBroadcastLoopbackMulticastAndLinkLocal) {
    for (const char* bad :
         {"0.0.0.0", "255.255.255.255", "127.0.0.1", "127.9.9.9", "224.0.0.1", "239.255.255.255", "169.254.10.1"})
        EXPECT_FALSE(vpn_direct::usable_ipv4(ip(bad))) << bad;
    for (const char* good : {"192.168.1.2", "10.0.0.7", "240.0.0.1", "169.253.0.1", "100.64.2.2"})
        EXPECT_TRUE(vpn_direct::usable_ipv4(ip(good))) << good;
}

TEST(UplinkChoice, RanksByMetricThenIndexAddressAndGatewayAndSkipsWhatCannotCarry) {
    auto wifi = candidate("wlan0", 3, "192.168.1.20");
    wifi.interface_metric = 30;
    auto ethernet = candidate("eth0", 2, "192.168.2.20");
    ethernet.interface_metric = 20;
    const std::vector<DefaultRoute> routes{{3, ip("192.168.1.1"), 25}, {2, ip("192.168.2.1"), 5}};
    EXPECT_EQ(chosen(vpn_direct::choose_uplink({wifi, ethernet}, routes)), "eth0 192.168.2.20 gw:192.168.2.1");

    // Tunnel-like by its alias: never chosen, even with the lowest metric.
    auto wintun = candidate("{6F2C}", 1, "192.168.5.2");
    wintun.aliases = {"Office WINTUN"};
    EXPECT_EQ(chosen(vpn_direct::choose_uplink({wintun, wifi}, {{1, ip("192.168.5.1"), 0}, routes[0]})),
              "wlan0 192.168.1.20 gw:192.168.1.1");

    // An interface whose check failed is down: nothing is left.
    auto unverified = wifi;
    unverified.up = false;
    EXPECT_EQ(chosen(vpn_direct::choose_uplink({unverified}, routes)),
              "no physical network interface with an IPv4 address and gateway is up");

    // Without a default route its own gateway serves, ranked last; with neither it is dropped.
    auto own_gateway = candidate("eth1", 1, "192.168.3.20", "192.168.3.1");
    auto neither = candidate("eth2", 5, "192.168.4.20");
    EXPECT_EQ(chosen(vpn_direct::choose_uplink({own_gateway, neither, wifi}, routes)),
              "wlan0 192.168.1.20 gw:192.168.1.1");
    EXPECT_EQ(chosen(vpn_direct::choose_uplink({neither, own_gateway}, {})), "eth1 192.168.3.20 gw:192.168.3.1");

    // An on-link route never gives the gateway; the interface's own then does.
    EXPECT_EQ(chosen(vpn_direct::choose_uplink({own_gateway}, {{1, ip("0.0.0.0"), 1}})),
              "eth1 192.168.3.20 gw:192.168.3.1");

    // Equal metrics: the lower next hop.
    EXPECT_EQ(chosen(vpn_direct::choose_uplink({wifi}, {{3, ip("192.168.1.254"), 10}, {3, ip("192.168.1.1"), 10}})),
              "wlan0 192.168.1.20 gw:192.168.1.1");

    // A link-local address, a loopback or point-to-point interface and index 0 are not eligible.
    auto link_local = wifi;
    link_local.ipv4 = ip("169.254.10.1");
    auto p2p = wifi;
    p2p.point_to_point = true;
    auto loop = wifi;
    loop.loopback = true;
    auto zero = wifi;
    zero.if_index = 0;
    for (const auto& c : {link_local, p2p, loop, zero}) {
        EXPECT_FALSE(vpn_direct::eligible(c));
        EXPECT_FALSE(vpn_direct::choose_uplink({c}, routes));
    }
}

TEST(UplinkHolder, ConcurrentCapturesSettleOnTheLaterStartedOneAndOnlyChangesAreLogged) {
    LogCapture log;
    auto holder = std::make_shared<UplinkHolder>(uplink("eth0"));
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto first = asio::co_spawn(rt::executor(),
                                vpn_direct::capture_physical_network(holder,
                                                                     [gate] {
                                                                         gate.wait();
                                                                         return Result<PhysicalUplink>(uplink("wlan0"));
                                                                     }),
                                asio::use_future);
    ASSERT_TRUE(wait_until([&] { return holder->next_ticket().load() == 1; }, 5s));
    auto second = rt::block_on(
        vpn_direct::capture_physical_network(holder, [] { return Result<PhysicalUplink>(uplink("eth1")); }));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "eth1");
    release.set_value();
    auto late = first.get();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->name, "eth1");  // the later capture's record
    EXPECT_EQ(vpn_direct::current_uplink(*holder).name, "eth1");
    EXPECT_EQ(log.count("[VPN] physical net changed"), 1u);
    EXPECT_TRUE(
        log.contains("[VPN] physical net changed if:eth0->eth1 if_index:4->4 local:192.168.1.20->192.168.1.20 "
                     "gateway:192.168.1.1->192.168.1.1 dns_count:1->1"));

    // The same answer again logs nothing; a failed capture leaves the holder as it was.
    (void)rt::block_on(
        vpn_direct::capture_physical_network(holder, [] { return Result<PhysicalUplink>(uplink("eth1")); }));
    EXPECT_EQ(log.count("[VPN] physical net changed"), 1u);
    auto failed = rt::block_on(
        vpn_direct::capture_physical_network(holder, [] { return Result<PhysicalUplink>(fail("no uplink here")); }));
    EXPECT_EQ(failed.error(), "no uplink here");
    EXPECT_EQ(vpn_direct::current_uplink(*holder).name, "eth1");
    std::shared_lock lock(holder->mutex());
    EXPECT_EQ(holder->sequence(), 3u);
}

TEST(UplinkBinding, NeedsAnInterfaceAndAnAddressAndIsSkippedWhenOff) {
    auto empty = std::make_shared<UplinkHolder>(PhysicalUplink{});
    // Refused before any system call: the descriptor is not even valid.
    auto st = vpn_direct::bind_to_interface(*empty, -1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "physical interface index and source IPv4 must be specified");
    empty->bind_enabled() = false;
    EXPECT_TRUE(vpn_direct::bind_to_interface(*empty, -1));
}

TEST(DefaultNetworkCapture, WaitsOutOurTunnelButNotAnotherVpnAndNamesTheLastReason) {
    struct Case {
        std::vector<Result<PhysicalUplink>> answers;
        std::string outcome;
        std::size_t asked;
    };
    auto own = PhysicalUplink{"ottun0", {}, 9, ip("10.0.0.33"), std::nullopt};
    auto other = PhysicalUplink{"tun1", {}, 8, ip("192.168.9.2"), std::nullopt};
    const std::vector<Case> cases = {
        {{uplink("eth0")}, "eth0", 1},
        {{fail("could not determine the default network interface: Local IP address not found"), own, uplink("eth0")},
         "eth0",
         3},
        {{other, uplink("eth0")},
         "the default route belongs to another VPN/tunnel interface ('tun1') — disconnect it before starting Full VPN "
         "with rules",
         1},
        {{own, own, own},
         "default route still points at the tunnel interface (ottun0 10.0.0.33) — is a previous tunnel still "
         "tearing down? Try again in a few seconds",
         3},
        {{own, own, fail("default interface lo has no usable IPv4 address")},
         "default interface lo has no usable IPv4 address — is a previous tunnel still tearing down? Try again in a "
         "few seconds",
         3},
    };
    for (const auto& c : cases) {
        auto asked = std::make_shared<std::size_t>(0);
        auto answers = c.answers;
        std::function<Result<PhysicalUplink>()> discover = [asked, answers] {
            return answers[std::min((*asked)++, answers.size() - 1)];
        };
        auto r = rt::block_on(vpn_direct::capture_default_network(3, 1ms, discover));
        EXPECT_EQ(r ? r->name : r.error(), c.outcome);
        EXPECT_EQ(*asked, c.asked) << c.outcome;
    }
}
