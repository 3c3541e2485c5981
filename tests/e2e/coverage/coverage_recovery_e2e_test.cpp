// Two devices of one account against the stand-in web service: device A holds a host edit the service has not
// taken when device B turns command coverage on; A's next pull requires a recovery, and each of its three
// outcomes leaves the rows and pushes it promises without losing an edit. Then a command body that no longer
// opens is restored from its last good copy.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json.hpp"
#include "e2e/coverage/coverage_devices.hpp"
#include "support/records.hpp"

namespace orv::testing {
namespace {

using json::Value;

constexpr const char* kPassword = "Correct-Horse-Battery-9";
constexpr const char* kAccount = "acct-1001";
// commandBodies is indexed by the text of a JSON array holding the field name, so the key is this
// whole string with brackets and quotes, not the bare startup_command.
constexpr const char* kStartupKey = R"(["startup_command"])";

// Reads the account's state from the service itself, so a check on it shows what was really stored
// there and not what a device believes it pushed.
Value cloud(DevService& svc) { return svc.control_get(std::string("/state?account=") + kAccount); }

// One row of the parameter table. args goes unchanged to vault_coverage_resolve, while name
// selects the block of checks: "theirs" has its own, names starting with "mine" share one, and any
// other name falls through to the two-host checks. Renaming a row can therefore change what is
// checked.
struct Outcome {
    const char* name;
    Value args;
    // The service's copy carries an `extra` that is not an object (another writer's doing).
    bool their_extra_is_a_list = false;
};

// SetUp brings both devices to the same point for each parameter: the service holds a sealed h1
// with port 2222, and A holds an unsent label "mine" on the older h1. The test body then makes a
// single resolve call and compares both sides.
class CoverageRecovery : public ::testing::TestWithParam<Outcome> {
protected:
    // B, with the same vault, turns coverage on while A holds an edit of h1 that the service refuses; the
    // service's copy then gets a new port from B's side.
    void SetUp() override {
        ASSERT_TRUE(a.signed_in && b.signed_in);
        ASSERT_TRUE(a.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));
        Value h1 = host_record("h1");
        h1["startupCommand"] = "echo one";
        ASSERT_TRUE(a.call("hosts_create", {{"host", h1}}).contains("ok"));
        // B is given A's published meta below, so both devices unlock one vault with one password.
        // A vault created separately on B would not share A's keys.
        auto meta = ok(a.call("vault_publish_meta"));
        ASSERT_TRUE(eventually([&] { return !cloud(svc)["records"]["hosts"]["h1"].is_null(); }));
        ASSERT_EQ(ok(b.pull()), nullptr);
        ASSERT_EQ(ok(b.call("vault_unlock_with_cloud_meta",
                            {{"password", kPassword}, {"meta", meta}, {"timeoutMinutes", 0}})),
                  nullptr);
        // Two interleaved rounds, because a device's first pull brings the records and its second
        // reports it clean.
        for (auto* d : {&a, &b, &a, &b}) ASSERT_EQ(ok(d->pull()), nullptr);

        // B opens the operation while every device is ready; A's edit comes while the operation is staged.
        stop_after("begin");
        // The 503 is the expected result of the stop: begin has reached the service and the
        // operation stays staged, which leaves room for A's edit before B resumes.
        EXPECT_EQ(err(b.migrate("begin")), "COVERAGE_HTTP_503");
        // The refusal has to be in place before the edit is saved, otherwise the push could
        // succeed and A would have nothing left to recover.
        svc.control("/reject", Value{{"type", "host"}, {"id", "h1"}}.dump());
        auto edited = find_by_id(a.hosts(), "h1");
        edited.erase("commandBodies");
        edited["label"] = "mine";
        ASSERT_EQ(ok(a.call("hosts_update", {{"id", "h1"}, {"host", edited}})), nullptr);
        ASSERT_TRUE(eventually([&] { return a.harness->count("sync:pushDone") >= 1; }));
        // 1 marks a row whose change the service has not taken; the test expects 0 once the
        // recovery is resolved.
        ASSERT_EQ(find_by_id(a.hosts(), "h1")["syncStatus"], 1);

        // A null stop lifts the earlier one, so that resume can run through to the commit.
        stop_after(nullptr);
        auto done = b.migrate("resume");
        ASSERT_EQ(ok(done)["vault_coverage"]["state"], "active") << done;
        auto theirs = cloud(svc)["records"]["hosts"]["h1"];
        ASSERT_TRUE(is_sealed(theirs["startup_command"])) << theirs;
        // The port is changed on the service and the label on A, so the two edits touch different
        // fields and a merge can keep both.
        theirs["port"] = 2222;
        if (GetParam().their_extra_is_a_list) theirs["extra"] = Value::array({"from-another-writer"});
        theirs["updated_at"] = theirs["updated_at"].get<std::uint64_t>() + 1;
        svc.control("/records", Value{{"account", kAccount}, {"type", "host"}, {"data", theirs}}.dump());
        // Kept for comparison: resolving as "mine" must leave exactly this text on h1, while the
        // copy made by "both" must carry a different one.
        sealed_body = theirs["startup_command"];

        a.pull();
        ASSERT_EQ(a.status()["recovery_required"], true);
        // The refusal of h1 must be gone before the resolution, since keeping this device's
        // version pushes that very host.
        svc.control("/clear");
    }

    void stop_after(const Value& op) {
        svc.control("/coverage_stop", Value{{"account", kAccount}, {"after", op}}.dump());
    }

    // The order of these members matters: the service is built on the directory and the devices on
    // the service, and destruction runs in reverse, so the devices go first.
    TempDir dir;
    DevService svc{dir};
    CoverageDevice a{svc};
    CoverageDevice b{svc};
    Value sealed_body;
};

TEST_P(CoverageRecovery, EachResolutionGivesItsRowsAndPushesAndLosesNoEdit) {
    const auto& outcome = GetParam();
    svc.control("/requests/clear");
    ASSERT_EQ(ok(a.call("vault_coverage_resolve", outcome.args)), nullptr);

    // Both sides are read straight after the call with no waiting, so the resolution must have
    // finished its pushes and its pull before it answers.
    const auto server = cloud(svc)["records"]["hosts"];
    const auto local = a.hosts();
    const auto h1 = find_by_id(local, "h1");
    auto status = a.status();
    EXPECT_EQ(status["recovery_required"], false);
    EXPECT_EQ(status["pending_hosts"], Value::array());
    EXPECT_EQ(h1["syncStatus"], 0);
    EXPECT_EQ(h1["port"], 2222) << "the service's change survives every outcome";
    EXPECT_EQ(h1["startupCommand"], "echo one");
    EXPECT_EQ(h1["commandBodies"][kStartupKey]["state"], "Opened");
    EXPECT_TRUE(is_sealed(server["h1"]["startup_command"]));
    EXPECT_GE(a.harness->count("sync:pullCompleted"), 1u);

    const std::string name = outcome.name;
    if (name == "theirs") {
        EXPECT_EQ(server.size(), 1u);
        EXPECT_EQ(server["h1"]["label"], "web h1");
        EXPECT_EQ(h1["label"], "web h1");
        EXPECT_EQ(local.size(), 1u);
    } else if (name.starts_with("mine")) {
        EXPECT_EQ(server.size(), 1u);
        EXPECT_EQ(server["h1"]["label"], "mine");
        // Keeping mine is a merge by field and not an overwrite: the label comes from A's edit,
        // the port from the service's later change.
        EXPECT_EQ(server["h1"]["port"], 2222);
        EXPECT_EQ(server["h1"]["startup_command"], sealed_body) << "an unchanged body keeps the sealed text";
        EXPECT_EQ(h1["label"], "mine");
    } else {
        ASSERT_EQ(server.size(), 2u) << server;
        EXPECT_EQ(server["h1"]["label"], "web h1");
        EXPECT_EQ(h1["label"], "web h1");
        std::string fork_id;
        // With the size already asserted to be 2, the one id other than h1 is the new copy's.
        for (const auto& [id, rec] : server.items())
            if (id != "h1") fork_id = id;
        EXPECT_EQ(fork_id.size(), 36u);
        EXPECT_EQ(server[fork_id]["label"], "mine");
        EXPECT_TRUE(is_sealed(server[fork_id]["startup_command"]));
        EXPECT_NE(server[fork_id]["startup_command"], sealed_body) << "sealed anew for the new id";
        const auto fork = find_by_id(local, fork_id);
        EXPECT_EQ(fork["label"], "mine");
        EXPECT_EQ(fork["startupCommand"], "echo one") << "the copy's body opens under its new id";
    }
}

// The last argument turns each name into a test name suffix, so names must be unique and hold no
// spaces or punctuation. The fourth row repeats the arguments of "mine" with the list-shaped extra
// switched on.
INSTANTIATE_TEST_SUITE_P(Outcomes, CoverageRecovery,
                         ::testing::Values(Outcome{"theirs", Value{{"keepMine", false}}},
                                           Outcome{"mine", Value{{"keepMine", true}}},
                                           Outcome{"both", Value{{"keepMine", true}, {"keepBoth", true}}},
                                           Outcome{"mineOverAListExtra", Value{{"keepMine", true}}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoverageRestore, AnUnopenableBodyIsFilledFromItsLastGoodCopyAndPushed) {
    TempDir dir;
    DevService svc{dir};
    CoverageDevice a{svc};
    ASSERT_TRUE(a.signed_in);
    ASSERT_TRUE(a.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));
    // Coverage is switched on directly at the service, without a migration; the pull that follows
    // lets the device learn of it before the snippet is created.
    svc.control("/coverage", Value{{"account", kAccount}, {"active", true}}.dump());
    ASSERT_EQ(ok(a.pull()), nullptr);
    const Value snippet{{"id", "s1"}, {"label", "disk"}, {"command", "df -h /srv"}, {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(a.call("snippets_create", {{"snippet", snippet}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return !cloud(svc)["records"]["snippets"]["s1"].is_null(); }));
    ASSERT_EQ(ok(a.pull()), nullptr);

    struct Refusal {
        Value args;
        const char* error;
    };
    // The first row fails on the store name, which is matched with its case; the second is well
    // formed but has no copy to restore from.
    const std::vector<Refusal> refusals = {
        {Value{{"store", "Hosts"}, {"id", "s1"}}, "COVERAGE_INVALID_SHAPE"},
        {Value{{"store", "snippets"}, {"id", "s1"}}, "COMMAND_BODY_UNAVAILABLE"},  // nothing kept yet
    };
    for (const auto& r : refusals) EXPECT_EQ(err(a.call("vault_coverage_restore", r.args)), r.error) << r.args;

    // Another writer replaces the body with one this device's key does not open.
    auto damaged = cloud(svc)["records"]["snippets"]["s1"];
    damaged["command"] = "vault:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The label changes along with the body, so a restore that wrote back the device's whole old
    // record would show up as "disk".
    damaged["label"] = "disk, renamed there";
    damaged["updated_at"] = 9;
    svc.control("/records", Value{{"account", kAccount}, {"type", "snippet"}, {"data", damaged}}.dump());
    ASSERT_EQ(ok(a.pull()), nullptr);
    // The entry carries the label "disk" although the pulled record has been renamed.
    ASSERT_EQ(a.status()["recoverable_commands"],
              Value::array({Value{{"id", "s1"}, {"label", "disk"}, {"store", "snippets"}}}));

    // Earlier pulls may have raised this event too, so the restore is measured by the difference,
    // which must be exactly one.
    const auto completed = a.harness->count("sync:pullCompleted");
    ASSERT_EQ(ok(a.call("vault_coverage_restore", {{"store", "snippets"}, {"id", "s1"}})), nullptr);
    const auto restored = cloud(svc)["records"]["snippets"]["s1"];
    EXPECT_TRUE(is_sealed(restored["command"])) << restored;
    EXPECT_NE(restored["command"], damaged["command"]);
    EXPECT_EQ(restored["label"], "disk, renamed there") << "everything but the unreadable body stays the service's";
    // The damaged record was stamped 9, so the restored one must carry at least 10 to count as the
    // later write.
    EXPECT_GT(restored["updated_at"].get<std::uint64_t>(), 9u);
    EXPECT_EQ(a.status()["recoverable_commands"], Value::array());
    const auto listed = find_by_id(ok(a.call("snippets_get_all")), "s1");
    EXPECT_EQ(listed["command"], "df -h /srv");
    EXPECT_EQ(listed["commandBodies"][R"(["command"])"]["state"], "Opened");
    EXPECT_EQ(a.harness->count("sync:pullCompleted"), completed + 1);
    EXPECT_EQ(err(a.call("vault_coverage_restore", {{"store", "snippets"}, {"id", "s1"}})), "COMMAND_BODY_UNAVAILABLE")
        << "the last good copy is used up";
}

}  // namespace
}  // namespace orv::testing
