// Usage events reaching the stand-in service through orvterm_invoke: batched while signed out, one by one with
// the session while signed in, the sign-in and sign-out events, flushed at exit, and never holding the program
// up when the endpoint hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

constexpr const char* kPath = "/api/tracking/events";

InvokeDriver::Env tracking_env(const DevService& svc) {
    auto env = svc.env();
    env["ORVTERMINAL_TEST_TRACKING"] = "1";
    return env;
}

// The tracking requests the service received, each with its body parsed.
std::vector<Value> tracking_requests(DevService& svc) {
    std::vector<Value> out;
    for (auto r : svc.control_get("/requests"))
        if (r["path"] == kPath) {
            r["body"] = json::parse_strict(r["body"].get<std::string>()).value();
            out.push_back(std::move(r));
        }
    return out;
}

std::vector<std::string> event_names(const std::vector<Value>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        for (const auto& e : r["body"]["events"]) out.push_back(e["event_name"]);
    return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct SignedOut {
    TempDir dir;
    TempDir home;
    DevService svc{dir};
    InvokeDriver harness{home, tracking_env(svc)};
};

TEST(UsageEvents, SignedOutTheLaunchGoesInABatchOnTheTimerWithTheCommonHeadersAndNoCookie) {
    SignedOut s;
    ASSERT_TRUE(eventually([&] { return !tracking_requests(s.svc).empty(); }, 12s));
    auto requests = tracking_requests(s.svc);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests.front();
    EXPECT_EQ(r["headers"].value("host", ""), "www." + std::string(ORV_PRIMARY_DOMAIN));
    EXPECT_TRUE(r["headers"].value("user-agent", "").starts_with("OrvantixVoice/" ORV_VERSION " ")) << r;
    EXPECT_EQ(r["headers"].value("ov-appid", "").size(), 38u);
    EXPECT_EQ(r["headers"].value("ov-version", ""), ORV_VERSION);
    EXPECT_EQ(r["headers"].value("ov-channel", ""), "linux");
    EXPECT_FALSE(r["headers"].contains("cookie"));
    const auto& event = r["body"]["events"][0];
    EXPECT_EQ(event["product"], "orv_terminal");
    EXPECT_EQ(event["event_name"], "app_launched");
    EXPECT_TRUE(event.contains("event_time"));
    EXPECT_FALSE(event.contains("platform"));
    EXPECT_EQ(event["properties"]["os"], "linux");
    EXPECT_EQ(event["properties"]["version"], ORV_VERSION);
}

TEST(UsageEvents, TheExitFlushSendsWhatIsQueued) {
    SignedOut s;
    auto answer = s.harness.call("track_event", {{"eventName", "settings_opened"}, {"properties", {{"tab", "font"}}}});
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << answer;
    EXPECT_TRUE(s.harness.call("track_event", {{"eventName", "bare"}}).contains("ok"));
    // Not an object: refused like any argument of the wrong type, and nothing is recorded.
    EXPECT_TRUE(s.harness.call("track_event", {{"eventName", "x"}, {"properties", "text"}}).contains("err"));
    s.harness.finish();
    ASSERT_TRUE(eventually([&] { return event_names(tracking_requests(s.svc)).size() >= 3; }, 5s));
    auto names = event_names(tracking_requests(s.svc));
    EXPECT_EQ(names, (std::vector<std::string>{"app_launched", "settings_opened", "bare"}));
    auto last = tracking_requests(s.svc).back()["body"]["events"];
    EXPECT_EQ(last[1]["properties"], (Value{{"tab", "font"}}));
    EXPECT_FALSE(last[2].contains("properties"));
}

// The account's API origin here is the default web origin, not a regional service URL: the events take the
// tracker's batches to that origin, with the session cookie, which may go there.
TEST(UsageEvents, SignedInOnTheDefaultOriginEventsGoInBatchesWithTheSession) {
    TempDir dir, home;
    DevService svc{dir};
    InvokeDriver h{home, tracking_env(svc)};
    ASSERT_TRUE(sign_in(h, svc).has_value());
    svc.control("/requests/clear");
    EXPECT_TRUE(h.call("track_event", {{"eventName", "one"}}).contains("ok"));
    const Value password{{"password", "Correct-Horse-Battery-9"}};
    ASSERT_TRUE(h.call("vault_create", {{"password", password["password"]}, {"timeoutMinutes", 0}}).contains("ok"));
    ASSERT_TRUE(h.call("vault_lock").contains("ok"));
    ASSERT_TRUE(h.call("vault_unlock", password).contains("ok"));
    h.finish();
    ASSERT_TRUE(eventually([&] { return event_names(tracking_requests(svc)).size() >= 2; }, 10s));
    auto names = event_names(tracking_requests(svc));
    EXPECT_NE(std::find(names.begin(), names.end(), "one"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "vault_unlocked"), names.end());
    for (const auto& r : tracking_requests(svc))
        for (const auto& e : r["body"]["events"])
            if (e["event_name"] == "vault_unlocked") {
                EXPECT_FALSE(e.contains("properties")) << e;
            }
    // The signed-out tracker's last flush (the launch) may arrive too; the events after the sign-in carry it.
    for (const auto& r : tracking_requests(svc)) {
        if (event_names({r}) == std::vector<std::string>{"app_launched"}) continue;
        EXPECT_TRUE(r["headers"].value("cookie", "").starts_with("session_id=")) << r;
        EXPECT_EQ(r["headers"].value("ov-channel", ""), "linux");
    }
}

// The browser sign-in of the regional account acct-3003: the code exchange sends the program to its region,
// whose sign-in page the program opens through `xdg-open` (a script here that notes the address); the test
// plays the browser on both pages. The payload of "auth:loggedIn", or none.
// The tracking settings with an opener on PATH that writes each address it is asked to open into `opened`.
InvokeDriver::Env env_with_recording_opener(const DevService& svc, const fs::path& bin, const fs::path& opened) {
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto env = tracking_env(svc);
    env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    return env;
}

std::optional<Value> sign_in_regional(InvokeDriver& h, DevService& svc, const fs::path& opened) {
    auto start = h.call("auth_login_start", {{"provider", "google"}});
    if (!start.contains("ok")) {
        ADD_FAILURE() << start;
        return std::nullopt;
    }
    auto first = svc.get(start["ok"].get<std::string>() + "&account=acct-3003");
    auto code_link = http::header(first.headers, "Location").value_or("");
    int waiting = h.send("auth_await_callback");
    if (auto d = h.deep_link(code_link); d.contains("err")) {
        ADD_FAILURE() << d;
        return std::nullopt;
    }
    std::string regional;
    eventually(
        [&] {
            std::ifstream in(opened);
            std::getline(in, regional);
            return !regional.empty();
        },
        20s);
    // Under the test's connect-to setting the browser is handed the stand-in's own loopback address, which it
    // can reach; the stand-in tells the region by the host name, so the page is fetched under the region's name.
    const auto page = regional.find("/login_sso?");
    if (page == std::string::npos) {
        ADD_FAILURE() << "no sign-in page opened: " << regional;
        return std::nullopt;
    }
    EXPECT_TRUE(regional.starts_with("https://127.0.0.1:")) << regional;
    auto second = svc.get("https://kr." + std::string(ORV_PRIMARY_DOMAIN) + regional.substr(page));
    auto token_link = http::header(second.headers, "Location").value_or("");
    if (auto d = h.deep_link(token_link); d.contains("err")) {
        ADD_FAILURE() << d;
        return std::nullopt;
    }
    if (auto done = h.answer(waiting, 30s); !done.contains("ok")) {
        ADD_FAILURE() << done;
        return std::nullopt;
    }
    return h.event("auth:loggedIn");
}

// Signed in on a regional service origin, every event goes at once, alone, to that origin with the session:
// platform "desktop", no time stamp, keys in alphabetical order, and null properties when there are none.
TEST(UsageEvents, SignedInOnARegionalOriginEventsGoOneByOneWithTheSession) {
    TempDir dir, home, bin;
    DevService svc{dir};
    const auto opened = bin / "opened.txt";
    auto env = env_with_recording_opener(svc, bin.path(), opened);
    InvokeDriver h{home, env};
    auto account = sign_in_regional(h, svc, opened);
    ASSERT_TRUE(account) << "regional sign-in";

    const std::string regional_host = "kr." + std::string(ORV_PRIMARY_DOMAIN);
    auto direct = [&] {
        std::vector<Value> out;
        for (auto& r : tracking_requests(svc))
            if (r["headers"].value("host", "") == regional_host) out.push_back(std::move(r));
        return out;
    };
    ASSERT_TRUE(eventually([&] { return event_names(direct()).size() >= 1; }, 10s)) << "the login event";
    svc.control("/requests/clear");
    EXPECT_TRUE(
        h.call("track_event", {{"eventName", "tab_opened"}, {"properties", {{"kind", "local"}}}}).contains("ok"));
    EXPECT_TRUE(h.call("track_event", {{"eventName", "bare"}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return direct().size() >= 2; }, 10s));
    auto sent = direct();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> raw;
    for (const auto& r : svc.control_get("/requests"))
        if (r["path"] == kPath) raw.push_back(r["body"].get<std::string>());
    for (const auto& r : sent) {
        EXPECT_EQ(r["body"]["events"].size(), 1u) << r;
        EXPECT_TRUE(r["headers"].value("cookie", "").starts_with("session_id=")) << r;
        // Through the firewall with a pass the stand-in issued (an unknown one is answered 403), and taken.
        EXPECT_FALSE(r["headers"].value("x-orvantix-native-pass", "").empty()) << r;
        EXPECT_EQ(r["status"], 200) << r;
        EXPECT_EQ(r["headers"].value("ov-channel", ""), "linux");
        EXPECT_EQ(r["headers"].value("ov-version", ""), ORV_VERSION);
        const auto& e = r["body"]["events"][0];
        EXPECT_EQ(e["platform"], "desktop");
        EXPECT_EQ(e["product"], "orv_terminal");
        EXPECT_FALSE(e.contains("event_time")) << e;
    }
    // Each request may arrive in either order; the raw bodies show the keys as they were written.
    std::sort(raw.begin(), raw.end());
    EXPECT_EQ(
        raw,
        (std::vector<std::string>{
            R"({"events":[{"event_name":"bare","platform":"desktop","product":"orv_terminal","properties":null}]})",
            R"({"events":[{"event_name":"tab_opened","platform":"desktop","product":"orv_terminal","properties":{"kind":"local"}}]})"}));
    // Nothing went to the default origin's batches meanwhile.
    for (const auto& r : tracking_requests(svc)) EXPECT_EQ(r["headers"].value("host", ""), regional_host) << r;
}

// A sign-in and a sign-out each leave their event at the stand-in, sent under the signed-in session: batched
// by the tracker on the default origin (its last flush at the sign-out), one by one with the firewall pass on
// a regional service origin.
TEST(UsageEvents, ASignInAndASignOutReachTheServiceOnEitherRoad) {
    for (const bool regional : {false, true}) {
        SCOPED_TRACE(regional ? "regional origin" : "default origin");
        TempDir dir, home, bin;
        DevService svc{dir};
        const auto opened = bin / "opened.txt";
        auto env = env_with_recording_opener(svc, bin.path(), opened);
        InvokeDriver h{home, env};
        ASSERT_TRUE(regional ? sign_in_regional(h, svc, opened).has_value() : sign_in(h, svc).has_value());
        ASSERT_TRUE(h.call("auth_clear_session").contains("ok"));

        auto carrying = [&](const std::string& name) {
            std::vector<Value> out;
            for (auto& r : tracking_requests(svc)) {
                auto names = event_names({r});
                if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(std::move(r));
            }
            return out;
        };
        ASSERT_TRUE(eventually([&] { return !carrying("login").empty() && !carrying("logout").empty(); }, 15s))
            << "sent: " << ::testing::PrintToString(event_names(tracking_requests(svc)));
        for (const auto* name : {"login", "logout"}) {
            const auto requests = carrying(name);
            ASSERT_EQ(requests.size(), 1u) << name;
            const auto& r = requests[0];
            EXPECT_TRUE(r["headers"].value("cookie", "").starts_with("session_id=")) << name << " " << r;
            EXPECT_EQ(r["status"], 200) << name << " " << r;
            if (regional) {
                EXPECT_EQ(r["headers"].value("host", ""), "kr." + std::string(ORV_PRIMARY_DOMAIN)) << r;
                EXPECT_FALSE(r["headers"].value("x-orvantix-native-pass", "").empty()) << r;
                EXPECT_EQ(r["body"]["events"].size(), 1u) << r;
            }
            for (const auto& e : r["body"]["events"])
                if (e["event_name"] == name) {
                    EXPECT_EQ(e.contains("platform"), regional) << e;
                }
        }
        h.finish();
    }
}

TEST(UsageEvents, AHungEndpointNeverHoldsTheProgram) {
    SignedOut s;
    s.svc.control("/inject", Value{{"path", kPath}, {"delay_ms", 60000}}.dump());
    s.svc.control("/inject", Value{{"path", kPath}, {"delay_ms", 60000}}.dump());
    for (int i = 0; i < 30; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(s.harness.call("track_event", {{"eventName", "e" + std::to_string(i)}}).contains("ok"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    const auto start = std::chrono::steady_clock::now();
    s.harness.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace orv::testing
