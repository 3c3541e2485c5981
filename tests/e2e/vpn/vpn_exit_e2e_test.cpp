// The SSH exit of the VPN mode against a real OpenSSH sshd on loopback: curl through the local proxy reaches
// python's http.server by way of the exit (password, key and passphrase key; directly or through `ssh -D`),
// the exit is rebuilt after sshd dies and comes back, a new host key stops it for good, one logind
// PrepareForSleep(false) on a private bus rebuilds it once, a refused target fails the client, a ruleset
// sends DIRECT targets around the exit and falls back to its cached copy, a client on another host gets
// nothing of the exit host's loopback, cycling exits leaks nothing, an OpenSSH session through the proxy
// outlasts a quiet spell, a quiet relay through the exit stays open until a full relay gate ends it at both
// ends, and an exit with a plain key starts at once beside tabs unlocking costly keys.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "peer_host.hpp"
#include "support/answers.hpp"
#include "support/https_server.hpp"
#include "support/loopback_server.hpp"
#include "support/process_resources.hpp"
#include "support/relay_flood.hpp"
#include "support/socks_servers.hpp"
#include "support/sshd_server.hpp"
#include "vpn_support.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Short back-off and probe ticks, so that an outage plays out in seconds.
InvokeDriver::Env fast_exit_env(InvokeDriver::Env extra = {}) {
    InvokeDriver::Env env{{"ORVTERMINAL_TEST_EGRESS_BACKOFF_MS", "100"}, {"ORVTERMINAL_TEST_EGRESS_PROBE_MS", "100"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

Value exit_config(Value params, std::optional<std::string> rule_url = std::nullopt) {
    Value c = {{"listenHost", "127.0.0.1"},
               {"port", 0},
               {"egress", {{"type", "ssh"}, {"hostId", "host-1"}, {"hostLabel", "Exit"}, {"params", params}}}};
    if (rule_url) c["ruleUrl"] = *rule_url;
    return c;
}

Value password_params(const SshdServer& sshd) {
    return {{"host", "127.0.0.1"},
            {"port", sshd.port()},
            {"username", sshd.user().name},
            {"password", sshd.user().password}};
}

std::string proxy_of(const Value& status) {
    auto addr = status["listenAddr"].get<std::string>();
    return "socks5h://" + addr;
}

std::string kind_of(const Value& status) { return status["egressState"]["kind"].get<std::string>(); }

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The kinds of every "vpn:status" event so far, adjacent repeats folded.
std::vector<std::string> kinds(const InvokeDriver& h) {
    std::vector<std::string> out;
    const auto events = h.events("vpn:status");
    // The first event is the start's own.
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e["state"] == "stopped") continue;
        auto k = kind_of(e);
        if (k == "reconnecting") k += std::to_string(e["egressState"]["attempt"].get<int>());
        if (out.empty() || out.back() != k) out.push_back(k);
    }
    return out;
}

// Whether an event from index `from` on shows `kind` ("reconnecting2" names the attempt too).
bool saw_kind(const InvokeDriver& h, const std::string& kind, std::size_t from = 0) {
    auto events = h.events("vpn:status");
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i]["state"] == "stopped") continue;
        auto k = kind_of(events[i]);
        if (k == kind) return true;
        if (k == "reconnecting" && kind == k + std::to_string(events[i]["egressState"]["attempt"].get<int>()))
            return true;
    }
    return false;
}

struct ExitFixture : ::testing::Test {
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(servers.ready());
        write_file(servers.root() / "blob.bin", body);
    }
    void start_sshd(SshdOptions o = {}) {
        o.log_level = "DEBUG1";
        sshd = std::make_unique<SshdServer>(o);
        ASSERT_EQ(sshd->start(), std::nullopt);
    }
    std::string url(const std::string& host = "127.0.0.1") const {
        return fmt::format("http://{}:{}/blob.bin", host, servers.http_port());
    }
    // The answer to a start of the proxy with the exit through sshd by password.
    Value start_exit(InvokeDriver& h) const {
        return h.call("vpn_start", {{"config", exit_config(password_params(*sshd))}, {"mode", "proxyOnly"}});
    }
    static ProcessResult fetch(const Value& status, const std::string& url) {
        return curl({"-x", proxy_of(status), url});
    }
    // The pid of the exit's sshd connection process once it is the only one; 0 when that never comes.
    pid_t only_session(InvokeDriver& h) const {
        std::vector<pid_t> sessions;
        h.wait_until(
            [&] {
                sessions = sshd->session_pids();
                return sessions.size() == 1;
            },
            10s);
        return sessions.size() == 1 ? sessions[0] : 0;
    }

    TempDir dir;
    TempDir keys;
    FileServers servers{dir};
    const std::string body = random_bytes(512 * 1024 + 5, 21);
    std::unique_ptr<SshdServer> sshd;
};

using VpnExit = ExitFixture;

}  // namespace

TEST_F(VpnExit, CurlReachesTheServerThroughTheExitWithEveryCredentialAndThroughSshD) {
    start_sshd();
    auto plain = make_key_pair(keys.path(), "plain", "ed25519");
    auto locked = make_key_pair(keys.path(), "locked", "rsa", 2048, "correct horse", "PEM");
    SshSocksProxy socks(*sshd, {plain.public_line, locked.public_line});
    ASSERT_EQ(socks.start(), std::nullopt);
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    auto base = password_params(*sshd);
    Value with_key = base;
    with_key.erase("password");
    with_key["privateKeyPem"] = plain.private_text;
    Value with_passphrase = base;
    with_passphrase["password"] = "not tried";
    with_passphrase["privateKeyPem"] = locked.private_path.string();
    with_passphrase["passphrase"] = "correct horse";
    Value through_socks = base;
    through_socks["socks5Proxy"] = fmt::format("127.0.0.1:{}", socks.port());
    struct Case {
        const char* name;
        Value params;
        const char* type;
    };
    const Case cases[] = {{"password", base, "ssh"},
                          {"key", with_key, "ssh"},
                          {"passphrase key file", with_passphrase, "ssh"},
                          {"through ssh -D", through_socks, "mesh"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto channels_before = occurrences(sshd->log(), "direct-tcpip");
        auto started = s.harness.call("vpn_start", {{"config", exit_config(c.params)}, {"mode", "proxyOnly"}});
        ASSERT_TRUE(started.contains("ok")) << started;
        const auto& st = started["ok"];
        EXPECT_EQ(st["state"], "running");
        EXPECT_EQ(st["egressType"], c.type);
        EXPECT_EQ(st["egressHostId"], "host-1");
        EXPECT_EQ(st["egressLabel"], "Exit");
        EXPECT_EQ(st["egressState"], Value::parse(R"({"kind":"connected"})"));
        auto got = fetch(st, url("localhost"));
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_TRUE(got.out == body) << "body of " << got.out.size() << " bytes";
        // sshd carried it: the channel request is in its own log.
        EXPECT_TRUE(
            s.harness.wait_until([&] { return occurrences(sshd->log(), "direct-tcpip") > channels_before; }, 10s));
        // The relay counts what it wrote once the write is done, which can be just after the client has read
        // it all and gone.
        auto bytes_down = [&] { return s.harness.call("vpn_status")["ok"].value("bytesDown", std::uint64_t{0}); };
        EXPECT_TRUE(s.harness.wait_until([&] { return bytes_down() >= body.size(); }, 10s)) << bytes_down();
    }
    EXPECT_ANSWER_OK(s.harness.call("vpn_stop"));
}

TEST_F(VpnExit, DialFailuresAreTheStartsError) {
    start_sshd();
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    auto wrong = password_params(*sshd);
    wrong["password"] = "wrong";
    Value none = password_params(*sshd);
    none.erase("password");
    Value closed = password_params(*sshd);
    closed["port"] = free_port();
    auto err = [&](const Value& params) {
        return s.harness.call("vpn_start", {{"config", exit_config(params)}, {"mode", "proxyOnly"}})
            .value("err", std::string("started"));
    };
    EXPECT_EQ(err(wrong), "VPN egress password auth failed");
    EXPECT_EQ(err(none), "VPN egress: no auth credentials available");
    EXPECT_TRUE(
        err(closed).starts_with(fmt::format("VPN egress connect to 127.0.0.1:{} failed: ", closed["port"].get<int>())));
    EXPECT_EQ(s.harness.call("vpn_status")["ok"]["state"], "stopped");

    // A SOCKS5 proxy that is not the mesh daemon's keeps the host-key check: once the key is on record, a
    // new one is refused through the proxy as it is directly.
    auto first = start_exit(s.harness);
    ASSERT_TRUE(first.contains("ok")) << first;
    ASSERT_EQ(sshd->restart_with_new_host_key(), std::nullopt);
    SshSocksProxy socks(*sshd);
    ASSERT_EQ(socks.start(), std::nullopt);
    Value via = password_params(*sshd);
    via["socks5Proxy"] = fmt::format("127.0.0.1:{}", socks.port());
    auto refused = err(via);
    EXPECT_TRUE(refused.starts_with(fmt::format("VPN egress SSH handshake to 127.0.0.1:{} failed: ", sshd->port())))
        << refused;
    EXPECT_NE(refused.find("HOST_KEY_CHANGED:"), std::string::npos) << refused;
}

TEST_F(VpnExit, ADeadServerIsRetriedWithBackOffARestartReconnectsAndANewHostKeyStopsIt) {
    start_sshd();
    SignedInDesktop s(fast_exit_env());
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto started = start_exit(h);
    ASSERT_TRUE(started.contains("ok")) << started;
    sshd->stop();
    // The probe sees the dead transport, the supervisor counts its failed dials up.
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "reconnecting2"); }, 30s));
    // Attempts count up from 0 (the failed dials between them are the next test's).
    auto seen = kinds(h);
    std::vector<std::string> attempts;
    for (const auto& k : seen)
        if (k.starts_with("reconnecting")) attempts.push_back(k);
    ASSERT_GE(attempts.size(), 3u) << fmt::format("{}", fmt::join(seen, " "));
    for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], "reconnecting" + std::to_string(i));
    ASSERT_TRUE(h.wait_until(
        [&] {
            return app_log(s).find(
                       "egress reconnect attempt:1 host:127.0.0.1 failed:VPN egress "
                       "connect to 127.0.0.1:") != std::string::npos;
        },
        20s));
    auto status = h.call("vpn_status")["ok"];
    if (kind_of(status) == "failed") {
        EXPECT_EQ(status["state"], "error");
        EXPECT_TRUE(status["lastError"].get<std::string>().starts_with("VPN egress connect to 127.0.0.1:"));
    }
    ASSERT_EQ(sshd->start(), std::nullopt);
    auto before = h.count("vpn:status");
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "connected", before); }, 60s));
    auto got = fetch(started["ok"], url());
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_TRUE(got.out == body);

    ASSERT_EQ(sshd->restart_with_new_host_key(), std::nullopt);
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "hostKeyChanged"); }, 30s));
    status = h.call("vpn_status")["ok"];
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["lastError"], nullptr);
    const auto& change = status["egressState"]["change"];
    EXPECT_EQ(change["host"], "127.0.0.1");
    EXPECT_EQ(change["port"], sshd->port());
    EXPECT_NE(change["expected"]["fingerprint"], change["offered"]["fingerprint"]);
    // No further dial: sshd sees no new connection while the back-off would have dialled many times. Its log
    // arrives through a pipe: the line of the dial that met the new key comes first.
    ASSERT_TRUE(h.wait_until([&] { return occurrences(sshd->log(), "Connection from") >= 1; }, 10s));
    const auto connections = occurrences(sshd->log(), "Connection from");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(occurrences(sshd->log(), "Connection from"), connections);
    EXPECT_EQ(fetch(status, url()).exit_code == 0, false);
    // Trusting the new key lets the next start connect.
    EXPECT_ANSWER_OK(h.call("ssh_trust_host_key", {{"change", change}}));
    auto again = start_exit(h);
    ASSERT_TRUE(again.contains("ok")) << again;
    EXPECT_EQ(kind_of(again["ok"]), "connected");
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}

// Every failed dial between the back-off's waits reaches the window as "failed" with the dial's text, before
// the "reconnecting" of the next attempt, which follows it at once.
TEST_F(VpnExit, EveryFailedDialReachesTheWindowWithItsTextBeforeTheNextAttempt) {
    start_sshd();
    SignedInDesktop s(fast_exit_env());
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto started = start_exit(h);
    ASSERT_TRUE(started.contains("ok")) << started;
    const auto port = sshd->port();
    sshd->stop();
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "reconnecting5"); }, 30s));
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
    const std::vector<std::string> expected = {"reconnecting0", "failed", "reconnecting1", "failed",
                                               "reconnecting2", "failed", "reconnecting3", "failed",
                                               "reconnecting4", "failed", "reconnecting5"};
    auto seen = kinds(h);
    ASSERT_GE(seen.size(), expected.size()) << fmt::format("{}", fmt::join(seen, " "));
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);
    const auto prefix = fmt::format("VPN egress connect to 127.0.0.1:{} failed: ", port);
    std::size_t failed = 0;
    for (const auto& e : h.events("vpn:status")) {
        if (e["state"] == "stopped" || kind_of(e) != "failed") continue;
        ++failed;
        EXPECT_EQ(e["state"], "error");
        EXPECT_EQ(e["lastError"], e["egressState"]["error"]);
        EXPECT_TRUE(e["egressState"]["error"].get<std::string>().starts_with(prefix)) << e;
    }
    EXPECT_GE(failed, 5u);
}

namespace {

// The exit's states as the window got them, one entry per "vpn:status" event after the start's own ("stopped"
// ends the list), from entry `from` on; the status tick is turned off by the test, so every event is one of
// the exit's changes.
std::vector<std::string> every_kind(const InvokeDriver& h, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto events = h.events("vpn:status");
    for (std::size_t i = 1 + from; i < events.size() && events[i]["state"] != "stopped"; ++i) {
        auto k = kind_of(events[i]);
        if (k == "reconnecting") k += std::to_string(events[i]["egressState"]["attempt"].get<int>());
        out.push_back(k);
    }
    return out;
}

}  // namespace

// An exit whose key takes seconds to open is rebuilt after a drop with the key it opened once, without a
// second derivation: the start waits on the key, the rebuild only on the dial.
TEST_F(VpnExit, ARebuiltExitReusesTheKeyItOpenedOnce) {
    start_sshd();
    const auto slow = make_key_pair(keys.path(), "slow", "ed25519", 0, "slow one", "", 500);
    sshd->set_authorized_keys({slow.public_line});
    SignedInDesktop s(fast_exit_env({{"ORVTERMINAL_TEST_VPN_TICK_MS", "3600000"}}));
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto params = password_params(*sshd);
    params.erase("password");
    params["privateKeyPem"] = slow.private_path.string();
    params["passphrase"] = "slow one";
    auto began = std::chrono::steady_clock::now();
    auto started = h.call("vpn_start", {{"config", exit_config(params)}, {"mode", "proxyOnly"}}, 120s);
    const auto opening = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(started.contains("ok")) << started;
    const pid_t session = only_session(h);
    ASSERT_NE(session, 0);
    const auto before = every_kind(h).size();
    began = std::chrono::steady_clock::now();
    SshdServer::signal_tree(session, SIGKILL);
    ASSERT_TRUE(h.wait_until([&] { return every_kind(h).size() >= before + 2; }, 60s));
    const auto rebuilding = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(every_kind(h, before), (std::vector<std::string>{"reconnecting0", "connected"}));
    EXPECT_LT(rebuilding * 2, opening) << "the rebuild took as long as deriving the key";
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}

// Eight tabs whose keys take seconds each to derive fill the derivation pool and wait in its line; the exit's
// plain key takes no place in that line, so the start answers as it does alone.
TEST_F(VpnExit, AnExitWithAPlainKeyStartsAtOnceBesideTabsUnlockingCostlyKeys) {
    start_sshd();
    const auto costly = make_key_pair(keys.path(), "costly", "ed25519", 0, "costly one", "", 1000);
    const auto plain = make_key_pair(keys.path(), "plain", "ed25519");
    sshd->set_authorized_keys({costly.public_line, plain.public_line});
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    constexpr int kTabs = 8;
    auto tab_id = [](int i) { return "costly-" + std::to_string(i); };
    for (int i = 0; i < kTabs; ++i)
        ASSERT_ANSWER_OK(h.call("ssh_session_start", {{"sessionId", tab_id(i)},
                                                      {"host", "127.0.0.1"},
                                                      {"port", sshd->port()},
                                                      {"username", sshd->user().name},
                                                      {"privateKey", costly.private_path.string()},
                                                      {"passphrase", "costly one"},
                                                      {"cols", 80},
                                                      {"rows", 24}}));
    auto unlocking = [&] {
        std::size_t n = 0;
        for (const auto& e : h.events("ssh_status"))
            if (e["phase"] == "unlock_key") ++n;
        return n;
    };
    ASSERT_TRUE(h.wait_until([&] { return unlocking() == kTabs; }, 20s)) << unlocking();

    auto params = password_params(*sshd);
    params.erase("password");
    params["privateKeyPem"] = plain.private_path.string();
    const auto asked = std::chrono::steady_clock::now();
    auto started = h.call("vpn_start", {{"config", exit_config(params)}, {"mode", "proxyOnly"}}, 120s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(started.contains("ok")) << started;
    EXPECT_EQ(started["ok"]["egressState"], Value::parse(R"({"kind":"connected"})"));
    EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
    for (const auto& e : h.events("ssh_status")) EXPECT_NE(e["status"], "connected") << e;
    for (int i = 0; i < kTabs; ++i) EXPECT_ANSWER_OK(h.call("ssh_session_stop", {{"sessionId", tab_id(i)}}));
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}

// A drop of the exit is one change of its state and reaches the window as one event: a connection cut under
// the exit gives one "reconnecting" 0 and one "connected"; a dead server gives each attempt's "reconnecting"
// once, with one "failed" between attempts.
TEST_F(VpnExit, EachDropOfTheExitIsOneEventPerAttempt) {
    start_sshd();
    SignedInDesktop s(fast_exit_env({{"ORVTERMINAL_TEST_VPN_TICK_MS", "3600000"}}));
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto started = start_exit(h);
    ASSERT_TRUE(started.contains("ok")) << started;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t session = only_session(h);
        ASSERT_NE(session, 0) << sshd->session_pids().size() << " sshd connection processes";
        const auto before = every_kind(h).size();
        SshdServer::signal_tree(session, SIGKILL);
        ASSERT_TRUE(h.wait_until([&] { return every_kind(h).size() >= before + 2; }, 20s));
        // Another probe tick or two would publish a repeat.
        std::this_thread::sleep_for(500ms);
        const auto seen = every_kind(h, before);
        EXPECT_EQ(seen, (std::vector<std::string>{"reconnecting0", "connected"}))
            << fmt::format("{}", fmt::join(seen, " "));
    }
    const auto before = every_kind(h).size();
    sshd->stop();
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "reconnecting3"); }, 30s));
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
    auto seen = every_kind(h, before);
    const std::vector<std::string> expected = {"reconnecting0", "failed", "reconnecting1", "failed",
                                               "reconnecting2", "failed", "reconnecting3"};
    ASSERT_GE(seen.size(), expected.size()) << fmt::format("{}", fmt::join(seen, " "));
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);
}

TEST_F(VpnExit, AnExitThatGoesSilentIsGivenUpByItsKeepAliveAndRebuilt) {
    start_sshd();
    SignedInDesktop s(fast_exit_env({{"ORVTERMINAL_TEST_EGRESS_KEEPALIVE_MS", "300"}}));
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto started = start_exit(h);
    ASSERT_TRUE(started.contains("ok")) << started;
    const pid_t session = only_session(h);
    ASSERT_NE(session, 0) << sshd->session_pids().size() << " sshd connection processes";
    // The exit's sshd process freezes: the TCP connection stays up, only the keep-alive can tell.
    SshdServer::signal_tree(session, SIGSTOP);
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "reconnecting0"); }, 20s));
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "connected", 1); }, 30s));
    SshdServer::signal_tree(session, SIGCONT);
    EXPECT_NE(app_log(s).find("reason:transport_closed"), std::string::npos);
    auto got = fetch(started["ok"], url());
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}

TEST_F(VpnExit, ARefusedTargetFailsTheClientAndKeepsTheExit) {
    start_sshd(SshdOptions{.extra_config = {"PermitOpen 127.0.0.1:1"}});
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    auto started = start_exit(s.harness);
    ASSERT_TRUE(started.contains("ok")) << started;
    auto got = fetch(started["ok"], url());
    EXPECT_NE(got.exit_code, 0);
    EXPECT_TRUE(got.out.empty());
    auto via_http =
        curl({"-x", "http://" + started["ok"]["listenAddr"].get<std::string>(), url(), "-w", "%{http_code}"});
    EXPECT_EQ(via_http.out, "502");
    auto status = s.harness.call("vpn_status")["ok"];
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(kind_of(status), "connected");
    EXPECT_ANSWER_OK(s.harness.call("vpn_stop"));
}

namespace {

// Whether something listens on `address`:`port` (an IPv4 address of this machine).
bool accepts_at(const std::string& address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// A client on another host (the proxy listening on all interfaces) reaches through the exit what the exit
// host offers the network, but never the exit host's loopback-only services, whichever way it names them and
// with or without the proxy's credentials: the exit is not even asked. A client on this machine still is.
TEST_F(VpnExit, AClientOnAnotherHostNeverReachesTheExitHostsLoopback) {
    if (auto why = PeerHost::unavailable()) GTEST_SKIP() << *why;
    start_sshd();
    PeerHost peer;
    // What the exit host offers the network: a server on its address facing the other host.
    const auto open_port = free_port();
    LiveProcess open_server(
        "/usr/bin/python3",
        {"-m", "http.server", std::to_string(open_port), "--bind", peer.here(), "--directory", servers.root().string()},
        std::map<std::string, std::optional<std::string>>{});
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!accepts_at(peer.here(), open_port) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(accepts_at(peer.here(), open_port));
    SignedInDesktop s;
    ASSERT_TRUE(s.account);
    const auto p = std::to_string(servers.http_port());
    const std::string loopback_urls[] = {"http://127.0.0.1:" + p + "/blob.bin", "http://localhost:" + p + "/blob.bin",
                                         "http://127.1:" + p + "/blob.bin",
                                         "http://[::ffff:127.0.0.1]:" + p + "/blob.bin"};
    for (bool with_credentials : {false, true}) {
        SCOPED_TRACE(with_credentials ? "with credentials" : "without credentials");
        Value config = exit_config(password_params(*sshd));
        config["listenHost"] = "0.0.0.0";
        std::vector<std::string> user;
        if (with_credentials) {
            config["auth"] = {{"username", "alice"}, {"password", "s3cret"}};
            user = {"--proxy-user", "alice:s3cret"};
        }
        auto started = s.harness.call("vpn_start", {{"config", config}, {"mode", "proxyOnly"}});
        ASSERT_TRUE(started.contains("ok")) << started;
        const auto addr = started["ok"]["listenAddr"].get<std::string>();
        const auto port = addr.substr(addr.rfind(':') + 1);
        auto from_peer = [&](const std::string& proxy, std::vector<std::string> args) {
            std::vector<std::string> all = {"-f", "-x", proxy + "://" + peer.here() + ":" + port};
            all.insert(all.end(), user.begin(), user.end());
            all.insert(all.end(), args.begin(), args.end());
            return peer.curl(all);
        };
        auto open = from_peer("socks5h", {fmt::format("http://{}:{}/blob.bin", peer.here(), open_port)});
        EXPECT_EQ(open.exit_code, 0) << open.err;
        EXPECT_TRUE(open.out == body) << "body of " << open.out.size() << " bytes";
        // sshd names every target it is asked for in its log.
        EXPECT_TRUE(s.harness.wait_until(
            [&] { return occurrences(sshd->log(), fmt::format("target {} port {}", peer.here(), open_port)) > 0; },
            10s));
        // What the exit host was asked for the loopback service so far (by this machine's client before).
        const auto asked = [&] {
            const auto log = sshd->log();
            return occurrences(log, "target 127.0.0.1 port " + p) + occurrences(log, "target localhost port " + p) +
                   occurrences(log, "target 127.1 port " + p) + occurrences(log, "target ::ffff:127.0.0.1 port " + p);
        };
        const auto asked_before = asked();
        for (const auto& url : loopback_urls) {
            for (const std::vector<std::string>& road :
                 {std::vector<std::string>{"socks5h", url}, std::vector<std::string>{"socks5", url},
                  std::vector<std::string>{"http", url}, std::vector<std::string>{"http", "-p", url}}) {
                auto refused = from_peer(road[0], {road.begin() + 1, road.end()});
                EXPECT_NE(refused.exit_code, 0) << road[0] << " " << url;
                EXPECT_EQ(refused.out.find(body), std::string::npos) << road[0] << " " << url;
            }
        }
        EXPECT_EQ(asked(), asked_before);
        // This machine's own client is no client from elsewhere.
        std::vector<std::string> local = {"-x", "socks5h://127.0.0.1:" + port};
        local.insert(local.end(), user.begin(), user.end());
        local.push_back(url());
        auto mine = curl(local);
        EXPECT_EQ(mine.exit_code, 0) << mine.err;
        EXPECT_TRUE(mine.out == body);
        EXPECT_ANSWER_OK(s.harness.call("vpn_stop"));
    }
}

namespace {

// A private message bus for the sleep signal.
class PrivateBus {
public:
    explicit PrivateBus(const TempDir& dir) {
        const auto config = dir / "bus.conf";
        address_ = "unix:path=" + (dir / "bus.sock").string();
        write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
                   "<type>session</type><listen>" +
                       address_ +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                       "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                       "own=\"*\"/></policy></busconfig>\n");
        daemon_ = std::make_unique<LiveProcess>(
            "/usr/bin/dbus-daemon", std::vector<std::string>{"--nofork", "--config-file=" + config.string()},
            std::map<std::string, std::optional<std::string>>{});
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(dir / "bus.sock") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }
    const std::string& address() const { return address_; }
    // How many clients besides the caller are on the bus.
    std::size_t clients() const {
        auto r = gdbus({"call", "--system", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                        "--method", "org.freedesktop.DBus.ListNames"});
        return occurrences(r.out, "':") - 1;
    }
    void prepare_for_sleep(bool starting) const {
        gdbus({"emit", "--system", "--object-path", "/org/freedesktop/login1", "--signal",
               "org.freedesktop.login1.Manager.PrepareForSleep", starting ? "true" : "false"});
    }

private:
    // gdbus as a client of this bus (with --address it would not sign on to the bus).
    ProcessResult gdbus(std::vector<std::string> args) const {
        ProcessOptions o;
        o.args = std::move(args);
        o.env["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
        return run_process("/usr/bin/gdbus", o);
    }

    std::string address_;
    std::unique_ptr<LiveProcess> daemon_;
};

std::size_t recoveries(const std::string& log) { return occurrences(log, "reason:windows_resume"); }

}  // namespace

TEST_F(VpnExit, OneWakeUpFromSleepRebuildsTheExitOnce) {
    start_sshd();
    TempDir bus_dir;
    PrivateBus bus(bus_dir);
    SignedInDesktop s(fast_exit_env({{"ORVTERMINAL_TEST_RESUME_BUS", bus.address()}}));
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto started = start_exit(h);
    ASSERT_TRUE(started.contains("ok")) << started;
    ASSERT_TRUE(
        h.wait_until([&] { return app_log(s).find("resume notification subscribed") != std::string::npos; }, 20s));
    // Going to sleep changes nothing; waking up rebuilds the exit once, and a second signal right after it
    // falls within the debounce.
    bus.prepare_for_sleep(true);
    bus.prepare_for_sleep(false);
    bus.prepare_for_sleep(false);
    ASSERT_TRUE(h.wait_until([&] { return saw_kind(h, "connected", 1) && recoveries(app_log(s)) >= 1; }, 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(recoveries(app_log(s)), 1u);
    auto seen = kinds(h);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "reconnecting0"), 1);
    auto got = fetch(started["ok"], url());
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
    // The worker let go of the bus.
    EXPECT_TRUE(h.wait_until([&] { return bus.clients() == 0; }, 10s));
}

TEST_F(VpnExit, ARulesetSendsDirectTargetsAroundTheExitAndFallsBackToItsCache) {
    // The exit may open nothing, so only DIRECT targets can work.
    start_sshd(SshdOptions{.extra_config = {"PermitOpen 127.0.0.1:1"}});
    unsigned status_code = 200;
    HttpsServer rules_server([&](const HttpRequest&) {
        HttpResponse r;
        r.status = status_code;
        r.body = status_code == 200 ? "# office\nIP-CIDR,127.0.0.0/8,DIRECT\nnot a rule\nMATCH,PROXY\n" : "gone";
        return r;
    });
    SignedInDesktop s({}, OwnServer{rules_server.port(), rules_server.ca_pem()});
    ASSERT_TRUE(s.account);
    const auto rules_url = rules_server.origin("127.0.0.1") + "/rules.txt";
    for (unsigned code : {200u, 404u}) {
        SCOPED_TRACE(code);
        status_code = code;
        auto started = s.harness.call(
            "vpn_start", {{"config", exit_config(password_params(*sshd), rules_url)}, {"mode", "proxyOnly"}});
        ASSERT_TRUE(started.contains("ok")) << started;
        auto direct = fetch(started["ok"], url("127.0.0.1"));
        EXPECT_EQ(direct.exit_code, 0) << direct.err;
        EXPECT_TRUE(direct.out == body);
        EXPECT_NE(fetch(started["ok"], url("localhost")).exit_code, 0);
    }
    EXPECT_EQ(rules_server.requests().back().header("Cache-Control"), "no-cache");
    auto log = app_log(s);
    EXPECT_NE(log.find("[VPN] ruleset active rules:1 skipped_lines:1 from_cache:false fetch_error:none"),
              std::string::npos);
    EXPECT_NE(log.find("[VPN] ruleset active rules:1 skipped_lines:1 from_cache:true fetch_error:ruleset fetch "
                       "failed: HTTP 404"),
              std::string::npos);
    EXPECT_EQ(read_all(s.data_dir() / "vpn-rules" / "vpn_ruleset.url"), rules_url);
    // Another address has no cache to fall back on.
    auto other = s.harness.call(
        "vpn_start", {{"config", exit_config(password_params(*sshd), rules_url + "?v=2")}, {"mode", "proxyOnly"}});
    EXPECT_EQ(other.value("err", std::string()), "Couldn't load the ruleset: ruleset fetch failed: HTTP 404");
    auto plain = s.harness.call("vpn_start", {{"config", exit_config(password_params(*sshd), "http://127.0.0.1/rules")},
                                              {"mode", "proxyOnly"}});
    EXPECT_EQ(plain.value("err", std::string()), "Couldn't load the ruleset: only https:// ruleset URLs are supported");
    EXPECT_ANSWER_OK(s.harness.call("vpn_stop"));
}

TEST_F(VpnExit, CyclingExitsUpAndDownLeavesNoDescriptorsOrThreads) {
    start_sshd();
    SignedInDesktop s(fast_exit_env());
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto cycle = [&] {
        auto started = start_exit(h);
        ASSERT_TRUE(started.contains("ok")) << started;
        EXPECT_EQ(fetch(started["ok"], url()).exit_code, 0);
        EXPECT_ANSWER_OK(h.call("vpn_stop"));
    };
    cycle();
    ASSERT_TRUE(h.wait_until([&] { return sshd->session_pids().empty(); }, 20s));
    const auto fds = open_fd_count(h.pid());
    const auto threads = thread_count(h.pid());
    for (int i = 0; i < 15; ++i) cycle();
    // Owner threads and sockets of the last exits go a moment after the stop.
    EXPECT_TRUE(h.wait_until([&] { return open_fd_count(h.pid()) <= fds && thread_count(h.pid()) <= threads; }, 20s))
        << "fds " << fds << " -> " << open_fd_count(h.pid()) << ", threads " << threads << " -> "
        << thread_count(h.pid());
    EXPECT_TRUE(h.wait_until([&] { return sshd->session_pids().empty(); }, 20s));
}

// ORVTERMINAL_TEST_PROXY_IDLE_MS shortened the idle limit after which the proxy once closed every relay that
// moved nothing: the tests below set it low, so that a proxy that still cut quiet relays would cut theirs
// well within the test.
constexpr auto kFormerIdleLimit = 1000ms;

// An OpenSSH session to the test's sshd through the program's proxy on `proxy` (`via` "5" for SOCKS5,
// "connect" for HTTP CONNECT), with OpenSSH's defaults otherwise (no keep-alive of its own): a shell that
// answers each line it reads.
std::unique_ptr<LiveProcess> ssh_through(const SshdServer& sshd, const TestKeyPair& key, const TempDir& home,
                                         std::uint16_t proxy, const std::string& via) {
    auto args = openssh_options(key.private_path);
    args.insert(args.end(), {"-o", fmt::format("ProxyCommand=/usr/bin/nc -X {} -x 127.0.0.1:{} %h %p", via, proxy),
                             "-p", std::to_string(sshd.port()), sshd.user().name + "@127.0.0.1", kAnsweringShell});
    return std::make_unique<LiveProcess>(
        "/usr/bin/ssh", args, std::map<std::string, std::optional<std::string>>{{"HOME", home.path().string()}});
}

// A shell session through the proxy stays usable after a quiet spell many times the former idle limit, over
// SOCKS5 and HTTP CONNECT, straight out and through the exit; each also answers at once before it.
TEST_F(VpnExit, AnOpenSshSessionThroughTheProxyStaysUsableAfterStayingQuiet) {
    start_sshd();
    auto key = make_key_pair(keys.path(), "session", "ed25519");
    sshd->set_authorized_keys({key.public_line});
    TempDir home;
    SignedInDesktop s(fast_exit_env({{"ORVTERMINAL_TEST_PROXY_IDLE_MS", std::to_string(kFormerIdleLimit.count())}}));
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    const Value direct = {{"listenHost", "127.0.0.1"}, {"port", 0}, {"egress", {{"type", "direct"}}}};
    for (const auto& [egress, config] :
         {std::pair{"direct", direct}, std::pair{"exit", exit_config(password_params(*sshd))}}) {
        SCOPED_TRACE(egress);
        auto started = h.call("vpn_start", {{"config", config}, {"mode", "proxyOnly"}});
        ASSERT_TRUE(started.contains("ok")) << started;
        const auto addr = started["ok"]["listenAddr"].get<std::string>();
        const auto proxy = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
        std::vector<std::pair<std::string, std::unique_ptr<LiveProcess>>> sessions;
        for (const char* via : {"5", "connect"}) sessions.emplace_back(via, ssh_through(*sshd, key, home, proxy, via));
        for (auto& [via, ssh] : sessions) {
            SCOPED_TRACE(via);
            ASSERT_EQ(ssh->read_line(20s), "ready");
            ssh->write_line("first");
            EXPECT_EQ(ssh->read_line(10s), "got first");
        }
        // Not a byte either way, in either session, for four times the former limit.
        std::this_thread::sleep_for(4 * kFormerIdleLimit);
        for (auto& [via, ssh] : sessions) {
            SCOPED_TRACE(via);
            ssh->write_line("after the quiet");
            EXPECT_EQ(ssh->read_line(10s), "got after the quiet");
            ssh->close_input();
            EXPECT_EQ(ssh->wait_exit(10s), 0);
        }
        EXPECT_ANSWER_OK(h.call("vpn_stop"));
    }
}

// Through the exit, too, a quiet relay stays open past the former idle limit while the relay gate has room,
// whether the channel was relayed from its opening (SOCKS5) or after the proxy's own answer (HTTP CONNECT).
// Once the gate is full, each new relay ends the longest-quiet one, not the one that keeps talking, and an
// ended relay is closed at both ends: the client's socket and the exit host's connection to the target.
TEST_F(VpnExit, AQuietRelayThroughTheExitStaysOpenUntilTheGateIsFullAndThenClosesAtBothEnds) {
    constexpr std::size_t kRelays = 6;
    start_sshd();
    SilentServer silent;
    LoopbackServer echo([](int fd) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    });
    SignedInDesktop s(fast_exit_env({{"ORVTERMINAL_TEST_PROXY_IDLE_MS", std::to_string(kFormerIdleLimit.count())},
                                     {"ORVTERMINAL_TEST_PROXY_MAX_RELAYS", std::to_string(kRelays)}}));
    ASSERT_TRUE(s.account);
    auto& h = s.harness;
    auto started = start_exit(h);
    ASSERT_TRUE(started.contains("ok")) << started;
    const auto addr = started["ok"]["listenAddr"].get<std::string>();
    const auto proxy = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    // A first fetch through the exit, so that what the program sets up once for relays is counted before.
    EXPECT_EQ(fetch(started["ok"], url()).exit_code, 0);
    const auto fds = open_fd_count(h.pid());

    // Six relays, each from an address of its own, fill the gate: four silent through SOCKS5, one silent
    // through CONNECT, and one that talks.
    RelayFlood quiet;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        ASSERT_EQ(quiet.add(proxy, from, silent.port(), 1), 1u);
    const int tunnel =
        connect_from(proxy, "127.0.0.6", fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", silent.port()));
    ASSERT_GE(tunnel, 0);
    timeval wait{5, 0};
    ::setsockopt(tunnel, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char head[64] = {};
    ASSERT_GT(::recv(tunnel, head, sizeof head - 1, 0), 0);
    EXPECT_TRUE(std::string(head).starts_with("HTTP/1.1 200")) << head;
    auto busy = ask_relay(proxy, "127.0.0.7", echo.port());
    ASSERT_EQ(busy.rep, 0x00);
    ASSERT_TRUE(h.wait_until([&] { return silent.held() == 5; }, 10s)) << silent.held();
    auto tick = [&](int fd, const std::string& word) {
        std::string got(word.size(), '\0');
        return ::send(fd, word.data(), word.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(word.size()) &&
               ::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) && got == word;
    };
    // The busy relay talks every third of the former limit while the others stay silent far past it.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(tick(busy.fd, "tick")) << i;
        std::this_thread::sleep_for(kFormerIdleLimit / 3);
    }
    pollfd p{tunnel, POLLIN, 0};
    EXPECT_EQ(quiet.closed(), 0u);
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(silent.ended(), 0u);
    // Five new relays, each from another new address: each ends the longest-quiet of those open. While the one
    // ended last still winds down through the exit, the gate has no room for another (it ends nothing then),
    // so each new client asks again until it gets its place.
    RelayFlood newer;
    for (const char* from : {"127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12"})
        EXPECT_TRUE(h.wait_until([&] { return newer.add(proxy, from, echo.port(), 1) == 1; }, 10s)) << from;
    EXPECT_TRUE(h.wait_until([&] { return quiet.closed() == quiet.size(); }, 10s)) << quiet.closed();
    char c;
    EXPECT_EQ(::recv(tunnel, &c, 1, 0), 0);
    ::close(tunnel);
    // The exit host let go of the target too: the channels were closed, not only the clients cut.
    EXPECT_TRUE(h.wait_until([&] { return silent.ended() == 5; }, 10s)) << silent.ended();
    EXPECT_TRUE(tick(busy.fd, "still"));
    EXPECT_EQ(newer.closed(), 0u);
    quiet.close_all();
    newer.close_all();
    ::close(busy.fd);
    EXPECT_TRUE(h.wait_until([&] { return open_fd_count(h.pid()) <= fds; }, 10s))
        << fds << " -> " << open_fd_count(h.pid());
    EXPECT_ANSWER_OK(h.call("vpn_stop"));
}
