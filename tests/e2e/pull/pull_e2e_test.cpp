// Two devices of one account against the stand-in web service: what one pushes the other pulls, a record
// removed on one leaves the other at its next pull, a deferred pull changes nothing, and an identity made
// while the service refused it survives the pulls until the automatic sync has pushed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/dev_service.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr const char* kPassword = "Correct-Horse-Battery-9";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

bool lists(InvokeDriver& h, const std::string& command, const std::string& id) {
    auto answer = h.call(command);
    if (!answer.contains("ok")) return false;
    for (const auto& r : answer["ok"])
        if (r["id"] == id) return true;
    return false;
}

class TwoDevices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.account.has_value());
        ASSERT_TRUE(b.account.has_value());
        ASSERT_EQ((*a.account)["tarsel_id"], (*b.account)["tarsel_id"]) << "one account on both devices";
        ASSERT_TRUE(a.harness.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));
    }
    Value pull(InvokeDriver& h) { return h.call("sync_pull", {{"authToken", ""}}); }

    SignedIn a;
    SecondDevice b{a.svc, a.svc.env()};
};

TEST_F(TwoDevices, AHostPushedByOneAppearsOnTheOtherAndLeavesWithItsDelete) {
    auto& da = a.harness;
    auto& db = b.harness;
    ASSERT_TRUE(da.call("hosts_create", {{"host", host_record("h1")}}).contains("ok"));
    ASSERT_TRUE(
        eventually([&] { return !a.svc.control_get("/state?account=acct-1001")["records"]["hosts"]["h1"].is_null(); }));
    EXPECT_FALSE(lists(db, "hosts_get_all", "h1"));

    auto pulled = pull(db);
    ASSERT_EQ(pulled.value("ok", Value("missing")), nullptr) << pulled;
    EXPECT_TRUE(lists(db, "hosts_get_all", "h1"));
    EXPECT_EQ(db.events("sync:pullStart").back(), nullptr);
    const Value done{{"ok", true}};
    EXPECT_EQ(db.events("sync:pullDone").back(), done);
    EXPECT_EQ(db.count("sync:pullCompleted"), 1u);
    EXPECT_EQ(db.count("settings:changed"), 1u);
    EXPECT_TRUE(db.call("sync_get_state")["ok"]["last_pull_at"].is_number());

    ASSERT_TRUE(da.call("hosts_delete", {{"id", "h1"}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return !lists(da, "hosts_get_all", "h1"); }));
    ASSERT_TRUE(
        eventually([&] { return a.svc.control_get("/state?account=acct-1001")["records"]["hosts"]["h1"].is_null(); }));
    ASSERT_EQ(pull(db).value("ok", Value("missing")), nullptr);
    EXPECT_FALSE(lists(db, "hosts_get_all", "h1"));
}

TEST_F(TwoDevices, ADeferredPullChangesNothing) {
    auto& da = a.harness;
    auto& db = b.harness;
    ASSERT_TRUE(da.call("hosts_create", {{"host", host_record("h2")}}).contains("ok"));
    ASSERT_TRUE(
        eventually([&] { return !a.svc.control_get("/state?account=acct-1001")["records"]["hosts"]["h2"].is_null(); }));
    ASSERT_TRUE(db.call("sync_set_settings_push_pending", {{"pending", true}}).contains("ok"));
    auto before = db.call("sync_get_state")["ok"];

    auto deferred = pull(db);
    EXPECT_EQ(deferred.value("err", Value()), "Invalid request: Pending settings push, pull deferred") << deferred;
    EXPECT_FALSE(lists(db, "hosts_get_all", "h2"));
    EXPECT_EQ(db.count("sync:pullStart") + db.count("sync:pullDone") + db.count("sync:pullCompleted"), 0u);
    EXPECT_EQ(db.call("sync_get_state")["ok"], before);

    // The forced pull runs past it and clears the mark.
    ASSERT_EQ(db.call("sync_force_pull", {{"authToken", ""}}).value("ok", Value("missing")), nullptr);
    EXPECT_TRUE(lists(db, "hosts_get_all", "h2"));
    EXPECT_EQ(db.call("sync_get_state")["ok"]["pending_settings_push"], false);
    const Value forced{{"forced", true}};
    EXPECT_EQ(db.events("sync:pullCompleted").back(), forced);
}

// One device whose automatic sync runs every 300 ms.
TEST(OfflineIdentity, SurvivesThePullsAndReachesTheServiceWithTheNextPush) {
    TempDir dir;
    DevService svc{dir};
    auto env = svc.env();
    env["ORVTERMINAL_TEST_SYNC_INTERVAL_MS"] = "300";
    SecondDevice device{svc, env};
    ASSERT_TRUE(device.account.has_value());
    auto& h = device.harness;
    ASSERT_TRUE(h.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));

    // The service turns the identity down, as if the device were offline: its push fails and it stays queued.
    svc.control("/reject", Value{{"type", "identity"}, {"id", "offline-i"}}.dump());
    Value identity{
        {"id", "offline-i"}, {"label", "made offline"}, {"username", "root"}, {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(h.call("identities_create", {{"identity", identity}}).contains("ok"));
    // An automatic cycle may be running at that moment (which defers the pull for its own reason): asked again.
    Value deferred;
    ASSERT_TRUE(eventually([&] {
        deferred = h.call("sync_pull", {{"authToken", ""}});
        return deferred.value("err", Value()) != "Invalid request: Sync in progress, pull deferred";
    }));
    EXPECT_EQ(deferred.value("err", Value()), "Invalid request: Pending entity edits, pull deferred") << deferred;
    EXPECT_TRUE(lists(h, "identities_get_all", "offline-i"));

    // Once the service takes it again, an automatic cycle pushes it and the pulls keep it.
    svc.control("/clear");
    ASSERT_TRUE(eventually(
        [&] { return !svc.control_get("/state?account=acct-1001")["records"]["identities"]["offline-i"].is_null(); }));
    ASSERT_TRUE(eventually([&] { return h.call("sync_pull", {{"authToken", ""}}).contains("ok"); }));
    EXPECT_TRUE(lists(h, "identities_get_all", "offline-i"));
    EXPECT_GE(h.count("sync:pullCompleted"), 1u);
}

// Two devices whose automatic sync runs every 300 ms: every kind of record made on one reaches the other by
// itself, and so do the deletes.
TEST(TwoDevicesAutomatic, EveryKindMadeOnOneReachesTheOtherAndSoDoItsDeletes) {
    TempDir dir;
    DevService svc{dir};
    auto env = svc.env();
    env["ORVTERMINAL_TEST_SYNC_INTERVAL_MS"] = "300";
    SecondDevice a{svc, env};
    SecondDevice b{svc, env};
    ASSERT_TRUE(a.account && b.account);
    auto& da = a.harness;
    auto& db = b.harness;
    ASSERT_TRUE(da.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));

    ASSERT_TRUE(da.call("hosts_create", {{"host", host_record("h1")}}).contains("ok"));
    Value identity{{"id", "i1"}, {"label", "ops"}, {"username", "ops"}, {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(da.call("identities_create", {{"identity", identity}}).contains("ok"));
    Value group{{"id", "g1"}, {"label", "Prod"}, {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(da.call("groups_create", {{"group", group}}).contains("ok"));
    Value snippet{{"id", "s1"}, {"label", "disk"}, {"command", "df -h"}, {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(da.call("snippets_create", {{"snippet", snippet}}).contains("ok"));
    // The settings document, as the front end pushes it.
    const std::string document = R"({"terminal_font_size":"16"})";
    Value settings{{"action", "set_settings"}, {"data", document}};
    ASSERT_TRUE(da.call("sync_push", {{"actions", Value::array({settings})}, {"authToken", ""}}).contains("ok"));

    const std::vector<std::pair<std::string, std::string>> records{
        {"hosts_get_all", "h1"}, {"identities_get_all", "i1"}, {"groups_get_all", "g1"}, {"snippets_get_all", "s1"}};
    for (const auto& [command, id] : records)
        EXPECT_TRUE(eventually([&] { return lists(db, command, id); })) << command << " " << id << " on the other";
    EXPECT_TRUE(eventually([&] {
        auto v = db.call("settings_get", {{"key", "cloud_settings_v1"}});
        return v.contains("ok") && v["ok"] == document;
    }));

    ASSERT_TRUE(da.call("hosts_delete", {{"id", "h1"}}).contains("ok"));
    ASSERT_TRUE(da.call("snippets_delete", {{"id", "s1"}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return !lists(db, "hosts_get_all", "h1"); })) << "the host's delete";
    EXPECT_TRUE(eventually([&] { return !lists(db, "snippets_get_all", "s1"); })) << "the snippet's delete";
    EXPECT_TRUE(lists(db, "groups_get_all", "g1"));
}

// The same note edited on both devices: the second gets "sync:noteConflict", and each resolution leaves the
// same rows on both devices.
struct Resolution {
    const char* name;
    const char* resolution;
    // The texts of the note (and of a fork) both devices end with, sorted; empty when the note is gone.
    std::vector<std::string> texts;
};

class NoteConflict : public TwoDevices, public ::testing::WithParamInterface<Resolution> {
protected:
    static Value note(const std::string& text, std::int64_t updated_at) {
        return Value{{"id", "n1"},       {"host_id", "snippets"}, {"command_id", "s1"},      {"text", text},
                     {"color", nullptr}, {"sort_key", "a"},       {"updated_at", updated_at}};
    }
    static std::vector<std::string> texts(InvokeDriver& h) {
        std::vector<std::string> out;
        auto listed = h.call("command_notes_list", {{"hostId", "snippets"}, {"commandId", "s1"}});
        for (const auto& n : listed.value("ok", Value::array())) out.push_back(n["text"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    Value server_note() { return a.svc.control_get("/state?account=acct-1001")["command_notes"]["n1"]; }
};

TEST_P(NoteConflict, EditedOnBothDevicesTheSecondChoosesAndBothEndAlike) {
    auto& da = a.harness;
    auto& db = b.harness;
    ASSERT_TRUE(b.harness.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));
    ASSERT_TRUE(da.call("command_note_save", {{"note", note("first", 0)}, {"authToken", ""}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return server_note().is_object(); }));
    ASSERT_TRUE(pull(db).contains("ok"));
    ASSERT_TRUE(pull(da).contains("ok"));
    auto listed = db.call("command_notes_list", {{"hostId", "snippets"}, {"commandId", "s1"}})["ok"];
    ASSERT_EQ(listed.size(), 1u);
    const auto base = listed[0]["updated_at"].get<std::int64_t>();

    // A's edit reaches the service first; B's, made from the same base, is refused as a conflict.
    ASSERT_TRUE(da.call("command_note_save", {{"note", note("from A", base)}, {"authToken", ""}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return server_note().is_object() && server_note()["text"] == "from A"; }));
    ASSERT_TRUE(db.call("command_note_save", {{"note", note("from B", base)}, {"authToken", ""}}).contains("ok"));
    Value conflict;
    ASSERT_TRUE(eventually([&] { return db.count("sync:noteConflict") > 0; }));
    conflict = db.events("sync:noteConflict").front();
    EXPECT_EQ(conflict["id"], "n1");
    EXPECT_EQ(conflict["code"], "cas_conflict");
    EXPECT_EQ(conflict["mine"]["text"], "from B");
    EXPECT_EQ(conflict["theirs"]["text"], "from A");

    const auto& r = GetParam();
    Value args{{"id", "n1"}, {"resolution", r.resolution}, {"theirs", conflict["theirs"]}, {"authToken", ""}};
    args["forkId"] = std::string(r.resolution) == "keep_both" ? Value("n1-fork") : Value(nullptr);
    auto resolved = db.call("command_note_resolve_conflict", args);
    ASSERT_TRUE(resolved.contains("ok")) << resolved;

    // Both devices settle on the same rows once B's drain reached the service and each pulled.
    EXPECT_TRUE(eventually([&] {
        if (!pull(db).contains("ok") || !pull(da).contains("ok")) return false;
        return texts(db) == r.texts && texts(da) == r.texts;
    })) << "B: "
        << Value(texts(db)) << " A: " << Value(texts(da));
}

INSTANTIATE_TEST_SUITE_P(EachResolution, NoteConflict,
                         ::testing::Values(Resolution{"KeepMine", "keep_mine", {"from B"}},
                                           Resolution{"KeepTheirs", "keep_theirs", {"from A"}},
                                           Resolution{"KeepBoth", "keep_both", {"from A", "from B"}},
                                           Resolution{"Delete", "confirm_delete", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::testing
