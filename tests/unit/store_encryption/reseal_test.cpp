// Re-sealing every sealed text of the store, and the quarantine of held-back rows.
#include <gtest/gtest.h>

#include "services/store/database.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {
namespace {

// A stand-in re-sealer: "vault:v2:old" becomes "vault:v2:new" and every call is recorded with its context.
struct Recorder {
    // In call order, with the text as it was before the replacement. Calls from several runs add
    // up, since nothing clears the list.
    std::vector<std::pair<std::string, vault::FieldContext>> calls;
    std::string refuse;  // a text that cannot be transformed

    // The returned function holds a pointer to this Recorder, which therefore has to outlive it. A
    // call is recorded before the refusal check, so refused texts appear in the list too.
    VaultTextTransform fn() {
        return [this](std::string_view text, const vault::FieldContext& ctx) -> Result<std::string> {
            calls.emplace_back(std::string(text), ctx);
            if (!refuse.empty() && text.find(refuse) != std::string_view::npos)
                return fail("Untransformable local vault text; rotation cannot safely continue");
            std::string out(text);
            // Searches from the start after each replacement; this ends because "new" cannot bring
            // back an "old".
            for (auto pos = out.find("old"); pos != std::string::npos; pos = out.find("old"))
                out.replace(pos, 3, "new");
            return out;
        };
    }
    // Gives the first call whose whole text matches, or null. The pointer leads into the vector,
    // so a further recorded call may invalidate it.
    const vault::FieldContext* context_of(std::string_view text) const {
        for (const auto& [t, c] : calls)
            if (t == text) return &c;
        return nullptr;
    }
};

// Turns the path into its JSON text, so that a test can compare it with one literal.
std::string path_of(const vault::FieldContext& c) { return vault::path_text(c.path); }

class ResealTest : public DbTest {
protected:
    // Seeds one store with the places a sealed text can sit in: a column of its own, the middle of
    // a sentence, a settings value, JSON under a coverage key, and a table created here that the
    // store's own schema does not have. Next to them are rows that must stay as they are, such as
    // the cloud settings and the verifier. The base SetUp() runs first because the inserts go
    // through db().
    void SetUp() override {
        DbTest::SetUp();
        exec_sql(db(), R"(
            INSERT INTO hosts (id, label, address, port, created_at, updated_at, ssh_password, notes)
                VALUES ('h1', 'H', 'a', 22, 1, 1, 'vault:v2:old-pw', 'see vault:v2:old-note');
            INSERT INTO settings (key, value) VALUES ('user_pref', 'vault:AES256:old-pref');
            INSERT INTO settings (key, value) VALUES ('cloud_settings_v1', 'vault:v2:old-cloud');
            INSERT INTO settings (key, value) VALUES ('coverage_operation_v1', 'vault:v2:old-op');
            INSERT INTO settings (key, value) VALUES ('coverage_snippet_pending:s1', '{"command":"vault:v2:old-snip"}');
            INSERT INTO settings (key, value) VALUES ('coverage_snippet_pending:s2', 'null');
            INSERT INTO settings (key, value) VALUES ('coverage_raw:hosts:h1', '{"id":"h1","p":"vault:v2:old-raw"}');
            INSERT INTO command_notes (id, host_id, command_id, text) VALUES ('n1', 'h1', 'c', 'vault:v2:old-text');
            INSERT INTO vault_config (id, salt, verifier, created_at) VALUES (1, '', 'vault:v2:old-verifier', 1);
            CREATE TABLE loose (v TEXT);
            INSERT INTO loose (v) VALUES ('vault:v2:old-loose');
        )");
    }
    // Joins the seeded values, both those that get rewritten and those that must not, into one
    // string, so a single comparison shows whether anything changed.
    std::string snapshot() {
        std::string s;
        for (const char* q : {"SELECT group_concat(ssh_password || notes) FROM hosts",
                              "SELECT group_concat(key || '=' || value, ';') FROM settings",
                              "SELECT group_concat(text) FROM command_notes", "SELECT v FROM loose",
                              "SELECT verifier FROM vault_config"})
            s += query_one(db(), q) + "\n";
        return s;
    }
    Recorder rec_;
};

TEST_F(ResealTest, RewritesEverySealedTextWithItsContext) {
    // With false the results are written; with true the same transform runs as a check only.
    ASSERT_TRUE(db().transform_vault_texts(rec_.fn(), false).has_value());
    EXPECT_EQ(query_one(db(), "SELECT ssh_password FROM hosts"), "vault:v2:new-pw");
    EXPECT_EQ(query_one(db(), "SELECT notes FROM hosts"), "see vault:v2:new-note");
    EXPECT_EQ(query_one(db(), "SELECT text FROM command_notes"), "vault:v2:new-text");
    EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='user_pref'"), "vault:AES256:new-pref");
    // The transform receives the whole JSON value, not the sealed string inside it, which is why
    // the lookups further down search for the complete object.
    EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='coverage_snippet_pending:s1'"),
              R"({"command":"vault:v2:new-snip"})");
    EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='coverage_raw:hosts:h1'"),
              R"({"id":"h1","p":"vault:v2:new-raw"})");
    EXPECT_EQ(query_one(db(), "SELECT v FROM loose"), "vault:v2:new-loose");
    // Untouched: the cloud settings cache, other coverage rows, queued deletes, the vault configuration.
    EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='cloud_settings_v1'"), "vault:v2:old-cloud");
    EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='coverage_operation_v1'"), "vault:v2:old-op");
    EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='coverage_snippet_pending:s2'"), "null");
    EXPECT_EQ(query_one(db(), "SELECT verifier FROM vault_config"), "vault:v2:old-verifier");

    // A column that belongs to a synced field gets that field's context: ssh_password of host h1
    // becomes store "hosts", entity "h1" and the path of the password inside ssh_config. A wrong
    // context matters because it is what the transform is given to identify the text.
    auto pw = rec_.context_of("vault:v2:old-pw");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->store, "hosts");
    EXPECT_EQ(pw->entity_id, "h1");
    EXPECT_EQ(path_of(*pw), R"(["ssh_config","password"])");
    auto note = rec_.context_of("see vault:v2:old-note");
    ASSERT_TRUE(note);
    // Text outside the known fields gets store "local", an empty path and an entity id made of
    // table, column and row, here hosts.notes:h1. Settings rows are named by their key.
    EXPECT_EQ(note->store, "local");
    EXPECT_EQ(note->entity_id, "hosts.notes:h1");
    EXPECT_TRUE(note->path.empty());
    EXPECT_EQ(rec_.context_of("vault:AES256:old-pref")->entity_id, "settings.value:user_pref");
    EXPECT_EQ(rec_.context_of("vault:v2:old-text")->store, "notes");
    // This table has no id column, so the row is named by its rowid, 1 for the first insert.
    EXPECT_EQ(rec_.context_of("vault:v2:old-loose")->entity_id, "loose.v:rowid:1");
    auto snip = rec_.context_of(R"({"command":"vault:v2:old-snip"})");
    ASSERT_TRUE(snip);
    // Store and id come from the settings key: coverage_snippet_pending:s1 gives "snippets" and
    // "s1", and coverage_raw:hosts:h1 below gives "hosts" and "h1".
    EXPECT_EQ(snip->store, "snippets");
    EXPECT_EQ(snip->entity_id, "s1");
    auto raw = rec_.context_of(R"({"id":"h1","p":"vault:v2:old-raw"})");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->store, "hosts");
    EXPECT_EQ(raw->entity_id, "h1");
}

TEST_F(ResealTest, CheckOnlyWritesNothingButStillFails) {
    auto before = snapshot();
    ASSERT_TRUE(db().transform_vault_texts(rec_.fn(), true).has_value());
    EXPECT_EQ(snapshot(), before);
    // The seeded texts that a writing run changes number seven: password, host note, preference,
    // snippet, raw copy, command note and loose row. The check has to visit them all to be of use
    // before a real run.
    EXPECT_GE(rec_.calls.size(), 7u);
    // One text that cannot be transformed makes the check fail, with the same error a writing run
    // gives.
    rec_.refuse = "old-loose";
    auto st = db().transform_vault_texts(rec_.fn(), true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Untransformable local vault text; rotation cannot safely continue");
}

TEST_F(ResealTest, AnyFailureUndoesEveryEarlierRewrite) {
    // The first case fails inside the transform. The others add a coverage row that stops the run:
    // a key without an id part, a value that is not JSON, a receipt whose store is a number, and
    // an entity change still waiting to be flushed.
    struct Case {
        const char* setup;
        const char* refuse;
        const char* error;
    } cases[] = {
        {"", "old-loose", "Untransformable local vault text; rotation cannot safely continue"},
        {"INSERT INTO settings (key, value) VALUES ('coverage_raw:nocolon', '{}')", "", "COVERAGE_BASELINE_INVALID"},
        {"INSERT INTO settings (key, value) VALUES ('coverage_last_good:hosts:x', 'not json')", "",
         "COVERAGE_BASELINE_INVALID"},
        {"INSERT INTO settings (key, value) VALUES ('coverage_recovery_receipt', '[{\"store\":1}]')", "",
         "COVERAGE_QUEUE_INVALID"},
        {"INSERT INTO settings (key, value) VALUES ('coverage_entity_pending:groups:g', '{}')", "",
         "COVERAGE_FLUSH_REQUIRED"},
    };
    // Taken before a case adds its row, so that row has to be deleted again before the comparison.
    auto before = snapshot();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error);
        // An empty setup means that the refused text alone causes the failure.
        if (*tc.setup) exec_sql(db(), tc.setup);
        rec_.refuse = tc.refuse;
        auto st = db().transform_vault_texts(rec_.fn(), false);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), tc.error);
        // Also keeps the cases apart: a row left behind could make the next case fail with the
        // wrong error. Names that are not present are simply not matched.
        exec_sql(db(),
                 "DELETE FROM settings WHERE key IN ('coverage_raw:nocolon', 'coverage_last_good:hosts:x', "
                 "'coverage_recovery_receipt', 'coverage_entity_pending:groups:g')");
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(ResealTest, RecoveryReceiptCopiesAreResealed) {
    // Each receipt entry can hold three copies of an entity, and each copy goes through the
    // transform as a JSON text of its own. The null copy stays null. "plain-old" has no vault
    // prefix but still becomes "plain-new", which shows that copies are passed on whatever they
    // contain.
    exec_sql(db(), R"(INSERT INTO settings (key, value) VALUES ('coverage_recovery_receipt',
        '[{"store":"hosts","mine":{"id":"h1","p":"vault:v2:old-a"},"theirs":null,"base":{"id":"h1","q":"plain-old"}}]'))");
    ASSERT_TRUE(db().transform_vault_texts(rec_.fn(), false).has_value());
    EXPECT_EQ(
        query_one(db(), "SELECT value FROM settings WHERE key='coverage_recovery_receipt'"),
        R"([{"base":{"id":"h1","q":"plain-new"},"mine":{"id":"h1","p":"vault:v2:new-a"},"store":"hosts","theirs":null}])");
    // The store comes from the entry and the id from the copy itself.
    auto ctx = rec_.context_of(R"({"id":"h1","p":"vault:v2:old-a"})");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->store, "hosts");
    EXPECT_EQ(ctx->entity_id, "h1");
}

TEST_F(ResealTest, QuarantineSummaryAndResolution) {
    // Replaces the seeded hosts and notes. Only h3 with status 3 and n4 with status 4 are held
    // back; statuses 0, 1 and 2 must not show up in the summary.
    exec_sql(db(), R"(
        DELETE FROM hosts;
        INSERT INTO hosts (id, label, address, port, created_at, updated_at, sync_status) VALUES
            ('h0', 'zero', 'a', 22, 1, 1, 0), ('h3', 'three', 'a', 22, 1, 1, 3), ('h2', 'two', 'a', 22, 1, 1, 2);
        DELETE FROM command_notes;
        INSERT INTO command_notes (id, host_id, command_id, sync_status) VALUES ('n4', 'h3', 'c9', 4), ('n1', 'h3', 'c', 1);
    )");
    auto summary = db().pending_summary();
    ASSERT_TRUE(summary.has_value());
    ASSERT_EQ(summary->size(), 2u);
    // Hosts come before notes. A note is labelled by its host and command ids, and status 4 is
    // reported as a deletion.
    EXPECT_EQ((*summary)[1]["label"], "h3 / c9");
    EXPECT_EQ((*summary)[1]["deleted"], true);

    // True puts held-back rows back in the queue: 3 becomes 1, a pending edit, and 4 becomes 2, a
    // pending delete.
    ASSERT_TRUE(db().resolve_quarantine(true).has_value());
    // Each item is an id followed by its status, so h31 is h3 with status 1. The inner ORDER BY
    // gives the rows to group_concat in id order.
    EXPECT_EQ(
        query_one(db(), "SELECT group_concat(id || sync_status) FROM (SELECT id, sync_status FROM hosts ORDER BY id)"),
        "h00,h22,h31");
    EXPECT_EQ(query_one(db(), "SELECT sync_status FROM command_notes WHERE id='n4'"), "2");
    EXPECT_TRUE(db().pending_summary()->empty());

    // Swaps the states, so that discarding is tried on a held-back delete among the hosts and
    // held-back edits among the notes.
    exec_sql(db(), "UPDATE hosts SET sync_status = 4 WHERE id = 'h3'; UPDATE command_notes SET sync_status = 3");
    // False removes the held-back rows in both states and leaves h0 and h2 alone.
    ASSERT_TRUE(db().resolve_quarantine(false).has_value());
    EXPECT_EQ(query_one(db(), "SELECT group_concat(id) FROM (SELECT id FROM hosts ORDER BY id)"), "h0,h2");
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM command_notes"), "0");
}

}  // namespace
}  // namespace orv::testing
