// The VPN mode through the headless harness, signed in to the stand-in service: curl through the local
// proxy over every road to python's http.server and openssl's s_server, the status and its events, what
// stops a session, and the desktop's proxy setting taken over and always given back.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <thread>

#include "support/answers.hpp"
#include "vpn_support.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Value config(std::uint16_t port = 0, Value auth = nullptr) {
    Value c = {{"listenHost", "127.0.0.1"}, {"port", port}, {"egress", {{"type", "direct"}}}};
    if (!auth.is_null()) c["auth"] = auth;
    return c;
}

std::uint16_t port_of(const Value& status) {
    auto addr = status["listenAddr"].get<std::string>();
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

const Value kStopped = Value::parse(
    R"({"state":"stopped","mode":"proxyOnly","listenAddr":null,"egressType":"direct","egressHostId":null,
        "egressLabel":null,"egressState":{"kind":"direct"},"activeConnections":0,"bytesUp":0,"bytesDown":0,
        "authEnabled":false,"systemProxyApplied":false,"lastError":null})");

const char* kRoot = "org.gnome.system.proxy";
const char* kHttp = "org.gnome.system.proxy.http";
const char* kSocks = "org.gnome.system.proxy.socks";

void set_prior(const SignedInDesktop& s) {
    s.set(kHttp, "host", "'corp.example'");
    s.set(kHttp, "port", "3128");
    s.set(kRoot, "mode", "'auto'");
}

void expect_prior(const SignedInDesktop& s) {
    EXPECT_EQ(s.get(kRoot, "mode"), "'auto'");
    EXPECT_EQ(s.get(kHttp, "host"), "'corp.example'");
    EXPECT_EQ(s.get(kHttp, "port"), "3128");
    EXPECT_EQ(s.get(kSocks, "host"), "''");
    EXPECT_FALSE(fs::exists(s.data_dir() / "vpn" / "system_proxy_snapshot.json"));
}

void expect_takeover(const SignedInDesktop& s, std::uint16_t port) {
    EXPECT_EQ(s.get(kRoot, "mode"), "'manual'");
    EXPECT_EQ(s.get(kHttp, "host"), "'127.0.0.1'");
    EXPECT_EQ(s.get(kHttp, "port"), std::to_string(port));
    EXPECT_EQ(s.get(kSocks, "port"), std::to_string(port));
}

}  // namespace

TEST(VpnCommands, SignInArgumentsAndModes) {
    TempDir home;
    {
        InvokeDriver h(home);
        EXPECT_EQ(h.call("vpn_start", {{"config", config()}, {"mode", "proxyOnly"}})["err"], "Not authenticated");
        EXPECT_EQ(h.call("vpn_status")["ok"], kStopped);
        EXPECT_ANSWER_OK(h.call("vpn_stop"));
        EXPECT_EQ(h.count("vpn:status"), 0u);
        h.finish();
    }
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto start_err = [&](Value c, const std::string& mode) {
        return h.call("vpn_start", {{"config", std::move(c)}, {"mode", mode}}).value("err", std::string("ok"));
    };
    Value ssh = config();
    ssh["egress"] = {{"type", "ssh"},
                     {"hostId", "h"},
                     {"hostLabel", "Exit"},
                     {"params", {{"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}}}};
    Value lan = config();
    lan["listenHost"] = "localhost";
    EXPECT_EQ(start_err(Value{{"port", 1}}, "proxyOnly"),
              "invalid args `config` for command `vpn_start`: missing field `listenHost`");
    EXPECT_EQ(start_err(config(), "TUN"), "VPN mode 'TUN' is not implemented yet");
    EXPECT_EQ(start_err(config(), "tun"), "TUN mode needs an SSH exit (Direct would loop the tunnel through itself)");
    Value open_tun = ssh;
    open_tun["listenHost"] = "0.0.0.0";
    EXPECT_EQ(start_err(open_tun, "tun"), "TUN mode must listen on 127.0.0.1");
    // The helper's bypass route is IPv4: an exit known only by an IPv6 address cannot be pinned.
    Value v6_exit = ssh;
    v6_exit["egress"]["params"]["host"] = "::1";
    EXPECT_EQ(start_err(v6_exit, "tun"), "Full VPN needs an IPv4 address for the SSH exit");
    EXPECT_EQ(start_err(lan, "proxyOnly"), "listen host must be 127.0.0.1 or 0.0.0.0, got 'localhost'");
    std::uint16_t taken = free_port();
    auto first = h.call("vpn_start", {{"config", config(taken)}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(first.contains("ok")) << first;
    // The same port again: the running session is torn down first, so its port is free to bind again.
    auto again = h.call("vpn_start", {{"config", config(taken)}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(again.contains("ok")) << again;
    EXPECT_EQ(again["ok"]["listenAddr"], fmt::format("127.0.0.1:{}", taken));
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}

TEST(VpnProxy, CurlGetsIdenticalBodiesOnEveryRoadAndCredentialsAreRequired) {
    TempDir dir;
    FileServers servers(dir);
    const std::string body = random_bytes(3 * 1024 * 1024 + 17, 48);
    write_file(servers.root() / "blob.bin", body);
    ASSERT_TRUE(servers.ready());
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    // A password no path of the run can hold by chance: found in the log, it leaked.
    const std::string password = "pw-Bn5Wq9Lx3Tc7Md";
    const std::string user = "alice:" + password;
    auto started = s.harness.call(
        "vpn_start", {{"config", config(0, {{"username", "alice"}, {"password", password}})}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    EXPECT_EQ(started["ok"]["state"], "running");
    EXPECT_EQ(started["ok"]["authEnabled"], true);
    const auto proxy = fmt::format("127.0.0.1:{}", port_of(started["ok"]));
    const auto plain = fmt::format("http://127.0.0.1:{}/blob.bin", servers.http_port());
    const auto named = fmt::format("http://localhost:{}/blob.bin", servers.http_port());
    const auto tls = fmt::format("https://127.0.0.1:{}/blob.bin", servers.tls_port());
    struct Road {
        const char* name;
        std::vector<std::string> args;
    };
    const Road roads[] = {
        {"socks5", {"--socks5", proxy, "--proxy-user", user, plain}},
        {"socks5-hostname", {"--socks5-hostname", proxy, "--proxy-user", user, named}},
        {"http forward", {"-x", "http://" + proxy, "-U", user, plain}},
        {"http forward 1.0", {"-0", "-x", "http://" + proxy, "-U", user, plain}},
        {"connect tunnel", {"-p", "-x", "http://" + proxy, "-U", user, plain}},
        {"connect to tls", {"-k", "-x", "http://" + proxy, "-U", user, tls}},
    };
    std::uint64_t carried = 0;
    for (const auto& road : roads) {
        auto r = curl(road.args);
        EXPECT_EQ(r.exit_code, 0) << road.name << ": " << r.err;
        EXPECT_TRUE(r.out == body) << road.name << " body of " << r.out.size() << " bytes";
        carried += body.size();
    }
    auto status = s.harness.call("vpn_status")["ok"];
    EXPECT_GE(status["bytesDown"].get<std::uint64_t>(), carried);
    EXPECT_LT(status["bytesDown"].get<std::uint64_t>(), carried + 64 * 1024);
    EXPECT_GT(status["bytesUp"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(
        s.harness.wait_until([&] { return s.harness.call("vpn_status")["ok"]["activeConnections"] == 0; }, 10s));

    // Without the credentials, or with wrong ones, neither protocol lets the request through.
    auto denied = curl({"-v", "-x", "http://" + proxy, plain});
    EXPECT_NE(denied.err.find("< HTTP/1.1 407 Proxy Authentication Required"), std::string::npos) << denied.err;
    EXPECT_NE(denied.err.find("Proxy-Authenticate: Basic realm=\"OrvTerminal\""), std::string::npos);
    EXPECT_NE(curl({"-f", "-x", "http://" + proxy, "-U", "alice:wrong", plain}).exit_code, 0);
    EXPECT_NE(curl({"-p", "-x", "http://" + proxy, plain}).exit_code, 0);
    EXPECT_NE(curl({"--socks5", proxy, plain}).exit_code, 0);
    EXPECT_NE(curl({"--socks5-hostname", proxy, "--proxy-user", user + "x", named}).exit_code, 0);
    EXPECT_ANSWER_OK(s.harness.call("vpn_stop"));
    s.harness.finish();
    auto log = read_log(s.data_dir() / "logs/app.log");
    EXPECT_EQ(log.find(password), std::string::npos);
}

TEST(VpnStatus, EventsAtStartEveryTickAndAtStopAndASecondStartReplacesTheFirst) {
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto first = h.call("vpn_start", {{"config", config()}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(first.contains("ok")) << first;
    const auto first_port = port_of(first["ok"]);
    ASSERT_EQ(h.count("vpn:status"), 1u);
    EXPECT_EQ(h.events("vpn:status")[0], first["ok"]);
    // The status task's real period: two more events within about 4 s.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.wait_until([&] { return h.count("vpn:status") >= 3; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3500ms);
    auto second = h.call("vpn_start", {{"config", config()}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(second.contains("ok")) << second;
    EXPECT_FALSE(accepts(first_port));
    EXPECT_TRUE(accepts(port_of(second["ok"])));
    auto all = h.events("vpn:status");
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[all.size() - 2], kStopped);
    EXPECT_EQ(all.back(), second["ok"]);
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
    EXPECT_EQ(h.events("vpn:status").back(), kStopped);
    EXPECT_FALSE(accepts(port_of(second["ok"])));
    const auto after_stop = h.count("vpn:status");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(h.count("vpn:status"), after_stop);
}

TEST(VpnStatus, SignOutStopsTheSession) {
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    auto started = s.harness.call("vpn_start", {{"config", config()}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    EXPECT_ANSWER_OK(s.harness.call("auth_clear_session"));
    EXPECT_FALSE(accepts(port_of(started["ok"])));
    EXPECT_EQ(s.harness.call("vpn_status")["ok"], kStopped);
}

TEST(VpnSystemProxy, StopAndExitGiveThePriorSettingsBack) {
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    set_prior(s);
    auto started = s.harness.call("vpn_start", {{"config", config()}, {"mode", "systemProxy"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    EXPECT_EQ(started["ok"]["systemProxyApplied"], true);
    EXPECT_EQ(started["ok"]["mode"], "systemProxy");
    expect_takeover(s, port_of(started["ok"]));
    // The marker holds what was there before, flushed to the disk in its fixed form.
    auto marker = read_file(s.data_dir() / "vpn" / "system_proxy_snapshot.json");
    EXPECT_NE(marker.find("\"platform\": \"linux\""), std::string::npos) << marker;
    EXPECT_NE(marker.find("\"mode\": \"auto\""), std::string::npos) << marker;
    EXPECT_ANSWER_OK(s.harness.call("vpn_stop"));
    expect_prior(s);

    started = s.harness.call("vpn_start", {{"config", config()}, {"mode", "systemProxy"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    expect_takeover(s, port_of(started["ok"]));
    s.harness.finish();
    expect_prior(s);
}

TEST(VpnSystemProxy, SigtermAndAStartAfterKillGiveThePriorSettingsBack) {
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    set_prior(s);
    auto started = s.harness.call("vpn_start", {{"config", config()}, {"mode", "systemProxy"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    ASSERT_EQ(::kill(s.harness.pid(), SIGTERM), 0);
    ASSERT_TRUE(s.harness.wait_exit(20s));
    expect_prior(s);

    // A run killed outright leaves the takeover and its marker; the next start gives the settings back.
    InvokeDriver second(s.home, s.merged({}));
    // The account's session was kept on disk: the next run is signed in at once.
    ASSERT_EQ(second.call("auth_is_authenticated")["ok"], true);
    started = second.call("vpn_start", {{"config", config()}, {"mode", "systemProxy"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    ASSERT_EQ(::kill(second.pid(), SIGKILL), 0);
    ASSERT_TRUE(second.wait_exit(20s));
    expect_takeover(s, port_of(started["ok"]));
    EXPECT_TRUE(fs::exists(s.data_dir() / "vpn" / "system_proxy_snapshot.json"));
    InvokeDriver third(s.home, s.merged({}));
    EXPECT_EQ(third.call("vpn_status")["ok"], kStopped);
    expect_prior(s);
    third.finish();
    auto log = read_log(s.data_dir() / "logs/app.log");
    EXPECT_NE(log.find("[VPN] stale system-proxy marker found at startup — restoring prior settings"),
              std::string::npos);
}

TEST(VpnSystemProxy, AChangedSettingIsReappliedWhileTheSessionRuns) {
    SignedInDesktop s({{"ORVTERMINAL_TEST_VPN_TICK_MS", "100"}, {"ORVTERMINAL_TEST_VPN_DRIFT_TICKS", "3"}});
    ASSERT_TRUE(s.account);
    set_prior(s);
    auto started = s.harness.call("vpn_start", {{"config", config()}, {"mode", "systemProxy"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    const auto port = port_of(started["ok"]);
    s.set(kHttp, "host", "'elsewhere'");
    s.set(kRoot, "mode", "'none'");
    EXPECT_TRUE(s.harness.wait_until(
        [&] { return s.get(kRoot, "mode") == "'manual'" && s.get(kHttp, "host") == "'127.0.0.1'"; }, 20s));
    expect_takeover(s, port);
    EXPECT_ANSWER_OK(s.harness.call("vpn_stop"));
    // The values from before the session, not the ones the user changed during it.
    expect_prior(s);
    s.harness.finish();
    auto log = read_log(s.data_dir() / "logs/app.log");
    EXPECT_NE(log.find("[VPN] system proxy drifted — re-applying"), std::string::npos);
}
