// Command coverage against the stand-in web service, through orvterm_invoke: the account's policy adopted
// by pulls (the not-adopted marker while the vault is locked, a lower revision refused), command bodies sealed
// on save and push and opened on read, the coverage status and flush, and the service's coverage errors as
// the codes the front end reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "e2e/coverage/coverage_devices.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

// Checks command coverage from both ends: what the device's commands answer, and what the service
// stores and was sent. SetUp opens a vault on the first device, set_coverage changes the policy at
// the service, and the device takes it up through a pull, a status or a flush. Saves are pushed in
// the background, so the tests poll the host's status, the service's records or the push events
// before they compare. Two files beside the account's database show the policy the device holds
// and whether it is still waiting to adopt it. Clearing the service's request log marks where the
// traffic under test begins.
constexpr const char* kPassword = "Correct-Horse-Battery-9";
constexpr const char* kAccount = "acct-1001";
constexpr const char* kSyncPath = "/api/terminal/sync";
constexpr const char* kStatusPath = "/api/terminal/vault/coverage/status";
// Compared with the file as text, so key order and spacing count as well as the values.
constexpr const char* kActiveFloor = R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})";
// Both commands hold a marker that is unlikely to occur elsewhere; the search of the request log
// repeats the markers literally, so they change together.
constexpr const char* kStartup = "echo startup-body-7f3a";
constexpr const char* kSnippetCommand = "df -h /srv/snippet-body-91c2";
// The keys of commandBodies are the text of a JSON array naming the field as the service spells
// it: startup_command here, startupCommand in the host itself.
constexpr const char* kStartupKey = R"(["startup_command"])";
constexpr const char* kCommandKey = R"(["command"])";

// A missing file gives an empty string, so a comparison with expected contents fails instead of
// throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Value host(const std::string& id, const std::string& startup = kStartup) {
    Value h{{"id", id},
            {"label", "web " + id},
            {"address", "192.0.2.7"},
            {"port", 22},
            {"createdAt", 1},
            {"updatedAt", 2},
            {"sshConfig", Value{{"port", 22}, {"username", "deploy"}}}};
    // An empty startup leaves the field out altogether; it is not sent as an empty command.
    if (!startup.empty()) h["startupCommand"] = startup;
    return h;
}

Value snippet(const std::string& id) {
    return Value{{"id", id}, {"label", "disk " + id}, {"command", kSnippetCommand}, {"createdAt", 1}, {"updatedAt", 2}};
}

// The signed-in account's own database file; the coverage files sit beside it.
fs::path database_file(const fs::path& data_dir) {
    // The first data.db found is taken, which is the right one as long as a single account has
    // signed in on this home.
    for (const auto& e : fs::recursive_directory_iterator(data_dir / "users"))
        if (e.path().filename() == "data.db") return e.path();
    return {};
}

class Coverage : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
        // sign-in and the vault.
        ASSERT_TRUE(s.account.has_value());
        ASSERT_TRUE(h.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));
    }

    void set_coverage(bool active) {
        // This changes the service's side alone; the device keeps the policy it holds until an
        // answer from the service brings the new one.
        s.svc.control("/coverage", Value{{"account", kAccount}, {"active", active}}.dump());
    }
    Value pull(InvokeDriver& d) { return d.call("sync_pull", {{"authToken", ""}}); }
    Value service_records(const std::string& store) {
        // Fetched anew on each call, so it can be polled; a record the service does not hold reads
        // as null.
        return s.svc.control_get(std::string("/state?account=") + kAccount)["records"][store];
    }
    // The suffix is added to the whole file name, giving data.db.vault-coverage beside data.db.
    fs::path floor_file() { return fs::path(database_file(s.data_dir()).string() + ".vault-coverage"); }
    fs::path marker() { return fs::path(database_file(s.data_dir()).string() + ".coverage-unadopted"); }

    // The sync requests the service received since the last clear, in order.
    std::vector<Value> sync_requests() {
        std::vector<Value> out;
        for (const auto& r : s.svc.control_get("/requests"))
            if (r["path"] == kSyncPath) out.push_back(r);
        return out;
    }
    // True when no action is anything but a pull, so a request with an empty action list counts as
    // well.
    static bool pull_only(const Value& request) {
        auto body = json::parse_strict(request["body"].get<std::string>()).value();
        for (const auto& a : body["actions"])
            if (a["action"] != "pull") return false;
        return true;
    }

    // Nothing for a host the device does not have, -1 for a row without a status. In these tests 0
    // is a host the service has taken and 1 is one still waiting to be sent.
    std::optional<std::int64_t> host_status(InvokeDriver& d, const std::string& id) {
        auto row = find_by_id(ok(d.call("hosts_get_all")), id);
        if (row.is_null()) return std::nullopt;
        return row.value("syncStatus", std::int64_t{-1});
    }

    // Declared before h, which binds to the harness inside it.
    SignedIn s;
    InvokeDriver& h = s.harness;
};

TEST_F(Coverage, APullAdoptsThePolicyTheMarkerWaitsForTheKeyAndALowerRevisionIsRefused) {
    ASSERT_EQ(ok(pull(h)), nullptr);
    EXPECT_FALSE(fs::exists(floor_file())) << "the disabled policy leaves no floor behind";

    set_coverage(true);
    ASSERT_EQ(ok(h.call("vault_lock")), nullptr);
    // The generation probe's pull answer is reconciled even though the pull itself waits for the vault.
    EXPECT_FALSE(pull(h).contains("ok"));
    // The policy is recorded even with the vault locked; the marker beside it says that the device
    // has yet to adopt it.
    EXPECT_EQ(read_file(floor_file()), kActiveFloor);
    EXPECT_EQ(read_file(marker()), "1");
    EXPECT_EQ(fs::status(marker()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(floor_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Cleared before the unlock: the generation check the unlock starts may send the first request itself.
    s.svc.control("/requests/clear");
    ASSERT_EQ(ok(h.call("vault_unlock", {{"password", kPassword}})), nullptr);
    ASSERT_EQ(ok(pull(h)), nullptr);
    EXPECT_FALSE(fs::exists(marker())) << "the unlocked pull adopted the policy";
    EXPECT_EQ(read_file(floor_file()), kActiveFloor);
    // The first request still went out marked; once the pull removed the marker the device is ready again.
    auto sent = sync_requests();
    // Two requests are needed for the first and the last to be different ones.
    ASSERT_GE(sent.size(), 2u);
    // An empty value means that the device does not announce itself ready; the header is sent all
    // the same.
    EXPECT_EQ(sent.front()["headers"]["ov-vault-ready"], "");
    EXPECT_EQ(sent.back()["headers"]["ov-vault-ready"], "commands-e2ee-1");

    set_coverage(false);
    // The time shows that the refused pull left the file alone, which equal contents could not
    // tell from a rewrite of the same text.
    const auto written = fs::last_write_time(floor_file());
    auto refused = pull(h);
    EXPECT_NE(err(refused).find("COVERAGE_DOWNGRADE_REJECTED"), std::string::npos) << refused;
    EXPECT_EQ(read_file(floor_file()), kActiveFloor);
    EXPECT_EQ(fs::last_write_time(floor_file()), written);
}

TEST_F(Coverage, CommandBodiesAreSealedOnSaveAndPushAndOpenOnlyWithTheKey) {
    set_coverage(true);
    // The policy has to be adopted before the saves, so that the bodies are sealed under it from
    // the start.
    ASSERT_EQ(ok(pull(h)), nullptr);
    s.svc.control("/requests/clear");
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host("h1")}})), nullptr);
    ASSERT_EQ(ok(h.call("snippets_create", {{"snippet", snippet("s1")}})), nullptr);
    // The host reports its own state, while the snippet is known to be settled once the service
    // holds it.
    ASSERT_TRUE(eventually([&] { return host_status(h, "h1") == 0 && !service_records("snippets")["s1"].is_null(); }));

    EXPECT_TRUE(is_sealed(service_records("hosts")["h1"]["startup_command"])) << service_records("hosts");
    EXPECT_TRUE(is_sealed(service_records("snippets")["s1"]["command"])) << service_records("snippets");
    // The whole log as one text, so headers and bodies are searched alike.
    auto log = s.svc.control_get("/requests").dump();
    EXPECT_EQ(log.find("startup-body-7f3a"), std::string::npos) << "the plaintext never reaches the wire";
    EXPECT_EQ(log.find("snippet-body-91c2"), std::string::npos);
    // Counted because the loop would also pass if nothing had been written; the host and the
    // snippet make at least two writes.
    std::size_t writes = 0;
    for (const auto& r : sync_requests()) {
        ASSERT_TRUE(r["headers"].contains("ov-vault-ready")) << r;
        if (pull_only(r)) continue;
        ++writes;
        EXPECT_EQ(r["headers"]["ov-vault-ready"], "") << "only pull-only requests announce readiness";
        // A write names the revision it was sealed under, here the 1 of kActiveFloor.
        EXPECT_EQ(json::parse_strict(r["body"].get<std::string>()).value()["coverage_revision"], 1) << r["body"];
    }
    EXPECT_GE(writes, 2u);

    auto shown = find_by_id(ok(h.call("hosts_get_all")), "h1");
    EXPECT_EQ(shown["startupCommand"], kStartup);
    // An opened body gives both forms: the readable command in its usual field and the sealed text
    // under raw.
    EXPECT_EQ(shown["commandBodies"][kStartupKey]["state"], "Opened");
    EXPECT_TRUE(is_sealed(shown["commandBodies"][kStartupKey]["raw"]));
    auto listed = find_by_id(ok(h.call("snippets_get_all")), "s1");
    EXPECT_EQ(listed["command"], kSnippetCommand);
    EXPECT_EQ(listed["commandBodies"][kCommandKey]["state"], "Opened");

    // Once the edits are settled and a pull has seen them, the device announces that it can take coverage.
    ASSERT_EQ(ok(pull(h)), nullptr);
    s.svc.control("/requests/clear");
    ASSERT_EQ(ok(pull(h)), nullptr);
    auto last = sync_requests();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back()["headers"]["ov-vault-ready"], "commands-e2ee-1");

    // A device without the key shows the bodies as locked, never as empty commands, and may not change them.
    SecondDevice b(s.svc, s.svc.env());
    ASSERT_TRUE(b.account.has_value());
    auto& hb = b.harness;
    // Asked before the second device pulls. It is already signed in but has not yet met the
    // policy, so the account still counts as ready; its pull below turns that around.
    EXPECT_EQ(ok(h.call("vault_coverage_status"))["readiness"]["ready"], true);
    ASSERT_EQ(ok(pull(hb)), nullptr);
    EXPECT_EQ(read_file(fs::path(database_file(b.data_dir()).string() + ".coverage-unadopted")), "1");
    // Without the key the other device announces no readiness, and the account's status names it.
    auto blocked = ok(h.call("vault_coverage_status"))["readiness"];
    EXPECT_EQ(blocked["ready"], false);
    EXPECT_EQ(blocked["blocking_devices"].size(), 1u) << blocked;
    auto locked = find_by_id(ok(hb.call("hosts_get_all")), "h1");
    // The command field carries a placeholder text, and the reason stands in commandBodies: Locked
    // means there is no key to try.
    EXPECT_EQ(locked["startupCommand"], "vault:unavailable");
    EXPECT_EQ(locked["commandBodies"][kStartupKey]["state"], "Locked");
    EXPECT_EQ(locked["commandBodies"][kStartupKey]["plaintext"], nullptr);
    auto locked_snippet = find_by_id(ok(hb.call("snippets_get_all")), "s1");
    EXPECT_EQ(locked_snippet["command"], "vault:unavailable");
    EXPECT_EQ(locked_snippet["commandBodies"][kCommandKey]["state"], "Locked");

    // The edit sends back the placeholder it was shown and drops commandBodies, so the device has
    // to notice by itself that the real body is one it cannot open.
    auto edited = locked;
    edited["label"] = "renamed on b";
    edited.erase("commandBodies");
    EXPECT_EQ(err(hb.call("hosts_update", {{"id", "h1"}, {"host", edited}})), "COMMAND_BODY_UNAVAILABLE")
        << "under coverage a body this device cannot open cannot be sealed again";
    // The refused edit left the stored body as it was: it still equals the sealed text the first
    // device shows.
    EXPECT_EQ(find_by_id(ok(hb.call("hosts_get_all")), "h1")["commandBodies"][kStartupKey]["raw"],
              shown["commandBodies"][kStartupKey]["raw"]);
    auto snippet_edit = locked_snippet;
    snippet_edit.erase("commandBodies");
    // Creating a snippet under an id that exists is held to the same rule as an update.
    EXPECT_EQ(err(hb.call("snippets_create", {{"snippet", snippet_edit}})), "COMMAND_BODY_UNAVAILABLE");
}

TEST_F(Coverage, AnEditOfAnotherFieldWithoutTheKeyKeepsTheSealedBody) {
    set_coverage(true);
    ASSERT_EQ(ok(pull(h)), nullptr);
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host("h1")}})), nullptr);
    ASSERT_TRUE(eventually([&] { return host_status(h, "h1") == 0; }));
    // Kept to compare with after the other device's edit; an equal text means that the body was
    // passed on and not sealed anew.
    const auto sealed = service_records("hosts")["h1"]["startup_command"];
    ASSERT_TRUE(is_sealed(sealed));

    // A device that never adopted coverage (the service went back to the disabled policy before it pulled).
    set_coverage(false);
    // Started after the policy was switched off, so its first pull brings the sealed body without
    // the coverage. That is the difference from the test above, where the same kind of edit is
    // refused.
    SecondDevice b(s.svc, s.svc.env());
    ASSERT_TRUE(b.account.has_value());
    auto& hb = b.harness;
    ASSERT_EQ(ok(pull(hb)), nullptr);
    auto shown = find_by_id(ok(hb.call("hosts_get_all")), "h1");
    ASSERT_EQ(shown["startupCommand"], "vault:unavailable");

    auto edited = shown;
    edited["label"] = "renamed on b";
    // Later than the 2 the host was created with, so the edit is the newer version.
    edited["updatedAt"] = 5;
    edited.erase("commandBodies");
    ASSERT_EQ(ok(hb.call("hosts_update", {{"id", "h1"}, {"host", edited}})), nullptr);
    // Waiting for the new label makes sure that the body compared next came with this edit and not
    // from the first push.
    ASSERT_TRUE(eventually([&] { return service_records("hosts")["h1"]["label"] == "renamed on b"; }));
    EXPECT_EQ(service_records("hosts")["h1"]["startup_command"], sealed) << "the placeholder never replaces the body";
    auto after = find_by_id(ok(hb.call("hosts_get_all")), "h1");
    EXPECT_EQ(after["commandBodies"][kStartupKey]["raw"], sealed);

    auto cleared = edited;
    // A missing field asks for the command to be removed, while the placeholder left in place
    // means that it is unchanged.
    cleared.erase("startupCommand");
    EXPECT_EQ(err(hb.call("hosts_update", {{"id", "h1"}, {"host", cleared}})), "COMMAND_BODY_UNAVAILABLE")
        << "a body that cannot be opened cannot be removed either";
}

TEST_F(Coverage, StatusJoinsTheServiceViewWithTheLocalStateAndFlushSendsWhatWaits) {
    set_coverage(true);
    // The account is ahead of this device: the status adopts the policy through a pull first.
    auto first = ok(h.call("vault_coverage_status"));
    EXPECT_EQ(first["vault_coverage"]["revision"], 1) << first;
    EXPECT_EQ(read_file(floor_file()), kActiveFloor);
    EXPECT_EQ(first["local_operation"], false);
    EXPECT_EQ(first["local_committing"], false);
    EXPECT_EQ(first["recovery_required"], false);
    EXPECT_EQ(first["pending_hosts"], Value::array());
    EXPECT_EQ(first["pending_snippets"], Value::array());
    EXPECT_EQ(first["recoverable_commands"], Value::array());
    EXPECT_TRUE(first["readiness"].contains("ready")) << first;

    // Pushes the service turns down leave the host and the snippet waiting; the status lists them and the
    // flush sends them once the service takes them (the snippet through the queue drain).
    s.svc.control("/reject", Value{{"type", "host"}, {"id", "h2"}}.dump());
    s.svc.control("/reject", Value{{"type", "snippet"}, {"id", "s2"}}.dump());
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host("h2")}})), nullptr);
    // The event also comes for a push the service turned down. Waiting for the first one keeps the
    // snippet's push apart from the host's, so the count of 2 below stands for both.
    ASSERT_TRUE(eventually([&] { return h.count("sync:pushDone") >= 1; }));
    ASSERT_EQ(ok(h.call("snippets_create", {{"snippet", snippet("s2")}})), nullptr);
    ASSERT_TRUE(eventually([&] { return h.count("sync:pushDone") >= 2; }));
    ASSERT_EQ(host_status(h, "h2"), 1);
    auto waiting = ok(h.call("vault_coverage_status"));
    EXPECT_EQ(waiting["pending_hosts"], Value::array({Value{{"deleted", false}, {"id", "h2"}, {"label", "web h2"}}}));
    EXPECT_EQ(waiting["pending_snippets"],
              Value::array({Value{{"deleted", false}, {"id", "s2"}, {"label", "disk s2"}}}));
    // One waiting record is enough to make the device not ready; it is ready again after the
    // flush, when both lists are empty.
    EXPECT_EQ(waiting["local_ready"], false);

    s.svc.control("/clear");
    // The results are read at once without polling, so the flush has to have sent everything by
    // the time it answers.
    ASSERT_EQ(ok(h.call("vault_coverage_flush")), nullptr);
    EXPECT_EQ(host_status(h, "h2"), 0);
    EXPECT_TRUE(is_sealed(service_records("hosts")["h2"]["startup_command"]));
    EXPECT_TRUE(is_sealed(service_records("snippets")["s2"]["command"]));
    auto flushed = ok(h.call("vault_coverage_status"));
    EXPECT_EQ(flushed["pending_hosts"], Value::array());
    EXPECT_EQ(flushed["pending_snippets"], Value::array());
    EXPECT_EQ(flushed["local_ready"], true) << flushed;

    ASSERT_EQ(ok(h.call("vault_lock")), nullptr);
    auto locked = ok(h.call("vault_coverage_status"));
    EXPECT_EQ(locked["local_operation"], false);
    EXPECT_EQ(locked["local_ready"], false);
    EXPECT_EQ(locked["recovery_required"], false);
    EXPECT_EQ(locked["pending_hosts"], Value::array());
    // With the vault locked the status has a shorter form: these fields are absent, which a reader
    // must not take for empty lists.
    EXPECT_FALSE(locked.contains("pending_snippets"));
    EXPECT_FALSE(locked.contains("local_committing"));
    EXPECT_FALSE(locked.contains("recoverable_commands"));
}

TEST_F(Coverage, AFlushAfterCoverageMovedUnderAPendingEditWaitsForTheRecovery) {
    s.svc.control("/reject", Value{{"type", "host"}, {"id", "h3"}}.dump());
    ASSERT_EQ(ok(h.call("hosts_create", {{"host", host("h3")}})), nullptr);
    // The refused push has to be over before the rejection is lifted, or it could still deliver
    // the host and leave nothing pending.
    ASSERT_TRUE(eventually([&] { return h.count("sync:pushDone") >= 1; }));
    ASSERT_EQ(host_status(h, "h3"), 1);

    s.svc.control("/clear");
    set_coverage(true);
    // The edit was saved under the disabled policy and the policy moved before it was sent. The
    // flush takes up the new policy, as the floor file shows, but holds the edit back.
    EXPECT_EQ(err(h.call("vault_coverage_flush")), "COVERAGE_RECOVERY_REQUIRED");
    EXPECT_EQ(read_file(floor_file()), kActiveFloor);
    auto status = ok(h.call("vault_coverage_status"));
    EXPECT_EQ(status["recovery_required"], true);
    EXPECT_TRUE(service_records("hosts")["h3"].is_null()) << "the parked edit was not sent";
}

TEST_F(Coverage, APulledBodyThatNoLongerOpensKeepsTheLastGoodCopyForARestore) {
    ASSERT_EQ(ok(h.call("snippets_create", {{"snippet", snippet("s1")}})), nullptr);
    ASSERT_TRUE(eventually([&] { return !service_records("snippets")["s1"].is_null(); }));
    // This pull comes while the body still opens, so the device has seen a good copy before the
    // damaged one arrives.
    ASSERT_EQ(ok(pull(h)), nullptr);
    EXPECT_EQ(ok(h.call("vault_coverage_status"))["recoverable_commands"], Value::array());

    // Another writer replaces the command with a body this device's key does not open.
    auto damaged = service_records("snippets")["s1"];
    damaged["command"] = "vault:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // Later than the 2 the snippet was created with, so the damaged record counts as the newer
    // one.
    damaged["updated_at"] = 9;
    ASSERT_EQ(
        ok(h.call("sync_push",
                  {{"actions", Value::array({Value{{"action", "upsert"}, {"type", "snippet"}, {"data", damaged}}})},
                   {"authToken", ""}})),
        nullptr);
    ASSERT_EQ(ok(pull(h)), nullptr);
    auto listed = find_by_id(ok(h.call("snippets_get_all")), "s1");
    // Unlike Locked, this state means that a key was there and the body did not open with it.
    EXPECT_EQ(listed["commandBodies"][kCommandKey]["state"], "AuthenticationFailed");
    EXPECT_EQ(listed["command"], "vault:unavailable");
    // The entry names the store as well as the id, so a restore can tell which kind of record it
    // belongs to.
    EXPECT_EQ(ok(h.call("vault_coverage_status"))["recoverable_commands"],
              Value::array({Value{{"id", "s1"}, {"label", "disk s1"}, {"store", "snippets"}}}));
}

TEST_F(Coverage, TheServicesCoverageErrorsArriveAsTheirCodes) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // A known code is taken from detail or message. A detail that is not text hides a good
    // message, so the third case falls back to the HTTP status. A body that is not JSON gives an
    // invalid response even with a 409, as does a 200 whose status is 1. An active policy that
    // enables nothing is well formed but unsupported.
    const std::vector<Case> cases = {
        {409, R"({"detail":"vault_coverage_busy"})", "vault_coverage_busy"},
        {409, R"({"message":"vault_coverage_devices_not_ready"})", "vault_coverage_devices_not_ready"},
        {409, R"({"detail":5,"message":"vault_coverage_busy"})", "COVERAGE_HTTP_409"},
        {503, "{}", "COVERAGE_HTTP_503"},
        {409, "not json", "COVERAGE_INVALID_RESPONSE"},
        {200, R"({"status":1,"data":{}})", "COVERAGE_INVALID_RESPONSE"},
        {200, R"({"status":0,"data":{"vault_coverage":{"revision":2,"enabled":[],"state":"active"}}})",
         "COVERAGE_UNSUPPORTED"},
    };
    for (const auto& c : cases) {
        // One answer is queued for one call, so the cases do not run into each other.
        s.svc.control("/inject", Value{{"path", kStatusPath}, {"status", c.status}, {"body", c.body}}.dump());
        EXPECT_EQ(err(h.call("vault_coverage_status")), c.error) << c.body;
    }

    // The service's own refusals of a changing batch under coverage reach the user as the sync errors.
    set_coverage(true);
    // The test never creates s9, and a delete carries no command body, so the refusals below come
    // from the injected answers and not from the batch.
    const Value drop = Value::array({Value{{"action", "delete"}, {"type", "snippet"}, {"id", "s9"}}});
    // The first two refusals have sentences of their own, while the third falls back to the
    // general text with its HTTP status.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"status":409,"detail":"vault_coverage_changed"})",
         "Vault command coverage changed; preserve local edits and refresh before retrying"},
        {R"({"status":409,"detail":"vault_coverage_busy"})", "Vault password change in progress — retry later"},
        {R"({"status":400,"detail":"vault_coverage_ciphertext_required"})", "Rejected by server validation: HTTP 400"},
    };
    for (const auto& [body, text] : refusals) {
        // The push probes the generation first: that pull is answered normally, the write is refused.
        s.svc.control("/inject", Value{{"path", kSyncPath}, {"delay_ms", 1}}.dump());
        // Queued second so that it meets the write; the other way round it would refuse the probe.
        // The HTTP status is read off the body: the third one contains "400" and is sent as 400,
        // the others as 409.
        s.svc.control(
            "/inject",
            Value{{"path", kSyncPath}, {"status", body.find("400") == std::string::npos ? 409 : 400}, {"body", body}}
                .dump());
        EXPECT_EQ(err(h.call("sync_push", {{"actions", drop}, {"authToken", ""}})), text) << body;
    }
    // The injected answers are used up by now, so the same batch reaches the service itself.
    EXPECT_EQ(ok(h.call("sync_push", {{"actions", drop}, {"authToken", ""}})), nullptr)
        << "the adopted revision goes with the write, and the service takes it";
}

}  // namespace
}  // namespace orv::testing
