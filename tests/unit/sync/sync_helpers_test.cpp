// The sync engine's pure helpers: error texts and the refusal map, the state's JSON form, and the batch
// builder's helpers.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "services/sync/push_builder.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::testing {
namespace {

using K = SyncError::Kind;

TEST(SyncRefusal, StatusAndBodyMapToTheirErrors) {
    struct Case {
        std::uint16_t status;
        std::string body;
        K kind;
        std::string display;
    };
    const Case cases[] = {
        {400, "{}", K::Validation, "Rejected by server validation: HTTP 400"},
        {401, R"({"status":-5})", K::AuthFailed, "Authentication failed: HTTP 401"},
        {409, R"({"status":-20,"detail":"vault_coverage_changed"})", K::CoverageChanged,
         "Vault command coverage changed; preserve local edits and refresh before retrying"},
        {409, "vault_coverage_busy", K::VaultRotating, "Vault password change in progress — retry later"},
        {409, R"({"status":-21})", K::VaultRotating, "Vault password change in progress — retry later"},
        {409, R"({"status":"-21"})", K::ServerError, "Server error: HTTP 409 shape:json_object"},
        {409, R"({"status":-21.0})", K::ServerError, "Server error: HTTP 409 shape:json_object"},
        {409, R"({"status":-20.0})", K::ServerError, "Server error: HTTP 409 shape:json_object"},
        {426, "", K::ClientUpgradeRequired, "This account's vault needs a newer OrvTerminal — update to keep syncing"},
        {500, "<html>oops</html>", K::ServerError, "Server error: HTTP 500 shape:non_json"},
        {404, R"({"a":1})", K::ServerError, "Server error: HTTP 404 shape:json_object"},
    };
    for (const auto& c : cases) {
        auto e = sync_service::refusal_error(c.status, c.body);
        ASSERT_TRUE(e.has_value()) << c.status << " " << c.body;
        EXPECT_EQ(e->kind, c.kind) << c.status << " " << c.body;
        EXPECT_EQ(e->display(), c.display);
    }
    // The generation conflict is the one refusal with side effects of its own.
    EXPECT_FALSE(sync_service::refusal_error(409, R"({"status":-20})").has_value());
}

TEST(SyncRefusal, GenerationConflictNeedsTheIntegerStatus) {
    EXPECT_TRUE(sync_service::is_generation_conflict(R"({"status":-20})"));
    EXPECT_TRUE(sync_service::is_generation_conflict(R"({"status":-20,"message":"x"})"));
    for (std::string body : {R"({"status":-20.0})", R"({"status":"-20"})", R"({"status":-21})", "{}", "-20", "<html>",
                             R"([{"status":-20}])"})
        EXPECT_FALSE(sync_service::is_generation_conflict(body)) << body;
}

TEST(SyncErrorText, SharedProbeOutcomesKeepTheirTextOrBecomeTheirVariant) {
    auto db = SyncError::of(K::Database, "disk full");
    EXPECT_EQ(db.probe_kind(), 8);
    auto replayed = SyncError::from_shared(db.probe_kind(), db.display());
    EXPECT_EQ(replayed.kind, K::Replayed);
    EXPECT_EQ(replayed.display(), "Database error: disk full");
    EXPECT_EQ(replayed.probe_kind(), 8);
    EXPECT_EQ(SyncError::from_shared(3, "x").kind, K::VaultRotated);
    EXPECT_EQ(SyncError::from_shared(4, "x").kind, K::ClientUpgradeRequired);
    EXPECT_EQ(SyncError::from_shared(5, "x").kind, K::VaultRotating);
    EXPECT_EQ(SyncError::of(K::VaultNotReady, "no key").display(),
              "Vault is not ready for sync (no key) — lock and unlock the vault to repair");
}

// Log lines carry the code name: kinds that share a code print the shared one, and a shared probe outcome
// prints the code of the kind it came from.
TEST(SyncErrorText, EveryKindLogsItsCodeName) {
    const std::pair<SyncError, std::string_view> cases[] = {
        {SyncError::of(K::CoverageChanged), "CoverageChanged"},
        {SyncError::of(K::VaultResetApprovalRequired), "VaultResetApprovalRequired"},
        {SyncError::of(K::VaultDowngradeRejected), "VaultDowngradeRejected"},
        {SyncError::of(K::VaultRotated), "VaultRotated"},
        {SyncError::of(K::ClientUpgradeRequired), "ClientUpgradeRequired"},
        {SyncError::of(K::VaultRotating), "VaultRotating"},
        {SyncError::of(K::AuthFailed, "x"), "AuthFailed"},
        {SyncError::of(K::Database, "x"), "ServerError"},
        {SyncError::of(K::InvalidRequest, "x"), "InvalidRequest"},
        {SyncError::of(K::Validation, "x"), "InvalidRequest"},
        {SyncError::of(K::ServerError, "x"), "ServerError"},
        {SyncError::of(K::NetworkError, "refused"), "NetworkError"},
        {SyncError::of(K::VaultLocked), "VaultLocked"},
        {SyncError::of(K::LimitExceeded), "LimitExceeded"},
        {SyncError::of(K::Serialization, "x"), "InvalidRequest"},
        {SyncError::of(K::VaultMismatch), "VaultMismatch"},
        {SyncError::of(K::VaultNotReady, "x"), "VaultLocked"},
        {SyncError::from_shared(9, "Network error: refused"), "NetworkError"},
        {SyncError::from_shared(12, "x"), "VaultMismatch"},
    };
    for (const auto& [error, name] : cases) EXPECT_EQ(error.code_name(), name) << error.display();
}

TEST(SyncStateJson, InitialStateInItsKeyOrder) {
    auto text = json::compact(SyncState{}.to_ordered());
    EXPECT_EQ(text,
              R"({"enabled":false,"syncing":false,"last_pull_at":null,"last_push_at":null,"cloud_mtime_host":0,)"
              R"("cloud_mtime_identity":0,"cloud_mtime_group":0,"cloud_mtime_snippet":0,"cloud_mtime_settings":0,)"
              R"("pending_count":0,"pending_settings_push":false,"error":null})");
    SyncState s;
    s.last_push_at = 17;
    s.error = "boom";
    auto o = s.to_ordered();
    EXPECT_EQ(o["last_push_at"], 17);
    EXPECT_EQ(o["error"], "boom");
    EXPECT_EQ((PushMtimes{1, 0, 2, 0, 3}.debug()),
              "PushMtimes { host: 1, identity: 0, group: 2, snippet: 0, settings: 3 }");
}

SyncAction host_upsert(const std::string& id) {
    WireHost h;
    h.id = id;
    return SyncAction::upsert(WireEntity{h});
}

TEST(PushBatches, CutIntoHundredsInOrder) {
    std::vector<SyncAction> actions;
    for (int i = 0; i < 250; ++i) actions.push_back(host_upsert("h" + std::to_string(i)));
    auto batches = sync_service::split_batches(actions);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 100u);
    EXPECT_EQ(batches[1].size(), 100u);
    EXPECT_EQ(batches[2].size(), 50u);
    EXPECT_EQ(sync_service::batch_host_ids(batches[1]).front(), "h100");
    EXPECT_EQ(sync_service::batch_host_ids(batches[2]).back(), "h249");
    EXPECT_EQ(sync_service::split_batches(std::vector<SyncAction>(100, host_upsert("x"))).size(), 1u);
    EXPECT_TRUE(sync_service::split_batches({}).empty());
}

TEST(PushBatches, CategoriesAndHostIds) {
    std::vector<SyncAction> actions{SyncAction{SyncAction::SetSettings{"{}"}},
                                    host_upsert("h1"),
                                    SyncAction::remove(WireEntityType::Host, "h2"),
                                    SyncAction::remove(WireEntityType::Snippet, "s1"),
                                    host_upsert("h1"),
                                    SyncAction{SyncAction::Pull{}}};
    auto categories = sync_service::push_categories(actions);
    EXPECT_EQ(categories, (std::vector<std::string>{"settings", "host", "snippet"}));
    EXPECT_EQ(sync_service::categories_text(categories), R"(["settings", "host", "snippet"])");
    // A host delete counts like an upsert; a snippet delete does not; repeats stay.
    EXPECT_EQ(sync_service::batch_host_ids(actions), (std::vector<std::string>{"h1", "h2", "h1"}));
}

TEST(PushResults, TimesFillTheirSlotsAndTheFirstFailureStops) {
    auto parsed = SyncResponse::deserialize(
        R"({"status":0,"data":[{"action":"upsert","type":"host","id":"h1","ok":true,"data":{"mtime":5}},)"
        R"({"action":"set_settings","ok":true,"data":{"mtime":9}},)"
        R"({"action":"upsert","type":"group","id":"g1","ok":false},)"
        R"({"action":"upsert","type":"snippet","id":"s1","ok":true,"data":{"mtime":7}}]})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    PushMtimes m;
    auto st = sync_service::apply_push_results(parsed->data, m);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().display(), "Server error: Failed to upsert g1");
    EXPECT_EQ(m, (PushMtimes{5, 0, 0, 0, 9}));
}

// An action is confirmed only by a successful result of the same kind, entity type and id.
TEST(PushResults, OnlyASuccessfulResultNamingTheActionConfirmsIt) {
    auto parsed =
        SyncResponse::deserialize(R"({"status":0,"data":[{"action":"upsert","type":"host","id":"h1","ok":true},)"
                                  R"({"action":"upsert","type":"host","id":"h2","ok":false},)"
                                  R"({"action":"upsert","type":"group","id":"h3","ok":true},)"
                                  R"({"action":"delete","type":"snippet","id":"s1","ok":true},)"
                                  R"({"action":"delete_note","id":"n1","ok":true},)"
                                  R"({"action":"set_settings","ok":true}]})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    auto named = sync_service::confirmed_results(parsed->data);
    EXPECT_EQ(named,
              (std::vector<std::string>{"upsert host h1", "upsert group h3", "delete snippet s1", "set_settings"}));
    EXPECT_EQ(sync_service::action_key(host_upsert("h3")), "upsert host h3") << "not named: the result is a group";
    EXPECT_EQ(sync_service::action_key(SyncAction::remove(WireEntityType::Snippet, "s1")), "delete snippet s1");
    EXPECT_EQ(sync_service::action_key(SyncAction{SyncAction::SetSettings{"{}"}}), "set_settings");
    EXPECT_EQ(sync_service::action_key(SyncAction{SyncAction::Pull{}}), std::nullopt);
    EXPECT_TRUE(sync_service::confirmed_results({}).empty());
}

}  // namespace
}  // namespace orv::testing
