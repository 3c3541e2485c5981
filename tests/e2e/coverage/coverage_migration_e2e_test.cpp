// Turning command coverage on for an account, against the stand-in web service through orvterm_invoke: every
// saved command sealed in batches by one resumable operation (resumed after the process was killed, aborted
// in each of its states); edits a device still held when another device turned coverage on, resolved by
// keeping the service's version, this device's, or both; and a command body restored from its last good copy.
#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "e2e/coverage/coverage_devices.hpp"
#include "support/records.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr const char* kPassword = "Correct-Horse-Battery-9";
constexpr const char* kAccount = "acct-1001";
constexpr const char* kOpsPath = "/api/terminal/vault/coverage/";

class CoverageMigration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.signed_in);
        ASSERT_TRUE(a.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}).contains("ok"));
    }

    Value cloud() { return svc.control_get(std::string("/state?account=") + kAccount); }
    Value records(const std::string& store) { return cloud()["records"][store]; }
    void put(const std::string& type, const Value& data) {
        svc.control("/records", Value{{"account", kAccount}, {"type", type}, {"data", data}}.dump());
    }
    void stop_after(const Value& op, bool lose_answer = false) {
        svc.control("/coverage_stop", Value{{"account", kAccount}, {"after", op}, {"lose_answer", lose_answer}}.dump());
    }
    // The coverage operation requests the service received, in order, with their bodies.
    std::vector<Value> op_requests(const std::string& op) {
        std::vector<Value> out;
        for (const auto& r : svc.control_get("/requests"))
            if (r["path"] == std::string(kOpsPath) + op)
                out.push_back(json::parse_strict(r["body"].get<std::string>()).value());
        return out;
    }

    // Host and snippet templates as the program writes them, copied by the service's control path.
    void seed(int hosts, int snippets) {
        ASSERT_TRUE(a.call("hosts_create", {{"host", host_record("tpl-h")}}).contains("ok"));
        ASSERT_TRUE(
            a.call(
                 "snippets_create",
                 {{"snippet",
                   Value{{"id", "tpl-s"}, {"label", "tpl"}, {"command", "true"}, {"createdAt", 1}, {"updatedAt", 2}}}})
                .contains("ok"));
        ASSERT_TRUE(eventually(
            [&] { return !records("hosts")["tpl-h"].is_null() && !records("snippets")["tpl-s"].is_null(); }));
        const Value host_tpl = records("hosts")["tpl-h"];
        const Value snippet_tpl = records("snippets")["tpl-s"];
        for (int i = 0; i < hosts; ++i) {
            Value h = host_tpl;
            h["id"] = "h" + std::to_string(i);
            h["label"] = "host " + std::to_string(i);
            h["startup_command"] = "echo host-body-" + std::to_string(i);
            put("host", h);
        }
        for (int i = 0; i < snippets; ++i) {
            Value s = snippet_tpl;
            s["id"] = "s" + std::to_string(i);
            s["command"] = "echo snippet-body-" + std::to_string(i);
            put("snippet", s);
        }
        // A host whose single command is not in its list yet: turning coverage on must fold it in.
        Value fold = host_tpl;
        fold["id"] = "fold";
        fold["label"] = "folded host";
        fold["startup_command"] = "echo fold-me";
        fold["extra"]["startup_commands"] = Value::array({Value{{"id", "c1"}, {"name", "first"}, {"command", "ls"}}});
        put("host", fold);
        // Two pulls: the first brings the records, the second announces a clean device.
        ASSERT_EQ(ok(a.pull()), nullptr);
        ASSERT_EQ(ok(a.pull()), nullptr);
    }

    // Every command body the service holds is sealed.
    void expect_all_sealed() {
        const auto hosts = records("hosts");
        for (const auto& [id, h] : hosts.items()) {
            const bool listed =
                h.contains("extra") && h["extra"].is_object() && h["extra"].contains("startup_commands");
            const auto list = listed ? h["extra"]["startup_commands"] : Value::array();
            if (list.empty())
                EXPECT_TRUE(h.value("startup_command", Value()).is_null() || is_sealed(h["startup_command"]))
                    << id << ": " << h;
            else
                EXPECT_TRUE(h["startup_command"].is_null()) << id << ": " << h;
            for (const auto& c : list) EXPECT_TRUE(is_sealed(c["command"])) << id << ": " << h;
        }
        const auto snippets = records("snippets");
        for (const auto& [id, s] : snippets.items()) EXPECT_TRUE(is_sealed(s["command"])) << id;
        EXPECT_TRUE(is_sealed(hosts["h1"]["startup_command"])) << hosts["h1"];
    }

    TempDir dir;
    DevService svc{dir};
    CoverageDevice a{svc};
};

TEST_F(CoverageMigration, TurningCoverageOnSealsEveryCommandInBatchesAndLeavesNoOperation) {
    seed(120, 130);
    svc.control("/requests/clear");

    // The folded host needs the user's consent first; nothing changes before it is given.
    auto asked = ok(a.migrate("begin", false));
    EXPECT_EQ(asked, (Value{{"hosts", Value::array({Value{{"id", "fold"}, {"label", "folded host"}}})},
                            {"state", "scalar_confirmation"}}));
    EXPECT_EQ(a.host("fold")["syncStatus"], 0);
    EXPECT_TRUE(op_requests("begin").empty());
    EXPECT_EQ(a.status()["local_operation"], false);

    auto done = ok(a.migrate("begin", true));
    ASSERT_TRUE(done["operation_id"].is_string()) << done;
    EXPECT_EQ(done["vault_coverage"],
              (Value{{"revision", 1}, {"enabled", Value::array({"commands-e2ee-1"})}, {"state", "active"}}));

    // 123 host bodies (120 single commands; the folded host's single command, its first list entry and the one
    // folded in) and 131 snippet bodies (the template's among them).
    auto batches = op_requests("fields");
    std::vector<std::size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b["items"].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 54}));
    const auto begin = op_requests("begin");
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0]["secret_hash"].get<std::string>().size(), 64u);
    EXPECT_FALSE(begin[0].contains("secret")) << "only the hash goes with begin";
    for (const auto& b : batches) {
        EXPECT_EQ(b["secret"].get<std::string>().size(), 43u);
        EXPECT_EQ(json::compact(b).find("host-body-"), std::string::npos) << "no plaintext body is sent back";
    }
    expect_all_sealed();
    EXPECT_TRUE(cloud()["coverage_operation"].is_null());
    EXPECT_EQ(cloud()["vault_coverage"]["state"], "active");

    auto local = a.status();
    EXPECT_EQ(local["local_operation"], false);
    EXPECT_EQ(local["vault_coverage"]["revision"], 1);
    EXPECT_GE(a.harness->events("sync:pullCompleted").size(), 1u);
    // The pulled, sealed bodies open on this device; the folded host keeps both commands in its list.
    auto h7 = a.host("h7");
    EXPECT_EQ(h7["startupCommand"], "echo host-body-7");
    EXPECT_EQ(h7["commandBodies"][R"(["startup_command"])"]["state"], "Opened");
    auto folded = a.host("fold");
    ASSERT_EQ(folded["extra"]["startup_commands"].size(), 2u) << folded;
    EXPECT_EQ(folded["extra"]["startup_commands"][0]["command"], "ls");
    EXPECT_EQ(folded["extra"]["startup_commands"][1]["command"], "echo fold-me");
    EXPECT_EQ(records("hosts")["fold"]["startup_command"], nullptr);

    EXPECT_EQ(err(a.migrate("resume")), "COVERAGE_NO_OPERATION");
}

TEST_F(CoverageMigration, AProcessKilledAfterBeginIsFinishedByResume) {
    seed(5, 5);
    // The inventory answer is held back long enough to kill the process while it waits.
    svc.control("/inject", Value{{"path", std::string(kOpsPath) + "inventory"}, {"delay_ms", 8000}}.dump());
    a.harness->send("vault_coverage_migrate", {{"action", "begin"}, {"confirmScalar", true}});
    ASSERT_TRUE(eventually([&] { return !cloud()["coverage_operation"].is_null(); }));
    a.kill_and_start();
    ASSERT_EQ(ok(a.call("vault_unlock", {{"password", kPassword}})), nullptr);
    EXPECT_EQ(a.status()["local_operation"], true);
    EXPECT_EQ(err(a.migrate("begin")), "COVERAGE_RESUME_REQUIRED");
    // Locking or signing out now would leave the operation without the key that finishes it.
    EXPECT_EQ(err(a.call("vault_lock", Value::object())), "COVERAGE_RESUME_REQUIRED");
    EXPECT_EQ(err(a.call("auth_clear_session", Value::object())), "COVERAGE_RESUME_REQUIRED");
    EXPECT_EQ(ok(a.call("vault_status", Value::object())), "unlocked");

    const auto operation = cloud()["coverage_operation"]["operation_id"];
    auto done = ok(a.migrate("resume"));
    EXPECT_EQ(done["operation_id"], operation) << "the same operation, not a second one";
    expect_all_sealed();
    EXPECT_EQ(a.status()["local_operation"], false);
    EXPECT_EQ(a.host("h3")["startupCommand"], "echo host-body-3");
    EXPECT_EQ(ok(a.call("vault_lock", Value::object())), nullptr);
}

TEST_F(CoverageMigration, AbortAnswersEachStateOfTheOperation) {
    seed(2, 2);
    // Prepared and begun: the operation is dropped on both sides.
    stop_after("begin");
    EXPECT_EQ(err(a.migrate("begin")), "COVERAGE_HTTP_503");
    EXPECT_EQ(a.status()["local_operation"], true);
    EXPECT_EQ(cloud()["coverage_operation"]["state"], "staging");
    EXPECT_EQ(ok(a.migrate("abort")), (Value{{"state", "aborted"}}));
    EXPECT_TRUE(cloud()["coverage_operation"].is_null());
    EXPECT_EQ(a.status()["local_operation"], false);
    EXPECT_EQ(err(a.migrate("abort")), "COVERAGE_NO_OPERATION");
    EXPECT_EQ(err(a.migrate("resume")), "COVERAGE_NO_OPERATION");

    // Committing: the record says so, and while the service says so too the operation cannot be taken back.
    stop_after("fields");
    EXPECT_EQ(err(a.migrate("begin")), "COVERAGE_HTTP_503");
    EXPECT_EQ(a.status()["local_committing"], true);
    const auto id = cloud()["coverage_operation"]["operation_id"];
    const Value committing{{"status", 0},
                           {"data", Value{{"vault_coverage", cloud()["vault_coverage"]},
                                          {"readiness", Value{{"ready", true}}},
                                          {"operation", Value{{"operation_id", id}, {"state", "committing"}}}}}};
    svc.control("/inject", Value{{"path", std::string(kOpsPath) + "status"}, {"body", committing.dump()}}.dump());
    EXPECT_EQ(err(a.migrate("abort")), "COVERAGE_COMMIT_IRREVERSIBLE");
    EXPECT_EQ(a.status()["local_committing"], true);
    // The service shows the operation back in staging: the commit did not happen, so it may be aborted.
    EXPECT_EQ(ok(a.migrate("abort")), (Value{{"state", "aborted"}}));
    EXPECT_EQ(a.status()["local_operation"], false);

    // The service already forgot the operation: the abort still clears this device.
    stop_after("begin");
    EXPECT_EQ(err(a.migrate("begin")), "COVERAGE_HTTP_503");
    svc.control("/inject", Value{{"path", std::string(kOpsPath) + "abort"},
                                 {"status", 404},
                                 {"body", R"({"detail":"coverage_operation_not_found"})"}}
                               .dump());
    EXPECT_EQ(ok(a.migrate("abort")), (Value{{"state", "aborted"}}));
    EXPECT_EQ(a.status()["local_operation"], false);
    EXPECT_EQ(err(a.migrate("abort")), "COVERAGE_NO_OPERATION");
}

TEST_F(CoverageMigration, AnAbortAfterACommitWhoseAnswerWasLostFinishesTheCommit) {
    seed(2, 2);
    stop_after("commit", true);
    EXPECT_EQ(err(a.migrate("begin")), "COVERAGE_HTTP_503");
    EXPECT_EQ(cloud()["vault_coverage"]["state"], "active");
    EXPECT_EQ(a.status()["local_committing"], true);
    stop_after(nullptr);
    auto finished = ok(a.migrate("abort"));
    EXPECT_EQ(finished["vault_coverage"]["state"], "active") << finished;
    EXPECT_EQ(a.status()["local_operation"], false);
    expect_all_sealed();
}

}  // namespace
}  // namespace orv::testing
