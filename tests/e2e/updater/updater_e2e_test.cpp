// The updater through orvterm_invoke against the stand-in's update channel, with packages built and signed
// here by Debian's minisign: the scheduled and the manual check, the signed download with its progress and
// cache, the reuse after a restart, a bad signature, a missing manifest, the install into a temporary
// install folder with the relaunch, a relaunch that cannot start, an installer failure, and the idle
// auto-install.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "services/store/database.hpp"
#include "services/updater/package_cache.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_channel.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

// Has to rank above ORV_VERSION, or the check would report no update, as it does when both are
// equal. The literal 9.9.9 is also written out in expected log lines and in the search of the
// installed program's text, so a change here must be carried there.
constexpr const char* kVersion = "9.9.9";

// A stand-in with an update channel, and the program's data folder.
struct Channel {
    // Declaration order is construction order and matters here: svc is built from dir, updates
    // from svc and work, and install and marker are read from updates. Destruction runs the other
    // way, so the folders outlive the service that uses them. Each InvokeDriver gets home, so a
    // second driver on the same Channel finds the data left by the first.
    TempDir dir, home, work;
    DevService svc{dir};
    UpdateChannel updates{svc, work};
    fs::path install = updates.install();
    fs::path marker = updates.marker();

    // Returns the bytes that the tests later compare with the cached package. The fields of
    // `extra` set how the channel behaves, such as chunk sizes or a missing manifest. Without the
    // program the package still downloads and verifies, and fails only at install. A later call
    // changes the version on offer.
    std::string publish(const std::string& version, Value extra = Value::object(), bool with_program = true) {
        return updates.publish(version, std::move(extra), with_program);
    }
    // With `scheduled` the program checks by itself after its startup delay; without it nothing
    // happens until the test calls update_check. `key` names the key the program verifies with, so
    // any name but the signing one makes verification fail.
    InvokeDriver::Env env(bool scheduled, const std::string& key = "upd") const { return updates.env(scheduled, key); }
    fs::path data_dir() const { return home.path() / ".local/share/orvantix-terminal"; }
    fs::path cache() const { return data_dir() / "updates"; }
    std::string log() const { return read_log(data_dir() / "logs/app.log"); }
    // Whether the log shows `text` within a few seconds (lines logged after a status the test saw).
    bool logged(const std::string& text) const {
        // Rereads the whole log on each poll, so text written before the call counts too. Gives
        // false after ten seconds instead of failing the test itself.
        return eventually([&] { return read_file(data_dir() / "logs/app.log").find(text) != std::string::npos; }, 10s);
    }

    std::vector<Value> requests(std::string_view prefix) {
        std::vector<Value> out;
        for (auto r : svc.control_get("/requests"))
            if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
        return out;
    }
};

// Scans all update-status events from the first one on, so it returns the earliest match, even one
// that arrived before the call. After a second check it can therefore answer with a status of the
// first version; such a test has to look at the newest event instead. Nothing within the limit
// gives nullopt.
std::optional<Value> wait_status(InvokeDriver& h, const std::function<bool(const Value&)>& want,
                                 std::chrono::milliseconds limit = 20s) {
    std::optional<Value> found;
    h.wait_until(
        [&] {
            for (const auto& s : h.events("update-status"))
                if (want(s)) {
                    // A copy, because the event list lives only as long as this loop.
                    found = s;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

bool downloaded(const Value& s) { return s["downloaded"] == true; }

TEST(Updater, TheScheduledCheckDownloadsWithProgressVerifiesAndCaches) {
    Channel c;
    // Pieces of 16384 bytes with 10 ms between them stretch the download, so that more than five
    // progress statuses can be seen before it ends.
    auto bytes = c.publish(kVersion, {{"chunk_bytes", 16384}, {"chunk_delay_ms", 10}});
    InvokeDriver h{c.home, c.env(true)};
    ASSERT_TRUE(wait_status(h, downloaded, 30s)) << c.log();

    // Progress arrived piece by piece, between 0 and 100, and ended at 100.
    std::vector<double> progress;
    for (const auto& s : h.events("update-status"))
        if (s["downloading"] == true) progress.push_back(s["progress"].get<double>());
    ASSERT_GT(progress.size(), 5u);
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0 && p < 100; }));
    // Equal neighbours pass, so a repeated percentage is fine, while any step backwards fails.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    auto info = h.call("update_get_info")["ok"];
    EXPECT_EQ(info["downloaded"], true);
    EXPECT_EQ(info["available"], true);
    EXPECT_EQ(info["version"], kVersion);
    EXPECT_EQ(info["progress"], 100.0);
    EXPECT_TRUE(info["error"].is_null());

    // The cache holds the verified bytes with their metadata.
    EXPECT_EQ(read_file(c.cache() / "update-package.bin"), bytes);
    auto meta = json::parse_strict(read_file(c.cache() / "update-package.json")).value();
    // Whole objects are compared, so an additional field in the metadata fails as well as a wrong
    // one.
    EXPECT_EQ(meta, (Value{{"version", kVersion}, {"sha256", updater::sha256_hex(bytes)}, {"size", bytes.size()}}));

    // The check asked for the Linux build with the program's headers; the download repeated them.
    auto checks = c.requests("/api/terminal/checkupdate/");
    ASSERT_EQ(checks.size(), 1u);
    const auto& check = checks.front();
    EXPECT_EQ(check["path"], "/api/terminal/checkupdate/linux-x64/last.yml");
    EXPECT_TRUE(check["headers"].value("user-agent", "").starts_with("OrvantixVoice/" ORV_VERSION " "));
    // The empty default turns an absent header into a failed comparison instead of an exception.
    EXPECT_EQ(check["headers"].value("ov-version", ""), ORV_VERSION);
    EXPECT_FALSE(check["headers"].contains("ov-channel"));
    EXPECT_FALSE(check["headers"].contains("cookie"));
    auto downloads = c.requests("/updates/package/");
    ASSERT_EQ(downloads.size(), 1u);
    // The same id and timestamp on both requests show that the download reuses the headers of its
    // check and does not make new ones.
    EXPECT_EQ(downloads[0]["headers"]["ov-request-id"], check["headers"]["ov-request-id"]);
    EXPECT_EQ(downloads[0]["headers"]["ov-timestamp"], check["headers"]["ov-timestamp"]);
    EXPECT_EQ(downloads[0]["headers"]["accept"], "application/octet-stream");
    // The download's last lines follow its final status.
    EXPECT_TRUE(c.logged("[Updater] silent download complete ready to install")) << c.log();
    auto log = c.log();
    EXPECT_NE(log.find("[Updater] running initial check after startup delay"), std::string::npos);
    EXPECT_NE(log.find("[Updater] cached download to disk version:9.9.9"), std::string::npos);
    h.finish();

    // A restart finds the same version and takes the package from the cache, without a download.
    c.svc.control("/requests/clear");
    {
        // Unscheduled, so the reuse below is set off by this update_check alone.
        InvokeDriver again{c.home, c.env(false)};
        auto found = again.call("update_check")["ok"];
        EXPECT_EQ(found, (Value{{"available", true}, {"version", kVersion}}));
        ASSERT_TRUE(wait_status(again, downloaded)) << c.log();
        EXPECT_TRUE(
            c.logged("[Updater] reusing cached download version:9.9.9 size_bytes:" + std::to_string(bytes.size())))
            << c.log();
        again.finish();
    }
    // Looked at only after the driver has finished, so a download started late in that run would
    // still be counted.
    EXPECT_TRUE(c.requests("/updates/package/").empty());

    // Once the running program has caught up with the cached version, the start clears the cache.
    updater::UpdateCacheMeta caught_up{ORV_VERSION, updater::sha256_hex(bytes), bytes.size()};
    write_file(c.cache() / "update-package.json", updater::cache_meta_json(caught_up));
    // With no manifest on offer, the scheduled check of the next run cannot download again and
    // refill the cache while the test waits for it to be empty.
    c.svc.control("/updates", Value{{"manifest", "missing"}}.dump());
    InvokeDriver later{c.home, c.env(true)};
    ASSERT_TRUE(eventually(
        [&] { return !fs::exists(c.cache() / "update-package.bin") && !fs::exists(c.cache() / "update-package.json"); },
        10s))
        << c.log();
    later.finish();
    EXPECT_NE(c.log().find("[Updater] clearing stale update cache cached_version:" ORV_VERSION
                           " current_version:" ORV_VERSION),
              std::string::npos);
}

TEST(Updater, ASignatureThatDoesNotVerifyCachesNothingAndAnswersTheVerifiersText) {
    // `channel` goes to publish and `key` to the program's environment. Each case spoils only one
    // of them: a bad signature under the right key, or an intact package under the wrong key.
    struct Case {
        const char* what;
        Value channel;
        std::string key;
        std::string want;
    };
    for (const auto& k :
         std::vector<Case>{{"tampered package", {{"bad_signature", true}}, "upd", "The signature verification failed"},
                           {"another key", Value::object(), "other",
                            "The signature was created with a different key than the one provided"}}) {
        Channel c;
        // The second case names this key in its environment, so it has to exist before env is
        // called.
        c.updates.make_key("other");
        c.publish(kVersion, k.channel);
        InvokeDriver h{c.home, c.env(false, k.key)};
        // The check still succeeds, since the failure belongs to the package and shows up only in
        // a later status.
        EXPECT_EQ(h.call("update_check")["ok"]["available"], true) << k.what;
        auto failed = wait_status(h, [](const Value& s) { return !s["error"].is_null(); });
        ASSERT_TRUE(failed) << k.what << c.log();
        EXPECT_EQ((*failed)["error"], k.want) << k.what;
        EXPECT_EQ((*failed)["downloaded"], false);
        EXPECT_EQ((*failed)["downloading"], false);
        EXPECT_FALSE(fs::exists(c.cache() / "update-package.bin")) << k.what;
        EXPECT_FALSE(fs::exists(c.cache() / "update-package.json")) << k.what;
        // A failed verification leaves nothing to install, so the answer is the same as before any
        // download.
        EXPECT_EQ(h.call("update_restart_and_install")["err"], "Update not downloaded yet");
        h.finish();
        EXPECT_NE(c.log().find("[Updater] download failed error:" + k.want), std::string::npos) << k.what;
    }
}

// A package that never ends, or whose answer declares more than a package may be, is refused at the bound:
// nothing grows without end, in memory or on disk, and nothing is cached.
TEST(Updater, APackageWithoutEndOrDeclaredTooLargeIsRefusedAtItsBound) {
    // The first case declares no size of its own, so the bound must be met by counting what
    // arrives. The second declares 2^40 bytes, about 1.1 trillion against a bound of 8388608; the
    // one is widened to 64 bits because a shift by 40 does not fit an int.
    for (const auto& [what, channel] : std::vector<std::pair<std::string, Value>>{
             {"endless", {{"endless", true}}},
             {"declared too large", {{"endless", true}, {"declared_length", std::uint64_t{1} << 40}}}}) {
        Channel c;
        c.publish(kVersion, channel);
        auto env = c.env(false);
        // A bound of 8 MiB lets the endless case reach it quickly.
        env["ORVTERMINAL_TEST_UPDATE_MAX_PACKAGE_BYTES"] = "8388608";
        InvokeDriver h{c.home, env};
        EXPECT_EQ(h.call("update_check")["ok"]["available"], true) << what;
        // More time than the default 20 seconds, as the endless package has to deliver the full 8
        // MiB before it is refused.
        auto failed = wait_status(
            h, [](const Value& s) { return !s["error"].is_null(); }, 60s);
        ASSERT_TRUE(failed) << what << c.log();
        EXPECT_EQ((*failed)["error"], "The update package is larger than 8388608 bytes") << what;
        EXPECT_EQ((*failed)["downloading"], false);
        EXPECT_FALSE(fs::exists(c.cache() / "update-package.bin")) << what;
        // The partial file must be gone too, not only the finished package.
        EXPECT_FALSE(fs::exists(c.cache() / "update-package.download")) << what;
        h.finish();
    }
}

// A manifest naming a version of a megabyte is refused before anything else is done with it.
TEST(Updater, AnAbsurdVersionIsRefused) {
    Channel c;
    c.publish(kVersion);
    // Posted over the published manifest. The version is 6 characters plus 1048576, so 1048582 in
    // all against a limit of 256.
    c.svc.control("/updates", Value{{"version", "9.9.9-" + std::string(1 << 20, 'a')}}.dump());
    InvokeDriver h{c.home, c.env(false)};
    auto r = h.call("update_check");
    // Failure output is cut to 300 characters, since an answer might repeat the megabyte.
    ASSERT_TRUE(r.contains("err")) << r.dump().substr(0, 300);
    EXPECT_NE(r["err"].get<std::string>().find("the update manifest's version is longer than 256 bytes"),
              std::string::npos)
        << r["err"].get<std::string>().substr(0, 300);
    EXPECT_EQ(h.call("update_get_info")["ok"]["available"], false);
}

TEST(Updater, AChannelWithoutAManifestIsNoUpdateAndNoError) {
    // A manifest that is absent and one that is there but empty must lead to the same answers.
    for (const char* manifest : {"missing", "empty"}) {
        Channel c;
        c.publish(kVersion, {{"manifest", manifest}});
        InvokeDriver h{c.home, c.env(false)};
        auto r = h.call("update_check");
        // The no_manifest field is what tells this case from an up-to-date program, whose answer
        // has the same first two fields and nothing more.
        EXPECT_EQ(r["ok"], (Value{{"available", false}, {"version", nullptr}, {"no_manifest", true}})) << manifest;
        auto info = h.call("update_get_info")["ok"];
        EXPECT_EQ(info["available"], false);
        EXPECT_TRUE(info["error"].is_null());
        // The check treats a missing manifest as normal, but a reinstall cannot go on without one,
        // so here it becomes an error.
        EXPECT_EQ(h.call("update_reinstall_current")["err"], "The update channel returned no usable version manifest.");
        h.finish();
    }
}

TEST(Updater, TheSameVersionIsNoUpdateExceptForTheReinstall) {
    Channel c;
    c.publish(ORV_VERSION);
    InvokeDriver h{c.home, c.env(false)};
    // A manifest was found this time, so the answer carries no no_manifest field.
    EXPECT_EQ(h.call("update_check")["ok"], (Value{{"available", false}, {"version", nullptr}}));
    // Replaces the offer with a version below ORV_VERSION; the test relies on the build being
    // newer than 0.0.1.
    c.publish("0.0.1");
    EXPECT_EQ(h.call("update_reinstall_current")["err"],
              "Reinstall unavailable: the update channel serves an older version than this build (" ORV_VERSION ").");
    h.finish();
}

// The session goes with the check, which asks the update service itself, and with the download only when the
// package lives on that same origin.
TEST(Updater, TheSessionCookieGoesToTheDownloadOnlyOnTheUpdateServicesOrigin) {
    // A file host of the service's domain (the stand-in's certificate covers it), but not the update origin.
    for (const std::string& host : {std::string(), "files." + std::string(ORV_PRIMARY_DOMAIN)}) {
        Channel c;
        c.publish(kVersion, {{"package_host", host}});
        InvokeDriver h{c.home, c.env(false)};
        ASSERT_TRUE(sign_in(h, c.svc).has_value());
        c.svc.control("/requests/clear");
        ASSERT_EQ(h.call("update_check")["ok"]["available"], true);
        ASSERT_TRUE(wait_status(h, downloaded)) << c.log();
        h.finish();
        auto checks = c.requests("/api/terminal/checkupdate/");
        auto downloads = c.requests("/updates/package/");
        ASSERT_EQ(checks.size(), 1u);
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_TRUE(checks[0]["headers"].value("cookie", "").starts_with("session_id=")) << checks[0];
        if (host.empty()) {
            // The two defaults differ on purpose: if neither request had a cookie, "" against "-"
            // would fail, where equal defaults would pass.
            EXPECT_EQ(downloads[0]["headers"].value("cookie", ""), checks[0]["headers"].value("cookie", "-"));
        } else {
            EXPECT_FALSE(downloads[0]["headers"].contains("cookie")) << downloads[0];
            // Proves the request really went to the other host; otherwise the absent cookie would
            // say nothing about crossing origins.
            EXPECT_EQ(downloads[0]["headers"].value("host", ""), host);
        }
    }
}

// A newer version found after a download drops the old bytes: its own package is fetched and installed.
TEST(Updater, ANewerVersionFoundAfterADownloadReplacesTheHeldPackage) {
    Channel c;
    c.publish(kVersion);
    InvokeDriver h{c.home, c.env(false)};
    ASSERT_EQ(h.call("update_check")["ok"]["version"], kVersion);
    ASSERT_TRUE(wait_status(h, downloaded)) << c.log();
    c.publish("9.9.10");
    // Marks where the new statuses begin. With 7 events so far, the loop below starts at index 7
    // and cannot be satisfied by a status from the first download.
    auto before = h.count("update-status");
    EXPECT_EQ(h.call("update_check")["ok"], (Value{{"available", true}, {"version", "9.9.10"}}));
    auto after_check = h.events("update-status");
    ASSERT_GT(after_check.size(), before);
    bool dropped = false;
    for (auto i = before; i < after_check.size(); ++i)
        if (after_check[i]["version"] == "9.9.10" && after_check[i]["downloaded"] == false) dropped = true;
    EXPECT_TRUE(dropped) << "the old package still counted as downloaded for 9.9.10";
    // Looks at the newest status and its version. wait_status with `downloaded` would match at
    // once on the old 9.9.9 status.
    ASSERT_TRUE(h.wait_until(
        [&] {
            auto all = h.events("update-status");
            return !all.empty() && all.back()["downloaded"] == true && all.back()["version"] == "9.9.10";
        },
        20s))
        << c.log();
    EXPECT_TRUE(h.call("update_restart_and_install")["ok"].is_null());
    ASSERT_TRUE(eventually([&] { return fs::exists(c.marker); }, 20s)) << c.log();
    h.finish();
    // The marker holds the version of the program that was started, so this shows the second
    // package was installed and not the held first one.
    EXPECT_EQ(read_file(c.marker), "9.9.10 --updater-relaunch\n");
}

// Lists the step names in log order. The offset 13 is the length of "INSTALL_STEP=", and the name
// ends at the next space: "INSTALL_STEP=mesh_shutdown_complete outcome:ok" gives
// "mesh_shutdown_complete". With no space after it, find returns npos and substr takes the rest of
// the line.
std::vector<std::string> install_steps(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(log)) {
        auto at = line.find("INSTALL_STEP=");
        if (at == std::string::npos) continue;
        auto step = line.substr(at + 13);
        out.push_back(step.substr(0, step.find(' ')));
    }
    return out;
}

TEST(Updater, InstallReplacesTheInstallFolderAndRelaunchesWithTheFlag) {
    Channel c;
    c.publish(kVersion);
    auto env = c.env(false);
    env["ORVTERMINAL_TEST_TRACKING"] = "1";
    InvokeDriver h{c.home, env};
    // Asked before any check, when no package is held.
    EXPECT_EQ(h.call("update_restart_and_install")["err"], "Update not downloaded yet");
    ASSERT_EQ(h.call("update_check")["ok"]["available"], true);
    ASSERT_TRUE(wait_status(h, downloaded)) << c.log();
    // A usage event still queued must go out with the quit steps, as on a normal quit.
    ASSERT_TRUE(h.call("track_event", {{"eventName", "before_update"}}).contains("ok"));
    EXPECT_TRUE(h.call("update_restart_and_install")["ok"].is_null());
    EXPECT_EQ(h.event("update:installing"), Value(kVersion));
    // Sent while the first install is still under way, hence right after its event; a second
    // request must be refused and not start another install.
    EXPECT_EQ(h.call("update_restart_and_install", {}, 2s)["err"], "Install already in progress");
    // The harness process becomes the new program, which records how it was started and ends.
    ASSERT_TRUE(eventually([&] { return fs::exists(c.marker); }, 20s)) << c.log();
    h.finish();
    EXPECT_EQ(read_file(c.marker), std::string(kVersion) + " --updater-relaunch\n");
    EXPECT_TRUE(fs::exists(c.install / "filler.bin"));
    EXPECT_FALSE(fs::exists(c.work / "install.new"));

    auto steps = install_steps(c.log());
    // The full list is compared, so a missing, repeated or reordered step fails. The order carries
    // the rule: mesh and VPN are down before the install touches the folder, and the exit cleanup
    // comes last, just before the process is replaced.
    EXPECT_EQ(steps, (std::vector<std::string>{"schedule", "task_started", "ipc_flush_complete", "mesh_shutdown_begin",
                                               "mesh_shutdown_complete", "vpn_shutdown_begin", "vpn_shutdown_complete",
                                               "pre_install_exit", "install_returned", "pre_app_restart",
                                               "exit_cleanup_complete"}))
        << c.log();
    auto log = c.log();
    EXPECT_NE(log.find("INSTALL_STEP=mesh_shutdown_complete outcome:ok"), std::string::npos);
    EXPECT_NE(log.find("INSTALL_STEP=vpn_shutdown_complete outcome:ok"), std::string::npos);
    EXPECT_NE(log.find("platform:linux"), std::string::npos);
    bool sent = false;
    for (const auto& r : c.requests("/api/tracking/events"))
        if (r["body"].get<std::string>().find("before_update") != std::string::npos) sent = true;
    EXPECT_TRUE(sent) << "the queued usage event was not flushed before the relaunch";
}

TEST(Updater, ARelaunchThatCannotStartTheNewProgramEndsTheProcessAfterTheQuitSteps) {
    Channel c;
    // Set before publish, which builds the package. Linux refuses to start a script whose
    // interpreter does not exist, so the install succeeds and only the relaunch fails.
    c.updates.interpreter = (c.work.path() / "no-such-interpreter").string();
    c.publish(kVersion);
    InvokeDriver h{c.home, c.env(false)};
    ASSERT_EQ(h.call("update_check")["ok"]["available"], true);
    ASSERT_TRUE(wait_status(h, downloaded)) << c.log();
    EXPECT_TRUE(h.call("update_restart_and_install")["ok"].is_null());
    // Not left running as "installing" over a swapped folder: the process ends on its own, with a failure.
    ASSERT_TRUE(h.wait_exit(20s)) << c.log();
    EXPECT_EQ(h.exit_code(), 1);
    h.finish();
    EXPECT_FALSE(fs::exists(c.marker));
    // The new program is already in place: a failed relaunch does not bring the old one back.
    EXPECT_NE(read_file(c.install / "orvantix_terminal").find("echo \"9.9.9"), std::string::npos);
    auto steps = install_steps(c.log());
    ASSERT_FALSE(steps.empty()) << c.log();
    EXPECT_EQ(steps.back(), "exit_cleanup_complete") << c.log();
    EXPECT_NE(c.log().find("[Updater] restart failed error:"), std::string::npos) << c.log();
    EXPECT_NE(c.log().find("— ending the process"), std::string::npos) << c.log();
}

TEST(Updater, AnInstallerFailureEmitsItsEventAndClearsTheCache) {
    Channel c;
    // Packed without its program but signed correctly, so the check, download and cache all
    // succeed and the fault appears only during the install.
    c.publish(kVersion, Value::object(), false);
    InvokeDriver h{c.home, c.env(false)};
    ASSERT_EQ(h.call("update_check")["ok"]["available"], true);
    ASSERT_TRUE(wait_status(h, downloaded)) << c.log();
    ASSERT_TRUE(fs::exists(c.cache() / "update-package.bin"));
    EXPECT_TRUE(h.call("update_restart_and_install")["ok"].is_null());
    auto failed = h.event("update:installFailed", 20s);
    ASSERT_TRUE(failed) << c.log();
    EXPECT_EQ(*failed, "Update package holds no program orvantix_terminal");
    auto info = h.call("update_get_info")["ok"];
    // The event carries the bare text, while the status puts "Install failed: " in front of it.
    EXPECT_EQ(info["error"], "Install failed: Update package holds no program orvantix_terminal");
    EXPECT_EQ(info["installing"], false);
    // The package is dropped but the version stays on offer, so the state returns to that of an
    // update found and not yet downloaded.
    EXPECT_EQ(info["downloaded"], false);
    EXPECT_EQ(info["available"], true);
    EXPECT_FALSE(fs::exists(c.cache() / "update-package.bin"));
    EXPECT_FALSE(fs::exists(c.cache() / "update-package.json"));
    // The earlier program, 0.0.1, is still in the folder, so the failed install replaced nothing.
    EXPECT_NE(read_file(c.install / "orvantix_terminal").find("echo \"0.0.1"), std::string::npos);
    h.finish();
    auto steps = install_steps(c.log());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "install_failed");
    EXPECT_FALSE(fs::exists(c.marker));
}

TEST(Updater, IdleAutoInstallStartsAtTheFirstIdleCheckPastTheThresholdWhenEnabled) {
    // Both runs set the same threshold and differ only in the switch, so the first shows that a
    // threshold alone starts nothing.
    for (bool enabled : {false, true}) {
        Channel c;
        c.publish(kVersion);
        auto env = c.env(true);
        // An idle check every 250 ms; one minute of the setting lasts one second.
        env["ORVTERMINAL_TEST_IDLE_TIMING_MS"] = "250,1000";
        // The settings as the user left them (signed out: the installation's own store).
        {
            // Written before the driver starts, so the program finds the settings at startup. The
            // inner block closes this database handle before the program opens the same file.
            fs::create_directories(c.data_dir());
            auto db = init_open((c.data_dir() / "data.db").string());
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE((*db)->set_setting("auto_install_idle_minutes", "1"));
            if (enabled) {
                ASSERT_TRUE((*db)->set_setting("auto_install_when_idle", "true"));
            }
        }
        InvokeDriver h{c.home, env};
        ASSERT_TRUE(wait_status(h, downloaded, 30s)) << c.log();
        if (!enabled) {
            // Three times the one-second threshold, about twelve idle checks, so an install that
            // wrongly ignored the switch would have shown itself by now.
            std::this_thread::sleep_for(3s);
            EXPECT_FALSE(fs::exists(c.marker));
            EXPECT_EQ(c.log().find("Automatically installing"), std::string::npos);
            h.finish();
            continue;
        }
        ASSERT_TRUE(eventually([&] { return fs::exists(c.marker); }, 20s)) << c.log();
        h.finish();
        EXPECT_EQ(read_file(c.marker), std::string(kVersion) + " --updater-relaunch\n");
        auto log = c.log();
        const std::string line =
            "[Updater] Automatically installing staged update after idle period idle_secs:1 "
            "threshold_secs:1 version:9.9.9";
        // The position is kept so that the search for a second attempt can begin after this line
        // and not find it again.
        auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        // One install attempt per run.
        EXPECT_EQ(log.find("Automatically installing", at + line.size()), std::string::npos);
    }
}

}  // namespace
}  // namespace orv::testing
