// Transfers of the file panel over a slow link: sshd in a network namespace of the test's own behind a veth
// pair whose two ends `tc` shapes to a rate, with OpenSSH's sftp on the same link as the measure of what the
// link allows, and an upload whose link is cut mid-way. Each test takes about a minute of link time (half of
// it OpenSSH's); they run side by side, each on its own namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "support/answers.hpp"
#include "support/delay_relay.hpp"
#include "support/dev_service.hpp"
#include "support/openssh_sftp.hpp"
#include "support/process.hpp"
#include "support/remote_home.hpp"
#include "support/sshd_server.hpp"
#include "support/veth_namespace.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTc = "/usr/sbin/tc";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct SlowLinkSftp : ::testing::Test {
    void SetUp() override {
        if (auto why = VethNamespace::unavailable()) GTEST_SKIP() << *why;
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        if (::access(kTc, X_OK) != 0) GTEST_SKIP() << "missing " << kTc;
        ASSERT_TRUE(s.account);
    }
    void TearDown() override {
        relay.reset();
        sshd.reset();
        remote_home.reset();
    }

    // The namespace with its link shaped to `rate` (tc's words, "256kbit"), sshd in it, and the session "x".
    void start(const std::string& rate) { start_with({"tbf", "rate", rate, "burst", "32kb", "latency", "400ms"}); }
    // The namespace's link left as it is, and a relay on loopback in front of its sshd that delays every byte
    // by `delay` each way, at no rate limit: every transfer and OpenSSH's sftp go through the relay.
    void start_delayed(std::chrono::milliseconds delay) { start_with({}, delay); }

    void start_with(const std::vector<std::string>& qdisc, std::optional<std::chrono::milliseconds> delay = {}) {
        const auto id = static_cast<unsigned>(::getpid());
        const auto suffix = std::to_string(id % 100000);
        link.emplace("orvslow" + suffix, "oslh" + suffix, "oslp" + suffix,
                     fmt::format("198.19.{}.{}", id % 256, ((id / 256) % 64) * 4));
        if (!qdisc.empty()) set_qdisc(qdisc);
        SshdOptions o;
        o.netns = link->ns();
        o.listen_address = link->there();
        sshd.emplace(o);
        key = make_key_pair(keys.path(), "client", "ed25519");
        sshd->set_authorized_keys({key.public_line});
        ASSERT_EQ(sshd->start(), std::nullopt);
        if (delay) relay.emplace(link->there(), sshd->port(), *delay);
        remote_home.emplace(sshd->user());
        remote = remote_home->path;
        Value args = {{"sftpId", "x"},
                      {"host", host()},
                      {"port", port()},
                      {"username", sshd->user().name},
                      {"privateKeyPem", key.private_text}};
        ASSERT_EQ(s.harness.call("sftp_connect_with_host", args)["ok"], "x");
    }

    // Where the client dials: the relay when there is one, else sshd across the link.
    std::string host() const { return relay ? "127.0.0.1" : link->there(); }
    std::uint16_t port() const { return relay ? relay->port() : sshd->port(); }

    // Nothing passes while the link is down; the connection outlives it, as TCP connections outlive a short
    // outage, and what waits to be sent goes out once it is up again.
    void set_link(const char* state) {
        VethNamespace::must({"/usr/sbin/ip", "link", "set", "dev", link->here_link(), state});
        VethNamespace::must({"/usr/sbin/ip", "-n", link->ns(), "link", "set", "dev", link->there_link(), state});
    }
    void set_qdisc(const std::vector<std::string>& qdisc) {
        std::vector<std::string> here{kTc, "qdisc", "replace", "dev", link->here_link(), "root"};
        std::vector<std::string> there{kTc, "-n", link->ns(), "qdisc", "replace", "dev", link->there_link(), "root"};
        here.insert(here.end(), qdisc.begin(), qdisc.end());
        there.insert(there.end(), qdisc.begin(), qdisc.end());
        VethNamespace::must(here);
        VethNamespace::must(there);
    }

    // OpenSSH's sftp running one batch command on the same server and link; its time in seconds.
    double openssh(const std::string& command) {
        ProcessOptions o;
        o.args = openssh_options(key.private_path);
        o.args.insert(o.args.begin(), {"-b", "-", "-P", std::to_string(port())});
        o.args.push_back(sshd->user().name + "@" + host());
        o.input = command + "\n";
        o.timeout = 3min;
        auto t0 = Clock::now();
        auto r = run_process("/usr/bin/sftp", o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return seconds_since(t0);
    }

    // OpenSSH's sftp in one session already open on the same server and link: the seconds `command` takes.
    double openssh_in_session(const std::string& command) {
        auto args = openssh_options(key.private_path);
        args.insert(args.begin(), {"-P", std::to_string(port())});
        args.push_back(sshd->user().name + "@" + host());
        auto took = openssh_sftp_in_session(args, command, 3min);
        EXPECT_TRUE(took) << command;
        return took.value_or(0);
    }

    // Ours: the command's answer.
    Value ours(const std::string& cmd, const Value& args, std::chrono::seconds limit = 3min) {
        auto id = s.harness.send(cmd, args);
        return s.harness.answer(id, limit);
    }

    std::uintmax_t remote_size(const std::string& name) const {
        std::error_code ec;
        auto n = stdfs::file_size(remote / name, ec);
        return ec ? 0 : n;
    }
    std::string log() const { return read_log(s.data_dir() / "logs/app.log"); }

    // Moves `bytes` one way with OpenSSH's sftp and then with ours, each alone on the link: ours arrives whole,
    // in about the time OpenSSH takes (`slack` times it and `extra` seconds); `in_session`: OpenSSH's time leaves
    // out its connect, as ours does; `warm`: ours first downloads a quarter of that in its session, which then
    // knows the link.
    void one_way(std::size_t bytes, bool upload, bool in_session = false, double slack = 1.3, double extra = 5,
                 bool warm = false) {
        const auto content = random_bytes(bytes, 11);
        const auto source = upload ? s.home / "source.bin" : remote / "source.bin";
        write_file(source, content);
        if (!upload) ::chown(source.c_str(), sshd->user().uid, sshd->user().gid);
        const auto theirs_at = upload ? remote / "theirs.bin" : s.home / "theirs.bin";
        const auto ours_at = upload ? remote / "ours.bin" : s.home / "ours.bin";
        const auto command = fmt::format("{} {} {}", upload ? "put" : "get", source.string(), theirs_at.string());
        const auto theirs = in_session ? openssh_in_session(command) : openssh(command);
        EXPECT_EQ(read_file(theirs_at), content);
        if (warm) {
            write_file(remote / "warm.bin", random_bytes(bytes / 4, 12));
            ::chown((remote / "warm.bin").c_str(), sshd->user().uid, sshd->user().gid);
            ASSERT_ANSWER_OK(ours("sftp_download", {{"taskId", "w"},
                                                    {"sftpId", "x"},
                                                    {"remotePath", (remote / "warm.bin").string()},
                                                    {"localPath", (s.home / "warm.bin").string()}}));
        }
        auto t0 = Clock::now();
        Value args = {{"taskId", "t"}, {"sftpId", "x"}};
        args[upload ? "localPath" : "remotePath"] = source.string();
        args[upload ? "remotePath" : "localPath"] = ours_at.string();
        ASSERT_ANSWER_OK(ours(upload ? "sftp_upload" : "sftp_download", args));
        const auto time = seconds_since(t0);
        EXPECT_EQ(read_file(ours_at), content);
        std::printf("%s of %zu bytes: OpenSSH's sftp %.1f s, ours %.1f s\n", upload ? "upload" : "download", bytes,
                    theirs, time);
        EXPECT_LT(time, slack * theirs + extra);
    }

    TempDir keys;
    TestKeyPair key;
    std::optional<VethNamespace> link;
    std::optional<SshdServer> sshd;
    std::optional<DelayRelay> relay;
    SignedIn s;
    std::optional<RemoteHome> remote_home;
    stdfs::path remote;  // the account's folder for the test's files
};

}  // namespace

// One direction at one rate each, so that they run side by side.
struct Leg {
    const char* name;
    const char* rate;
    std::size_t bytes;
    bool upload;
    bool warm = false;  // ours has moved a file in its session first
};
void PrintTo(const Leg& leg, std::ostream* os) { *os << leg.name; }
struct SlowLinkLeg : SlowLinkSftp, ::testing::WithParamInterface<Leg> {};

TEST_P(SlowLinkLeg, MovesAsFastAsOpenSsh) {
    start(GetParam().rate);
    if (!HasFatalFailure()) one_way(GetParam().bytes, GetParam().upload, false, 1.3, 5, GetParam().warm);
}

INSTANTIATE_TEST_SUITE_P(Links, SlowLinkLeg,
                         ::testing::Values(Leg{"OneMiBUpAt256kbit", "256kbit", 1u << 20, true},
                                           Leg{"OneMiBDownAt256kbit", "256kbit", 1u << 20, false},
                                           // A read of 255 KiB alone takes longer than the request limit.
                                           Leg{"OneMiBDownAt200kbit", "200kbit", 1u << 20, false},
                                           Leg{"FourMiBUpAt1Mbit", "1mbit", 4u << 20, true},
                                           Leg{"FourMiBDownAt1Mbit", "1mbit", 4u << 20, false},
                                           // Starts from what the session measured, and still hands the link no
                                           // more than it carries before a request would time out.
                                           Leg{"OneMiBUpAt256kbitInAWarmSession", "256kbit", 1u << 20, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Links of long round trips at no rate limit (satellite, mobile links far from home), each direction on its own
// link, timed in one open session each: the window keeps what the link carries per round trip.
struct RoundTripLeg {
    const char* name;
    std::chrono::milliseconds delay;  // each way
    std::size_t bytes;
    bool upload;
    bool warm = false;  // ours has moved a file in its session first
};
void PrintTo(const RoundTripLeg& leg, std::ostream* os) { *os << leg.name; }
struct LongRoundTripLeg : SlowLinkSftp, ::testing::WithParamInterface<RoundTripLeg> {};

TEST_P(LongRoundTripLeg, MovesAsFastAsOpenSsh) {
    start_delayed(GetParam().delay);
    if (HasFatalFailure()) return;
    // A session that has moved a file starts from what it measured, as OpenSSH's sftp sends its first 2 MiB at
    // once: no slower than sftp's time, which counts one round trip more (the answer to a command behind).
    if (GetParam().warm)
        one_way(GetParam().bytes, GetParam().upload, true, 1.0, 0, true);
    else
        one_way(GetParam().bytes, GetParam().upload, true, 1.15, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LongRoundTripLeg,
    ::testing::Values(RoundTripLeg{"FourMiBUpAt300msEachWay", 300ms, 4u << 20, true},
                      RoundTripLeg{"FourMiBDownAt300msEachWay", 300ms, 4u << 20, false},
                      RoundTripLeg{"TwoMiBUpAt500msEachWay", 500ms, 2u << 20, true},
                      RoundTripLeg{"TwoMiBDownAt500msEachWay", 500ms, 2u << 20, false},
                      RoundTripLeg{"FourMiBUpAt300msEachWayInAWarmSession", 300ms, 4u << 20, true, true},
                      RoundTripLeg{"TwoMiBUpAt500msEachWayInAWarmSession", 500ms, 2u << 20, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlowLinkSftp, AnUploadWhoseLinkIsCutFailsAndSaysWhatTheRemoteFileMayHold) {
    // A quarter of the file has arrived when nothing passes any more. The upload fails once the server has
    // been silent for the request limit and says the remote file may hold part or all of what was sent: when
    // the link comes back, the writes that had already left still reach the server, and the session goes on.
    start("1mbit");
    if (HasFatalFailure()) return;
    const std::size_t n = 4u << 20;
    const auto local = s.home / "local.bin";
    write_file(local, random_bytes(n, 13));
    auto id = s.harness.send("sftp_upload", {{"taskId", "u"},
                                             {"sftpId", "x"},
                                             {"localPath", local.string()},
                                             {"remotePath", (remote / "cut.bin").string()}});
    ASSERT_TRUE(s.harness.wait_until([&] { return remote_size("cut.bin") >= n / 4; }, 60s));
    set_link("down");
    auto answer = s.harness.answer(id, 60s);
    const std::string said =
        "Failed to write remote chunk: Timeout; the remote file may hold part or all of what was sent";
    EXPECT_EQ(answer.value("err", ""), said) << answer.dump();
    std::uint64_t reported = 0;
    for (auto& e : s.harness.events("sftp:transferProgress"))
        if (e.value("taskId", "") == "u") reported = e["transferred"].get<std::uint64_t>();
    set_link("up");
    // The server answers requests in order: once a listing sent now is answered, every write sent before it
    // has reached the file.
    // TCP's next try after the outage may come late, past the limit of the first listing.
    Value listed;
    for (int attempt = 0; attempt < 4 && !listed.contains("ok"); ++attempt)
        listed = s.harness.call("sftp_list", {{"sftpId", "x"}, {"path", remote.string()}}, 60s);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_LE(remote_size("cut.bin"), n);
    EXPECT_GE(remote_size("cut.bin"), reported);
    EXPECT_NE(log().find("[SFTP] [x] sftp_upload task:u failed error:" + said), std::string::npos);
}
