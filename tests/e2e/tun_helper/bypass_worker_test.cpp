// One bypass refresh cycle after another against a real route table: a network namespace of this test's own
// thread, with a veth uplink, so that the cycle's reasons, its ownership rules and its writes through
// `ip` are seen on the kernel's table.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "bypass_refresh/refresh.hpp"
#include "log.hpp"
#include "support/temp_dir.hpp"
#include "support/tun_net.hpp"

using namespace ottun;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs `body` on a thread that lives in a fresh network namespace (the helper's `ip` children inherit it).
void in_fresh_netns(const std::function<void()>& body) {
    std::thread t([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        body();
    });
    t.join();
}

class BypassWorker : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tun_net_unavailable()) GTEST_SKIP() << *why;
        log_path_ = dir_.path() / "helper.log";
        fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log::set_output_fd(fd_);
    }
    void TearDown() override {
        log::set_output_fd(-1);
        if (fd_ >= 0) ::close(fd_);
    }
    std::string log_text() const { return read_file(log_path_); }
    std::size_t log_size() const { return log_text().size(); }
    static std::string routes() { return run_cmd({"/usr/sbin/ip", "-4", "route"}).out; }
    static void ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/sbin/ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_cmd(argv);
        ASSERT_EQ(r.code, 0) << r.out;
    }
    static void uplink() {
        ip({"link", "set", "lo", "up"});
        // A veth pair with both ends here: a link that is up and has a carrier.
        ip({"link", "add", "up0", "type", "veth", "peer", "name", "up0peer"});
        ip({"addr", "add", "192.0.2.2/24", "dev", "up0"});
        ip({"link", "set", "up0peer", "up"});
        ip({"link", "set", "up0", "up"});
        ip({"route", "add", "default", "via", "192.0.2.1", "dev", "up0"});
    }

    TempDir dir_;
    std::filesystem::path log_path_;
    int fd_ = -1;
};

TEST_F(BypassWorker, ReinstallsForEachReasonAndOnlyThen) {
    in_fresh_netns([&] {
        uplink();
        std::vector<BypassCidr> bypass{*BypassCidr::parse("203.0.113.7/32"), *BypassCidr::parse("198.51.100.0/24")};
        RefreshState state;
        StopToken token;
        ASSERT_TRUE(bypass_worker(bypass, state, 0ms, token).has_value()) << log_text();
        EXPECT_TRUE(contains(log_text(), "re-installing bypass routes reason:UplinkReturned if_index:")) << log_text();
        EXPECT_TRUE(contains(log_text(), "local_v4:192.0.2.2 gateway:192.0.2.1 interface:up0"));
        auto table = routes();
        EXPECT_TRUE(contains(table, "203.0.113.7 via 192.0.2.1 dev up0 proto static metric 1")) << table;
        EXPECT_TRUE(contains(table, "198.51.100.0/24 via 192.0.2.1 dev up0 proto static metric 1")) << table;
        EXPECT_EQ(state.written.size(), 2u);

        // Same uplink, routes in place, no sleep: silent.
        auto before = log_size();
        ASSERT_TRUE(bypass_worker(bypass, state, 2000ms, token).has_value());
        EXPECT_EQ(log_size(), before) << log_text();

        // A gap of 25 s of wall-clock time: the machine slept; the sole owned routes are rewritten.
        ASSERT_TRUE(bypass_worker(bypass, state, 25000ms, token).has_value()) << log_text();
        EXPECT_TRUE(contains(log_text(), "reason:WokeFromSleep")) << log_text();

        // Someone removed a route: put back.
        ip({"route", "del", "198.51.100.0/24"});
        ASSERT_TRUE(bypass_worker(bypass, state, 2000ms, token).has_value()) << log_text();
        EXPECT_TRUE(contains(log_text(), "reason:RoutesMissing")) << log_text();
        EXPECT_TRUE(contains(routes(), "198.51.100.0/24 via 192.0.2.1"));

        // At stop the routes it wrote go.
        remove_written_routes(state.written);
        EXPECT_FALSE(contains(routes(), "203.0.113.7")) << routes();
        EXPECT_FALSE(contains(routes(), "198.51.100.0/24")) << routes();
    });
}

TEST_F(BypassWorker, KeepsOffRoutesItDoesNotOwnAndStopsAtAnIpv6Network) {
    in_fresh_netns([&] {
        uplink();
        // Two routes for one network at start: not adopted, said once.
        ip({"route", "add", "203.0.113.7/32", "via", "192.0.2.3", "dev", "up0", "metric", "5", "proto", "static"});
        ip({"route", "add", "203.0.113.7/32", "via", "192.0.2.4", "dev", "up0", "metric", "9", "proto", "static"});
        std::vector<BypassCidr> bypass{*BypassCidr::parse("203.0.113.7/32")};
        RefreshState state;
        StopToken token;
        auto st = bypass_worker(bypass, state, 0ms, token);
        EXPECT_TRUE(contains(log_text(), "bypass startup ownership ambiguous, not adopting cidr:203.0.113.7"));
        // Its own route beside them, and the foreign ones make the final check fail: they are never deleted.
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), "bypass missing or conflicting, retaining unknown routes cidr:203.0.113.7");
        auto table = routes();
        EXPECT_TRUE(contains(table, "metric 5")) << table;
        EXPECT_TRUE(contains(table, "metric 9")) << table;
        state.last_uplink.reset();
        (void)bypass_worker(bypass, state, 2000ms, token);
        auto text = log_text();
        EXPECT_EQ(text.find("ownership ambiguous"), text.rfind("ownership ambiguous")) << text;
        remove_written_routes(state.written);

        // An IPv6 network: the ones before it are repaired, the ones after it never are.
        std::vector<BypassCidr> mixed{*BypassCidr::parse("198.51.100.7/32"), *BypassCidr::parse("2001:db8::1"),
                                      *BypassCidr::parse("198.51.100.8/32")};
        RefreshState fresh;
        st = bypass_worker(mixed, fresh, 0ms, token);
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().starts_with("refusing invalid bypass route cidr:2001:db8::1 if_index:")) << st.error();
        EXPECT_TRUE(contains(routes(), "198.51.100.7 via 192.0.2.1"));
        EXPECT_FALSE(contains(routes(), "198.51.100.8"));

        // No uplink at all.
        ip({"route", "del", "default"});
        RefreshState none;
        EXPECT_EQ(bypass_worker(bypass, none, 0ms, token).error(), "no physical IPv4 uplink");
        // A cancelled token: nothing happens.
        StopToken stopped;
        stopped.cancel();
        EXPECT_TRUE(bypass_worker(bypass, none, 0ms, stopped).has_value());
    });
}

}  // namespace
