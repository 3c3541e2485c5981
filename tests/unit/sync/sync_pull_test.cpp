// The pull: its deferral rules, superseded answers, the record stage and the pull commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "commands/families.hpp"
#include "services/store/database.hpp"
#include "services/sync/pull_records.hpp"
#include "services/sync/sync_pull.hpp"
#include "support/log_capture.hpp"
#include "unit/sync/sync_fixture.hpp"

namespace orv::testing {
namespace {

// A pull item with these record lists.
std::string pulled(const std::string& hosts, const std::string& identities = "[]", const std::string& groups = "[]",
                   const std::string& snippets = "[]") {
    return R"({"action":"pull","hosts":)" + hosts + R"(,"identities":)" + identities + R"(,"groups":)" + groups +
           R"(,"snippets":)" + snippets + "}";
}

// A pulled host; `more` adds members.
std::string host_json(const std::string& id, const std::string& label, const std::string& more = "") {
    return R"({"id":")" + id + R"(","label":")" + label +
           R"(","address":"a","port":22,"ssh_config":{"port":22,"username":"u"},"updated_at":3)" + more + "}";
}

// A pull answer that brings one identity, "cloud-i".
const std::string kCloudIdentity = pulled("[]", R"([{"id":"cloud-i","label":"c","username":"u","updated_at":5}])");

class SyncPull : public SyncTest {
protected:
    SyncPull() {
        on_sync([](const std::string&) { return HttpResponse::json(answer(kCloudIdentity)); });
    }

    void add_host(const std::string& id, std::int64_t status) {
        Host h;
        h.id = id;
        h.label = id;
        h.address = "10.0.0.1";
        ASSERT_TRUE(db().insert_host(h));
        if (status == 1) return;
        ASSERT_TRUE(db().with_connection([&](sql::Connection& c) -> Status {
            auto n = sql::execute(c, "UPDATE hosts SET sync_status = ?2 WHERE id = ?1", id, status);
            if (!n) return fail(n.error());
            return {};
        }));
    }
    bool has_identity(const std::string& id) {
        auto identities = db().list_identities().value();
        return std::any_of(identities.begin(), identities.end(), [&](const Identity& i) { return i.id == id; });
    }
    bool has_host(const std::string& id) {
        auto hosts = db().get_all_hosts().value();
        return std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.id == id; });
    }
};

struct Deferral {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;
    std::string log;
};

TEST_F(SyncPull, EachDeferralAppliesNothingAndLeavesTheStateAlone) {
    std::optional<rt::AsyncMutex::Guard> held;
    auto settings_pending = [this](bool on) {
        sync()->update_state([on](SyncState& s) { s.pending_settings_push = on; });
    };
    const std::vector<Deferral> cases = {
        // Signed out, so that the generation probe, which waits for the lock itself, stays out of the way.
        {"lock held",
         [&] {
             fx_.app.state->auth->clear();
             held = sync()->sync_lock().try_lock();
         },
         [&] {
             held.reset();
             fx_.app.state->auth->set_session("session-1", std::nullopt);
             fx_.app.state->auth->set_tarsel_id("acct-1");
         },
         "Invalid request: Sync in progress, pull deferred", "INFO [Sync] pull deferred reason:another_op_in_progress"},
        {"settings push pending", [&] { settings_pending(true); }, [&] { settings_pending(false); },
         "Invalid request: Pending settings push, pull deferred",
         "INFO [Sync] pull deferred reason:pending_settings_push"},
        {"retryable pending hosts",
         [this] {
             add_host("h-new", 1);
             add_host("h-twice", 2);
             sync()->update_rejected_host_pushes([](auto& m) { m["h-twice"] = 2; });
         },
         [] {}, "Invalid request: 2 pending host(s), pull deferred",
         "INFO [Sync] pull deferred reason:pending_hosts count:2 retryable:2"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        c.arrange();
        const auto before = sync()->state();
        const auto events_before = count("sync:pullStart") + count("sync:pullDone");
        auto pulled = run(sync_service::pull(sync(), ""));
        ASSERT_FALSE(pulled.has_value()) << c.name;
        EXPECT_EQ(pulled.error().display(), c.error) << c.name;
        EXPECT_TRUE(logs.contains(c.log)) << c.name;
        EXPECT_FALSE(has_identity("cloud-i")) << c.name;
        EXPECT_EQ(count("sync:pullStart") + count("sync:pullDone"), events_before) << c.name;
        EXPECT_EQ(sync()->state(), before) << c.name;
        c.undo();
    }
}

TEST_F(SyncPull, QueuedEntityEditDefersInsidePullAndSendsNothing) {
    LogCapture logs;
    ASSERT_TRUE(db().set_setting("coverage_entity_pending:identity:i1", "{}"));
    auto pulled = run(sync_service::force_pull(sync(), ""));
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().display(), "Invalid request: Pending entity edits, pull deferred");
    EXPECT_TRUE(sync_requests().empty());
    EXPECT_FALSE(has_identity("cloud-i"));
    EXPECT_EQ(events().back().payload, json::Value::parse(R"({"ok":false,"forced":true})"));
    EXPECT_FALSE(sync()->state().syncing);
}

// The generation check in front of a pull asks for the whole account already: its answer is the pull's, unless
// something that can make it stale happened while it was out. The check's answer brings "check-i", a second
// request "cloud-i".
TEST_F(SyncPull, APullAppliesTheGenerationChecksAnswerUnlessItMayBeStale) {
    struct Case {
        std::string name;
        std::function<void()> during_check;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"nothing in between", [] {}, 1},
        {"a push went out meanwhile", [this] { sync()->writes_sent.fetch_add(1); }, 2},
        {"a local edit meanwhile", [this] { ASSERT_TRUE(db().note_local_edit()); }, 2},
        {"a newer ticket meanwhile", [this] { sync()->take_ticket(); }, 2},
    };
    const std::string check = pulled("[]", R"([{"id":"check-i","label":"c","username":"u","updated_at":5}])");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        server_->clear_requests();
        ASSERT_TRUE(db().with_connection([](sql::Connection& conn) -> Status {
            auto n = sql::execute(conn, "DELETE FROM identities");
            if (!n) return fail(n.error());
            return {};
        }));
        std::size_t seen = 0;
        on_sync([&](const std::string&) {
            if (seen++ > 0) return HttpResponse::json(answer(kCloudIdentity));
            c.during_check();
            return HttpResponse::json(answer(check));
        });
        auto result = run(sync_service::pull(sync(), ""));
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(sync_requests().size(), c.requests);
        const bool reused = c.requests == 1;
        EXPECT_EQ(has_identity("check-i"), reused);
        EXPECT_EQ(has_identity("cloud-i"), !reused);
        EXPECT_EQ(logs.contains("INFO [Sync] pull answered by the generation check"), reused);
    }
}

TEST_F(SyncPull, HostsRejectedThreeTimesAreKeptAndTheRestApplied) {
    LogCapture logs;
    add_host("h1", 1);
    add_host("h2", 2);
    sync()->update_rejected_host_pushes([](auto& m) { m = {{"h1", 3}, {"h2", 4}}; });
    // The answer lacks h1 and carries its own copy of h2: neither local row changes.
    on_sync(
        [](const std::string&) { return HttpResponse::json(answer(pulled("[" + host_json("h2", "cloud") + "]"))); });
    auto pulled = run(sync_service::pull(sync(), ""));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    EXPECT_TRUE(logs.contains("WARN [Sync] pull proceeding reason:all_pending_hosts_validation_rejected count:2"));
    EXPECT_TRUE(logs.contains("INFO [Sync] pull ok protected:2"));
    EXPECT_TRUE(has_host("h1"));
    EXPECT_EQ(db().get_host_label("h2"), "h2");
    EXPECT_EQ(db().get_host_sync_status("h2"), 2);
    EXPECT_TRUE(sync()->state().error.has_value());
    EXPECT_TRUE(sync()->state().last_pull_at.has_value());
    EXPECT_EQ(count("sync:pullStart"), 1u);
}

TEST_F(SyncPull, AnAnswerOvertakenByANewerOneIsDropped) {
    LogCapture logs;
    // While this pull waits for its answer, a later request records its own.
    on_sync([this](const std::string&) {
        sync()->record_ticket(sync()->generation_ticket.load() + 1);
        return HttpResponse::json(answer(kCloudIdentity));
    });
    auto pulled = run(sync_service::pull_internal(sync(), "", {}));
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().display(), "Invalid request: Newer vault generation seen, pull deferred");
    EXPECT_TRUE(logs.contains("INFO [Sync] pull deferred reason:superseded_generation_response"));
    EXPECT_FALSE(has_identity("cloud-i"));

    // An answer whose ticket is the newest applies.
    on_sync([](const std::string&) { return HttpResponse::json(answer(kCloudIdentity)); });
    ASSERT_TRUE(run(sync_service::pull_internal(sync(), "", {})).has_value());
    EXPECT_TRUE(has_identity("cloud-i"));
}

TEST_F(SyncPull, ForcedPullRunsPastTheDeferralsAndClearsThem) {
    add_host("h1", 1);
    sync()->update_state([](SyncState& s) {
        s.pending_settings_push = true;
        s.pending_count = 4;
    });
    sync()->update_rejected_host_pushes([](auto& m) { m["h1"] = 1; });
    ASSERT_TRUE(run(sync_service::force_pull(sync(), "")).has_value());
    const auto state = sync()->state();
    EXPECT_FALSE(state.pending_settings_push);
    EXPECT_EQ(state.pending_count, 0u);
    EXPECT_FALSE(state.error.has_value());
    EXPECT_TRUE(sync()->rejected_host_pushes().empty());
    EXPECT_TRUE(has_identity("cloud-i"));
    // The documented discard: a forced pull preserves no pending host.
    EXPECT_FALSE(has_host("h1"));
}

TEST_F(SyncPull, WaitingPullKeepsPendingHostsAndStaysQuiet) {
    add_host("h1", 1);
    auto waited = run(sync_service::pull_waiting(sync()));
    ASSERT_TRUE(waited.has_value()) << waited.error().display();
    EXPECT_TRUE(has_host("h1"));
    EXPECT_TRUE(has_identity("cloud-i"));
    EXPECT_EQ(count("sync:pullStart") + count("sync:pullDone"), 0u);
    EXPECT_FALSE(sync()->state().last_pull_at.has_value());
}

// ---- the record stage

class PulledRecordsStage : public SyncPull {
protected:
    SyncStatus apply(const std::string& item, const std::set<std::string>& preserved = {},
                     std::optional<std::string> epoch = std::nullopt) {
        return apply_with_raw(item, {item}, preserved, std::move(epoch));
    }
    // The records of `item`, with `raw_items` standing for the answer's raw pull items.
    SyncStatus apply_with_raw(const std::string& item, const std::vector<std::string>& raw_items,
                              const std::set<std::string>& preserved = {},
                              std::optional<std::string> epoch = std::nullopt) {
        auto response = SyncResponse::deserialize(answer(item));
        if (!response) return sync_fail(SyncError::Kind::Serialization, "test answer does not read");
        const auto* pull = response->pull();
        std::string body = R"({"status":0,"data":[)";
        for (std::size_t i = 0; i < raw_items.size(); ++i) body += (i ? "," : "") + raw_items[i];
        body += "]}";
        const sync_service::RawCopies raw(body);
        const sync_service::PulledRecords in{*pull, raw, preserved, false, std::move(epoch)};
        return sync_service::apply_pulled_records(db(), vault(), in);
    }
    std::string baseline(const std::string& store, const std::string& id) {
        return db().get_setting("coverage_raw:" + store + ":" + id).value().value_or("<none>");
    }
};

// h1 sits in a group and uses an identity that arrive in the same pull.
TEST_F(PulledRecordsStage, AppliesRecordsRemovesStaleRowsAndKeepsUnpushedWork) {
    LogCapture logs;
    add_host("stale-host", 0);
    add_host("kept-host", 1);
    add_host("deleting-host", 2);
    ASSERT_TRUE(db().insert_identity(Identity{"stale-i", "s", "u", {}, {}, {}, 1, 1}));
    ASSERT_TRUE(db().insert_identity(Identity{"offline-i", "o", "u", {}, {}, {}, 1, 1}));
    ASSERT_TRUE(db().set_setting("coverage_entity_pending:identity:offline-i", "{}"));
    ASSERT_TRUE(db().insert_group(Group{"stale-g", "g", {}, {}, {}, 1, 1}));
    ASSERT_TRUE(db().insert_group(Group{"offline-g", "g", {}, {}, {}, 1, 1}));
    ASSERT_TRUE(db().set_setting("coverage_entity_pending:group:offline-g", "{}"));

    const std::string item = pulled(
        "[" + host_json("h1", "web", R"(,"server_only":7,"group_id":"g1","identity_id":"i1")") + "," +
            host_json("kept-host", "cloud") + "]",
        R"([{"id":"i1","label":"id","username":"root","password":"vault:v2","updated_at":9}])",
        R"([{"id":"g1","label":"ops","updated_at":3}])", R"([{"id":"s1","label":"ls","command":"ls","updated_at":4}])");
    const auto epoch = db().get_setting("coverage_edit_epoch").value();
    ASSERT_TRUE(apply(item, {"kept-host"}).has_value());

    EXPECT_TRUE(has_host("h1"));
    EXPECT_FALSE(has_host("stale-host"));
    EXPECT_EQ(db().get_host_label("kept-host"), "kept-host");
    EXPECT_EQ(db().get_host_sync_status("deleting-host"), 2);
    EXPECT_TRUE(logs.contains("INFO [Sync] pull: preserving validation-rejected pending host id:kept-host"));
    EXPECT_TRUE(logs.contains("INFO [Sync] pull: deleting stale local host id:stale-host"));

    EXPECT_TRUE(has_identity("i1"));
    EXPECT_FALSE(has_identity("stale-i"));
    EXPECT_TRUE(has_identity("offline-i"));
    EXPECT_TRUE(logs.contains("INFO [Sync] pull: deleting stale local identity id:stale-i"));
    const auto identities = db().list_identities().value();
    for (const auto& i : identities)
        if (i.id == "i1") {
            EXPECT_EQ(i.password, "vault:v2");
        }

    std::set<std::string> groups;
    const auto stored_groups = db().list_groups().value();
    for (const auto& g : stored_groups) groups.insert(g.id);
    EXPECT_EQ(groups, (std::set<std::string>{"g1", "offline-g"}));
    EXPECT_EQ(db().list_snippets().value().size(), 1u);

    // The baseline is the server's object as received, unknown keys included.
    auto baseline = db().get_setting("coverage_raw:hosts:h1").value();
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(json::Value::parse(*baseline)["server_only"], 7);
    // Neither the writes nor the removals of a pull count as a local edit.
    EXPECT_EQ(db().get_setting("coverage_edit_epoch").value(), epoch);
}

// A record created while the request was out is missing from the answer without being stale: a local edit since
// the request keeps every local row, and the next pull decides; with the epoch unchanged they go.
TEST_F(PulledRecordsStage, ALocalEditDuringThePullKeepsTheRowsTheAnswerLacks) {
    const auto before = db().get_setting("coverage_edit_epoch").value().value_or("0");
    const std::string empty = pulled("[]", "[]", "[]", "[]");
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited during the pull" : "no edit");
        LogCapture logs;
        add_host("new-host", 1);
        ASSERT_TRUE(db().insert_identity(Identity{"new-i", "i", "u", {}, {}, {}, 1, 1}));
        ASSERT_TRUE(db().insert_group(Group{"new-g", "g", {}, {}, {}, 1, 1}));
        ASSERT_TRUE(db().with_connection([](sql::Connection& c) -> Status {
            auto n = sql::execute(c,
                                  "INSERT OR REPLACE INTO snippets (id, label, command, created_at, updated_at) "
                                  "VALUES ('new-s', 'n', 'ls', 1, 1)");
            if (!n) return fail(n.error());
            return {};
        }));
        const auto epoch = db().get_setting("coverage_edit_epoch").value().value_or("0");
        if (edited) {
            ASSERT_TRUE(db().note_local_edit());
        }
        ASSERT_TRUE(apply(empty, {}, epoch).has_value());
        EXPECT_EQ(has_host("new-host"), edited);
        EXPECT_EQ(has_identity("new-i"), edited);
        EXPECT_EQ(db().list_groups().value().size(), edited ? 1u : 0u);
        EXPECT_EQ(db().list_snippets().value().size(), edited ? 1u : 0u);
        for (const auto* kind : {"host", "identity", "group", "snippet"})
            EXPECT_EQ(logs.contains(
                          fmt::format("INFO [Sync] pull: stale {} pass skipped reason:local_edit_during_pull", kind)),
                      edited)
                << kind;
    }
    EXPECT_NE(db().get_setting("coverage_edit_epoch").value().value_or("0"), before);
}

// More hosts than one write batch holds; one of them names a group the account does not have.
TEST_F(PulledRecordsStage, AFailingHostEndsAPullOfManyAndKeepsTheHostsBeforeIt) {
    add_host("stale-host", 0);
    constexpr int kHosts = 6200, kFailing = 5900;
    std::string hosts = "[";
    for (int i = 0; i < kHosts; ++i) {
        // The first host sits in a group new to this device, which the same pull brings.
        const std::string group = i == 0 ? R"(,"group_id":"g1")" : i == kFailing ? R"(,"group_id":"missing")" : "";
        hosts += (i ? "," : "") + host_json("h" + std::to_string(i), "web", group);
    }
    hosts += "]";
    const auto item = pulled(hosts, "[]", R"([{"id":"g1","label":"ops","updated_at":3}])",
                             R"([{"id":"s1","label":"ls","command":"ls","updated_at":4}])");

    auto failed = apply(item);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, SyncError::Kind::Database);
    EXPECT_NE(failed.error().text.find("FOREIGN KEY"), std::string::npos) << failed.error().text;

    const auto stored = db().get_all_hosts().value();
    std::set<std::string> ids;
    for (const auto& h : stored) ids.insert(h.id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFailing) + 1)
        << "the hosts before the failing one, and the stale one";
    EXPECT_TRUE(ids.contains("h0") && ids.contains("h5899") && ids.contains("stale-host"));
    EXPECT_FALSE(ids.contains("h5900") || ids.contains("h5901") || ids.contains("h6199"));
    EXPECT_NE(baseline("hosts", "h5899"), "<none>");
    EXPECT_NE(baseline("hosts", "h5900"), "<none>") << "written before its row failed";
    EXPECT_EQ(baseline("hosts", "h5901"), "<none>");
    EXPECT_TRUE(db().list_snippets().value().empty()) << "nothing after the hosts is applied";
}

TEST_F(PulledRecordsStage, TheBaselineIsTheFirstRawCopyInAnswerOrderOrElseTheRecordEncoded) {
    const auto item = pulled("[" + host_json("h1", "web", R"(,"server_only":1)") + "]", "[]", "[]",
                             R"([{"id":"s1","label":"ls","command":"ls","updated_at":4}])");
    const auto later = pulled("[" + host_json("h1", "web", R"(,"server_only":2)") + "]");
    ASSERT_TRUE(apply_with_raw(item, {pulled("[]"), item, later}).has_value());
    EXPECT_EQ(json::Value::parse(baseline("hosts", "h1"))["server_only"], 1);
    // No raw copy of the snippet: its encoded form stands in.
    EXPECT_EQ(json::Value::parse(baseline("snippets", "s1"))["command"], "ls");
}

// Hosts whose baseline is the answer's own text and hosts whose baseline had to be printed (a raw copy not in
// compact form, or none at all), mixed in one batch: each keeps its own, whatever the batch held before writing.
TEST_F(PulledRecordsStage, EachHostOfABatchKeepsItsOwnBaselineWhetherTakenAsSentOrPrinted) {
    const std::string padding(120, 'x');
    std::string hosts = "[", raw_hosts = "[";
    std::vector<std::string> as_sent;
    for (int i = 0; i < 30; ++i) {
        const auto id = "h" + std::to_string(i);
        const auto text = json::compact(json::Value::parse(host_json(id, padding + std::to_string(i))));
        hosts += (i ? "," : "") + text;
        as_sent.push_back(text);
        if (i % 3 == 2) continue;  // no raw copy: the record encoded stands in
        raw_hosts += std::string(raw_hosts.size() > 1 ? "," : "") + (i % 3 == 0 ? text : "{ " + text.substr(1));
    }
    ASSERT_TRUE(apply_with_raw(pulled(hosts + "]"), {pulled(raw_hosts + "]")}).has_value());
    for (int i = 0; i < 30; ++i) {
        const auto id = "h" + std::to_string(i);
        const auto stored = baseline("hosts", id);
        SCOPED_TRACE(id);
        if (i % 3 != 2) {
            EXPECT_EQ(stored, as_sent[static_cast<std::size_t>(i)]);
        }
        const auto parsed = json::Value::parse(stored, nullptr, false);
        ASSERT_TRUE(parsed.is_object());
        EXPECT_EQ(parsed["id"], id);
        EXPECT_EQ(parsed["label"], padding + std::to_string(i));
    }
}

TEST_F(PulledRecordsStage, SnippetWithAQueuedEditKeepsItsLocalRow) {
    ASSERT_TRUE(db().with_connection([](sql::Connection& c) -> Status {
        auto n = sql::execute(
            c, "INSERT INTO snippets (id, label, command, created_at, updated_at) VALUES ('s1', 'mine', 'mine', 1, 1)");
        if (!n) return fail(n.error());
        auto m = sql::execute(
            c, "INSERT INTO snippets (id, label, command, created_at, updated_at) VALUES ('s2', 'offline', 'x', 1, 1)");
        if (!m) return fail(m.error());
        return {};
    }));
    ASSERT_TRUE(db().set_setting("coverage_snippet_pending:s1", R"({"id":"s1"})"));
    ASSERT_TRUE(db().set_setting("coverage_snippet_pending:s2", R"({"id":"s2"})"));
    ASSERT_TRUE(
        apply(pulled("[]", "[]", "[]", R"([{"id":"s1","label":"theirs","command":"x","updated_at":2}])")).has_value());
    auto snippets = db().list_snippets().value();
    ASSERT_EQ(snippets.size(), 2u);
    for (const auto& s : snippets)
        if (s.id == "s1") {
            EXPECT_EQ(s.label, "mine");
        }

    ASSERT_TRUE(db().set_setting("coverage_snippet_pending:s1", "not json"));
    auto failed = apply(pull_item());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, SyncError::Kind::Database);
}

// ---- the commands

class PullCommands : public SyncCommands {
protected:
    PullCommands() {
        on_sync([](const std::string&) { return HttpResponse::json(answer(kCloudIdentity)); });
    }

    // The pull's own events, in order (the generation probe adds its own).
    std::vector<RecordedEvent> pull_events() {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.name.starts_with("sync:") || e.name == "settings:changed") out.push_back(std::move(e));
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : pull_events()) out.push_back(e.name);
        return out;
    }
};

TEST_F(PullCommands, PullAnnouncesSettingsThenCompletion) {
    LogCapture logs;
    ASSERT_TRUE(db().set_setting("theme", "dark"));
    ASSERT_TRUE(db().set_setting("coverage_fresh_pull", "false"));
    EXPECT_EQ(call("sync_pull", {{"authToken", ""}}), json::Value(nullptr));
    EXPECT_EQ(names(),
              (std::vector<std::string>{"sync:pullStart", "sync:pullDone", "settings:changed", "sync:pullCompleted"}));
    // Every setting but the core's "coverage_" bookkeeping; the pull without notes recorded that the server
    // does not know them.
    EXPECT_EQ(pull_events()[2].payload, json::Value::parse(R"({"command_notes_supported_v1":"0","theme":"dark"})"));
    EXPECT_TRUE(pull_events()[3].payload.is_null());
    EXPECT_TRUE(logs.contains("INFO [Sync] settings:changed emitted after pull"));
    EXPECT_FALSE(call("sync_pull", json::Value::object()).has_value());

    sync()->update_state([](SyncState& s) { s.pending_settings_push = true; });
    auto deferred = call("sync_pull", {{"authToken", ""}});
    ASSERT_FALSE(deferred.has_value());
    EXPECT_EQ(deferred.error(), "Invalid request: Pending settings push, pull deferred");
    EXPECT_TRUE(logs.contains("WARN [Sync] sync_pull failed error:Invalid request: Pending settings push"));
}

TEST_F(PullCommands, ForcedPullMarksItsEvents) {
    EXPECT_EQ(call("sync_force_pull", {{"authToken", ""}}), json::Value(nullptr));
    auto recorded = pull_events();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].payload, json::Value::parse(R"({"forced":true})"));
    EXPECT_EQ(recorded[1].payload, json::Value::parse(R"({"ok":true,"forced":true})"));
    EXPECT_EQ(recorded[3].name, "sync:pullCompleted");
    EXPECT_EQ(recorded[3].payload, json::Value::parse(R"({"forced":true})"));
}

}  // namespace
}  // namespace orv::testing
