// The sync commands through the command table, as the front end calls them.
#include <gtest/gtest.h>

#include <future>

#include "flows/registry_follow_up.hpp"
#include "services/store/database.hpp"
#include "support/log_capture.hpp"
#include "unit/sync/sync_fixture.hpp"

namespace orv::testing {
namespace {

TEST_F(SyncCommands, StateIsReadAndSet) {
    LogCapture logs;
    auto state = call("sync_get_state");
    ASSERT_TRUE(state.has_value()) << state.error();
    // Parsing the default state's text gives a value that can be compared without regard to key
    // order; the order is checked separately on the raw text.
    EXPECT_EQ(*state, json::Value::parse(json::compact(SyncState{}.to_ordered())));
    // The front end receives the keys in the state's own order, not sorted.
    EXPECT_EQ(answer_text("sync_get_state"), json::compact(SyncState{}.to_ordered()));
    EXPECT_TRUE(logs.contains("INFO [Sync] sync_get_state"));

    EXPECT_EQ(call("sync_set_enabled", {{"enabled", true}}), json::Value(nullptr));
    EXPECT_EQ((*call("sync_get_state"))["enabled"], true);
    // Text in place of a boolean is refused, not converted.
    EXPECT_FALSE(call("sync_set_enabled", {{"enabled", "yes"}}).has_value());

    // Clearing a flag that is already clear touches nothing.
    EXPECT_EQ(call("sync_set_settings_push_pending", {{"pending", false}}), json::Value(nullptr));
    // Nothing was stored at all, which is different from a stored "false".
    EXPECT_EQ(setting("coverage_settings_pending"), "<none>");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("sync_set_settings_push_pending", {{"pending", true}}), json::Value(nullptr));
    EXPECT_EQ(setting("coverage_settings_pending"), "true");
    // Both calls raised the epoch although the flag changed only at the first. Each settings edit
    // has to count, even when one is already pending.
    EXPECT_EQ(setting("coverage_edit_epoch"), "2");
    // The log line, by contrast, is written only on the change from false to true, so the second
    // call adds none.
    EXPECT_EQ(logs.count("INFO [Sync] pending_settings_push from:false to:true"), 1u);
    EXPECT_EQ((*call("sync_get_state"))["pending_settings_push"], true);
}

// A registry save answers once its row is stored, however long the service takes over its push; the pushes
// follow one at a time in the order of the edits, and a push that fails leaves the row pending.
TEST_F(SyncCommands, ARegistrySaveAnswersOnceStoredAndItsPushFollowsInEditOrder) {
    using namespace std::chrono_literals;
    on_sync([](const std::string& body) {
        // The probe before each push is answered at once; only the upsert is slow, and it fails
        // when its five seconds are over.
        if (body.find("\"upsert\"") == std::string::npos) return HttpResponse::json(answer(pull_item()));
        auto slow = HttpResponse::json("<html/>", 503);
        slow.delay = 5000ms;
        return slow;
    });
    auto host = [](const std::string& label) {
        return json::Value{{"id", "h1"},
                           {"label", label},
                           {"address", "10.0.0.1"},
                           {"port", 22},
                           {"createdAt", 100},
                           {"updatedAt", 200},
                           {"sshConfig", json::Value{{"port", 22}, {"username", "root"}}}};
    };
    // The steady clock is used because a change of the system time would distort the measurement.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("hosts_create", {{"host", host("first")}}).has_value());
    // A save that waited for its push would take at least the five seconds of the delay, so a
    // bound of three seconds tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms) << "the save waited for its push";
    ASSERT_TRUE(call("hosts_update", {{"id", "h1"}, {"host", host("second")}}).has_value());
    ASSERT_TRUE(call("hosts_update", {{"id", "h1"}, {"host", host("third")}}).has_value());
    // All three saves together take less time than one push, so the later ones do not wait for the
    // earlier pushes either.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms);

    // Must come before the requests are read, as the pushes are still running. One after another
    // they need at least 3 * 5 = 15 seconds, well within the limit.
    ASSERT_TRUE(registry::wait_for_background_pushes(60s));
    std::vector<std::string> order;
    for (const auto& r : sync_requests())
        for (const char* label : {"first", "second", "third"})
            if (r.body.find(std::string("\"label\":\"") + label + "\"") != std::string::npos) order.push_back(label);
    // Each label has to appear exactly once. A newer edit neither replaces a push that is still
    // waiting nor stops because an earlier one failed.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    auto rows = db().list_active_hosts();
    ASSERT_TRUE(rows.has_value());
    // All three calls used the id h1, so the updates must change the row instead of adding more.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().label, "third");
    EXPECT_EQ(rows->front().sync_status, 1) << "a failed push leaves the change pending";
}

TEST_F(SyncCommands, PushAnswersNullOrTheErrorText) {
    LogCapture logs;
    on_sync([](const std::string& body) {
        // Tells the probe from the push: a body without set_settings is the probe and gets an
        // ordinary empty pull.
        if (body.find("set_settings") == std::string::npos) return HttpResponse::json(answer(pull_item()));
        return HttpResponse::json(answer(R"({"action":"set_settings","ok":true,"data":{"mtime":77}})"));
    });
    // The settings travel as JSON text inside a string, not as a nested object.
    const json::Value settings = {{"action", "set_settings"}, {"data", R"({"theme":"dark"})"}};
    auto pushed = call("sync_push", {{"actions", json::Value::array({settings})}, {"authToken", "t"}});
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(*pushed, nullptr);
    EXPECT_TRUE(logs.contains("INFO [Sync] sync_push action_count:1"));
    EXPECT_TRUE(logs.contains("INFO [Sync] sync_push ok"));
    // The mtime 77 from the answer is filed under settings, the category of the action pushed.
    EXPECT_EQ((*call("sync_get_state"))["cloud_mtime_settings"], 77);

    // A failing probe leaves the state alone; a failing push records its error.
    on_sync([](const std::string&) { return HttpResponse::json("<html/>", 502); });
    // Every request fails with 502, so the probe fails first and the push is never tried.
    ASSERT_FALSE(call("sync_push", {{"actions", json::Value::array({settings})}, {"authToken", "t"}}).has_value());
    EXPECT_EQ((*call("sync_get_state"))["error"], nullptr);
    on_sync([](const std::string& body) {
        // This time the probe gets through and only the push meets the 502, so its error is the
        // one that must be recorded.
        if (body.find("set_settings") == std::string::npos) return HttpResponse::json(answer(pull_item()));
        return HttpResponse::json("<html/>", 502);
    });
    // The forced push returns and records its error in the same way; only the command's name in
    // the log differs.
    auto failed = call("sync_force_push", {{"actions", json::Value::array({settings})}, {"authToken", "t"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Server error: HTTP 502 shape:non_json");
    EXPECT_TRUE(logs.contains("WARN [Sync] sync_force_push failed error:Server error: HTTP 502 shape:non_json"));
    EXPECT_EQ((*call("sync_get_state"))["error"], "Server error: HTTP 502 shape:non_json");

    // Ill-formed calls are refused before anything runs.
    server_->clear_requests();
    // Here authToken is missing, and in the next call the action is unknown. Both must be refused
    // while the arguments are read, since not even a probe may reach the server.
    EXPECT_FALSE(call("sync_push", {{"actions", json::Value::array({settings})}}).has_value());
    EXPECT_FALSE(
        call("sync_push", {{"actions", json::Value::array({{{"action", "fly"}}})}, {"authToken", "t"}}).has_value());
    EXPECT_TRUE(sync_requests().empty());
}

}  // namespace
}  // namespace orv::testing
