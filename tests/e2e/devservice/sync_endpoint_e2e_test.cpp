// The stand-in service's sync endpoint and its control listener, spoken to over the wire: records pushed
// and pulled back with their modification times, deletes, the settings document, state kept across a
// restart, injected replies, record rejections, the generation conflict and the request log. Every answer
// of the endpoint is also read with the program's own sync answer reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "sync_endpoint_fixture.hpp"
#include "utils/http_client.hpp"

namespace orv::testing {
namespace {

using json::Value;

// The record depends on nothing but its arguments, so a test can push host("h1") and later compare
// the pulled record with a second host("h1"). The address is a parameter so that two versions of
// one id can be told apart.
Value host(const std::string& id, const std::string& address = "10.0.0.1") {
    return {{"id", id},
            {"label", "Host " + id},
            {"address", address},
            {"port", 22},
            {"ssh_config", {{"port", 22}, {"username", "root"}}},
            {"updated_at", 1}};
}

Value group(const std::string& id) { return {{"id", id}, {"label", "Group " + id}, {"updated_at", 1}}; }

// Takes the record by value and moves that copy into the action, so a caller can pass a named
// Value and still compare with it after the push.
Value upsert(const std::string& type, Value data) {
    return {{"action", "upsert"}, {"type", type}, {"data", std::move(data)}};
}

// The id stands in the action itself here, while an upsert carries it inside its data.
Value del(const std::string& type, const std::string& id) { return {{"action", "delete"}, {"type", type}, {"id", id}}; }

// Results are matched to actions by position: the fifth action, the settings write, is read back
// as results[4].
TEST_F(SyncEndpoint, PushedRecordsComeBackInAPullWithTheirModificationTimes) {
    Value ident = {
        {"id", "i1"}, {"label", "Root"}, {"username", "root"}, {"password", "vault:v2:abc"}, {"updated_at", 5}};
    Value grp = group("g1");
    Value snippet = {
        {"id", "s1"}, {"label", "Disk"}, {"command", "df -h"}, {"target_host_ids", Value::array()}, {"updated_at", 7}};
    // The settings travel as a string holding JSON, not as a nested object, and are compared as
    // that string below. Their vault_meta has an id but no verifier, which is not enough to give
    // the account a vault, hence the missing vault_meta in the pull.
    const std::string settings = R"({"theme":"dark","vault_meta":{"vault_id":"v1"}})";
    auto answer = sync_ok(batch({upsert("host", host("h1")),
                                 upsert("identity", ident),
                                 upsert("group", grp),
                                 upsert("snippet", snippet),
                                 {{"action", "set_settings"}, {"data", settings}}}));
    ASSERT_EQ(answer["status"], 0);
    const auto& results = answer["data"];
    ASSERT_EQ(results.size(), 5u);
    // Starting at 0 makes the first time have to be positive, and each later one strictly greater
    // than the one before.
    std::int64_t last = 0;
    // Stops after the four upserts, since the fifth result has another action name and is checked
    // after the loop against the last time seen.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i]["action"], "upsert");
        EXPECT_EQ(results[i]["ok"], true);
        auto t = results[i]["data"]["mtime"].get<std::int64_t>();
        EXPECT_GT(t, last) << "each write gets a later time";
        last = t;
    }
    EXPECT_EQ(results[1]["type"], "identity");
    EXPECT_EQ(results[1]["id"], "i1");
    EXPECT_EQ(results[4]["action"], "set_settings");
    EXPECT_GT(results[4]["data"]["mtime"].get<std::int64_t>(), last);

    auto p = pull();
    // Whole records are compared, so updated_at must come back as sent (1 for the host, 5 for the
    // identity). The time the service gives a write appears under detail instead of in the record.
    EXPECT_EQ(p["hosts"], Value::array({host("h1")}));
    EXPECT_EQ(p["identities"], Value::array({ident}));
    EXPECT_EQ(p["groups"], Value::array({grp}));
    EXPECT_EQ(p["snippets"], Value::array({snippet}));
    EXPECT_EQ(p["settings"], settings);
    EXPECT_EQ(p["detail"]["hosts"]["mtime"], results[0]["data"]["mtime"]);
    EXPECT_EQ(p["detail"]["identities"]["mtime"], results[1]["data"]["mtime"]);
    EXPECT_EQ(p["detail"]["groups"]["mtime"], results[2]["data"]["mtime"]);
    EXPECT_EQ(p["detail"]["snippets"]["mtime"], results[3]["data"]["mtime"]);
    EXPECT_EQ(p["detail"]["settings"]["mtime"], results[4]["data"]["mtime"]);
    EXPECT_FALSE(p.contains("vault_meta")) << "no vault until one is set";
    EXPECT_EQ(p["retired_vault_ids"], Value::array());

    auto s = state();
    EXPECT_EQ(s["mtimes"]["hosts"]["h1"], results[0]["data"]["mtime"]);
    EXPECT_EQ(s["settings"], settings);
}

TEST_F(SyncEndpoint, AnUpsertReplacesAndADeleteRemovesOnlyItsRecord) {
    // The group shares the id h1 with a host, so a delete that went by id alone would take the
    // group too.
    sync_ok(batch({upsert("host", host("h1")), upsert("host", host("h2")), upsert("group", group("h1"))}));
    // Result positions used below: 0 is the new h2, 1 the delete of h1, 2 the delete of an id that
    // was never stored, 3 the pull.
    auto answer =
        sync_ok(batch({upsert("host", host("h2", "10.0.0.9")), del("host", "h1"), del("host", "never"), kPull}));
    // The expected value borrows data from the answer itself, so this pins the other fields and
    // rules out extra ones, but says nothing about the modification time.
    EXPECT_EQ(
        answer["data"][1],
        Value(
            {{"action", "delete"}, {"type", "host"}, {"id", "h1"}, {"ok", true}, {"data", answer["data"][1]["data"]}}));
    EXPECT_EQ(answer["data"][2]["ok"], true) << "deleting what is gone already is no fault";
    const auto& p = answer["data"][3];
    EXPECT_EQ(p["hosts"], Value::array({host("h2", "10.0.0.9")})) << "the pull sees the batch's earlier writes";
    EXPECT_EQ(p["groups"].size(), 1u) << "a delete touches only its own type";
    // The hosts' time equals that of result 2, the delete that found nothing: such a delete still
    // moves the time of its type forward.
    EXPECT_EQ(p["detail"]["hosts"]["mtime"], answer["data"][2]["data"]["mtime"]);
    EXPECT_FALSE(state()["mtimes"]["hosts"].contains("h1"));
}

TEST_F(SyncEndpoint, RequestsSentAtOnceFromManyThreadsEachGetTheirOwnAnswer) {
    // Each request names itself in the one fault of its batch, which the refusal repeats.
    constexpr int kThreads = 8;
    // 8 threads with 20 requests each put 160 requests through the one shared client.
    constexpr int kEach = 20;
    // Raised from all the threads, hence atomic.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // t is captured by value because this loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those locals go
    // away.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread 3's request 7 sends "unknown-3-7", a name no other request uses, so a
                // swapped answer cannot match.
                const auto name = "unknown-" + std::to_string(t) + "-" + std::to_string(i);
                // Built by hand instead of through send(), which takes the reply's value()
                // outright; here a failed exchange has to be counted as a wrong answer.
                http::Request r{"POST",
                                svc_->origin() + kSync,
                                {{"Content-Type", "application/json"}},
                                batch({{{"action", name}}})};
                auto reply = client_->send_blocking(r);
                // The closing quote in the searched text matters: without it, request
                // "unknown-3-1" would accept the answer meant for "unknown-3-10".
                if (!reply || reply->status != 400 ||
                    reply->body.find("is unknown: " + name + "\"") == std::string::npos)
                    ++wrong;
            }
        });
    // Joining first makes the count final before it is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pull()["hosts"], Value::array()) << "and the client still works afterwards";
}

TEST_F(SyncEndpoint, StateSurvivesARestartOnTheSameStateFile) {
    // The vault is set before the push, so the push below has to name v1 to get past the vault id
    // check.
    svc_->control("/vault",
                  Value({{"account", kAccount}, {"vault_meta", {{"vault_id", "v1"}, {"verifier", "x"}}}}).dump());
    auto pushed =
        sync_ok(batch({upsert("host", host("h1")), {{"action", "set_settings"}, {"data", "{\"a\":1}"}}}, "v1"));
    // Taken after the last write, so the comparison after the restart covers the records, their
    // times, the settings and the vault together.
    auto before = state();
    restart();
    EXPECT_EQ(state(), before);
    auto p = pull();  // the session outlives the restart too
    EXPECT_EQ(p["hosts"], Value::array({host("h1")}));
    EXPECT_EQ(p["settings"], "{\"a\":1}");
    EXPECT_EQ(p["vault_meta"]["vault_id"], "v1");
    // Compared with the settings write, result 1, the last one before the restart. A service that
    // began its times afresh could fall below it.
    auto later = sync_ok(batch({upsert("host", host("h2"))}, "v1"));
    EXPECT_GT(later["data"][0]["data"]["mtime"], pushed["data"][1]["data"]["mtime"]) << "times keep rising";
}

TEST_F(SyncEndpoint, EachInjectionIsServedOnceThenTheNormalAnswerReturns) {
    // inject is the body for /inject without its path, which the loop adds; the other fields are
    // the reply the client should then see.
    struct Case {
        std::string name;
        Value inject;
        long status;
        std::string body;
        std::string content_type;
    };
    // Fields left out of a row pin the defaults: without content_type the reply is
    // application/json, and the last row, without a status, expects 200.
    const Case cases[] = {
        {"generation conflict",
         {{"status", 409}, {"body", R"({"status":-20})"}},
         409,
         R"({"status":-20})",
         "application/json"},
        {"client upgrade", {{"status", 426}, {"body", "{}"}}, 426, "{}", "application/json"},
        {"HTML page",
         {{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}, {"content_type", "text/html"}},
         502,
         "<html><body>Bad gateway</body></html>",
         "text/html"},
        {"malformed JSON", {{"body", R"({"status":0,"data":[)"}}, 200, R"({"status":0,"data":[)", "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so the path is added to a copy.
        auto inject = c.inject;
        inject["path"] = kSync;
        // A queue length of 1 on every pass also shows that the injection of the pass before was
        // used up.
        ASSERT_EQ(svc_->control("/inject", inject.dump())["queued"], 1);
        // Uses send() because sync_ok() would fail on these statuses and bodies. The case's name
        // in the id keeps one pass's record from being taken for another's.
        auto r = send("POST", kSync, batch({upsert("host", host("h-" + c.name))}));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(http::header(r.headers, "Content-Type").value_or(""), c.content_type);
        EXPECT_FALSE(state()["records"]["hosts"].contains("h-" + c.name)) << "an injected reply stores nothing";
        sync_ok(batch({kPull}));
    }
}

TEST_F(SyncEndpoint, InjectionsQueueInOrderAndADelayAloneAnswersNormallyLate) {
    // count 2 makes this entry serve two requests, so with the delay queued next the order is 503,
    // 503, then one late but normal answer.
    svc_->control("/inject", Value({{"path", kSync}, {"status", 503}, {"count", 2}}).dump());
    svc_->control("/inject", Value({{"path", kSync}, {"delay_ms", 1200}}).dump());
    EXPECT_EQ(send("POST", kSync, batch({kPull})).status, 503);
    EXPECT_EQ(send("POST", kSync, batch({kPull})).status, 503);
    // Sent while the delay is still queued; the sync after it must be the late one, so this
    // request may not use up the entry.
    EXPECT_EQ(send("GET", "/api/is_login").status, 200) << "other paths are not touched";
    // The steady clock keeps a change of the system time from upsetting the measurement.
    auto started = std::chrono::steady_clock::now();
    sync_ok(batch({upsert("host", host("h1"))}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
    // An entry with only a delay lets the request through to the endpoint, so the record is
    // stored, unlike with an injected reply.
    EXPECT_TRUE(state()["records"]["hosts"].contains("h1"));
    started = std::chrono::steady_clock::now();
    sync_ok(batch({kPull}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));

    // Cleared before any of the three is served; a single one left over would give the next pull a
    // 500 and fail sync_ok().
    svc_->control("/inject", Value({{"path", kSync}, {"status", 500}, {"count", 3}}).dump());
    svc_->control("/clear");
    sync_ok(batch({kPull}));
}

TEST_F(SyncEndpoint, ARequestCarryingARejectedRecordIsTurnedDownWholeAndNothingOfItIsStored) {
    svc_->control("/reject", Value({{"type", "host"}, {"id", "h2"}, {"message", "address is not allowed"}}).dump());
    // The acceptable h1 comes before the rejected h2, so an endpoint that stored records as it
    // went would leave h1 behind.
    auto refused = send("POST", kSync, batch({upsert("host", host("h1")), upsert("host", host("h2"))}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse_strict(refused.body).value()["message"], "address is not allowed");
    EXPECT_FALSE(state()["records"]["hosts"].contains("h1")) << "nothing of a refused request is stored";
    // Only upserts of that type and id are turned down.
    sync_ok(batch({upsert("host", host("h1")), upsert("group", group("h2")), upsert("host", host("h3"))}));
    auto hosts = state()["records"]["hosts"];
    EXPECT_TRUE(hosts.contains("h1") && hosts.contains("h3"));
    EXPECT_TRUE(state()["records"]["groups"].contains("h2"));

    // The call that emptied the injection queue in the test above lifts rejections as well, so h2
    // is now accepted.
    svc_->control("/clear");
    EXPECT_EQ(sync_ok(batch({upsert("host", host("h2"))}))["data"][0]["ok"], true);
}

TEST_F(SyncEndpoint, AWriteUnderAStaleVaultIdIsAGenerationConflict) {
    sync_ok(batch({upsert("host", host("h0"))}, "v0"));  // no vault metadata yet: any vault id goes
    auto meta = Value({{"vault_id", "v1"}, {"verifier", "vault:v2:x"}, {"verifier_v", 2}, {"format", 2}});
    svc_->control("/vault", Value({{"account", kAccount}, {"vault_meta", meta}}).dump());

    // Holds two kinds of write, a record and the settings, so that both can be shown to have been
    // left out.
    auto stale =
        send("POST", kSync, batch({upsert("host", host("h1")), {{"action", "set_settings"}, {"data", "{}"}}}, "v0"));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(json::parse_strict(stale.body).value()["status"], -20);
    EXPECT_FALSE(state()["records"]["hosts"].contains("h1")) << "nothing of the refused batch is stored";
    // Null means no settings were ever stored for the account; the refused "{}" would show up as a
    // string.
    EXPECT_EQ(state()["settings"], nullptr);

    auto p = sync_ok(batch({kPull}, "v0"))["data"][0];  // a pull changes nothing and is answered
    EXPECT_EQ(p["vault_meta"], meta);
    // The host refused under v0 goes through once the batch names the vault id in force.
    EXPECT_EQ(sync_ok(batch({upsert("host", host("h1"))}, "v1"))["data"][0]["ok"], true);
    EXPECT_EQ(sync_ok(batch({upsert("host", host("h2"))}))["data"][0]["ok"], true) << "no vault id, no check";

    auto next = Value({{"vault_id", "v2"}, {"verifier", "vault:v2:y"}, {"verifier_v", 2}, {"format", 2}});
    // Replacing v1 by v2 moves v1 to the retired ids without the request listing it.
    svc_->control("/vault", Value({{"account", kAccount}, {"vault_meta", next}}).dump());
    p = pull();
    EXPECT_EQ(p["vault_meta"]["vault_id"], "v2");
    EXPECT_EQ(p["retired_vault_ids"], Value::array({"v1"}));
    // Deletes are checked like upserts, and v1, accepted a moment ago, is stale now.
    EXPECT_EQ(send("POST", kSync, batch({del("host", "h1")}, "v1")).status, 409);
}

TEST_F(SyncEndpoint, TheSettingsDocumentsVaultMetaBecomesTheAccountsVault) {
    const Value meta = {{"vault_id", "v1"}, {"verifier", "vault:AES256:x"}, {"verifier_v", 1}};
    // Dumped once and kept, because the pull must return this very string.
    const std::string doc = Value({{"theme", "dark"}, {"vault_meta", meta}}).dump();
    sync_ok(batch({{{"action", "set_settings"}, {"data", doc}}}));
    auto p = pull();
    EXPECT_EQ(p["vault_meta"], meta);
    EXPECT_EQ(p["settings"], doc);
    EXPECT_EQ(state()["vault_meta"], meta);

    // A settings write without usable metadata leaves the account's vault as it is.
    for (const char* other : {R"({"theme":"light"})", R"({"vault_meta":{"vault_id":"v9"}})",
                              R"({"vault_meta":{"vault_id":"","verifier":"x"}})", R"({"vault_meta":null})"}) {
        SCOPED_TRACE(other);
        // Sent under v1, the id in force, so the write is not refused and only the handling of the
        // document's metadata is tested. The v9 in the second document lacks a verifier and is
        // ignored.
        sync_ok(batch({{{"action", "set_settings"}, {"data", other}}}, "v1"));
        EXPECT_EQ(pull()["vault_meta"], meta);
    }

    // Another account signed in to the same service keeps its own.
    sign_in("acct-2002");
    // A pull names no account: the one it shows follows from the session just signed in.
    EXPECT_FALSE(pull().contains("vault_meta"));
    // The two views show an unset vault differently: the pull leaves the key out, the control
    // state holds null.
    EXPECT_EQ(state("acct-2002")["vault_meta"], nullptr);

    // A new vault id published over the old retires the old one.
    sign_in();
    const Value next = {{"vault_id", "v2"}, {"verifier", "vault:AES256:y"}, {"verifier_v", 1}};
    // The batch carries v1, still in force when it arrives, while the document inside names v2.
    // Sending v2 as the batch's id would not match the vault held at that point.
    sync_ok(batch({{{"action", "set_settings"}, {"data", Value({{"vault_meta", next}}).dump()}}}, "v1"));
    p = pull();
    EXPECT_EQ(p["vault_meta"], next);
    EXPECT_EQ(p["retired_vault_ids"], Value::array({"v1"}));
}

TEST_F(SyncEndpoint, TheControlPortStoresARecordAsGiven) {
    Value plain = host("h1");
    // Replaces ssh_config as a whole, so its port is gone too. Both views must return the record
    // like this, with nothing filled in or taken out.
    plain["ssh_config"] = {{"username", "root"}, {"password", "in the clear"}};
    auto view = svc_->control("/records", Value({{"account", kAccount}, {"type", "host"}, {"data", plain}}).dump());
    EXPECT_EQ(view["records"]["hosts"]["h1"], plain);
    EXPECT_EQ(pull()["hosts"], Value::array({plain}));
    // One fault in each body: an unknown account, an unknown record type, and a record without an
    // id.
    for (const auto& bad : {Value({{"account", "acct-nobody"}, {"type", "host"}, {"data", plain}}),
                            Value({{"account", kAccount}, {"type", "tree"}, {"data", plain}}),
                            Value({{"account", kAccount}, {"type", "host"}, {"data", {{"label", "no id"}}}})})
        EXPECT_TRUE(svc_->control("/records", bad.dump()).contains("error")) << bad;
}

TEST_F(SyncEndpoint, TheRequestLogHoldsWhatTheClientEndpointsReceived) {
    // Drops whatever the fixture's sign-in left in the log, so that the count below starts from
    // nothing.
    svc_->control("/requests/clear");
    auto body = batch({upsert("host", host("h1"))});
    sync_ok(body);
    svc_->control("/inject", Value({{"path", kSync}, {"status", 500}}).dump());
    send("POST", kSync, body);
    auto log = svc_->control_get("/requests");
    // Two entries: the request answered normally and the one that got the injected 500. The
    // /inject call between them went to the control listener and is not logged.
    ASSERT_EQ(log.size(), 2u) << log;
    for (const auto& entry : log) {
        EXPECT_EQ(entry["method"], "POST");
        EXPECT_EQ(entry["path"], kSync);
        EXPECT_EQ(entry["body"], body);
        EXPECT_EQ(entry["account"], kAccount);
        // Header names are logged in lower case, though the fixture sends "Content-Type".
        EXPECT_EQ(entry["headers"]["content-type"], "application/json");
        // The tests never set this cookie themselves; the client keeps it from the sign-in.
        EXPECT_TRUE(entry["headers"]["cookie"].get<std::string>().starts_with("session_id=s_")) << entry;
    }
    svc_->control("/requests/clear");
    EXPECT_EQ(svc_->control_get("/requests"), Value::array());
}

TEST_F(SyncEndpoint, BadRequestsAreRefusedAndStoreNothing) {
    // The first three bodies are wrong as a whole. The others hold a valid host "ok" beside a
    // single fault, so storing anything before the whole request is checked would leave that host
    // behind.
    const std::vector<std::string> bodies = {
        "not json",
        "[]",
        R"({"actions":{}})",
        R"({"actions":[{"action":"upsert","type":"host","data":{"id":"ok"}}],"vault_id":5})",
        batch({upsert("host", host("ok")), upsert("printer", {{"id", "p1"}})}),
        batch({upsert("host", host("ok")), upsert("host", {{"label", "no id"}})}),
        batch({upsert("host", host("ok")), del("host", "")}),
        batch({upsert("host", host("ok")), {{"action", "set_settings"}, {"data", "{broken"}}}),
        batch({upsert("host", host("ok")), {{"action", "set_settings"}, {"data", {{"a", 1}}}}}),
        batch({upsert("host", host("ok")), {{"action", "merge"}}}),
        batch({upsert("host", host("ok")), {{"action", "upsert_note"}, {"data", {{"id", "n1"}}}}}),
    };
    for (const auto& body : bodies) {
        auto r = send("POST", kSync, body);
        EXPECT_EQ(r.status, 400) << body;
        // These refusals repeat the HTTP status in the body, unlike the vault conflict, which
        // answers 409 with -20.
        EXPECT_EQ(json::parse_strict(r.body).value()["status"], 400) << r.body;
    }
    EXPECT_EQ(state()["records"]["hosts"], Value::object());
    EXPECT_EQ(pull()["command_notes"], Value::array()) << "a note without its host and command is not stored";
}

TEST_F(SyncEndpoint, AnUnknownOrExpiredSessionGetsTheSessionEndedAnswer) {
    // Ends the sessions on the service's side only; the client does not sign in again, so the
    // well-formed pull below fails for its session alone.
    svc_->admin("/__dev/expire", R"({"all":true})");
    auto r = send("POST", kSync, batch({kPull}));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json::parse_strict(r.body).value()["status"], -5);
    // The newest entry is the refused request itself: it is logged even though it was turned down.
    EXPECT_EQ(svc_->control_get("/requests").back()["account"], "") << "no live session names no account";
}

TEST_F(SyncEndpoint, TheControlSurfaceRefusesBadBodies) {
    // Among the /inject rows are a path without its leading slash, a path with nothing to do, a
    // status below 100, a count of zero, a negative delay and a body that is not a string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/inject", "not json"},
        {"/inject", R"({"status":409})"},
        {"/inject", R"({"path":"api/terminal/sync","status":409})"},
        {"/inject", R"({"path":"/api/terminal/sync"})"},
        {"/inject", R"({"path":"/api/terminal/sync","status":99})"},
        {"/inject", R"({"path":"/api/terminal/sync","status":409,"count":0})"},
        {"/inject", R"({"path":"/api/terminal/sync","delay_ms":-1})"},
        {"/inject", R"({"path":"/api/terminal/sync","body":{}})"},
        {"/reject", R"({"type":"printer","id":"p1"})"},
        {"/reject", R"({"type":"host"})"},
        {"/vault", R"({"account":"acct-nobody","vault_meta":{"vault_id":"v1"}})"},
        {"/vault", R"({"account":"acct-1001","vault_meta":{"verifier":"x"}})"},
        {"/vault", R"({"account":"acct-1001","vault_meta":{"vault_id":"v1"},"retired_vault_ids":[1]})"},
    };
    for (const auto& [path, body] : cases) {
        // The raw exchange is used because the HTTP status is checked along with the text.
        auto [status, text] = svc_->control_exchange("POST", path, body);
        EXPECT_EQ(status, 400) << path << " " << body;
        EXPECT_TRUE(json::parse_strict(text).value().contains("error")) << text;
    }
    // An unknown account on a known path is a bad request; an unknown path is 404.
    EXPECT_EQ(svc_->control_exchange("GET", "/state?account=acct-nobody", "").first, 400);
    EXPECT_EQ(svc_->control_exchange("POST", "/nothing", "{}").first, 404);
    sync_ok(batch({upsert("host", host("h1"))}));  // nothing was queued or rejected
    // The last /vault row has a usable vault id and fails only on its retired list, so a null here
    // shows that the body was checked in full before anything was set.
    EXPECT_EQ(state()["vault_meta"], nullptr);
}

// Whether a TCP connection to `address`:`port` is accepted.
bool accepts(int family, const std::string& address, std::uint16_t port) {
    // Where the system has no support for the family, no socket is made and the answer is false,
    // the same as for a refused connection.
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        // Success needs only a listening socket: the system completes the connection even before
        // the service accepts it.
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::close(fd);
    // The result was saved in rc, so the socket is closed on success and failure alike before
    // returning.
    return rc == 0;
}

TEST_F(SyncEndpoint, TheControlPortIsOn127001OnlyAndAbsentFromTheClientListener) {
    auto port = svc_->control_port();
    // Checked first, since the two refusals below would prove nothing if the port were not
    // listening at all.
    EXPECT_TRUE(accepts(AF_INET, "127.0.0.1", port));
    EXPECT_FALSE(accepts(AF_INET, "127.0.0.2", port)) << "bound to one address, not to all";
    EXPECT_FALSE(accepts(AF_INET6, "::1", port));
    for (const auto& path : {"/inject", "/reject", "/vault", "/clear", "/requests/clear"}) {
        // This body is a valid injection on the control port, so if the client listener took it,
        // the pull at the end would get a 500.
        auto r = send("POST", path, R"({"path":"/api/terminal/sync","status":500})");
        EXPECT_EQ(r.status, 404) << path;
    }
    EXPECT_EQ(send("GET", "/requests").status, 404);
    EXPECT_EQ(send("GET", "/state?account=acct-1001").status, 404);
    sync_ok(batch({kPull}));  // nothing was injected through the client listener
    EXPECT_TRUE(svc_->admin("/__dev/stats").contains("live_sessions")) << "the steering paths stay";
}

}  // namespace
}  // namespace orv::testing
