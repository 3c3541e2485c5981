// The tunnel helper's own logic: option checks, addresses and networks, packet rewrites, DNS answers, the
// uplink choice, the route command runner (against a stand-in `ip`) and the stop token.
#include <net/if.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bypass_refresh/route_runner.hpp"
#include "bypass_refresh/routes.hpp"
#include "cli.hpp"
#include "engine/dns.hpp"
#include "engine/packet.hpp"
#include "log.hpp"
#include "stop_token.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace ottun;
using namespace std::chrono_literals;

namespace {

Ipv4 v4(const char* text) { return *Ipv4::parse(text); }
BypassCidr net(const char* text) { return *BypassCidr::parse(text); }

Cli cli_with(std::string proxy) {
    Cli cli;
    cli.proxy = std::move(proxy);
    return cli;
}

TEST(TunHelperConfig, ChecksProxyDnsAndBypassInOrder) {
    struct Case {
        std::string proxy, dns, dns_addr;
        std::vector<std::string> bypass;
        std::string error;  // empty: accepted
    };
    std::vector<Case> cases = {
        {"socks5://127.0.0.2:1080", "virtual", "8.8.8.8", {}, ""},
        {"socks5://[::1]:1080", "tcp", "1.1.1.1", {}, ""},
        {"socks5://10.0.0.5:1080", "virtual", "8.8.8.8", {}, "--proxy must be a loopback address, got 10.0.0.5:1080"},
        {"socks5://127.0.0.1:1", "TCP", "8.8.8.8", {}, "invalid --dns 'TCP'"},
        {"socks5://127.0.0.1:1", "virtual", "x", {}, "invalid --dns-addr 'x' (must be an IP)"},
        {"socks5://10.0.0.5:1", "TCP", "x", {}, "--proxy must be a loopback address, got 10.0.0.5:1"},
        {"socks5://127.0.0.1:1", "overtcp", "8.8.8.8", {"203.0.113.7/32", "nope"}, "invalid --bypass CIDR 'nope'"},
        {"127.0.0.1:1080", "virtual", "8.8.8.8", {}, "invalid --proxy '127.0.0.1:1080': relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto cli = cli_with(c.proxy);
        cli.dns = c.dns;
        cli.dns_addr = c.dns_addr;
        cli.bypass = c.bypass;
        auto config = build_config(cli, std::nullopt);
        if (c.error.empty()) {
            EXPECT_TRUE(config.has_value()) << c.proxy << ": " << config.error();
        } else {
            ASSERT_FALSE(config.has_value()) << c.proxy;
            EXPECT_EQ(config.error(), c.error);
        }
    }
}

TEST(TunHelperConfig, KeepsBypassOrderSessionCapAndTakesCredentialsOutsideTheUrl) {
    auto cli = cli_with("socks5://127.0.0.1:41080");
    cli.bypass = {"203.0.113.7/32", "198.51.100.0/24"};
    cli.max_sessions = 0;
    cli.dns = "over-tcp";
    auto config = build_config(cli, std::string("alice:pa:ss"));
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->bypass.size(), 2u);
    EXPECT_EQ(config->bypass[0].text(), "203.0.113.7");
    EXPECT_EQ(config->bypass[1].text(), "198.51.100.0/24");
    EXPECT_EQ(config->engine.bypass, config->bypass);
    EXPECT_EQ(config->engine.max_sessions, 0u);
    EXPECT_EQ(config->engine.dns, DnsStrategy::OverTcp);
    EXPECT_EQ(config->engine.proxy.username, "alice");
    EXPECT_EQ(config->engine.proxy.password, "pa:ss");
    EXPECT_EQ(mask_proxy_url("socks5://bob:secret@127.0.0.1:1080"), "socks5://***@127.0.0.1:1080");
    EXPECT_EQ(mask_proxy_url("socks5://127.0.0.1:1080"), "socks5://127.0.0.1:1080");
}

TEST(TunHelperNetworks, ParsesPrintsAndJudgesAddresses) {
    EXPECT_EQ(net("203.0.113.7/32").text(), "203.0.113.7");
    EXPECT_EQ(net("203.0.113.7").prefix, 32);
    EXPECT_EQ(net("10.8.0.0/16").text(), "10.8.0.0/16");
    EXPECT_EQ(net("2001:db8::/32").text(), "2001:db8::/32");
    EXPECT_FALSE(BypassCidr::parse("10.8.0.1/16").has_value());
    EXPECT_FALSE(BypassCidr::parse("10.8.0.0/33").has_value());
    EXPECT_FALSE(BypassCidr::parse("10.8.0.0/").has_value());
    for (const char* bad : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "224.0.0.5", "239.1.1.1", "169.254.0.1"}) {
        EXPECT_FALSE(usable_gateway(v4(bad))) << bad;
    }
    for (const char* good : {"192.168.1.1", "10.0.0.1", "10.0.0.33", "223.255.255.254", "169.253.0.1"}) {
        EXPECT_TRUE(usable_gateway(v4(good))) << good;
    }
    // The tunnel is known by its name and index, so a LAN numbered 10.0.0.0/24 is an uplink like any other.
    EXPECT_TRUE(usable_local(v4("10.0.0.33")));
}

TEST(TunHelperPackets, RewritesKeepEveryChecksumValid) {
    std::vector<std::uint8_t> payload{'h', 'e', 'l', 'l', 'o'};
    auto packet = engine::build_udp(v4("10.0.0.33"), 40000, v4("198.18.0.1"), 53, payload);
    auto view = engine::parse_ipv4(packet);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->protocol, engine::kUdp);
    EXPECT_EQ(view->src_port, 40000);
    EXPECT_EQ(view->dst_port, 53);
    auto valid = [](std::span<const std::uint8_t> p, const engine::Ipv4View& v) {
        if (engine::internet_checksum(p.subspan(0, v.header_len)) != 0) return false;
        std::uint32_t pseudo = 0;
        for (int i = 12; i < 20; i += 2) pseudo += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
        pseudo += v.protocol;
        pseudo += static_cast<std::uint32_t>(v.total_len - v.header_len);
        return engine::internet_checksum(p.subspan(v.header_len, v.total_len - v.header_len), pseudo) == 0;
    };
    EXPECT_TRUE(valid(packet, *view));
    engine::rewrite(packet, *view, v4("10.0.0.2"), 1024, v4("10.0.0.1"), 7);
    auto after = engine::parse_ipv4(packet);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->src, v4("10.0.0.2"));
    EXPECT_EQ(after->dst_port, 7);
    EXPECT_TRUE(valid(packet, *after));
    // Truncated, fragments and other versions are not taken for whole packets.
    EXPECT_FALSE(engine::parse_ipv4(std::span<const std::uint8_t>(packet.data(), 19)).has_value());
    packet[6] |= 0x20;  // more fragments
    EXPECT_TRUE(engine::parse_ipv4(packet)->fragment);
    packet[0] = 0x65;
    EXPECT_FALSE(engine::parse_ipv4(packet).has_value());
}

std::vector<std::uint8_t> query(const std::string& name, std::uint16_t type) {
    std::vector<std::uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    return q;
}

TEST(TunHelperDns, VirtualPoolAnswersNamesWithStableFakeAddresses) {
    auto q = query("Svc.Test", engine::kTypeA);
    auto parsed = engine::parse_dns_query(q);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name, "svc.test");
    engine::VirtualPool pool;
    auto a = pool.address_for("svc.test");
    EXPECT_TRUE(engine::VirtualPool::contains(a));
    EXPECT_NE(a, engine::VirtualPool::kResolver);
    EXPECT_EQ(pool.address_for("svc.test"), a);
    EXPECT_NE(pool.address_for("other.test"), a);
    EXPECT_EQ(pool.name_of(a), "svc.test");
    EXPECT_FALSE(engine::VirtualPool::contains(v4("198.20.0.1")));

    auto answer = engine::build_dns_answer(q, *parsed, a, 1);
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[2] & 0x80, 0x80);  // a response
    EXPECT_EQ(answer[7], 1);            // one answer
    EXPECT_EQ(std::vector<std::uint8_t>(answer.end() - 4, answer.end()),
              (std::vector<std::uint8_t>{a.octet(0), a.octet(1), a.octet(2), a.octet(3)}));
    auto empty = engine::build_dns_answer(q, *parsed, std::nullopt, 1);
    EXPECT_EQ(empty[7], 0);
    EXPECT_EQ(empty.size(), q.size());
    // A response, a message without exactly one question, or a cut-off name is no query.
    auto response = q;
    response[2] |= 0x80;
    EXPECT_FALSE(engine::parse_dns_query(response).has_value());
    auto two = q;
    two[5] = 2;
    EXPECT_FALSE(engine::parse_dns_query(two).has_value());
    EXPECT_FALSE(engine::parse_dns_query(std::span<const std::uint8_t>(q.data(), 16)).has_value());
}

TEST(TunHelperUplink, TunnelNamesAreNeverUplinks) {
    for (const char* name : {"WINTUN", "my-WinTun-1", "ottun0", "OTTUN3", "TUN0", "tun5", "utun3"}) {
        EXPECT_TRUE(is_tunnel_interface(name)) << name;
    }
    for (const char* name : {"Ethernet 2", "Wi-Fi", "Intune", "eth0", "wlp3s0"}) {
        EXPECT_FALSE(is_tunnel_interface(name)) << name;
    }
}

AdapterInfo adapter(std::string name, std::uint32_t index, const char* ip, std::optional<std::uint32_t> metric = 0) {
    AdapterInfo a;
    a.name = std::move(name);
    a.if_index = index;
    a.up = true;
    a.ipv4 = v4(ip);
    a.interface_metric = metric;
    return a;
}

RouteRow default_route(std::uint32_t index, const char* gw, std::uint32_t metric) {
    RouteRow r;
    r.if_index = index;
    r.next_hop = v4(gw);
    r.metric = metric;
    r.live = true;
    return r;
}

TEST(TunHelperUplink, PicksTheCheapestDefaultRouteOfARealAdapter) {
    std::vector<AdapterInfo> adapters{adapter("eth0", 12, "192.168.1.5", 25), adapter("eth1", 7, "10.20.0.5", 10)};
    std::vector<RouteRow> routes{default_route(12, "192.168.1.1", 25), default_route(7, "10.20.0.1", 35)};
    auto up = pick_physical_uplink(adapters, routes);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->if_index, 7u);  // 45 against 50
    EXPECT_EQ(up->metric, 45u);
    routes[1].metric = 40;  // equal totals: the lower index
    EXPECT_EQ(pick_physical_uplink(adapters, routes)->if_index, 7u);

    // A link-local default route does not count; the adapter's own gateway stands in, behind every known metric.
    std::vector<AdapterInfo> two{adapter("eth0", 3, "192.168.1.5"), adapter("eth1", 4, "10.0.0.33")};
    two[0].gateway = v4("192.168.1.1");
    std::vector<RouteRow> rows{default_route(3, "169.254.1.1", 1), default_route(4, "10.0.0.1", 100)};
    up = pick_physical_uplink(two, rows);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->if_index, 4u);  // a LAN on 10.0.0.0/24 is an uplink
    rows.pop_back();
    up = pick_physical_uplink(two, rows);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->gateway, v4("192.168.1.1"));
    EXPECT_EQ(up->metric, std::numeric_limits<std::uint64_t>::max());

    // Down, loopback, link-local or tunnel adapters and the engine's own device make no offer.
    std::vector<AdapterInfo> none{adapter("ottun0", 9, "10.0.0.33"), adapter("eth9", 10, "169.254.10.20"),
                                  adapter("eth8", 11, "192.168.7.2")};
    none[2].up = false;
    std::vector<RouteRow> their{default_route(9, "10.0.0.1", 0), default_route(10, "192.168.9.1", 0),
                                default_route(11, "192.168.7.1", 0)};
    EXPECT_FALSE(pick_physical_uplink(none, their).has_value());
    EXPECT_FALSE(pick_physical_uplink({}, {}).has_value());
    std::vector<AdapterInfo> engine_dev{adapter("custom", 20, "192.168.50.2")};
    std::vector<RouteRow> engine_routes{default_route(20, "192.168.50.1", 0)};
    set_tunnel_if_index(20);
    EXPECT_FALSE(pick_physical_uplink(engine_dev, engine_routes).has_value());
    set_tunnel_if_index(0);
    EXPECT_TRUE(pick_physical_uplink(engine_dev, engine_routes).has_value());
}

TEST(TunHelperRoutes, RefusesKeysThatMustNeverBeWrittenAndBuildsIpArguments) {
    std::uint32_t lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    for (const char* gw : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "224.0.0.5", "169.254.0.1"}) {
        auto args = route_command_args("add", RouteKey{net("203.0.113.7/32"), lo, v4(gw)});
        ASSERT_FALSE(args.has_value()) << gw;
        EXPECT_EQ(args.error(), "refusing invalid bypass route cidr:203.0.113.7 if_index:" + std::to_string(lo));
    }
    EXPECT_EQ(route_command_args("add", RouteKey{net("203.0.113.7/32"), 0, v4("192.168.1.1")}).error(),
              "refusing invalid bypass route cidr:203.0.113.7 if_index:0");
    EXPECT_EQ(route_command_args("add", RouteKey{net("2001:db8::1"), lo, v4("192.168.1.1")}).error(),
              "refusing invalid bypass route cidr:2001:db8::1 if_index:" + std::to_string(lo));
    EXPECT_FALSE(route_command_args("add", RouteKey{net("0.0.0.0/0"), lo, v4("192.168.1.1")}).has_value());

    RouteKey key{net("10.8.0.0/16"), lo, v4("192.168.1.1")};
    EXPECT_EQ(*route_command_args("add", key),
              (std::vector<std::string>{"append", "10.8.0.0/16", "via", "192.168.1.1", "dev", "lo", "metric", "1",
                                        "proto", "static"}));
    EXPECT_EQ(route_command_args("change", key)->at(0), "change");
    EXPECT_EQ(route_command_args("change", key)->size(), 10u);
    EXPECT_EQ(
        *route_command_args("delete", key),
        (std::vector<std::string>{"delete", "10.8.0.0/16", "via", "192.168.1.1", "dev", "lo", "proto", "static"}));
    EXPECT_EQ(key.debug_text(), "(10.8.0.0/16, " + std::to_string(lo) + ", 192.168.1.1)");
}

// A stand-in `ip` first on PATH: what each run does is set by the test through a file.
class RouteRunner : public ::testing::Test {
protected:
    void SetUp() override {
        old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        orv::testing::write_file(bin_ / "ip",
                                 "#!/bin/sh\necho \"$*\" >> " + calls().string() + "\n. " + script().string() + "\n");
        fs::permissions(bin_ / "ip", fs::perms::owner_all);
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
        key_ = RouteKey{net("203.0.113.7/32"), ::if_nametoindex("lo"), v4("192.168.1.1")};
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
    // Until the stand-in has been started (it logs its arguments first).
    void wait_for_call() const {
        while (!fs::exists(calls())) std::this_thread::sleep_for(5ms);
    }
    void behave(const std::string& body) { orv::testing::write_file(script(), body); }
    fs::path calls() const { return dir_.path() / "calls"; }
    fs::path script() const { return dir_.path() / "script.sh"; }
    std::string prefix(const std::string& verb) const {
        return "route " + verb + " 203.0.113.7/32 via 192.168.1.1 dev lo ";
    }

    orv::testing::TempDir dir_;
    fs::path bin_;
    std::string old_path_;
    RouteKey key_;
};

TEST_F(RouteRunner, ReportsOutputsOfAFailedCommandTrimmed) {
    struct Case {
        std::string body, verb, error;
    };
    std::vector<Case> cases = {
        {"exit 0\n", "add", ""},
        {"echo '  RTNETLINK answers: File exists ' >&2; echo out; exit 2\n", "add",
         "metric 1 proto static failed: RTNETLINK answers: File exists"},
        {"echo '  only stdout  '; exit 1\n", "change", "metric 1 proto static failed: only stdout"},
        {"exit 1\n", "delete", "proto static failed: "},
    };
    for (const auto& c : cases) {
        behave(c.body);
        StopToken token;
        auto st = run_route_command(c.verb, key_, &token);
        if (c.error.empty()) {
            EXPECT_TRUE(st.has_value()) << c.body;
            continue;
        }
        ASSERT_FALSE(st.has_value()) << c.body;
        EXPECT_EQ(st.error(), prefix(c.verb == "add" ? "append" : c.verb) + c.error);
    }
}

TEST_F(RouteRunner, KillsACommandThatHangsAfterThreeSeconds) {
    behave("exec sleep 30\n");
    StopToken token;
    auto start = std::chrono::steady_clock::now();
    auto st = run_route_command("add", key_, &token);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), prefix("append") + "metric 1 proto static failed: route timeout");
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 3500ms);
}

TEST_F(RouteRunner, UndoesAWriteThatRacedTheShutdown) {
    StopToken cancelled;
    cancelled.cancel();
    behave("exit 0\n");
    EXPECT_EQ(run_route_command("add", key_, &cancelled).error(), "shutdown before route command");
    EXPECT_FALSE(fs::exists(calls()));

    // Cancelled while the add runs: the child is killed, the key deleted without a token.
    behave("case \"$1 $2 $3\" in *append*) exec sleep 30;; esac\nexit 0\n");
    StopToken token;
    std::thread canceller([&] {
        wait_for_call();
        token.cancel();
    });
    auto st = run_route_command("add", key_, &token);
    canceller.join();
    EXPECT_EQ(st.error(), "shutdown raced bypass write");
    auto log = orv::testing::read_file(calls());
    EXPECT_NE(log.find("-4 route delete 203.0.113.7/32 via 192.168.1.1 dev lo proto static"), std::string::npos) << log;

    // A delete cut short is not undone.
    fs::remove(calls());
    behave("exec sleep 30\n");
    StopToken later;
    std::thread stopper([&] {
        wait_for_call();
        later.cancel();
    });
    st = run_route_command("delete", key_, &later);
    stopper.join();
    EXPECT_EQ(st.error(), prefix("delete") + "proto static failed: shutdown during route command");
    EXPECT_EQ(orv::testing::read_file(calls()), "-4 route delete 203.0.113.7/32 via 192.168.1.1 dev lo proto static\n");
}

TEST(TunHelperStopToken, CancelsOnceAndWakesEveryWaiter) {
    StopToken token;
    int calls = 0;
    auto id = token.on_cancel([&] { ++calls; });
    auto dropped = token.on_cancel([&] { calls += 100; });
    token.forget(dropped);
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(token.wait_for(10ms));
    std::thread t([copy = token] { copy.cancel(); });
    EXPECT_TRUE(token.wait_for(5s));
    t.join();
    token.cancel();
    EXPECT_EQ(calls, 1);
    bool late = false;
    EXPECT_EQ(token.on_cancel([&] { late = true; }), 0u);
    EXPECT_TRUE(late);
}

TEST(TunHelperLog, FilterAndLineFormat) {
    log::set_filter("");
    EXPECT_TRUE(log::enabled(log::Level::Info, log::kMain));
    EXPECT_FALSE(log::enabled(log::Level::Debug, log::kMain));
    EXPECT_TRUE(log::enabled(log::Level::Debug, log::kEngineSystem));
    log::set_filter("warn,ot_tun_helper::bypass_refresh=debug");
    EXPECT_FALSE(log::enabled(log::Level::Info, log::kMain));
    EXPECT_TRUE(log::enabled(log::Level::Debug, log::kBypassLinux));
    log::set_filter("info");
    auto line = log::format_line(log::Level::Error, log::kMain, "[ot-tun-helper] fatal: x");
    EXPECT_NE(line.find("Z ERROR ot_tun_helper: [ot-tun-helper] fatal: x"), std::string::npos) << line;
    EXPECT_NE(log::format_line(log::Level::Info, log::kMain, "m").find("Z  INFO ot_tun_helper: m"), std::string::npos);
}

}  // namespace
