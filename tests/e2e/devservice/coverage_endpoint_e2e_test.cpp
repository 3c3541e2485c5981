// The stand-in's account coverage policy: off until the test control turns it on, reported by every pull
// and by the coverage "status" operation, and enforced on changing batches (the policy's revision, sealed
// command bodies) with the error bodies the client maps to its codes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/coverage/operation_secret.hpp"
#include "sync_endpoint_fixture.hpp"

namespace orv::testing {
namespace {

const std::string kStatus = "/api/terminal/vault/coverage/status";
// The two policy states the tests expect, compared whole. Revision 0 belongs to the disabled
// policy and 1 to the active one.
const Value kDisabled = json::parse_strict(R"({"revision":0,"enabled":[],"state":"disabled"})").value();
const Value kActive = json::parse_strict(R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})").value();

Value host(const std::string& id) {
    return {{"id", id},
            {"label", "Host " + id},
            {"address", "10.0.0.1"},
            {"port", 22},
            {"ssh_config", {{"port", 22}, {"username", "root"}}},
            {"updated_at", 1}};
}

Value upsert(const std::string& type, Value data) {
    return {{"action", "upsert"}, {"type", type}, {"data", std::move(data)}};
}

Value del(const std::string& type, const std::string& id) { return {{"action", "delete"}, {"type", type}, {"id", id}}; }

// Builds the request body by hand because of the revision: nullopt leaves the key out, which is a
// different case from sending 0.
std::string covered(std::vector<Value> actions, std::optional<int> revision) {
    Value body = {{"actions", std::move(actions)}};
    if (revision) body["coverage_revision"] = *revision;
    return body.dump();
}

// `startup` is the body the policy looks at: text starting with "vault:v2:" stands for a sealed
// one, anything else but the empty string for a plain one.
Value sealed_host(const std::string& id, const std::string& startup) {
    auto h = host(id);
    h["startup_command"] = startup;
    return h;
}

TEST_F(SyncEndpoint, CoverageIsOffUntilTurnedOnAndEveryPullAndStatusReportsIt) {
    EXPECT_EQ(pull()["vault_coverage"], kDisabled);
    auto status = send("POST", kStatus, "{}");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(json::parse_strict(status.body).value()["data"]["vault_coverage"], kDisabled);

    // Leaving out "active" turns the policy on; passing false, as at the end of this test, turns
    // it off again.
    EXPECT_EQ(svc_->control("/coverage", Value({{"account", kAccount}}).dump()), kActive);
    EXPECT_EQ(pull()["vault_coverage"], kActive);
    auto data = json::parse_strict(send("POST", kStatus, "{}").body).value()["data"];
    EXPECT_EQ(data["vault_coverage"], kActive);
    // Just the types are checked, as readiness is not what this test sets up.
    EXPECT_TRUE(data["readiness"]["ready"].is_boolean());
    EXPECT_TRUE(data["readiness"]["blocking_devices"].is_array());

    restart();
    // The test signs in again after the restart before it pulls.
    sign_in();
    EXPECT_EQ(pull()["vault_coverage"], kActive) << "the policy is kept in the state file";
    // Turning it off gives the whole disabled value back, including revision 0.
    EXPECT_EQ(svc_->control("/coverage", Value({{"account", kAccount}, {"active", false}}).dump()), kDisabled);
}

TEST_F(SyncEndpoint, UnderCoverageAChangeMustNameTheRevisionAndCarrySealedBodies) {
    svc_->control("/coverage", Value({{"account", kAccount}}).dump());
    struct Case {
        std::string body;
        unsigned status;
        std::string detail;
    };
    // Each case breaks one rule. The first is sealed but names no revision, and the second names 0
    // while 1 is current, which matters even for a delete that has no body. The last two name the
    // right revision but carry plain text, once in a host and once in a snippet.
    const std::vector<Case> refused = {
        {covered({upsert("host", sealed_host("h1", "vault:v2:abc"))}, std::nullopt), 409, "vault_coverage_changed"},
        {covered({del("host", "h1")}, 0), 409, "vault_coverage_changed"},
        {covered({upsert("host", sealed_host("h1", "uptime"))}, 1), 400, "vault_coverage_ciphertext_required"},
        {covered({upsert("snippet", Value{{"id", "s1"}, {"label", "l"}, {"command", "ls"}, {"updated_at", 1}})}, 1),
         400, "vault_coverage_ciphertext_required"},
    };
    for (const auto& c : refused) {
        auto r = send("POST", kSync, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(json::parse_strict(r.body).value()["detail"], c.detail) << c.body;
    }
    EXPECT_TRUE(state()["records"]["hosts"].empty()) << "nothing of a refused batch is stored";

    // The body refused above for its missing revision is accepted once it names revision 1.
    EXPECT_EQ(sync_ok(covered({upsert("host", sealed_host("h1", "vault:v2:abc"))}, 1))["data"][0]["ok"], true);
    EXPECT_EQ(sync_ok(covered({upsert("host", sealed_host("h2", ""))}, 1))["data"][0]["ok"], true)
        << "empty is no body";
    EXPECT_EQ(sync_ok(batch({kPull}))["data"][0]["vault_coverage"], kActive) << "a pull needs no revision";
}

// Runs a whole migration: begin opens the operation, fields stages the new values and commit
// applies them. Each step is asserted because the next one depends on it.
TEST_F(SyncEndpoint, ACommittedMigrationIsWhatTheNextPullSends) {
    // Stored while coverage is still off, so the plain commands are accepted; the migration needs
    // them as its old values.
    sync_ok(batch({upsert("host", sealed_host("h1", "uptime")), upsert("host", sealed_host("h2", "df"))}));
    ASSERT_EQ(pull()["hosts"][0]["startup_command"], "uptime");
    const std::string ops = "/api/terminal/vault/coverage/";
    // Begin sends the hash of the secret, and the later steps prove themselves with the secret "s"
    // itself.
    const Value begin = {{"capability", "commands-e2ee-1"},
                         {"confirm", true},
                         {"operation_id", "op-1"},
                         {"secret_hash", vault_coverage::sha256_hex("s")}};
    ASSERT_EQ(send("POST", ops + "begin", begin.dump()).status, 200);
    // An item names one field by store, record and path. `old_hash` is the hash of the value now
    // stored, "uptime" for h1 and "df" for h2, so each copy needs its own.
    const Value item = {{"store", "hosts"},
                        {"entity_id", "h1"},
                        {"path", Value::array({"startup_command"})},
                        {"old_hash", vault_coverage::sha256_hex("uptime")},
                        {"new_value", "vault:v2:sealed"}};
    auto second = item;
    second["entity_id"] = "h2";
    second["old_hash"] = vault_coverage::sha256_hex("df");
    const Value staged = {{"operation_id", "op-1"}, {"secret", "s"}, {"items", Value::array({item, second})}};
    ASSERT_EQ(send("POST", ops + "fields", staged.dump()).status, 200);
    auto committed = send("POST", ops + "commit", R"({"operation_id":"op-1","secret":"s"})");
    ASSERT_EQ(committed.status, 200) << committed.body;
    // Pulled after the commit, so values remembered from the pull before the migration would show
    // up here as "uptime" and "df".
    const auto hosts = pull()["hosts"];
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0]["startup_command"], "vault:v2:sealed") << "the pull sends the records as committed";
    EXPECT_EQ(hosts[1]["startup_command"], "vault:v2:sealed");
    // Compared with the service's own records as well, so the pull has to match them in every
    // member and not just in the migrated field.
    const auto held = state()["records"]["hosts"];
    EXPECT_EQ(hosts, Value::array({held["h1"], held["h2"]})) << "and as the service holds them";
}

TEST_F(SyncEndpoint, TheCoverageEndpointNeedsASessionAndRefusesStepsOutsideAnOperation) {
    // A step naming an operation the account does not have, an unknown step, and a begin without its members.
    const std::string proof = R"({"operation_id":"op-1","secret":"s"})";
    // The proof is well formed, but op-1 was not begun in this test, so the answer is 404 with its
    // own code and not a complaint about the shape.
    auto unknown_operation = send("POST", "/api/terminal/vault/coverage/inventory", proof);
    EXPECT_EQ(unknown_operation.status, 404);
    EXPECT_EQ(json::parse_strict(unknown_operation.body).value()["detail"], "coverage_operation_not_found");
    EXPECT_EQ(send("POST", "/api/terminal/vault/coverage/nothing", proof).status, 404);
    auto bare_begin = send("POST", "/api/terminal/vault/coverage/begin", "{}");
    EXPECT_EQ(bare_begin.status, 400);
    EXPECT_EQ(json::parse_strict(bare_begin.body).value()["detail"], "vault_coverage_invalid_shape");
    // Status takes an object; an array is valid JSON but still the wrong shape.
    auto bad = send("POST", kStatus, "[]");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse_strict(bad.body).value()["detail"], "vault_coverage_invalid_shape");
    // A client of its own carries no session cookie.
    client_ = HttpClient::build({"devservice-test", std::chrono::milliseconds(20000), true,
                                 [](const std::vector<std::string>&, const std::string&) {
                                     // Redirects are not followed, so the status seen below is the
                                     // endpoint's own answer.
                                     return http::RedirectDecision{http::RedirectAction::Stop, {}};
                                 }})
                  .value();
    EXPECT_EQ(send("POST", kStatus, "{}").status, 401) << "no session";
    // The same empty body gave 400 with a session. Now it gives 401, so the session is checked
    // before the shape.
    EXPECT_EQ(send("POST", "/api/terminal/vault/coverage/begin", "{}").status, 401) << "no session";
}

}  // namespace
}  // namespace orv::testing
