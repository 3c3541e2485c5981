/*
 * Runs the follow-up of a local edit against the test database, with the push replaced by a lambda
 * that records what it was handed and returns a chosen result. Tests store rows or markers, run a
 * follow-up to its end and read back what it left in the settings and hosts tables. A hook can run
 * inside the push, which places a second edit between sending the first and settling it. The tests
 * near the end call the snippet save and the coverage policy reader directly, as both decide what
 * a later push carries.
 */
#include <gtest/gtest.h>

#include "flows/registry_follow_up.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "support/log_capture.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {
namespace {

using registry::FollowUp;
using registry::push_after_edit;

class FollowUpTest : public DbTest {
protected:
    std::string sql(const std::string& q) { return query_one(db(), q); }

    // A push that answers with `result` and first runs `during` (an edit made while the push is out).
    FollowUp deps(Status result, std::function<void()> during = {}) {
        FollowUp d;
        d.db = db_;
        d.token = "tok";
        // The lambda is a coroutine and reads its captures from the closure, not from its own
        // frame, so the FollowUp that owns the closure has to live until the push ends. run()
        // moves it into push_after_edit and blocks, which keeps that true. The action list must
        // not be empty, since its front is recorded.
        d.push = [this, result, during](std::vector<SyncAction> actions, std::string token) -> rt::Task<Status> {
            pushed_.push_back(actions.front().serialize());
            tokens_.push_back(token);
            // Runs before the result is returned, so an edit made here is in the database by the
            // time the follow-up settles a successful push.
            if (during) during();
            co_return result;
        };
        return d;
    }

    // Blocks until the whole follow-up is done, so a test may assert on the database right after
    // it. host_id stays empty for entities without a host row to settle.
    void run(FollowUp d, SyncAction action, std::string label, std::optional<std::string> host_id = std::nullopt,
             bool is_delete = false) {
        rt::block_on(push_after_edit(std::move(d), std::move(action), std::move(label), std::move(host_id), is_delete));
    }

    // The last number becomes updated_at in the wire form and the empty fields after the label are
    // sent as empty strings; the 1 before it is not sent.
    static SyncAction group_upsert(std::string label) {
        return SyncAction::upsert(WireEntity{WireGroup::from_group(Group{"g1", std::move(label), {}, {}, {}, 1, 2})});
    }

    std::vector<std::string> pushed_;
    std::vector<std::string> tokens_;
};

// The test stores no marker itself: the follow-up writes it, and a failed push leaves it in place
// so that the edit is still known to be unsent.
TEST_F(FollowUpTest, FailedPushLeavesTheMarkerAndLogsTheLabel) {
    LogCapture logs;
    auto action = group_upsert("Prod");
    run(deps(fail("Network error: down")), action, "group_create:g1");
    EXPECT_EQ(setting("coverage_entity_pending:group:g1"), action.serialize());
    // The literal pins the stored text. Comparing with serialize() alone would still pass if the
    // format changed, because both sides would change together.
    EXPECT_EQ(
        setting("coverage_entity_pending:group:g1"),
        R"({"action":"upsert","type":"group","data":{"id":"g1","label":"Prod","color":"","icon":"","updated_at":2}})")
        << "queue text form";
    EXPECT_EQ(epoch(), "1");
    EXPECT_EQ(tokens_, std::vector<std::string>{"tok"});
    EXPECT_TRUE(logs.contains(
        "WARN [DB] cloud push failed op:group_create:g1 error:Network error: down (sync_status remains pending)"));
}

// A marker is keyed by entity, so two edits of one group share a key. Clean-up therefore has to
// compare the stored text with what was pushed before it removes anything.
TEST_F(FollowUpTest, SuccessfulPushClearsOnlyTheMarkerItPushed) {
    LogCapture logs;
    run(deps({}), group_upsert("Prod"), "group_create:g1");
    EXPECT_EQ(setting("coverage_entity_pending:group:g1"), "<none>");
    EXPECT_TRUE(logs.contains("INFO [DB] cloud push ok op:group_create:g1"));

    // A second edit queued while the first push is out survives the first push's clean-up.
    auto newer = group_upsert("Staging");
    // While Prod is out, the hook overwrites the marker of g1 with Staging. The push then
    // succeeds, but the stored text is no longer Prod's, so it stays.
    run(deps({}, [&] { ASSERT_TRUE(registry::mark_entity_pending(db(), newer).has_value()); }), group_upsert("Prod"),
        "group_create:g1");
    EXPECT_EQ(setting("coverage_entity_pending:group:g1"), newer.serialize());
}

// Marking a host or a snippet succeeds without writing anything: the epoch is still unset after
// both calls. The identity is the first to store a marker, which takes the epoch to 1.
TEST_F(FollowUpTest, MarkerOnlyForIdentitiesAndGroups) {
    auto host = SyncAction::upsert(WireEntity{WireHost::from_host(make_host("h1"))});
    ASSERT_TRUE(registry::mark_entity_pending(db(), host).has_value());
    ASSERT_TRUE(registry::mark_entity_pending(db(), SyncAction::remove(WireEntityType::Snippet, "s1")).has_value());
    EXPECT_EQ(epoch(), "<none>");
    ASSERT_TRUE(registry::mark_entity_pending(db(), SyncAction::remove(WireEntityType::Identity, "i1")).has_value());
    EXPECT_EQ(epoch(), "1");
    EXPECT_EQ(setting("coverage_entity_pending:identity:i1"), R"({"action":"delete","type":"identity","id":"i1"})");
}

// A fresh insert is pending (sync_status 1) and a successful push of the same content settles it
// to 0.
TEST_F(FollowUpTest, PushedHostUpsertIsSettledUnlessEditedMeanwhile) {
    auto h = make_host("h1");
    ASSERT_TRUE(db().insert_host(h).has_value());
    auto action = SyncAction::upsert(WireEntity{WireHost::from_host(h)});
    run(deps({}), action, "host_create:h1", "h1");
    EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='h1'"), "0");

    // Saving the unchanged host makes the settled row pending again, so the action built earlier
    // still matches it when the next push starts.
    ASSERT_TRUE(db().update_host(h).has_value());
    auto edited = h;
    edited.label = "changed";
    // The hook changes the label from web to changed during the push. The row now differs from the
    // pushed snapshot and stays at 1, so the newer label is not taken for sent.
    run(deps({}, [&] { ASSERT_TRUE(db().update_host(edited).has_value()); }), action, "host_update:h1", "h1");
    EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='h1'"), "1");
}

// A soft delete keeps the row at sync_status 2 until the service has accepted the removal. A
// failed push leaves it there, and a later success deletes it.
TEST_F(FollowUpTest, PushedDeleteRemovesTheRowOnlyWhileStillDeleted) {
    ASSERT_TRUE(db().insert_host(make_host("h1")).has_value());
    ASSERT_TRUE(db().insert_host(make_host("h2")).has_value());
    ASSERT_TRUE(db().soft_delete_host("h1").has_value());
    ASSERT_TRUE(db().soft_delete_host("h2").has_value());
    run(deps(fail("Network error: down")), SyncAction::remove(WireEntityType::Host, "h1"), "host_delete:h1", "h1",
        true);
    EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='h1'"), "2");
    run(deps({}), SyncAction::remove(WireEntityType::Host, "h1"), "host_delete:h1", "h1", true);
    EXPECT_EQ(sql("SELECT count(*) FROM hosts WHERE id='h1'"), "0");

    // Saving h2 during its delete push turns the row back into a pending upsert. Removing it by id
    // alone would lose the host that was just brought back.
    run(deps({}, [&] { ASSERT_TRUE(db().update_host(make_host("h2", "back")).has_value()); }),
        SyncAction::remove(WireEntityType::Host, "h2"), "host_delete:h2", "h2", true);
    EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='h2'"), "1");
}

// The settle step compares with the host's own row only while it waits for the push of that kind: an upsert's
// snapshot is a pending upsert, a delete's a pending delete; any other state is left as it is.
TEST_F(FollowUpTest, OnlyARowPendingThePushedKindIsSettled) {
    struct Case {
        int sync_status;
        bool is_delete;
        std::string after;  // the row's state after a successful push, "gone" when removed
    };
    // Two cases change the row: an upsert over status 1 gives 0, and a delete over status 2
    // removes it. The other eight expect the status they started with.
    const Case cases[] = {{0, false, "0"}, {1, false, "0"}, {2, false, "2"},   {3, false, "3"}, {4, false, "4"},
                          {0, true, "0"},  {1, true, "1"},  {2, true, "gone"}, {3, true, "3"},  {4, true, "4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("sync_status {} delete {}", c.sync_status, c.is_delete));
        exec_sql(db(), "DELETE FROM hosts");
        const auto h = make_host("h1");
        ASSERT_TRUE(db().insert_host(h).has_value());
        ASSERT_TRUE(db().insert_host(make_host("h2")).has_value());
        // Set by SQL because insert_host leaves the row at 1, while the cases need states from 0
        // to 4.
        exec_sql(db(), fmt::format("UPDATE hosts SET sync_status={} WHERE id='h1'", c.sync_status));
        auto action = c.is_delete ? SyncAction::remove(WireEntityType::Host, "h1")
                                  : SyncAction::upsert(WireEntity{WireHost::from_host(h)});
        run(deps({}), action, "host_edit:h1", "h1", c.is_delete);
        // MAX over no rows yields one NULL row, which IFNULL turns into gone, so a removed host
        // and a kept one are read by the same query.
        EXPECT_EQ(sql("SELECT IFNULL(MAX(sync_status), 'gone') FROM hosts WHERE id='h1'"), c.after);
        // h2 is pending as well, so a settle step that did not filter by id would show up here.
        EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='h2'"), "1");
    }
}

TEST_F(FollowUpTest, PushedSnippetAcknowledgesItsPendingCopy) {
    Snippet s{"s1", "disk", "df -h", std::nullopt, std::nullopt, std::nullopt, {}, 1, 2};
    auto saved = command_coverage::save_snippet(db(), s, std::nullopt, false);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Read before the push, because success removes this key and moves its text to the
    // coverage_raw key.
    auto pending = setting("coverage_snippet_pending:s1");
    auto wire = WireSnippet::deserialize_value(saved->second);
    ASSERT_TRUE(wire.has_value());
    run(deps({}), SyncAction::upsert(WireEntity{*wire}), "snippet_create:s1");
    EXPECT_EQ(setting("coverage_snippet_pending:s1"), "<none>");
    EXPECT_EQ(setting("coverage_raw:snippets:s1"), pending);

    ASSERT_TRUE(db().delete_snippet_queued("s1").has_value());
    run(deps({}), SyncAction::remove(WireEntityType::Snippet, "s1"), "snippet_delete:s1");
    EXPECT_EQ(setting("coverage_snippet_pending:s1"), "<none>");
    // An acknowledged delete leaves the text null under the raw key, which differs from having no
    // entry at all.
    EXPECT_EQ(setting("coverage_raw:snippets:s1"), "null");
}

// ---- snippet save ----

TEST_F(FollowUpTest, SnippetSaveWithoutReferenceRefusesASealedCommand) {
    // No row for s1 exists, so there is no stored text to match the sealed command against. The
    // save is refused before it writes a row or raises the epoch.
    Snippet s{"s1", "x", "vault:v2:abc", std::nullopt, std::nullopt, std::nullopt, {}, 1, 2};
    auto r = command_coverage::save_snippet(db(), s, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "COMMAND_BODY_UNAVAILABLE");
    EXPECT_EQ(sql("SELECT count(*) FROM snippets"), "0");
    EXPECT_EQ(epoch(), "<none>");
}

TEST_F(FollowUpTest, CoveredSnippetSaveNeedsAKeyAndStoresTheSealedCommand) {
    Snippet s{"s1", "x", "whoami", std::nullopt, std::nullopt, std::nullopt, {}, 1, 2};
    // Covered but without a key: the save fails rather than storing the command in plain text.
    EXPECT_EQ(command_coverage::save_snippet(db(), s, std::nullopt, true).error(), "COMMAND_BODY_UNAVAILABLE");
    EXPECT_EQ(sql("SELECT count(*) FROM snippets"), "0");

    auto key = v2_key(20);
    auto r = command_coverage::save_snippet(db(), s, key, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto stored = sql("SELECT command FROM snippets WHERE id='s1'");
    EXPECT_TRUE(stored.starts_with("vault:v2:"));
    // The value handed on for the push carries the same sealed text as the row, not the plain
    // command.
    EXPECT_EQ(r->second["command"], stored);

    // The edit while locked: the placeholder brings the stored sealed text back.
    Snippet renamed = s;
    renamed.label = "renamed";
    renamed.command = "vault:unavailable";
    // Works without a key because the stored text is carried over as it is, not sealed again. The
    // other fields of the edit still take effect.
    auto again = command_coverage::save_snippet(db(), renamed, std::nullopt, false);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(sql("SELECT command FROM snippets WHERE id='s1'"), stored);
    EXPECT_EQ(sql("SELECT label FROM snippets WHERE id='s1'"), "renamed");
}

TEST_F(FollowUpTest, CoveragePolicyFile) {
    // With no file present the reader returns a valid policy in the disabled state, not an error.
    auto policy = vault_coverage::read_vault_coverage_file(db());
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->state, "disabled");
    EXPECT_FALSE(vault_coverage::commands_covered(*policy));

    write_file(path_ + ".vault-coverage", R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})");
    policy = vault_coverage::read_vault_coverage_file(db());
    ASSERT_TRUE(policy.has_value());
    EXPECT_TRUE(vault_coverage::commands_covered(*policy));

    // A file that exists but cannot be parsed is an error. Reading it as disabled would let
    // covered commands pass as uncovered.
    write_file(path_ + ".vault-coverage", "{not json");
    EXPECT_EQ(vault_coverage::read_vault_coverage_file(db()).error(), "COVERAGE_FLOOR_INVALID");
}

}  // namespace
}  // namespace orv::testing
