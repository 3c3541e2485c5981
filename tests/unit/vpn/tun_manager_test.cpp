// The tunnel helper's launch state without an elevated start: options from the proxy settings, where the
// helper is, the clean-up at program start, the log's error line, the stop request and the wait for a
// helper that is still stopping.
#include "services/vpn/tun_manager.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orv;
using namespace std::chrono_literals;

namespace {

TEST(TunManagerOptions, DnsAndSessionCapFromTheProxySettings) {
    struct Case {
        std::optional<std::string> mode, server;
        std::string expect;  // "mode address" or the error
    };
    // The server is looked at only in overTcp mode, which is why "junk" passes under virtual and
    // under no mode. There it is trimmed and rewritten in standard form ("2001:DB8::1" gives
    // "2001:db8::1"), and a missing or blank one becomes 8.8.8.8. The mode gets no such leniency:
    // another case or a leading space is an error.
    std::vector<Case> cases = {
        {std::nullopt, std::string("junk"), "virtual 8.8.8.8"},
        {"virtual", std::string("not an ip"), "virtual 8.8.8.8"},
        {"overTcp", std::string("  1.1.1.1 "), "over-tcp 1.1.1.1"},
        {"overTcp", std::string("2001:DB8::1"), "over-tcp 2001:db8::1"},
        {"overTcp", std::nullopt, "over-tcp 8.8.8.8"},
        {"overTcp", std::string("   "), "over-tcp 8.8.8.8"},
        {"overTcp", std::string(" dns.example "), "invalid tunDnsServer 'dns.example' (must be an IP address)"},
        {"OverTcp", std::nullopt, "invalid tunDnsMode 'OverTcp' (expected overTcp or virtual)"},
        {" virtual", std::nullopt, "invalid tunDnsMode ' virtual' (expected overTcp or virtual)"},
    };
    for (const auto& c : cases) {
        auto r = vpn_service::tun_dns_settings(c.mode, c.server);
        EXPECT_EQ(r ? r->mode + " " + r->address : r.error(), c.expect) << c.mode.value_or("(none)");
    }
    // Unset means 2000; 1 and 65535 are both still allowed.
    EXPECT_EQ(*vpn_service::tun_max_sessions(std::nullopt), 2000u);
    EXPECT_EQ(*vpn_service::tun_max_sessions(65535), 65535u);
    EXPECT_EQ(*vpn_service::tun_max_sessions(1), 1u);
    // The value has to reach the range check in a type wider than 16 bits. Cut to 16 bits, 65536
    // would turn into 0 and the message would show the wrong number.
    EXPECT_EQ(vpn_service::tun_max_sessions(65536).error(), "invalid tunMaxSessions 65536 (expected 1..=65535)");
    EXPECT_EQ(vpn_service::tun_max_sessions(0).error(), "invalid tunMaxSessions 0 (expected 1..=65535)");
}

TEST(TunManagerFiles, FindsTheHelperAndClearsAnEarlierRunsFiles) {
    orv::testing::TempDir dir;
    auto install = dir.path() / "opt" / "bin";
    fs::create_directories(install);
    TunManager tun(dir.path() / "data");
    // The program file itself is not created here: the search needs just its folder.
    tun.set_program_path(install / "orvantix_terminal");
    auto missing = tun_manager::locate_helper(tun);
    ASSERT_FALSE(missing.has_value());
    // The place beside the program is tried first, so it heads the list in the message. The rest
    // of the list is left open by the comparison.
    EXPECT_TRUE(missing.error().starts_with("ot-tun-helper not found; tried [\"" +
                                            (install / "ot-tun-helper").string() + "\", "))
        << missing.error();
    // A folder of that name is no helper: the build tree keeps the program one level down.
    fs::create_directories(install / "ot-tun-helper");
    // The folder now occupies the very path that was tried first, so a search content with mere
    // existence would return the folder. An empty file is enough, since locating does not run it.
    orv::testing::write_file(install / "ot-tun-helper" / "ot_tun_helper", "");
    EXPECT_EQ(*tun_manager::locate_helper(tun), install / "ot-tun-helper" / "ot_tun_helper");

    // The .old file lies beside the nested helper, so the clean-up has to look in the folder where
    // the helper was found, not just in the program's.
    orv::testing::write_file(install / "ot-tun-helper" / "ot-tun-helper.old", "old");
    auto vpn = dir.path() / "data" / "vpn";
    fs::create_directories(vpn);
    // The clean-up goes by the prefixes tun-active- and tun-ready-, whatever number follows. The
    // other two names must survive it: the proxy snapshot is no launch file, and "tun-other" shows
    // that "tun-" alone is not a match.
    for (const char* name :
         {"tun-active-1", "tun-ready-1", "tun-active-7", "system_proxy_snapshot.json", "tun-other"}) {
        orv::testing::write_file(vpn / name, "x");
    }
    tun_manager::cleanup_leftovers(tun);
    EXPECT_FALSE(fs::exists(install / "ot-tun-helper" / "ot-tun-helper.old"));
    EXPECT_FALSE(fs::exists(vpn / "tun-active-1"));
    EXPECT_FALSE(fs::exists(vpn / "tun-ready-1"));
    EXPECT_FALSE(fs::exists(vpn / "tun-active-7"));
    EXPECT_TRUE(fs::exists(vpn / "system_proxy_snapshot.json"));
    EXPECT_TRUE(fs::exists(vpn / "tun-other"));
    TunManager nothing(dir.path() / "none");
    tun_manager::cleanup_leftovers(nothing);  // no folder: nothing to do, no failure
}

TEST(TunManagerFiles, OnlyAProgramNoOtherUserCanReplaceIsRunAsRoot) {
    // Giving a file to uid 1234 needs root, so the test cannot be set up by an ordinary user.
    if (::geteuid() != 0) GTEST_SKIP() << "files of other users are made by root";
    orv::testing::TempDir dir;
    // ASSERT_EQ returns from this lambda alone, not from the test; the failure is still recorded.
    auto own = [](const fs::path& p, uid_t uid, fs::perms perms) {
        orv::testing::write_file(p, "#!/bin/sh\n");
        ASSERT_EQ(::chown(p.c_str(), uid, 0), 0);
        fs::permissions(p, perms);
    };
    const auto users = dir.path() / "users";
    const auto everyones = dir.path() / "everyones";
    const auto open = dir.path() / "open";
    fs::create_directories(open);
    // Set explicitly because the umask would otherwise take write access away from the new folder.
    fs::permissions(open, fs::perms::all);
    const auto roots = open / "roots";
    // Each file breaks one rule at a time. "users" has mode 0700 but a foreign owner, "everyones"
    // is root's with mode 0777, and "roots" is right in both respects but lies in a folder with
    // mode 0777.
    own(users, 1234, fs::perms::owner_all);
    own(everyones, 0, fs::perms::all);
    own(roots, 0, fs::perms::owner_all);
    struct Case {
        fs::path program;
        std::string expect;  // "" for allowed
    };
    // The message names the path that breaks the rule: the program itself for the first two
    // refusals, its folder for "roots". Links have to be followed for /bin/sh to pass, as a link's
    // own mode says nothing about its target.
    const Case cases[] = {
        {"/usr/bin/env", ""},
        // Root's links to root's program (/bin may itself be a link into /usr).
        {"/bin/sh", ""},
        {users, users.string() + " is not owned by root"},
        {everyones, everyones.string() + " is writable by users other than root"},
        // A program of root's in a folder anyone may write to can be swapped.
        {roots, open.string() + " is writable by users other than root"},
        {dir.path() / "missing", (dir.path() / "missing").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = tun_manager::replaceable_only_by_root(c.program);
        EXPECT_EQ(r ? "" : r.error(), c.expect) << c.program;
    }
}

TEST(TunManagerFiles, HelperLogErrorIsTheFirstErrorLineWrittenSinceTheLaunch) {
    orv::testing::TempDir dir;
    TunManager tun(dir.path());
    auto launch = std::chrono::system_clock::now();
    // No log yet means no error line, not a failure.
    EXPECT_FALSE(tun_manager::helper_log_error(tun, launch).has_value());
    fs::create_directories(dir.path() / "logs");
    auto log = dir.path() / "logs" / "ot-tun-helper.log";
    // The text mixes what the reader must cope with: an INFO line to pass over, spaces around the
    // wanted line, both kinds of line end, and a second ERROR line that must not win.
    orv::testing::write_file(log,
                             "2026-01-01T00:00:00Z  INFO ot_tun_helper: [ot-tun-helper] starting\r\n"
                             "  2026-01-01T00:00:01Z ERROR ot_tun_helper: [ot-tun-helper] fatal: ottun exited during "
                             "startup: open /dev/net/tun: denied  \r\n"
                             "2026-01-01T00:00:02Z ERROR ot_tun_helper: second\n");
    EXPECT_EQ(tun_manager::helper_log_error(tun, launch),
              "2026-01-01T00:00:01Z ERROR ot_tun_helper: [ot-tun-helper] fatal: ottun exited during startup: open "
              "/dev/net/tun: denied");
    // A log from long before this launch is an earlier run's.
    fs::last_write_time(log, fs::file_time_type::clock::now() - 1h);
    // The text is unchanged, only the file's time moved back by an hour. So that time decides
    // whether the log belongs to this launch, not the stamps inside the lines.
    EXPECT_FALSE(tun_manager::helper_log_error(tun, launch).has_value());
}

TEST(TunManagerStop, StopDeletesTheStopFileOnceAndTheWaitSeesTheHelperGo) {
    orv::testing::TempDir dir;
    auto tun = std::make_shared<TunManager>(dir.path());
    // With no helper active, stopping reports no process id and the wait succeeds.
    EXPECT_FALSE(tun_manager::stop_helper(*tun).has_value());
    EXPECT_TRUE(rt::block_on(tun_manager::wait_previous_stopped(tun)).has_value());

    // The child calls nothing but pause and _exit. Both are allowed after a fork from a process
    // that may have other threads, and _exit skips the test program's exit handlers.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    auto stop = dir.path() / "tun-active-1";
    orv::testing::write_file(stop, "active");
    tun->set_active(ActiveHelper{stop, static_cast<std::uint32_t>(child)});
    // Stopping deletes the stop file and hands back the process id. The helper moves from the
    // active slot to the stopping one, so the second call below finds nothing to stop.
    EXPECT_EQ(tun_manager::stop_helper(*tun), static_cast<std::uint32_t>(child));
    EXPECT_FALSE(fs::exists(stop));
    EXPECT_FALSE(tun_manager::stop_helper(*tun).has_value());
    // Deleting the file is merely a request. This child does not watch it, so it stands for a
    // helper that is slow to leave.
    EXPECT_TRUE(tun_manager::process_alive(static_cast<std::uint32_t>(child)));

    // Still alive after the limit: the error, and the slot stays for the next attempt.
    auto waited = rt::block_on(tun_manager::wait_previous_stopped(tun, 300ms));
    EXPECT_EQ(waited.error(), "The previous TUN helper is still stopping; try again shortly");
    EXPECT_EQ(tun->stopping(), static_cast<std::uint32_t>(child));

    ::kill(child, SIGTERM);  // it ends and stays unreaped for a while: a zombie counts as gone
    // The child has not been waited for yet, so its process entry still exists and signal 0 would
    // still reach it. The check must therefore tell a zombie from a running process, or this wait
    // would run to its limit. Success also empties the stopping slot.
    EXPECT_TRUE(rt::block_on(tun_manager::wait_previous_stopped(tun)).has_value());
    EXPECT_FALSE(tun->stopping().has_value());
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(tun_manager::process_alive(static_cast<std::uint32_t>(child)));
    EXPECT_TRUE(tun_manager::process_alive(static_cast<std::uint32_t>(::getpid())));
    // Process id 0 needs its own answer, because kill takes 0 as the caller's whole process group
    // and would succeed.
    EXPECT_FALSE(tun_manager::process_alive(0));
}

}  // namespace

namespace {

// A stand-in helper (the real one would change this machine's routes): it answers the probe, records its
// arguments and then does what the test's behaviour file says.
class TunLaunchTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the bodies may rely on root and on
    // everything made here.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the launch runs the helper directly only as root (else pkexec)";
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_ / "ot-tun-helper");
        helper_ = bin_ / "ot-tun-helper" / "ot_tun_helper";
        // The probe branch exits before the arguments are recorded, so the args file holds those
        // of the real launch. They are written before the loop, since shift uses them up. The loop
        // then sets $ready, $stop and $log from the values after their flags, and behave.sh is
        // sourced so that it sees these variables.
        orv::testing::write_file(
            helper_, "#!/bin/sh\nd=" + dir_.path().string() +
                         "\ncase \" $* \" in *\" --probe \"*) echo 'ot-tun-helper probe-ok version:0.1.0'; exit "
                         "$(cat $d/probe_exit 2>/dev/null || echo 0);; esac\n"
                         "printf '%s\\n' \"$@\" > $d/args\n"
                         "while [ $# -gt 0 ]; do case \"$1\" in --ready-file) ready=$2;; --stop-file) stop=$2;; "
                         "--log-file) log=$2;; esac; shift; done\n"
                         ". $d/behave.sh\n");
        // The script is started as a program, so it needs the execute bit.
        fs::permissions(helper_, fs::perms::owner_all);
        tun_ = std::make_shared<TunManager>(dir_.path() / "data");
        tun_->set_program_path(bin_ / "orvantix_terminal");
        // Shell redirection creates files but no folders, so the log's folder has to be there
        // before a behaviour writes to "$log".
        fs::create_directories(dir_.path() / "data" / "logs");
        // Ten checks 50 ms apart give a helper about half a second to become ready, which keeps
        // the failing launches short.
        timings_.ready_checks = 10;
        timings_.ready_pause = 50ms;
    }
    // The file is read when the helper starts, so call this before start_helper; a later call
    // replaces the earlier behaviour.
    void behave(const std::string& body) { orv::testing::write_file(dir_.path() / "behave.sh", body); }
    std::vector<std::string> recorded_args() const {
        std::vector<std::string> lines;
        std::string text = orv::testing::read_file(dir_.path() / "args");
        std::size_t start = 0;
        for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return lines;
    }
    std::vector<std::string> vpn_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing folder yields an empty iteration instead of an exception,
        // so a launch that made no folder counts as one that left no files.
        for (const auto& e : fs::directory_iterator(dir_.path() / "data" / "vpn", ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    tun_manager::TunLaunch launch() const {
        return tun_manager::TunLaunch{
            "127.0.0.1:41080", {"203.0.113.7/32", "198.51.100.7/32"}, "virtual", "8.8.8.8", 2000};
    }

    orv::testing::TempDir dir_;
    fs::path bin_, helper_;
    std::shared_ptr<TunManager> tun_;
    TunLaunchTimings timings_;
};

TEST_F(TunLaunchTest, StartsTheHelperWithItsArgumentsAndStopsItThroughTheStopFile) {
    // Ready at once; runs until its stop file goes.
    behave("printf '%s' $$ > \"$ready\"\nwhile [ -e \"$stop\" ]; do sleep 0.05; done\nexit 0\n");
    auto pid = rt::block_on(tun_manager::start_helper(launch(), tun_, timings_));
    ASSERT_TRUE(pid.has_value()) << pid.error();
    // Two layers: the outer says whether the launch succeeded, the inner whether the helper gave
    // its process id. Here the script writes $$, the id of its own shell, as a sourced file runs
    // in the same process.
    ASSERT_TRUE(pid->has_value());
    EXPECT_TRUE(tun_manager::process_alive(**pid));
    auto args = recorded_args();
    // Eight flags with one value each make 16, and two bypass networks with a flag each add 4.
    ASSERT_EQ(args.size(), 20u);
    EXPECT_EQ(args[0], "--proxy");
    EXPECT_EQ(args[1], "socks5://127.0.0.1:41080");
    EXPECT_EQ(args[2], "--parent-pid");
    EXPECT_EQ(args[3], std::to_string(::getpid()));
    EXPECT_EQ(args[4], "--stop-file");
    // Just the beginning is compared, because the end of the name belongs to this one launch.
    EXPECT_TRUE(args[5].starts_with((dir_.path() / "data" / "vpn" / "tun-active-").string())) << args[5];
    EXPECT_EQ(args[6], "--ready-file");
    EXPECT_EQ(args[8], "--dns");
    EXPECT_EQ(args[9], "virtual");
    EXPECT_EQ(args[11], "8.8.8.8");
    EXPECT_EQ(args[13], "2000");
    EXPECT_EQ(args[14], "--log-file");
    EXPECT_EQ(args[15], (dir_.path() / "data" / "logs" / "ot-tun-helper.log").string());
    EXPECT_EQ((std::vector<std::string>(args.begin() + 16, args.end())),
              (std::vector<std::string>{"--bypass", "203.0.113.7/32", "--bypass", "198.51.100.7/32"}));
    // The ready file is gone once read; the stop file stays while the helper runs.
    auto files = vpn_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("tun-active-"));
    EXPECT_EQ(orv::testing::read_file(dir_.path() / "data" / "vpn" / files[0]), "active");

    // The id returned is the one read from the ready file. The stop file is gone as soon as the
    // call returns, while the script notices within about 50 ms; hence the wait before the process
    // is checked.
    EXPECT_EQ(tun_manager::stop_helper(*tun_), *pid);
    EXPECT_TRUE(vpn_files().empty());
    EXPECT_TRUE(rt::block_on(tun_manager::wait_previous_stopped(tun_)).has_value());
    EXPECT_FALSE(tun_manager::process_alive(**pid));
}

TEST_F(TunLaunchTest, FailedLaunchesSayWhyAndLeaveNoFiles) {
    // The script now answers the probe with exit code 3. No behaviour file exists yet, and none is
    // needed, because a failed probe ends the launch first.
    orv::testing::write_file(dir_.path() / "probe_exit", "3");
    auto r = rt::block_on(tun_manager::start_helper(launch(), tun_, timings_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "TUN helper binary is stale or damaged (probe exit:3) — most likely an app update did not complete. "
              "Please reinstall OrvTerminal to restore the VPN helper.");
    EXPECT_TRUE(vpn_files().empty());
    // Without this file the script's probe falls back to exit code 0, so the next launches get
    // past it.
    fs::remove(dir_.path() / "probe_exit");

    // It never becomes ready and says why in its log.
    behave(
        "echo '2026-01-01T00:00:00Z ERROR ot_tun_helper: [ot-tun-helper] fatal: ottun exited during startup: x' "
        "> \"$log\"\nexit 1\n");
    r = rt::block_on(tun_manager::start_helper(launch(), tun_, timings_));
    ASSERT_FALSE(r.has_value());
    // The reason after "helper:" is the log's first ERROR line, appended to the general message.
    EXPECT_EQ(r.error(),
              "TUN helper did not start (elevation cancelled or setup failed) — helper: 2026-01-01T00:00:00Z ERROR "
              "ot_tun_helper: [ot-tun-helper] fatal: ottun exited during startup: x");
    EXPECT_TRUE(vpn_files().empty());

    // A ready file that holds no number: started, without a process id.
    behave("echo text > \"$ready\"\nwhile [ -e \"$stop\" ]; do sleep 0.05; done\n");
    // The ready file's existence alone means started; its content matters just for the process id.
    auto started = rt::block_on(tun_manager::start_helper(launch(), tun_, timings_));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_FALSE(started->has_value());
    // No id does not mean nothing was stopped: the stop file is deleted all the same, as the empty
    // folder shows, and that ends the script's loop.
    EXPECT_FALSE(tun_manager::stop_helper(*tun_).has_value());
    EXPECT_TRUE(vpn_files().empty());
}

}  // namespace
