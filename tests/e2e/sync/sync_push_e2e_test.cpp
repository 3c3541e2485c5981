// Registry edits reaching the stand-in web service through the real sync engine: what goes over the wire
// (headers, sealed credentials, batches), how the rows settle, and how the engine reacts to the service's
// refusals (a record its validation turns down, a vault generation changed elsewhere, a client too old, a
// vault format below the floor), all through orvterm_invoke against devservice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr const char* kPassword = "Correct-Horse-Battery-9";
constexpr const char* kSyncPath = "/api/terminal/sync";
constexpr const char* kSecret = "hunter2-not-for-the-wire";

// An upsert action of a snippet, as the front end sends it with `sync_push`.
Value snippet_upsert(const std::string& id) {
    return Value{{"action", "upsert"},
                 {"type", "snippet"},
                 {"data", Value{{"id", id}, {"label", "disk " + id}, {"command", "df -h"}, {"updated_at", 2}}}};
}

class SyncPush : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s.account.has_value());
        ASSERT_TRUE(h.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));
        s.svc.control("/requests/clear");
    }

    // The bodies of the sync requests the service received, in order, parsed.
    std::vector<Value> sync_bodies() {
        std::vector<Value> out;
        for (const auto& r : s.svc.control_get("/requests"))
            if (r["path"] == kSyncPath) out.push_back(json::parse_strict(r["body"].get<std::string>()).value());
        return out;
    }

    // The sync requests that change something (any action other than a pull).
    std::vector<Value> writes() {
        std::vector<Value> out;
        for (auto& b : sync_bodies())
            for (const auto& a : b["actions"])
                if (a["action"] != "pull") {
                    out.push_back(b);
                    break;
                }
        return out;
    }

    std::size_t pull_only_requests() { return sync_bodies().size() - writes().size(); }

    std::optional<std::int64_t> host_status(const std::string& id) {
        for (const auto& r : ok(h.call("hosts_get_all")))
            if (r["id"] == id) return r.value("syncStatus", std::int64_t{-1});
        return std::nullopt;
    }

    Value state() { return ok(h.call("sync_get_state")); }

    Value push(const std::vector<Value>& actions) {
        Value list = Value::array();
        for (const auto& a : actions) list.push_back(a);
        return h.call("sync_push", {{"actions", list}, {"authToken", ""}});
    }

    void inject(Value reply) {
        reply["path"] = kSyncPath;
        s.svc.control("/inject", reply.dump());
    }

    SignedIn s;
    InvokeDriver& h = s.harness;
};

// The signed-in account's own database file, for the files the engine keeps beside it.
std::filesystem::path database_file(const SignedIn& s) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.data_dir() / "users"))
        if (e.path().filename() == "data.db") return e.path();
    return {};
}

TEST_F(SyncPush, AHostSavedWithAPasswordReachesTheServiceSealedAndSettles) {
    EXPECT_EQ(ok(h.call("hosts_create", {{"host", host_record("h1", kSecret)}})), nullptr);
    ASSERT_TRUE(eventually([&] { return host_status("h1") == 0; })) << "the row settles once the service has it";

    auto stored = s.svc.control_get("/state?account=acct-1001")["records"]["hosts"]["h1"];
    auto password = stored["ssh_config"]["password"].get<std::string>();
    EXPECT_TRUE(password.starts_with("vault:v2:") || password.starts_with("vault:AES256:")) << password;
    auto log = s.svc.control_get("/requests").dump();
    EXPECT_EQ(log.find(kSecret), std::string::npos) << "the plaintext never reaches the wire";

    auto requests = s.svc.control_get("/requests");
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        if (r["path"] != kSyncPath) continue;
        const auto& hd = r["headers"];
        EXPECT_NE(hd["cookie"].get<std::string>().find("session_id="), std::string::npos);
        EXPECT_EQ(hd["ov-version"], "0.4.1437");
        EXPECT_FALSE(hd["ov-channel"].get<std::string>().empty());
        EXPECT_EQ(hd["ov-vault-capabilities"], "commands-e2ee-1");
        EXPECT_EQ(hd["ov-vault-formats"], "1,2");
        EXPECT_EQ(hd["ov-client-id"].get<std::string>().size(), 36u);
        EXPECT_EQ(hd["ov-request-id"].get<std::string>().size(), 36u);
        EXPECT_FALSE(hd["ov-timestamp"].get<std::string>().empty());
        EXPECT_EQ(hd["content-type"], "application/json");
    }

    auto st = state();
    EXPECT_TRUE(st["last_push_at"].is_number()) << st;
    EXPECT_GT(st["cloud_mtime_host"].get<std::int64_t>(), 0) << st;
    EXPECT_TRUE(st["error"].is_null()) << st;
    EXPECT_FALSE(st["syncing"].get<bool>());
}

TEST_F(SyncPush, ALargeEditGoesInBatchesOfAHundred) {
    std::vector<Value> actions;
    for (int i = 0; i < 250; ++i) actions.push_back(snippet_upsert("s" + std::to_string(i)));
    EXPECT_EQ(ok(push(actions)), nullptr);
    std::vector<std::size_t> sizes;
    for (const auto& w : writes()) sizes.push_back(w["actions"].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(s.svc.control_get("/state?account=acct-1001")["records"]["snippets"].size(), 250u);
    EXPECT_EQ(h.count("sync:pushStart"), h.count("sync:pushDone"));
}

TEST_F(SyncPush, AHostTheServiceRejectsStaysPendingWithTheWarningWhileTheRestSettle) {
    s.svc.control("/reject", Value{{"type", "host"}, {"id", "bad"}, {"message", "address is not allowed"}}.dump());
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host_record("bad")}})), nullptr);
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host_record("good")}})), nullptr);
    ASSERT_TRUE(eventually([&] { return host_status("good") == 0; }));
    // Two more rejected pushes of the same host: the third rejection marks it as kept locally.
    for (int i = 0; i < 2; ++i) {
        auto edited = host_record("bad");
        edited["label"] = "edit " + std::to_string(i);
        edited["updatedAt"] = 3 + i;
        ASSERT_EQ(ok(h.call("hosts_update", {{"id", "bad"}, {"host", edited}})), nullptr);
        ASSERT_TRUE(eventually([&] { return h.count("sync:pushDone") >= static_cast<std::size_t>(3 + i); }));
    }
    EXPECT_EQ(state()["error"], "Rejected by server validation: HTTP 400");
    // The next push that succeeds reports the host kept back.
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host_record("other")}})), nullptr);
    ASSERT_TRUE(eventually([&] { return host_status("other") == 0; }));
    EXPECT_EQ(state()["error"], "1 local host change(s) rejected by server validation — kept locally, not synced");
    EXPECT_NE(host_status("bad"), 0) << "the rejected host is still owed to the service";
    EXPECT_EQ(host_status("good"), 0);
    EXPECT_FALSE(s.svc.control_get("/state?account=acct-1001")["records"]["hosts"].contains("bad"));
}

// A service that answers status 0 with no result for the batch stored nothing: the push fails, the row stays
// pending, and the pull that would delete a row the service never had waits for it.
TEST_F(SyncPush, AnAnswerThatNamesNoResultLeavesTheRowPending) {
    s.svc.control("/empty_answers", Value{{"count", 10000}}.dump());
    const auto pushes = h.count("sync:pushDone");
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host_record("h1")}})), nullptr);
    ASSERT_TRUE(eventually([&] { return h.count("sync:pushDone") > pushes; }));
    EXPECT_EQ(host_status("h1"), 1) << "nothing named the host: it is still owed to the service";
    EXPECT_EQ(state()["error"], "Server error: No result for upsert host h1");
    EXPECT_EQ(err(push({snippet_upsert("s1")})), "Server error: No result for upsert snippet s1");
    EXPECT_EQ(err(h.call("sync_pull", {{"authToken", ""}})), "Invalid request: 1 pending host(s), pull deferred");
    EXPECT_EQ(host_status("h1"), 1);

    // Once the service answers for real, the row settles and a pull keeps it.
    s.svc.control("/clear");
    EXPECT_EQ(ok(h.call("sync_force_push_all_local", {{"authToken", ""}})), 2) << "the host and the vault stamp";
    EXPECT_EQ(host_status("h1"), 0);
    EXPECT_TRUE(s.svc.control_get("/state?account=acct-1001")["records"]["hosts"].contains("h1"));
    EXPECT_TRUE(h.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    EXPECT_EQ(host_status("h1"), 0);
}

// Pushing every local record settles the rows the service confirmed, so its own pull is not held back.
TEST_F(SyncPush, PushingEveryLocalRecordSettlesWhatTheServiceConfirmed) {
    s.svc.control("/empty_answers", Value{{"count", 10000}}.dump());
    const auto pushes = h.count("sync:pushDone");
    for (const char* id : {"h1", "h2"}) ASSERT_EQ(ok(h.call("hosts_create", {{"host", host_record(id)}})), nullptr);
    ASSERT_TRUE(eventually([&] { return h.count("sync:pushDone") >= pushes + 2; }));
    ASSERT_EQ(host_status("h1"), 1);
    ASSERT_EQ(host_status("h2"), 1);
    s.svc.control("/clear");

    EXPECT_EQ(ok(h.call("sync_force_push_all_local", {{"authToken", ""}})), 3);
    EXPECT_EQ(host_status("h1"), 0);
    EXPECT_EQ(host_status("h2"), 0);
    EXPECT_TRUE(h.call("sync_pull", {{"authToken", ""}}).contains("ok")) << "no pending host holds the pull back";
    EXPECT_EQ(host_status("h1"), 0);
    EXPECT_EQ(host_status("h2"), 0);
}

TEST_F(SyncPush, AGenerationConflictLocksTheVaultAndSaysSoOnce) {
    inject(Value{{"status", 409}, {"body", R"({"status":-20})"}, {"content_type", "application/json"}});
    EXPECT_EQ(err(push({snippet_upsert("s1")})), "Vault password changed elsewhere — enter the new password");
    EXPECT_EQ(ok(h.call("vault_status")), "locked");
    ASSERT_TRUE(eventually([&] { return h.count("vault:generationChanged") >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.count("vault:generationChanged"), 1u);
    EXPECT_TRUE(writes().empty()) << "nothing is sent under the old key";
}

TEST_F(SyncPush, AnOutdatedClientIsToldToUpdate) {
    inject(Value{{"status", 426}, {"body", "{}"}, {"content_type", "application/json"}});
    EXPECT_EQ(err(push({snippet_upsert("s1")})),
              "This account's vault needs a newer OrvTerminal — update to keep syncing");
    EXPECT_TRUE(eventually([&] { return h.count("vault:clientUpgradeRequired") == 1; }));
    EXPECT_TRUE(writes().empty());
}

TEST_F(SyncPush, ConcurrentGenerationProbesShareOneRequest) {
    // The first probe's answer is slow, so that the second push's probe arrives while it is in flight.
    inject(Value{{"delay_ms", 1500}});
    int first = h.send("sync_push", {{"actions", Value::array({snippet_upsert("a")})}, {"authToken", ""}});
    std::this_thread::sleep_for(300ms);
    int second = h.send("sync_push", {{"actions", Value::array({snippet_upsert("b")})}, {"authToken", ""}});
    EXPECT_EQ(ok(h.answer(first)), nullptr);
    EXPECT_EQ(ok(h.answer(second)), nullptr);
    EXPECT_EQ(pull_only_requests(), 1u) << "one probe request for both pushes";
    EXPECT_EQ(writes().size(), 2u);
}

TEST_F(SyncPush, ACloudVaultFormatBelowTheLocalFloorIsRefused) {
    auto floor = database_file(s);
    ASSERT_FALSE(floor.empty());
    floor += ".vault-floor";
    std::ofstream(floor) << "2";
    auto meta = Value{{"vault_id", "cloud-vault-1"}, {"verifier", "vault:v2:x"}, {"verifier_v", 1}, {"format", 1}};
    s.svc.control("/vault", Value{{"account", "acct-1001"}, {"vault_meta", meta}}.dump());
    EXPECT_EQ(err(push({snippet_upsert("s1")})), "The server offered an older vault format; refusing to downgrade");
    EXPECT_TRUE(eventually([&] { return h.count("vault:downgradeRejected") == 1; }));
    EXPECT_TRUE(writes().empty());
}

// Metadata of a newer format that only an answer carries is not proven by anything: the floor stays where it
// was, and the account's real vault is still taken when the service gives it back.
TEST_F(SyncPush, AnUnprovenNewerFormatInAPullLeavesTheFloorAlone) {
    auto real = ok(h.call("vault_publish_meta"));
    ASSERT_TRUE(h.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    auto floor = database_file(s);
    ASSERT_FALSE(floor.empty());
    floor += ".vault-floor";
    ASSERT_FALSE(std::filesystem::exists(floor));
    auto forged =
        Value{{"vault_id", "forged-vault-2"}, {"verifier", "vault:v2:forged"}, {"verifier_v", 2}, {"format", 2}};
    s.svc.control("/vault", Value{{"account", "acct-1001"}, {"vault_meta", forged}}.dump());
    EXPECT_EQ(err(h.call("sync_pull", {{"authToken", ""}})),
              "Vault password changed elsewhere — enter the new password");
    EXPECT_FALSE(std::filesystem::exists(floor)) << "an answer alone raises no floor";

    auto restored = Value{{"account", "acct-1001"}, {"vault_meta", real}, {"retired_vault_ids", Value::array()}};
    s.svc.control("/vault", restored.dump());
    EXPECT_EQ(ok(h.call("vault_unlock_rotated", {{"password", kPassword}})), nullptr);
    EXPECT_TRUE(h.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    EXPECT_EQ(ok(h.call("vault_status")), "unlocked");
    EXPECT_FALSE(std::filesystem::exists(floor));
}

TEST_F(SyncPush, NothingIsSentWhileTheGateRefuses) {
    // A locked vault keeps the account's store and the sealing key shut: the push stops before it writes.
    ASSERT_TRUE(h.call("vault_lock").contains("ok"));
    EXPECT_NE(err(push({Value{{"action", "upsert"},
                              {"type", "host"},
                              {"data", Value{{"id", "h1"},
                                             {"label", "web"},
                                             {"address", "192.0.2.7"},
                                             {"port", 22},
                                             {"ssh_config", Value{{"username", "u"}, {"password", kSecret}}},
                                             {"updated_at", 2}}}}})),
              "");
    EXPECT_TRUE(writes().empty());

    // After the service reported a password change elsewhere, no push goes out until the new password is in.
    ASSERT_TRUE(h.call("vault_unlock", {{"password", kPassword}}).contains("ok"));
    inject(Value{{"status", 409}, {"body", R"({"status":-20})"}, {"content_type", "application/json"}});
    EXPECT_FALSE(err(push({snippet_upsert("s1")})).empty());
    s.svc.control("/requests/clear");
    EXPECT_FALSE(err(push({snippet_upsert("s2")})).empty());
    EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace orv::testing
