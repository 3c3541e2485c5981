// The sync call, the generation probe, the gate and the push against a loopback HTTPS server.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "flows/registry_follow_up.hpp"
#include "flows/session_expiry.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_request.hpp"
#include "support/log_capture.hpp"
#include "unit/sync/sync_fixture.hpp"

namespace orv::testing {
namespace {

using K = SyncError::Kind;

// A group carries no credentials, so tests can push it without creating a vault first.
SyncAction group_upsert(const std::string& id) {
    WireGroup g;
    g.id = id;
    g.label = "ops";
    return SyncAction::upsert(WireEntity{g});
}

// Without a password the host counts as free of credentials and passes even when credential sync
// is switched off; with one, the push has to seal it, drop it or refuse.
SyncAction host_upsert(const std::string& id, std::optional<std::string> password = std::nullopt) {
    WireHost h;
    h.id = id;
    h.label = "web";
    h.address = "10.0.0.1";
    h.ssh_config.password = std::move(password);
    return SyncAction::upsert(WireEntity{h});
}

// Tells a push from the generation probe, whose body holds only a pull. It searches the raw text,
// so it depends on the body being written without spaces around the colon.
bool has_upsert(const HttpRequest& r) { return r.body.find(R"("action":"upsert")") != std::string::npos; }

// Replies to pulls with an empty pull; to everything else with one result per upsert, refusing `refused` ids.
// Answers every action; a request carrying an upsert of a refused id is turned down whole by validation.
SyncHandler accepting(std::set<std::string> refused = {}) {
    // The set is captured by copy because the handler runs after this function has returned.
    return [refused](const std::string& body) {
        auto req = json::Value::parse(body);
        std::string items;
        for (const auto& a : req["actions"]) {
            std::string item;
            if (a["action"] == "pull") {
                item = pull_item();
            } else if (a["action"] == "upsert") {
                auto id = a["data"]["id"].get<std::string>();
                if (refused.contains(id)) return HttpResponse::json(R"({"status":400,"message":"invalid"})", 400);
                // The mtime is what a push takes over into its state: 4242 here is the value the
                // group test later finds in cloud_mtime_group.
                item = R"({"action":"upsert","type":")" + a["type"].get<std::string>() + R"(","id":")" + id +
                       R"(","ok":true,"data":{"mtime":4242}})";
            }
            items += (items.empty() ? "" : ",") + item;
        }
        return HttpResponse::json(answer(items));
    };
}

TEST_F(SyncTest, PushSendsTheVaultHeadersAndRecordsTheAnswer) {
    ASSERT_TRUE(db().set_setting("coverage_fresh_pull", "true"));
    on_sync(accepting());
    // One push call makes two requests. The probe asks for the account's vault state first, and
    // the upsert follows only when that answer lets it.
    auto pushed = run(sync_service::push(sync(), {group_upsert("g1")}, "token"));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().display();

    auto sent = sync_requests();
    ASSERT_EQ(sent.size(), 2u);  // the generation probe, then the push
    for (const auto& r : sent) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.host(), www());
        EXPECT_EQ(r.header("Cookie"), "session_id=session-1");
        EXPECT_EQ(r.header("OV-Client-Id"), sync()->client_id());
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("OV-Vault-Formats"), "1,2");
        EXPECT_EQ(r.header("OV-Vault-Capabilities"), "commands-e2ee-1");
    }
    EXPECT_EQ(sync()->client_id().size(), 36u);
    // The whole body is compared, so the probe may carry nothing beyond its single pull.
    EXPECT_EQ(sent[0].body, R"({"actions":[{"action":"pull"}]})");
    EXPECT_EQ(sent[0].header("OV-Vault-Ready"), "commands-e2ee-1");
    EXPECT_TRUE(has_upsert(sent[1]));
    EXPECT_EQ(sent[1].header("OV-Vault-Ready"), "");

    auto state = sync_service::get_state(*sync());
    EXPECT_TRUE(state.last_push_at.has_value());
    // The mtime is filed by category: the answer was for a group, so the group's field receives
    // it.
    EXPECT_EQ(state.cloud_mtime_group, 4242u);
    EXPECT_FALSE(state.syncing);
    // The event is waited for rather than read at once, with a second as the longest wait.
    auto done = fx_.events->wait_for("sync:pushDone", std::chrono::seconds(1));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->payload, (json::Value{{"ok", true}, {"categories", {"group"}}, {"vault_mismatch", false}}));
    EXPECT_EQ(count("sync:pushStart"), 1u);

    // A settings change the front end holds makes even a pull-only batch not ready.
    run(sync_service::set_settings_push_pending(sync(), true));
    // Clears the probe and push recorded so far, so that index 0 below is the request made with
    // the settings change pending.
    server_->clear_requests();
    SyncRequest pull{{SyncAction{SyncAction::Pull{}}}, std::nullopt};
    ASSERT_TRUE(run(sync_service::coverage_request(sync(), pull, "")).has_value());
    EXPECT_EQ(sync_requests().at(0).header("OV-Vault-Ready"), "");
}

TEST_F(SyncTest, SignedOutOrSwitchedAccountNeverReadsTheAnswer) {
    // With no session the call has to fail before anything is sent, which the empty request list
    // further down confirms.
    fx_.app.state->auth->clear();
    SyncRequest pull{{SyncAction{SyncAction::Pull{}}}, std::nullopt};
    auto out = run(sync_service::coverage_request(sync(), pull, ""));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "Authentication failed: Not authenticated");
    EXPECT_TRUE(sync_requests().empty());

    fx_.app.state->auth->set_session("session-1", std::nullopt);
    // The handler swaps the session while the request is still open. The answer itself is well
    // formed, so only a comparison of the session before and after the request can reject it.
    on_sync([this](const std::string&) {
        fx_.app.state->auth->set_session("session-2", std::nullopt);
        return HttpResponse::json(answer(pull_item()));
    });
    out = run(sync_service::coverage_request(sync(), pull, ""));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "Authentication failed: Account changed during sync");
}

// A password change held when the account signs out must not keep the next account's sync gate shut.
TEST_F(SyncTest, AnExpiredSessionLetsGoOfAHeldPasswordChangeWhichTheUserSignOutRefuses) {
    // Only the account and request id are filled in; that is enough for the gate to report a
    // rotation under way.
    vault_rotation::Transition held;
    held.account = "acct-1";
    held.request_id = "req-1";
    sync()->set_rotation_transition(std::move(held));
    auto gate = run(vault_rotation::sync_gate(sync()));
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(gate.error().kind, SyncError::Kind::VaultRotating);

    // The user's sign-out waits for the change to be finished or cancelled; an expired session lets go of it.
    auto refused = run(session_expiry::logout_cleanup(*fx_.app.state->auth->app_link(), fx_.app.state, std::nullopt,
                                                      session_expiry::LogoutReason::User));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Finish or cancel the vault password change first");
    // The refusal must leave the change in place, or the user would have nothing left to finish or
    // cancel.
    EXPECT_TRUE(sync()->rotation_transition());
    // The same cleanup with the other reason succeeds and drops the change, although nobody
    // finished or cancelled it.
    ASSERT_TRUE(run(session_expiry::logout_cleanup(*fx_.app.state->auth->app_link(), fx_.app.state, std::nullopt,
                                                   session_expiry::LogoutReason::SessionExpired)));
    EXPECT_FALSE(sync()->rotation_transition());
    fx_.app.state->auth->set_session("session-2", std::nullopt);
    fx_.app.state->auth->set_tarsel_id("acct-2");
    gate = run(vault_rotation::sync_gate(sync()));
    // The gate may be shut for some other reason here. Only VaultRotating would show that the
    // first account's change had outlived its session.
    EXPECT_TRUE(gate.has_value() || gate.error().kind != SyncError::Kind::VaultRotating) << gate.error().display();
}

TEST_F(SyncTest, GenerationConflictLocksTheVaultAndStopsTheNextPush) {
    // The vault starts out unlocked, so the locked status checked later is the work of the
    // server's answer.
    create_vault();
    ASSERT_EQ(vault().status(), VaultStatus::Unlocked);
    // HTTP 409 with status -20 in the body is how the server reports a stale vault generation.
    // Every request gets it, so the probe already meets it and the push is never sent.
    on_sync([](const std::string&) { return HttpResponse::json(R"({"status":-20})", 409); });

    auto pushed = run(sync_service::push(sync(), {group_upsert("g1")}, ""));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().display(), "Vault password changed elsewhere — enter the new password");
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    EXPECT_EQ(count("vault:generationChanged"), 1u);
    // A conflict carries no details, so the event has a null payload; a change learnt from a
    // pulled answer announces the state instead.
    EXPECT_EQ(fx_.events->wait_for("vault:generationChanged", std::chrono::seconds(1))->payload, nullptr);
    auto cloud = vault_rotation::cloud_state_snapshot(*sync());
    // The conflict says that the password is outdated but not what replaced it: the state asks for
    // a password and holds no vault metadata.
    EXPECT_TRUE(cloud.requires_password);
    EXPECT_FALSE(cloud.cloud_vault_meta.has_value());
    EXPECT_EQ(cloud.account, "acct-1");
    EXPECT_GE(sync()->generation_seen.load(), 1u);
    // Nothing was pushed under the old key, and nothing is while the new password is outstanding.
    on_sync(accepting());
    // The server would accept this push, so the refusal now comes from the remembered state and
    // not from a new conflict.
    pushed = run(sync_service::push(sync(), {group_upsert("g1")}, ""));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().kind, K::VaultRotated);
    // The list still holds the requests of both attempts, so this covers the first push as well as
    // the second.
    for (const auto& r : sync_requests()) EXPECT_FALSE(has_upsert(r)) << r.body;
    EXPECT_EQ(count("sync:pushStart"), 0u);
}

TEST_F(SyncTest, PulledNewGenerationLocksOnceAndAnnouncesTheState) {
    create_vault();
    // Read while the vault is unlocked, before the probe locks it; the id is needed to name this
    // vault as retired in the answer.
    auto local = vault().vault_id();
    ASSERT_TRUE(local.has_value());
    // A pull that succeeds can also make the local generation stale: it is enough that the local
    // vault's id is among the retired ones.
    const std::string retired = R"("retired_vault_ids":[")" + *local + R"("])";
    on_sync([&](const std::string&) { return HttpResponse::json(answer(pull_item(retired))); });
    auto probed = run(vault_rotation::probe_generation(sync()));
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind, K::VaultRotated);
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    auto changed = fx_.events->wait_for("vault:generationChanged", std::chrono::seconds(1));
    ASSERT_TRUE(changed.has_value());
    // Unlike the 409 case, the payload carries the state, so the front end can tell which vaults
    // were retired.
    EXPECT_EQ(changed->payload["requires_password"], true);
    EXPECT_EQ(changed->payload["retired_vault_ids"], json::Value::array({*local}));
    // A later answer of the same account keeps the state stale without a second event.
    probed = run(vault_rotation::probe_generation(sync()));
    EXPECT_EQ(probed.error().kind, K::VaultRotated);
    // Both probes saw the same retired id. The error is returned each time, but the event is
    // raised only when the state changes.
    EXPECT_EQ(count("vault:generationChanged"), 1u);
}

// A push's generation probe reads the account's vault state from the answer and passes over its records: a host
// that the pull refuses does not hold the push back, while a generation changed elsewhere in the same answer still
// stops it. The pull reads the records, and refuses that answer.
TEST_F(SyncTest, PushProbeReadsTheVaultStateNotTheRecords) {
    create_vault();
    auto local = vault().vault_id();
    ASSERT_TRUE(local.has_value());
    // Pulls are answered with a host whose label is no text and the given retired vault ids.
    auto answering = [](std::string retired) -> SyncHandler {
        // Any request without a pull goes to a fresh accepting() handler, so the upsert succeeds
        // and only the pulled answer is odd.
        return [retired](const std::string& body) {
            if (body.find(R"("action":"pull")") == std::string::npos) return accepting()(body);
            return HttpResponse::json(
                answer(R"({"action":"pull","hosts":[{"id":"h9","label":5,"address":"a","port":22,"updated_at":1}],)"
                       R"("identities":[],"groups":[],"snippets":[],"retired_vault_ids":)" +
                       retired + "}"));
        };
    };
    // With no retired ids the malformed host is the only thing wrong in the answer, so a failed
    // push here would mean that the probe had read the records.
    on_sync(answering("[]"));
    auto pushed = run(sync_service::push(sync(), {group_upsert("g1")}, ""));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().display();
    auto sent = sync_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(has_upsert(sent[1]));

    // The same answer as the probe just received, now read in full: the numeric label makes the
    // whole pull fail.
    auto pulled = run(sync_service::pull(sync(), ""));
    ASSERT_FALSE(pulled.has_value());
    // Only the beginning of the message is compared, because the column depends on the length of
    // the answer.
    EXPECT_TRUE(pulled.error().display().starts_with("Invalid request: Invalid sync response at line:1 column:"))
        << pulled.error().display();

    on_sync(answering(R"([")" + *local + R"("])"));
    // A new id is used because the accepted upsert of g1 is still in the request list; looking for
    // g2 picks out this push alone.
    pushed = run(sync_service::push(sync(), {group_upsert("g2")}, ""));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().kind, K::VaultRotated);
    EXPECT_EQ(count("vault:generationChanged"), 1u);
    for (const auto& r : sync_requests()) EXPECT_EQ(r.body.find(R"("id":"g2")"), std::string::npos) << r.body;
}

TEST_F(SyncTest, UpgradeRequiredIsAnnounced) {
    on_sync([](const std::string&) { return HttpResponse::json("upgrade", 426); });
    // The answer's body is not JSON, so the upgrade has to be recognised from status 426 before
    // the body is read.
    auto pushed = run(sync_service::push(sync(), {group_upsert("g1")}, ""));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().display(), "This account's vault needs a newer OrvTerminal — update to keep syncing");
    EXPECT_EQ(count("vault:clientUpgradeRequired"), 1u);
    EXPECT_EQ(fx_.events->wait_for("vault:clientUpgradeRequired", std::chrono::seconds(1))->payload, nullptr);
}

TEST_F(SyncTest, MalformedAnswerReportsWhereReadingStopped) {
    LogCapture logs;
    on_sync([](const std::string&) { return HttpResponse::json("<html>hi</html>"); });
    SyncRequest pull{{SyncAction{SyncAction::Pull{}}}, std::nullopt};
    auto out = run(sync_service::coverage_request(sync(), pull, ""));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "Invalid request: Invalid sync response at line:1 column:1");
    // The log gives the size and shape of the answer, not its text: the page is 6 + 2 + 7 = 15
    // bytes long.
    EXPECT_TRUE(logs.contains("WARN [Sync] Response JSON decode failed status:200 bytes:15 shape:non_json"));
}

// Two probes at once: one request; the caller that waited takes over the first one's outcome.
std::pair<SyncStatus, SyncStatus> two_probes(std::shared_ptr<SyncService> sync) {
    // Both coroutines are started before either result is awaited; waiting for the first straight
    // away would run them one after the other. The get() calls block, so this must be called from
    // a thread the coroutines do not need.
    auto a = rt::asio::co_spawn(rt::executor(), vault_rotation::probe_generation(sync), rt::asio::use_future);
    auto b = rt::asio::co_spawn(rt::executor(), vault_rotation::probe_generation(sync), rt::asio::use_future);
    return {a.get(), b.get()};
}

TEST_F(SyncTest, ConcurrentProbesShareOneRequest) {
    LogCapture logs;
    on_sync([](const std::string&) {
        auto r = HttpResponse::json("<html>down</html>", 500);
        // The delay keeps the first request open while the second caller arrives. Without it the
        // first could be finished already, and the second would send a request of its own.
        r.delay = std::chrono::milliseconds(300);
        return r;
    });
    auto [first, second] = two_probes(sync());
    EXPECT_EQ(sync_requests().size(), 1u);
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(first.error().display(), "Server error: HTTP 500 shape:non_json");
    EXPECT_EQ(second.error().display(), "Server error: HTTP 500 shape:non_json");
    EXPECT_TRUE(logs.contains("INFO [VaultRotation] Generation probe shared with an in-flight one"));

    // A stale generation reaches the waiting caller as itself.
    on_sync([](const std::string&) {
        auto r = HttpResponse::json(R"({"status":-20})", 409);
        r.delay = std::chrono::milliseconds(300);
        return r;
    });
    // Starts the count again, so that the single request expected below belongs to the second
    // pair.
    server_->clear_requests();
    auto [a, b] = two_probes(sync());
    EXPECT_EQ(sync_requests().size(), 1u);
    EXPECT_EQ(a.error().kind, K::VaultRotated);
    EXPECT_EQ(b.error().kind, K::VaultRotated);
    // Both callers get the error, but the change is announced once, by the request they shared.
    EXPECT_EQ(count("vault:generationChanged"), 1u);
}

// Each obstacle is removed before the next is set up, so every refusal has one cause. Keep that
// order when adding a case, or an earlier obstacle may hide the new one.
TEST_F(SyncTest, GateRefusesEachPendingChange) {
    auto gate = [&] { return run(vault_rotation::sync_gate(sync())); };
    // The gate starts open; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(gate().has_value());

    sync()->set_reset_requested(true);
    EXPECT_EQ(gate().error().kind, K::VaultRotating);
    sync()->set_reset_requested(false);
    // Asking for a reset and carrying it out are separate flags, and either one shuts the gate.
    sync()->reset_in_progress = true;
    EXPECT_EQ(gate().error().kind, K::VaultRotating);
    sync()->reset_in_progress = false;
    sync()->set_rotation_transition(PendingTransition{});
    EXPECT_EQ(gate().error().kind, K::VaultRotating);
    sync()->set_rotation_transition(std::nullopt);

    // The account is filled in to match the one signed in, because a state counts only for its own
    // account.
    CloudVaultStatus stale;
    stale.account = "acct-1";
    stale.requires_password = true;
    sync()->replace_cloud_state(stale);
    // A missing new password is reported as VaultRotated, unlike the resets and transitions above,
    // which are reported as VaultRotating.
    EXPECT_EQ(gate().error().kind, K::VaultRotated);
    // The state of another account is not this one's.
    stale.account = "acct-2";
    sync()->replace_cloud_state(stale);
    EXPECT_TRUE(gate().has_value());

    auto marker = *vault_rotation::sibling_path(db(), "coverage-unadopted");
    // The stream is a temporary and closes at the end of this statement, so the file exists by the
    // time the gate looks for it.
    std::ofstream(marker) << "";
    EXPECT_EQ(gate().error().kind, K::CoverageChanged);
    std::filesystem::remove(marker);

    // The setting is compared exactly: other spellings of a true value leave the gate open.
    for (auto value : {"TRUE", "1"}) {
        ASSERT_TRUE(db().set_setting("coverage_recovery_required", value));
        EXPECT_TRUE(gate().has_value()) << value;
    }
    ASSERT_TRUE(db().set_setting("coverage_recovery_required", "true"));
    EXPECT_EQ(gate().error().kind, K::CoverageChanged);
    // Removed so that the last refusal is due to coverage_operation_v1, which gives a different
    // error kind.
    ASSERT_TRUE(db().delete_setting("coverage_recovery_required"));
    ASSERT_TRUE(db().set_setting("coverage_operation_v1", ""));
    EXPECT_EQ(gate().error().kind, K::VaultRotating);
}

TEST_F(SyncTest, CredentialsLeaveOnlySealed) {
    // The created vault supplies the key; without one the same push is refused, as the next test
    // shows.
    create_vault();
    on_sync(accepting());
    auto pushed = run(sync_service::push(sync(), {host_upsert("h1", "hunter2")}, ""));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().display();
    auto sent = sync_requests();
    ASSERT_EQ(sent.size(), 2u);
    // The whole body is searched, not just the password field, so the plaintext must not turn up
    // anywhere else in the request.
    EXPECT_EQ(sent[1].body.find("hunter2"), std::string::npos);
    auto body = json::Value::parse(sent[1].body);
    auto password = body["actions"][0]["data"]["ssh_config"]["password"].get<std::string>();
    // Either sealed form will do; the test does not fix which one the vault writes.
    EXPECT_TRUE(password.starts_with("vault:v2:") || password.starts_with("vault:AES256:")) << password;
    // The push names the vault whose key sealed its values.
    EXPECT_EQ(body["vault_id"], *vault().vault_id());
}

TEST_F(SyncTest, PlaintextCredentialWithoutAKeyIsNeverSent) {
    on_sync(accepting());
    // No vault was created, so there is no key to seal the password with. The push must fail
    // rather than send it as it is or quietly leave it out.
    auto pushed = run(sync_service::push(sync(), {host_upsert("h1", "hunter2")}, ""));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().display(), "Vault is locked - cannot sync sensitive data");
    // The probe may have gone out before the refusal, so the check is for upserts and not for an
    // empty request list.
    for (const auto& r : sync_requests()) EXPECT_FALSE(has_upsert(r));
    // The error is also kept in the state, where it can be read after the call has returned.
    EXPECT_EQ(sync_service::get_state(*sync()).error, "Vault is locked - cannot sync sensitive data");
}

TEST_F(SyncTest, CredentialSyncSwitchedOffDropsCredentialedEntities) {
    LogCapture logs;
    on_sync(accepting());
    // h1 holds a password that already looks sealed. It is dropped all the same, because with the
    // switch off any password counts, in whatever form.
    const std::vector<SyncAction> actions{host_upsert("h1", "vault:v2:already-sealed"), host_upsert("h2"),
                                          group_upsert("g1")};
    ASSERT_TRUE(db().set_setting("encrypt_secrets_before_sync", "false"));
    // Leaving h1 out is no failure: the push succeeds with the two remaining actions and only the
    // log mentions the third.
    ASSERT_TRUE(run(sync_service::push(sync(), actions, "")).has_value());
    // The probe comes before the push, so the last request is the one with the actions.
    auto body = json::Value::parse(sync_requests().back().body);
    ASSERT_EQ(body["actions"].size(), 2u);
    EXPECT_EQ(body["actions"][0]["data"]["id"], "h2");
    EXPECT_EQ(body["actions"][1]["data"]["id"], "g1");
    EXPECT_TRUE(logs.contains("WARN [Sync] push skipped credentialed entities — toggle off dropped:1"));

    // Only the exact text "false" switches it off.
    ASSERT_TRUE(db().set_setting("encrypt_secrets_before_sync", "False"));
    ASSERT_TRUE(run(sync_service::push(sync(), actions, "")).has_value());
    // h1 goes out although this test creates no vault, since its password already has the sealed
    // prefix; the plain password of the previous test was refused.
    EXPECT_EQ(json::Value::parse(sync_requests().back().body)["actions"].size(), 3u);
}

// Plays a registry edit from end to end: the host is stored as pending, then pushed through the
// follow-up that settles or keeps its status.
class FollowUpPush : public SyncTest {
protected:
    void add_pending_host(const std::string& id) {
        Host h;
        h.id = id;
        h.label = id;
        h.address = "10.0.0.1";
        h.port = 22;
        // Status 1 marks a change still to be pushed; a successful push turns it into 0.
        h.sync_status = 1;
        ASSERT_TRUE(db().insert_host(h));
    }
    void edit(const std::string& id) {
        registry::FollowUp deps;
        deps.db = fx_.app.state->db;
        // The lambda holds its own copy of the service handle, so it does not depend on the
        // fixture when it is called. It goes through push_status, so the follow-up learns how the
        // push ended.
        deps.push = [s = sync()](std::vector<SyncAction> actions, std::string token) {
            return sync_service::push_status(s, std::move(actions), std::move(token));
        };
        auto host = db().list_active_hosts();
        ASSERT_TRUE(host.has_value());
        // The host is read back from the database, so the push carries what was stored. An id that
        // is not among the active hosts pushes nothing and reports no error, so call
        // add_pending_host first.
        for (const auto& h : *host)
            if (h.id == id)
                run(registry::push_after_edit(deps, SyncAction::upsert(WireEntity{WireHost::from_host(h)}),
                                              "host_update:" + id, id, false));
    }
};

TEST_F(FollowUpPush, RejectedHostStaysPendingWhileTheRestSettle) {
    LogCapture logs;
    add_pending_host("h1");
    add_pending_host("bad");
    // Only the id "bad" is refused. Each edit is a request of its own, so the refusal cannot take
    // h1 down with it.
    on_sync(accepting({"bad"}));
    edit("h1");
    edit("bad");
    EXPECT_EQ(db().get_host_sync_status("h1"), 0);
    EXPECT_EQ(db().get_host_sync_status("bad"), 1);
    EXPECT_TRUE(
        logs.contains("WARN [DB] cloud push failed op:host_update:bad error:Rejected by server validation: HTTP 400 "
                      "(sync_status remains pending)"));
    // Refusals are counted per host id; h1 succeeded and does not add to this count.
    EXPECT_EQ(sync()->rejected_host_pushes().at("bad"), 1u);

    // With the refusal above these make three, the count at which the host stops blocking pulls.
    edit("bad");
    edit("bad");
    EXPECT_TRUE(logs.contains("WARN [Sync] host push validation-rejected 3 time(s) — no longer blocks pulls id:bad"));
    // The number counts hosts, not attempts: three refusals of one host still give 1.
    const std::string warning = "1 local host change(s) rejected by server validation — kept locally, not synced";
    EXPECT_EQ(sync_service::validation_rejected_warning(*sync()), warning);
    // A later successful push reports the warning; the host's own success clears it.
    add_pending_host("h2");
    // h2 is accepted, yet its success does not clear the state's error, because "bad" is still
    // refused.
    edit("h2");
    EXPECT_EQ(sync_service::get_state(*sync()).error, warning);
    on_sync(accepting());
    // The server now refuses nothing. The host's own accepted push settles its row and takes the
    // warning away.
    edit("bad");
    EXPECT_EQ(db().get_host_sync_status("bad"), 0);
    EXPECT_EQ(sync_service::get_state(*sync()).error, std::nullopt);
}

}  // namespace
}  // namespace orv::testing
