// The automatic sync's cycle: the order of its steps and what each failure does to the rest.
#include <gtest/gtest.h>

#include <cstdlib>

#include "flows/auto_sync.hpp"
#include "support/log_capture.hpp"
#include "unit/auth/auth_fixture.hpp"

namespace orv::testing {
namespace {

Host pending(const std::string& id, std::int64_t status) {
    Host h;
    h.id = id;
    h.sync_status = status;
    return h;
}

// Every step records its name; `fail` names the steps that fail.
struct Recorder {
    std::vector<std::string> calls;
    std::set<std::string> fail;
    std::uint64_t pending_count = 0;
    bool signed_in = true;
    std::vector<Host> hosts;

    SyncStatus outcome(const std::string& step) {
        calls.push_back(step);
        if (fail.contains(step)) return sync_fail(SyncError::Kind::ServerError, step + " broke");
        return {};
    }

    auto_sync::CycleOps ops() {
        auto_sync::CycleOps o;
        o.signed_in = [this] { return signed_in; };
        o.token = [] { return std::string("session_id=s"); };
        o.probe = [this]() -> rt::Task<SyncStatus> { co_return outcome("probe"); };
        o.gate = [this]() -> rt::Task<SyncStatus> { co_return outcome("gate"); };
        o.pending_hosts = [this]() -> Result<std::vector<Host>> { return hosts; };
        o.push = [this](SyncAction action, std::string) -> rt::Task<SyncStatus> {
            const auto* del = std::get_if<SyncAction::Delete>(&action.action);
            const auto* up = std::get_if<SyncAction::Upsert>(&action.action);
            std::string id = del ? del->id : std::get<WireHost>(up->data.record).id;
            co_return outcome(std::string(del ? "delete:" : "upsert:") + id);
        };
        o.settle = [this](const Host& h) -> Status {
            calls.push_back("settle:" + h.id);
            return {};
        };
        o.drain_queues = [this]() -> rt::Task<Status> {
            auto st = outcome("drain");
            if (!st) co_return orv::fail(st.error().display());
            co_return Status{};
        };
        o.sync_notes = [this](std::string) -> rt::Task<SyncStatus> { co_return outcome("notes"); };
        o.pending_count = [this] { return pending_count; };
        o.pull = [this](std::string) -> rt::Task<SyncStatus> { co_return outcome("pull"); };
        o.user_settings = []() -> Result<std::map<std::string, std::string>> {
            return std::map<std::string, std::string>{{"theme", "dark"}};
        };
        o.emit = [this](std::string_view event, const json::Value&) { calls.push_back(std::string(event)); };
        return o;
    }
};

using Calls = std::vector<std::string>;

TEST(AutoSyncCycle, StepsRunInOrderAndOneHostFailureSkipsOnlyThatHost) {
    LogCapture logs;
    Recorder r;
    r.hosts = {pending("h1", 1), pending("h2", 1), pending("h3", 2)};
    r.fail = {"upsert:h2"};
    auto ops = r.ops();
    EXPECT_EQ(run(auto_sync::run_cycle(ops)), std::nullopt);
    EXPECT_EQ(r.calls, (Calls{"probe", "gate", "upsert:h1", "settle:h1", "upsert:h2", "delete:h3", "settle:h3", "drain",
                              "notes", "pull", "sync:pullCompleted", "settings:changed"}));
    EXPECT_TRUE(logs.contains("INFO [AutoSync] Re-pushing 3 pending host(s)"));
    EXPECT_TRUE(logs.contains("WARN [AutoSync] Re-push failed host:h2 error:Server error: upsert:h2 broke"));
    EXPECT_TRUE(logs.contains("INFO [AutoSync] Re-push ok host:h3 is_delete:true"));
}

TEST(AutoSyncCycle, WhatEachFailureEnds) {
    struct Case {
        std::string name;
        std::set<std::string> fail;
        std::uint64_t pending_count;
        Calls calls;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"probe", {"probe"}, 0, {"probe"}, "Server error: probe broke"},
        {"gate", {"gate"}, 0, {"probe", "gate"}, "Server error: gate broke"},
        {"queues and notes go on",
         {"drain", "notes"},
         0,
         {"probe", "gate", "drain", "notes", "pull", "sync:pullCompleted", "settings:changed"},
         std::nullopt},
        {"pending changes skip the pull", {}, 1, {"probe", "gate", "drain", "notes"}, std::nullopt},
        {"pull", {"pull"}, 0, {"probe", "gate", "drain", "notes", "pull"}, "Server error: pull broke"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        Recorder r;
        r.fail = c.fail;
        r.pending_count = c.pending_count;
        auto ops = r.ops();
        EXPECT_EQ(run(auto_sync::run_cycle(ops)), c.error) << c.name;
        EXPECT_EQ(r.calls, c.calls) << c.name;
        if (c.error) {
            EXPECT_TRUE(logs.contains("WARN [AutoSync] Error: " + *c.error)) << c.name;
        }
    }
    LogCapture logs;
    Recorder r;
    r.fail = {"pull"};
    auto ops = r.ops();
    (void)run(auto_sync::run_cycle(ops));
    EXPECT_TRUE(logs.contains("WARN [AutoSync] Pull failed: Server error: pull broke"));
}

TEST(AutoSyncCycle, ACycleEndedByTheLockedVaultLeavesItsPullOwedToTheNextUnlock) {
    LogCapture logs;
    (void)auto_sync::take_pull_waiting_for_key();
    struct Case {
        std::string name;
        std::string failing;
        bool owed;
    };
    const std::vector<Case> cases = {
        {"pull on the locked database", "pull", true},
        {"probe on the locked database", "probe", true},
        {"pull that fails otherwise", "", false},
        {"cycle that pulled", "-", false},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto ops = r.ops();
        if (c.failing == "") r.fail = {"pull"};
        if (c.failing == "pull" || c.failing == "probe") {
            auto step = c.failing;
            auto locked = []() -> rt::Task<SyncStatus> {
                co_return sync_fail(SyncError::Kind::InvalidRequest,
                                    "pending-hosts probe failed (file is not a database), pull deferred");
            };
            if (step == "pull")
                ops.pull = [locked](std::string) { return locked(); };
            else
                ops.probe = locked;
        }
        (void)run(auto_sync::run_cycle(ops));
        EXPECT_EQ(auto_sync::take_pull_waiting_for_key(), c.owed) << c.name;
        // Taken once: a second unlock owes nothing.
        EXPECT_FALSE(auto_sync::take_pull_waiting_for_key()) << c.name;
    }
    // A later cycle that pulled settles what an earlier one left.
    Recorder r;
    auto ops = r.ops();
    ops.pull = [](std::string) -> rt::Task<SyncStatus> {
        co_return sync_fail(SyncError::Kind::InvalidRequest, "file is not a database");
    };
    (void)run(auto_sync::run_cycle(ops));
    Recorder ok;
    (void)run(auto_sync::run_cycle(ok.ops()));
    EXPECT_FALSE(auto_sync::take_pull_waiting_for_key());
}

TEST(AutoSyncCycle, SignedOutRunsNothing) {
    LogCapture logs;
    Recorder r;
    r.signed_in = false;
    auto ops = r.ops();
    EXPECT_EQ(run(auto_sync::run_cycle(ops)), std::nullopt);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_FALSE(logs.contains("[AutoSync]"));
}

TEST(AutoSyncCycle, TheTestIntervalReplacesTheDefaultOnlyWhenPositive) {
    const std::vector<std::pair<const char*, rt::Duration>> cases = {{"250", std::chrono::milliseconds(250)},
                                                                     {"0", auto_sync::kInterval},
                                                                     {"-5", auto_sync::kInterval},
                                                                     {"12x", auto_sync::kInterval},
                                                                     {"", auto_sync::kInterval}};
    for (const auto& [text, expected] : cases) {
        ::setenv("ORVTERMINAL_TEST_SYNC_INTERVAL_MS", text, 1);
        EXPECT_EQ(auto_sync::interval_from_env(), expected) << text;
    }
    ::unsetenv("ORVTERMINAL_TEST_SYNC_INTERVAL_MS");
    EXPECT_EQ(auto_sync::interval_from_env(), auto_sync::kInterval);
}

}  // namespace
}  // namespace orv::testing
