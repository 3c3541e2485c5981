// The physical uplink of tun mode in two namespaces made by the test: A's default route leads into a stand-in
// tunnel (a TUN device nobody reads, named "ottun0" as the tunnel helper names its own, with the helper's /1
// routes), while the veth to
// B is the physical uplink. Each scenario runs in a child process that enters A (network and, as
// `ip netns exec` does, A's own resolv.conf), so the whole async runtime lives there.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <sstream>
#include <thread>

#include "core/runtime.hpp"
#include "services/proxy/direct_dns.hpp"
#include "services/proxy/physical_uplink.hpp"
#include "services/proxy/proxy_egress.hpp"
#include "services/proxy/proxy_server.hpp"
#include "services/proxy/vpn_direct.hpp"
#include "services/proxy/vpn_rules.hpp"
#include "support/log_capture.hpp"
#include "support/process_resources.hpp"
#include "support/tun_net.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

using Report = std::map<std::string, std::string>;

// Runs a task from this thread to its end (for results without a default value, such as sockets).
template <typename T>
T finish(rt::Task<T> task) {
    auto wrap = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*rt::block_on(wrap(std::move(task))));
}

// Runs `body` in a child process inside namespace `ns`; what it reported. A child that dies or takes longer
// than a minute reports "crash". The async runtime must not have been started in this process (the child
// starts its own, in the namespace): this binary holds only such tests.
Report run_in(const std::string& ns, const std::function<void(Report&)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {{"crash", "pipe"}};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Report r;
        try {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
                throw std::runtime_error("mount namespace");
            const auto resolv = "/etc/netns/" + ns + "/resolv.conf";
            if (fs::exists(resolv) && ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("resolv.conf bind");
            int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) throw std::runtime_error("setns");
            ::close(nsfd);
            body(r);
        } catch (const std::exception& e) {
            r["crash"] = e.what();
        }
        std::string out;
        for (const auto& [k, v] : r) out += k + "\t" + v + "\n";
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    bool late = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            late = true;
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (late) return {{"crash", "child timed out"}};
    Report r;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) r[line.substr(0, tab)] = line.substr(tab + 1);
    }
    if (r.empty()) r["crash"] = "child ended without a report";
    return r;
}

// Descriptors held beyond `before`, once sockets given up earlier (a dial abandoned at its limit closes
// when its cancelled wait ends) are gone.
std::string extra_fds(std::size_t before) {
    wait_until([&] { return open_fd_count(::getpid()) <= before; }, 2s);
    const auto now = open_fd_count(::getpid());
    return std::to_string(now > before ? now - before : 0);
}

std::string describe(const PhysicalUplink& u) {
    std::string dns;
    for (const auto& d : u.dns_servers) dns += (dns.empty() ? "" : ",") + d.to_string();
    return u.name + " " + u.local_ipv4.to_string() + " gw:" + (u.gateway ? u.gateway->to_string() : "none") +
           " dns:" + dns;
}

// The local address the system picks for a UDP socket to `to` (no packet is sent); bound to the uplink first
// when a holder is given.
std::string source_for(const char* to, UplinkHolder* holder) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (holder) {
        if (auto st = vpn_direct::bind_to_interface(*holder, fd); !st) {
            ::close(fd);
            return st.error();
        }
    }
    asio::ip::udp::endpoint target(asio::ip::make_address(to), 53), local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    std::string out = "?";
    if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0 &&
        ::getsockname(fd, local.data(), &len) == 0)
        out = local.address().to_string();
    ::close(fd);
    return out;
}

// One HTTP/1.0 request over a connected stream; the status line of the answer.
std::string http_status(tcp::socket& s) {
    const std::string req = "GET / HTTP/1.0\r\nHost: svc.test\r\n\r\n";
    boost::system::error_code ec;
    asio::write(s, asio::buffer(req), ec);
    if (ec) return "write: " + ec.message();
    std::string got(64, '\0');
    auto n = asio::read(s, asio::buffer(got), asio::transfer_at_least(12), ec);
    got.resize(n);
    return got.substr(0, got.find('\r'));
}

class Uplink : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tun_net_unavailable()) GTEST_SKIP() << *why;
        net = std::make_unique<TunNet>();
        net->start_in(net->b(), {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "198.51.100.10", "8080"},
                      net->http_log());
        ASSERT_TRUE(
            wait_until([&] { return read_file(net->http_log()).find("Serving HTTP") != std::string::npos; }, 10s));
    }
    // The helper's device and routes: every new connection without a binding now leaves into it.
    void add_tunnel() {
        const auto a = net->a();
        for (std::vector<std::string> cmd : {std::vector<std::string>{"tuntap", "add", "mode", "tun", "name", "ottun0"},
                                             {"addr", "add", "10.0.0.33/32", "dev", "ottun0"},
                                             {"link", "set", "ottun0", "up"},
                                             {"route", "add", "0.0.0.0/1", "dev", "ottun0"},
                                             {"route", "add", "128.0.0.0/1", "dev", "ottun0"}}) {
            cmd.insert(cmd.begin(), {"/usr/sbin/ip", "-n", a});
            ASSERT_EQ(run_cmd(cmd).code, 0) << cmd[4];
        }
    }
    // A's resolver is the name server in B, which drops what `rules` (nft rules of a table "hung" with a chain
    // "in" before routing) match; then the tunnel.
    void hung_in_b(std::initializer_list<const char*> rules) {
        write_file("/etc/netns/" + net->a() + "/resolv.conf", "nameserver 198.51.100.10\n");
        net->start_dnsmasq();
        std::vector<std::string> all = {"add table ip hung",
                                        "add chain ip hung in { type filter hook prerouting priority -300; }"};
        all.insert(all.end(), rules.begin(), rules.end());
        for (const auto& rule : all)
            ASSERT_EQ(run_cmd({"/usr/sbin/ip", "netns", "exec", net->b(), "/usr/sbin/nft", rule}).code, 0) << rule;
        add_tunnel();
    }
    void TearDown() override { net.reset(); }

    std::unique_ptr<TunNet> net;
};

TEST_F(Uplink, DiscoveryFindsTheVethWithItsGatewayAndResolverAndNeverTheTunnel) {
    write_file("/etc/netns/" + net->a() + "/resolv.conf", "nameserver 127.0.0.53\nnameserver 198.51.100.10\n");
    auto before = run_in(net->a(), [](Report& r) {
        auto u = vpn_direct::discover_default_uplink();
        r["discover"] = u ? describe(*u) : u.error();
        if (u) r["index"] = u->if_index == ::if_nametoindex(u->name.c_str()) ? "matches" : "differs";
    });
    EXPECT_FALSE(before.contains("crash")) << before["crash"];
    EXPECT_TRUE(before["discover"].starts_with("otva")) << before["discover"];
    // The loopback stub resolver cannot be reached from the uplink and is left out.
    EXPECT_TRUE(before["discover"].ends_with(" 192.0.2.2 gw:192.0.2.1 dns:198.51.100.10")) << before["discover"];
    EXPECT_EQ(before["index"], "matches");

    // B has no way out at all: the loopback interface is the default one, and no interface has a gateway.
    auto isolated = run_in(net->b(), [](Report& r) {
        auto d = vpn_direct::discover_default_uplink();
        r["discover"] = d ? describe(*d) : d.error();
        auto f = find_physical_uplink();
        r["find"] = f ? describe(*f) : f.error();
    });
    EXPECT_EQ(isolated["discover"], "default interface lo has no usable IPv4 address");
    EXPECT_EQ(isolated["find"], "no physical network interface with an IPv4 address and gateway is up");

    add_tunnel();
    auto after = run_in(net->a(), [](Report& r) {
        auto d = vpn_direct::discover_default_uplink();
        r["discover"] = d ? describe(*d) : d.error();
        if (d) r["verdict"] = std::to_string(int(vpn_direct::is_tunnel_adapter(d->name, d->local_ipv4)));
        auto f = find_physical_uplink();
        r["find"] = f ? describe(*f) : f.error();
    });
    EXPECT_FALSE(after.contains("crash")) << after["crash"];
    // The default route now leads into the tunnel: the discovery says so (the start then tries again) ...
    EXPECT_TRUE(after["discover"].starts_with("ottun0 10.0.0.33")) << after["discover"];
    EXPECT_EQ(after["verdict"], "1");
    // ... while the uplink search still finds the veth.
    EXPECT_TRUE(after["find"].starts_with("otva")) << after["find"];
    EXPECT_TRUE(after["find"].ends_with(" 192.0.2.2 gw:192.0.2.1 dns:198.51.100.10")) << after["find"];
}

TEST_F(Uplink, ABoundDialLeavesOverTheVethWhileAnUnboundOneFollowsTheTunnel) {
    add_tunnel();
    auto r = run_in(net->a(), [](Report& r) {
        auto found = find_physical_uplink();
        if (!found) throw std::runtime_error(found.error());
        auto holder = std::make_shared<UplinkHolder>(*found);
        r["unbound source"] = source_for("198.51.100.10", nullptr);
        r["bound source"] = source_for("198.51.100.10", holder.get());

        auto s = finish(vpn_direct::connect_bound_tcp(holder, asio::ip::make_address_v4("198.51.100.10"), 8080));
        r["bound http"] = s ? http_status(*s) : s.error();
        auto plain = finish(rt::with_timeout(800ms, proxy_egress::connect_direct("198.51.100.10", 8080, true)));
        r["unbound tcp"] = !plain ? "no answer" : *plain ? "connected" : plain->error().text;

        auto refused = finish(vpn_direct::connect_bound_tcp(holder, asio::ip::make_address_v4("198.51.100.10"), 9));
        r["refused"] = refused ? "connected" : refused.error();
        auto silent =
            finish(vpn_direct::connect_bound_tcp(holder, asio::ip::make_address_v4("203.0.113.99"), 80, 300ms));
        r["silent"] = silent ? "connected" : silent.error();

        auto empty = std::make_shared<UplinkHolder>(PhysicalUplink{});
        auto unbound = finish(vpn_direct::connect_bound_tcp(empty, asio::ip::make_address_v4("198.51.100.10"), 80));
        r["no uplink"] = unbound ? "connected" : unbound.error();

        // Many dials give back every socket and thread.
        const auto fds = open_fd_count(::getpid());
        const auto threads = thread_count(::getpid());
        int ok = 0;
        for (int i = 0; i < 40; ++i) {
            auto c = finish(vpn_direct::connect_bound_tcp(holder, asio::ip::make_address_v4("198.51.100.10"), 8080));
            ok += c ? 1 : 0;
            auto f = finish(vpn_direct::connect_bound_tcp(holder, asio::ip::make_address_v4("198.51.100.10"), 9));
            ok += f ? 0 : 1;
        }
        r["cycled"] = std::to_string(ok);
        r["fds"] = extra_fds(fds);
        r["threads"] = std::to_string(thread_count(::getpid()) - threads);
    });
    EXPECT_FALSE(r.contains("crash")) << r["crash"];
    EXPECT_EQ(r["unbound source"], "10.0.0.33");
    EXPECT_EQ(r["bound source"], "192.0.2.2");
    EXPECT_EQ(r["bound http"], "HTTP/1.0 200 OK");
    EXPECT_EQ(r["unbound tcp"], "no answer");
    EXPECT_EQ(r["refused"], "direct connect to 198.51.100.10:9 failed: Connection refused (os error 111)");
    EXPECT_EQ(r["silent"], "direct connect to 203.0.113.99:80 timed out");
    EXPECT_EQ(r["no uplink"], "tcp bind: physical interface index and source IPv4 must be specified");
    EXPECT_EQ(r["cycled"], "80");
    EXPECT_EQ(r["fds"], "0");
    EXPECT_EQ(r["threads"], "0");
    // The server saw the uplink's address.
    EXPECT_NE(read_file(net->http_log()).find("192.0.2.2"), std::string::npos);
}

TEST_F(Uplink, TheExitsBoundDialPinsToIPv4AndSaysWhereItLeaves) {
    add_tunnel();
    auto r = run_in(net->a(), [](Report& r) {
        auto found = find_physical_uplink();
        if (!found) throw std::runtime_error(found.error());
        auto holder = std::make_shared<UplinkHolder>(*found);
        LogCapture log;
        SshConnectParams p;
        p.username = "root";
        p.password = "unused";
        p.port = 9;
        p.host = "exit.test";
        auto named = finish(proxy_egress::connect_with_timeout(p, nullptr, EgressTimings{}, holder));
        r["named"] = named ? "connected" : named.error();
        p.host = " 198.51.100.10 ";
        auto closed = finish(proxy_egress::connect_with_timeout(p, nullptr, EgressTimings{}, holder));
        r["closed"] = closed ? "connected" : closed.error();
        for (const auto& line : log.lines()) {
            if (line.find("egress dial") != std::string::npos || line.find("bound dial") != std::string::npos)
                r["log"] += line + "|";
        }
        r["uplink"] = found->name;
    });
    EXPECT_FALSE(r.contains("crash")) << r["crash"];
    EXPECT_EQ(r["named"],
              "VPN egress connect to exit.test:9 failed: TUN egress pin 'exit.test' is not an IPv4 literal (the bound "
              "dial is IPv4-only)");
    EXPECT_EQ(r["closed"],
              "VPN egress connect to  198.51.100.10 :9 failed: direct connect to 198.51.100.10:9 failed: Connection "
              "refused (os error 111)");
    EXPECT_EQ(r["log"],
              "INFO [VPN] egress dial host:exit.test:9 user:root via:tun-bound|"
              "INFO [VPN] egress dial host: 198.51.100.10 :9 user:root via:tun-bound|"
              "INFO [VPN] egress bound dial if:" +
                  r["uplink"] + " local:192.0.2.2 target:198.51.100.10:9|");
}

TEST_F(Uplink, TheProbeNoticesANewUplinkAndAsksForARebuild) {
    add_tunnel();
    TunNet* shared = net.get();
    auto r = run_in(net->a(), [shared](Report& r) {
        auto found = find_physical_uplink();
        if (!found) throw std::runtime_error(found.error());
        auto holder = std::make_shared<UplinkHolder>(*found);
        LogCapture log;
        SshConnectParams p;
        p.host = "198.51.100.10";
        p.port = 9;
        p.username = "root";
        p.password = "unused";
        EgressTimings t;
        t.probe_tick = 50ms;
        t.backoff_base = 20ms;
        t.backoff_cap = 40ms;
        rt::CancelToken cancel;
        auto first = finish(proxy_egress::connect_with_timeout(p, nullptr, t, holder));
        r["first dial"] = first ? "connected" : first.error();
        // A live link stands in for the exit (the dial above cannot reach an SSH server on port 9).
        auto egress = std::make_shared<SshEgress>(p, nullptr, nullptr, cancel, t, holder);
        rt::spawn(proxy_egress::uplink_probe(egress));
        // Several unchanged captures ask for nothing.
        wait_until([&] { return holder->next_ticket().load() >= 3; }, 5s);
        r["before"] = std::to_string(log.count("reason:physical_network_changed"));
        shared->move_uplink();
        r["noticed"] = wait_until([&] { return log.contains("reason:physical_network_changed"); }, 5s) ? "yes" : "no";
        r["holder"] = describe(vpn_direct::current_uplink(*holder));
        r["state"] = egress->state().get().kind == EgressState::Kind::Reconnecting ? "reconnecting" : "other";
        // The rebuild dials leave over the new uplink.
        rt::spawn(proxy_egress::egress_supervisor(egress));
        r["rebuild"] = wait_until([&] { return log.contains("local:100.64.2.2 target:198.51.100.10:9"); }, 5s)
                           ? "new uplink"
                           : "not seen";
        for (const auto& line : log.lines()) {
            if (line.find("physical net changed") != std::string::npos) r["changed"] = line;
        }
        cancel.cancel();
    });
    EXPECT_FALSE(r.contains("crash")) << r["crash"];
    EXPECT_EQ(r["before"], "0");
    EXPECT_EQ(r["noticed"], "yes");
    EXPECT_TRUE(r["holder"].starts_with("otwa")) << r["holder"];
    EXPECT_TRUE(r["holder"].find(" 100.64.2.2 gw:100.64.2.1 ") != std::string::npos) << r["holder"];
    EXPECT_EQ(r["state"], "reconnecting");
    EXPECT_EQ(r["rebuild"], "new uplink");
    EXPECT_EQ(r["first dial"],
              "VPN egress connect to 198.51.100.10:9 failed: direct connect to 198.51.100.10:9 failed: Connection "
              "refused (os error 111)");
    EXPECT_TRUE(r["changed"].find("local:192.0.2.2->100.64.2.2 gateway:192.0.2.1->100.64.2.1 dns_count:1->1") !=
                std::string::npos)
        << r["changed"];
}

TEST_F(Uplink, AProbeThatCannotFindTheUplinkWarnsOnceAndKeepsTheExit) {
    // B has no gateway, so every capture there fails.
    auto r = run_in(net->b(), [](Report& r) {
        LogCapture log;
        auto holder =
            std::make_shared<UplinkHolder>(PhysicalUplink{"eth9", {}, 9, asio::ip::make_address_v4("10.1.1.7"), {}});
        SshConnectParams p;
        p.host = "198.51.100.10";
        EgressTimings t;
        t.probe_tick = 20ms;
        rt::CancelToken cancel;
        auto egress = std::make_shared<SshEgress>(p, nullptr, nullptr, cancel, t, holder);
        rt::spawn(proxy_egress::uplink_probe(egress));
        wait_until([&] { return holder->next_ticket().load() >= 6; }, 5s);
        cancel.cancel();
        r["warnings"] =
            std::to_string(log.count("[VPN] physical uplink probe failed, retaining live egress error:no "
                                     "physical network interface with an IPv4 address and gateway is up"));
        r["recoveries"] = std::to_string(log.count("recovery requested"));
        r["holder"] = describe(vpn_direct::current_uplink(*holder));
    });
    EXPECT_FALSE(r.contains("crash")) << r["crash"];
    EXPECT_EQ(r["warnings"], "1");
    EXPECT_EQ(r["recoveries"], "0");
    EXPECT_EQ(r["holder"], "eth9 10.1.1.7 gw:none dns:");
}

TEST_F(Uplink, DirectRulesResolveOverTheUplinkWithACacheAndConnectBound) {
    write_file("/etc/netns/" + net->a() + "/resolv.conf", "nameserver 198.51.100.10\n");
    net->start_dnsmasq();
    add_tunnel();
    const auto queries = [&] {
        auto log = read_file(net->dnsmasq_log());
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("query[A]", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    auto r = run_in(net->a(), [&](Report& r) {
        auto found = find_physical_uplink();
        if (!found) throw std::runtime_error(found.error());
        auto holder = std::make_shared<UplinkHolder>(*found);
        auto ctx = std::make_shared<DirectPathContext>(holder, DirectPathTimings{300ms, 2000ms});
        auto first = finish(vpn_direct::resolve_direct(ctx, "Svc.Test"));
        r["first"] = first ? first->front().to_string() : first.error();
        r["queries after first"] = std::to_string(queries());
        auto second = finish(vpn_direct::resolve_direct(ctx, "svc.test"));
        r["second"] = second ? second->front().to_string() : second.error();
        r["queries after second"] = std::to_string(queries());

        auto rules = std::make_shared<RulesContext>();
        rules->rules = *vpn_rules::parse_ruleset("DOMAIN-SUFFIX,svc.test,DIRECT\nIP-CIDR,198.51.100.0/24,DIRECT\n");
        rules->direct = ctx;
        RelayContext relay{nullptr, rules};
        auto up = finish(vpn_direct::vpn_direct_relay(relay, "svc.test", 8080, true));
        r["relay"] = !up                                        ? up.error().text
                     : std::holds_alternative<tcp::socket>(*up) ? http_status(std::get<tcp::socket>(*up))
                                                                : "channel";
        auto literal = finish(vpn_direct::dial_direct_bound(ctx, " 198.51.100.10 ", 8080));
        r["literal"] = literal ? http_status(*literal) : literal.error();
        auto v6 = finish(vpn_direct::dial_direct_bound(ctx, "2001:db8::1", 443));
        r["v6"] = v6 ? "connected" : v6.error();
        auto refused = finish(vpn_direct::dial_direct_bound(ctx, "svc.test", 9));
        r["refused"] = refused ? "connected" : refused.error();
        auto unknown = finish(vpn_direct::resolve_direct(ctx, "nosuch.test"));
        r["unknown"] = unknown ? "resolved" : unknown.error();

        // Another uplink: what the old one taught is forgotten.
        auto changed = *found;
        changed.gateway = asio::ip::make_address_v4("192.0.2.254");
        (void)finish(
            vpn_direct::capture_physical_network(holder, [changed] { return Result<PhysicalUplink>(changed); }));
        const auto before_change = queries();
        auto third = finish(vpn_direct::resolve_direct(ctx, "svc.test"));
        r["third"] = third ? third->front().to_string() : third.error();
        r["asked again"] = std::to_string(queries() - before_change);

        const auto fds = open_fd_count(::getpid());
        int ok = 0;
        for (int i = 0; i < 30; ++i) {
            auto c = finish(vpn_direct::dial_direct_bound(ctx, "svc.test", 8080));
            ok += c ? 1 : 0;
        }
        r["cycled"] = std::to_string(ok);
        r["fds"] = extra_fds(fds);
    });
    EXPECT_FALSE(r.contains("crash")) << r["crash"];
    EXPECT_EQ(r["first"], "198.51.100.10");
    EXPECT_EQ(r["queries after first"], "1");
    EXPECT_EQ(r["second"], "198.51.100.10");
    EXPECT_EQ(r["queries after second"], "1");
    EXPECT_EQ(r["relay"], "HTTP/1.0 200 OK");
    EXPECT_EQ(r["literal"], "HTTP/1.0 200 OK");
    EXPECT_EQ(r["v6"], "direct rule matched an IPv6 literal, which TUN mode does not route");
    EXPECT_EQ(r["refused"],
              "direct dial of svc.test:9 failed: direct connect to 198.51.100.10:9 failed: Connection refused (os "
              "error 111)");
    // The resolver in B refuses the name; the two public resolvers are unreachable from the namespaces.
    EXPECT_EQ(r["unknown"], "direct DNS resolution of nosuch.test failed: dns query to 8.8.8.8:53 timed out");
    EXPECT_EQ(r["third"], "198.51.100.10");
    EXPECT_EQ(r["asked again"], "1");
    EXPECT_EQ(r["cycled"], "30");
    EXPECT_EQ(r["fds"], "0");
    // Every query left from the uplink's address although the default route leads into the tunnel.
    auto log = read_file(net->dnsmasq_log());
    EXPECT_NE(log.find("query[A] Svc.Test from 192.0.2.2"), std::string::npos) << log;
    EXPECT_EQ(log.find("from 10.0.0.33"), std::string::npos) << log;
}

// A DIRECT name whose first address never answers (every packet to it is dropped in B) and whose second is
// the service: the second is tried 250 ms after the first, not after the first's 10 s limit.
TEST_F(Uplink, ADirectNameWhoseFirstAddressNeverAnswersConnectsToItsSecondWithinASecond) {
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "missing /usr/sbin/nft";
    hung_in_b({"add rule ip hung in ip daddr 198.51.100.99 drop"});
    auto r = run_in(net->a(), [&](Report& r) {
        auto found = find_physical_uplink();
        if (!found) throw std::runtime_error(found.error());
        auto ctx = std::make_shared<DirectPathContext>(std::make_shared<UplinkHolder>(*found));
        auto order = finish(vpn_direct::resolve_direct(ctx, "race.test"));
        r["order"] = order && order->size() == 2 ? order->front().to_string() + " " + order->back().to_string() : "?";
        auto rules = std::make_shared<RulesContext>();
        rules->rules = *vpn_rules::parse_ruleset("DOMAIN-SUFFIX,race.test,DIRECT\n");
        rules->direct = ctx;
        RelayContext relay{nullptr, rules};
        const auto asked = std::chrono::steady_clock::now();
        auto up = finish(vpn_direct::vpn_direct_relay(relay, "race.test", 8080, true));
        r["took ms"] = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
        r["relay"] = !up                                        ? up.error().text
                     : std::holds_alternative<tcp::socket>(*up) ? http_status(std::get<tcp::socket>(*up))
                                                                : "channel";
    });
    EXPECT_FALSE(r.contains("crash")) << r["crash"];
    EXPECT_EQ(r["order"], "198.51.100.99 198.51.100.10");
    EXPECT_EQ(r["relay"], "HTTP/1.0 200 OK");
    EXPECT_LT(std::stoi(r["took ms"]), 1000);
}

// A DIRECT name whose addresses both never answer, asked for through the proxy by a client that leaves after
// a second: the race over the uplink ends with its client, not at the bound connect's 10 s.
TEST_F(Uplink, ADirectDialOverTheUplinkEndsWhenItsClientLeaves) {
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "missing /usr/sbin/nft";
    hung_in_b({"add rule ip hung in ip daddr 198.51.100.99 drop",
               "add rule ip hung in ip daddr 198.51.100.10 tcp dport 8080 drop"});
    auto r = run_in(net->a(), [&](Report& r) {
        auto found = find_physical_uplink();
        if (!found) throw std::runtime_error(found.error());
        auto rules = std::make_shared<RulesContext>();
        rules->rules = *vpn_rules::parse_ruleset("DOMAIN-SUFFIX,race.test,DIRECT\n");
        rules->direct = std::make_shared<DirectPathContext>(std::make_shared<UplinkHolder>(*found));
        ProxyShared shared;
        shared.relay.rules = rules;
        tcp::acceptor acceptor(rt::executor(), {asio::ip::address_v4::loopback(), 0});
        const auto port = acceptor.local_endpoint().port();
        rt::CancelToken token;
        rt::spawn(proxy_server::serve(std::move(acceptor), shared, token));
        const auto dials = [] { return tcp_sockets_to(::getpid(), 8080).size(); };
        {
            asio::io_context io;
            tcp::socket client(io);
            client.connect({asio::ip::address_v4::loopback(), port});
            const std::string name = "race.test";
            std::string request = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(name.size())};
            request += name + std::string{static_cast<char>(8080 >> 8), static_cast<char>(8080 & 0xFF)};
            asio::write(client, asio::buffer(request));
            wait_until([&] { return dials() == 2; }, 3s);
            std::this_thread::sleep_for(1s);
            r["dials"] = std::to_string(dials());
        }
        const auto left = std::chrono::steady_clock::now();
        wait_until([&] { return dials() == 0; }, 5s);
        r["ended ms"] = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left).count());
        token.cancel();
    });
    EXPECT_FALSE(r.contains("crash")) << r["crash"];
    EXPECT_EQ(r["dials"], "2");
    EXPECT_LT(std::stoi(r["ended ms"]), 1500);
}

}  // namespace
