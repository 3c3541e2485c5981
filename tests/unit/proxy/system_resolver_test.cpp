// The proxy's name lookups beside the system's own tool (getent ahosts), in the test's own namespaces with
// the same resolv.conf, hosts, nsswitch.conf and stub name servers on port 53: both find the same answer in
// about the same time, whatever the servers do that the system resolver copes with.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/proxy/name_lookup.hpp"
#include "support/private_resolver.hpp"
#include "support/stub_name_server.hpp"
#include "support/tun_net.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = StubNameServer::Kind;

struct Server {
    const char* address;
    Kind kind;
    int lose_first;
};

struct Outcome {
    bool found = false;
    std::chrono::milliseconds took{};
    std::string text;
};

template <typename F>
Outcome timed(F ask) {
    const auto start = Clock::now();
    Outcome o = ask();
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return o;
}

// Runs `ask` with fresh servers, so each side meets them as they start.
template <typename F>
Outcome with_servers(const std::vector<Server>& servers, F ask) {
    std::vector<std::unique_ptr<StubNameServer>> running;
    for (const auto& s : servers) running.push_back(std::make_unique<StubNameServer>(s.address, s.kind, s.lose_first));
    return timed(ask);
}

Outcome getent(const std::string& name, const std::string& address) {
    auto r = run_cmd({"/usr/bin/getent", "ahosts", name});
    return {r.code == 0 && r.out.find(address) != std::string::npos, {}, r.out};
}

Outcome proxy(const std::string& name, const std::string& address) {
    auto lookups = NameLookups::create({});
    auto r = rt::block_on(lookups->resolve(name, 80, boost::asio::ip::make_address("127.0.0.1")));
    if (!r) return {false, {}, r.error()};
    Outcome o{!r->empty() && r->front().address().to_string() == address, {}, {}};
    for (const auto& ep : *r) o.text += ep.address().to_string() + " ";
    return o;
}

}  // namespace

// The case behind a silent first server waits 15 s, as the system resolver does with its defaults.
TEST(ProxySystemResolver, FindsWhatGetentFindsInAboutTheSameTime) {
    if (auto why = PrivateResolver::unavailable()) GTEST_SKIP() << *why;
    PrivateResolver world("nameserver 127.0.0.1\n");
    const struct {
        const char* what;
        std::string resolv_conf;
        std::vector<Server> servers;
        std::chrono::milliseconds within;
    } cases[] = {
        {"a first server that refuses",
         "nameserver 127.0.0.2\nnameserver 127.0.0.3\n",
         {{"127.0.0.2", Kind::Refuses, 0}, {"127.0.0.3", Kind::Answers, 0}},
         1s},
        {"timeout:1 attempts:5 with two lost questions",
         "nameserver 127.0.0.2\noptions timeout:1 attempts:5\n",
         {{"127.0.0.2", Kind::Answers, 2}},
         4s},
        {"a silent first server, a second that loses its first questions",
         "nameserver 127.0.0.2\nnameserver 127.0.0.3\n",
         {{"127.0.0.2", Kind::Silent, 0}, {"127.0.0.3", Kind::Answers, 2}},
         20s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world.use("resolv.conf", c.resolv_conf);
        const auto theirs = with_servers(c.servers, [] { return getent("web.ok.test", "127.0.0.1"); });
        const auto ours = with_servers(c.servers, [] { return proxy("web.ok.test", "127.0.0.1"); });
        EXPECT_TRUE(theirs.found) << theirs.text;
        EXPECT_TRUE(ours.found) << ours.text;
        EXPECT_LT(theirs.took, c.within);
        EXPECT_LT(ours.took, c.within);
        EXPECT_LT(std::chrono::abs(ours.took - theirs.took), 1500ms)
            << "getent " << theirs.took.count() << " ms, the proxy " << ours.took.count() << " ms";
    }
}

// Settings under which glibc takes longer than timeout x attempts x servers for a name it then finds: the
// proxy's lookup waits for the answer as getent does (both asked at once, of the same servers).
TEST(ProxySystemResolver, WaitsForAnAnswerAsLongAsGetentWhereTheResolverTakesLongerThanItsBudget) {
    if (auto why = PrivateResolver::unavailable()) GTEST_SKIP() << *why;
    PrivateResolver world("nameserver 127.0.0.1\n");
    const struct {
        const char* what;
        std::string resolv_conf;
        Server server;
        std::chrono::milliseconds delay;
    } cases[] = {
        {"a server that answers A at once and never AAAA",
         "nameserver 127.0.0.2\n",
         {"127.0.0.2", Kind::WithoutAaaa, 0},
         0ms},
        {"three search domains, ndots:5 and every answer after 3 s",
         "nameserver 127.0.0.2\nsearch one.test two.test three.test\noptions ndots:5\n",
         {"127.0.0.2", Kind::Denies, 0},
         3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world.use("resolv.conf", c.resolv_conf);
        ASSERT_GT(lookup_bound(c.resolv_conf, "", kLookupDeadline), resolver_budget(c.resolv_conf, "") * 8);
        StubNameServer dns(c.server.address, c.server.kind, 0, c.delay);
        Outcome theirs;
        std::jthread asking([&] { theirs = timed([] { return getent("web.ok.test", "127.0.0.1"); }); });
        const auto ours = timed([] { return proxy("web.ok.test", "127.0.0.1"); });
        asking.join();
        EXPECT_TRUE(theirs.found) << theirs.text;
        EXPECT_TRUE(ours.found) << ours.text;
        EXPECT_GT(theirs.took, resolver_budget(c.resolv_conf, "") + kResolverMargin) << "glibc took its budget only";
        EXPECT_LT(std::chrono::abs(ours.took - theirs.took), 1500ms)
            << "getent " << theirs.took.count() << " ms, the proxy " << ours.took.count() << " ms";
    }
}

// A name only the hosts file knows, under an nsswitch.conf that names no other source; and one nobody knows.
TEST(ProxySystemResolver, FollowsNsswitchConfAndTheHostsFileAsGetentDoes) {
    if (auto why = PrivateResolver::unavailable()) GTEST_SKIP() << *why;
    PrivateResolver world("nameserver 127.0.0.1\n");
    world.use("nsswitch.conf", "hosts: files\n");
    world.use("hosts", "127.0.0.1 localhost\n192.0.2.7 only.files.test\n");
    StubNameServer dns;
    EXPECT_TRUE(getent("only.files.test", "192.0.2.7").found);
    const auto ours = proxy("only.files.test", "192.0.2.7");
    EXPECT_TRUE(ours.found) << ours.text;
    // The name server would answer this one, but nsswitch.conf does not ask it.
    EXPECT_FALSE(getent("web.ok.test", "127.0.0.1").found);
    const auto unknown = proxy("web.ok.test", "127.0.0.1");
    EXPECT_FALSE(unknown.found) << unknown.text;
    EXPECT_EQ(unknown.text, "Name or service not known");
    EXPECT_EQ(dns.answered_names(), 0u);
}

// Names answered at once, asked side by side from many threads, so that answers come while the waits on the
// runtime's workers are still being set up and descriptors are closed and opened around them: each lookup ends
// with its answer, neither waiting for its deadline nor giving up before the answer came.
TEST(ProxySystemResolver, AnAnswerEndsItsWaitWhicheverThreadItComesOn) {
    if (auto why = PrivateResolver::unavailable()) GTEST_SKIP() << *why;
    PrivateResolver world("nameserver 127.0.0.1\n");
    world.use("nsswitch.conf", "hosts: files\n");
    world.use("hosts", "127.0.0.1 localhost\n192.0.2.7 only.files.test\n");
    auto lookups = NameLookups::create({});
    constexpr int kAskers = 16;
    constexpr int kEach = 250;
    std::vector<std::chrono::milliseconds> longest(kAskers);
    std::vector<int> failed(kAskers);
    std::vector<std::string> why(kAskers);
    {
        std::vector<std::jthread> askers;
        for (int i = 0; i < kAskers; ++i)
            askers.emplace_back([&, i] {
                for (int n = 0; n < kEach; ++n) {
                    const auto o = timed([&] {
                        auto r = rt::block_on(
                            lookups->resolve("only.files.test", 80, boost::asio::ip::make_address("127.0.0.1")));
                        return Outcome{r.has_value(), {}, r ? std::string() : r.error()};
                    });
                    if (!o.found) ++failed[i], why[i] = o.text;
                    longest[i] = std::max(longest[i], o.took);
                }
            });
    }
    for (int i = 0; i < kAskers; ++i) {
        EXPECT_EQ(failed[i], 0) << "asker " << i << ": " << why[i];
        EXPECT_LT(longest[i], 2s) << "asker " << i;
    }
    // Each place is given back as its thread ends, just after the answer.
    EXPECT_TRUE(wait_until([&] { return lookups->in_flight() == 0; }, 5s)) << lookups->in_flight();
}

// The deadline follows the resolver's settings: its timeout, attempts and servers, within the C library's
// bounds, RES_OPTIONS over the file.
TEST(ProxySystemResolver, TheResolverBudgetIsTimeoutTimesAttemptsTimesServers) {
    const struct {
        const char* resolv_conf;
        const char* res_options;
        std::chrono::seconds budget;
    } cases[] = {
        {"", "", 10s},
        {"nameserver 192.0.2.1\n", "", 10s},
        {"nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n", "", 30s},
        {"nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n", "", 30s},
        {"nameserver 192.0.2.1\nnameserver 192.0.2.2\noptions timeout:1 attempts:5\n", "", 10s},
        {"options rotate timeout:3\noptions attempts:4\nnameserver 192.0.2.1\n", "", 12s},
        {"options timeout:99 attempts:99\n", "", 150s},
        {"options timeout:0 attempts:0\n", "", 1s},
        {"# options timeout:9\n;nameserver 192.0.2.9\nnameservers 192.0.2.1\n", "", 10s},
        {"options timeout:3\n", "attempts:1 timeout:4", 4s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolv_conf);
        EXPECT_EQ(resolver_budget(c.resolv_conf, c.res_options), c.budget);
    }
}
