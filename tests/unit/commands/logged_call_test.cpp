#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/logged_call.hpp"
#include "core/result.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

using commands::CallLines;
using commands::logged_await;
using commands::logged_call;

constexpr std::string_view kTarget = "orvantix_terminal::commands::test";

struct Case {
    const char* name;
    CallLines lines;
    bool succeeds;
    std::vector<std::string> logged;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"success", {"go id:1", "go failed id:1", "go ok id:1"}, true, {"INFO go id:1", "INFO go ok id:1"}},
        {"failure",
         {"go id:1", "go failed id:1", "go ok id:1"},
         false,
         {"INFO go id:1", "WARN go failed id:1 error:boom"}},
        {"no lines on success", {"", "go failed", ""}, true, {}},
        {"no failed line", {"go", "", "go ok"}, false, {"INFO go"}},
    };
    return all;
}

Result<int> outcome(bool succeeds) {
    if (succeeds) return 42;
    return fail("boom");
}

TEST(LoggedCall, WritesTheLinesAndReturnsTheOutcome) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto r = logged_call(kTarget, c.lines, [&] { return outcome(c.succeeds); });
        EXPECT_EQ(logs.lines(), c.logged);
        EXPECT_EQ(r, outcome(c.succeeds));
    }
}

rt::Task<Status> status_task(bool succeeds) {
    log::at(log::Level::Info, kTarget, "running");
    if (succeeds) co_return Status{};
    co_return fail("boom");
}

TEST(LoggedAwait, WritesTheLinesAroundTheTaskAndReturnsItsOutcome) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto r = rt::block_on(logged_await(kTarget, c.lines, status_task(c.succeeds)));
        // The task runs when awaited: its own line comes after the start line.
        auto expected = c.logged;
        expected.insert(c.lines.start.empty() ? expected.begin() : expected.begin() + 1, "INFO running");
        EXPECT_EQ(logs.lines(), expected);
        EXPECT_EQ(r.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(r.error(), "boom");
        }
    }
}

TEST(LoggedAwait, ReturnsAResultValueUnchanged) {
    LogCapture logs;
    auto task = []() -> rt::Task<Result<std::string>> { co_return std::string("value"); };
    const CallLines lines{"get", "get failed", "get ok"};
    auto r = rt::block_on(logged_await(kTarget, lines, task()));
    EXPECT_EQ(r, Result<std::string>("value"));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO get", "INFO get ok"}));
}

rt::Task<void> void_task() {
    log::at(log::Level::Info, kTarget, "running");
    co_return;
}

TEST(LoggedAwait, ATaskWithoutOutcomeLogsStartAndOk) {
    LogCapture logs;
    const CallLines lines{"stop", "", "stop ok"};
    rt::block_on(logged_await(kTarget, lines, void_task()));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO stop", "INFO running", "INFO stop ok"}));
}

// Records the target of every line.
class TargetCapture : public log::Sink {
public:
    TargetCapture() : override_(this) {}
    bool enabled(log::Level) const override { return true; }
    void log(const log::Record& r) override { targets.emplace_back(r.target); }
    std::vector<std::string> targets;

private:
    log::ScopedOverride override_;
};

TEST(LoggedCall, WritesUnderTheGivenTarget) {
    TargetCapture logs;
    const CallLines lines{"go", "go failed", "go ok"};
    logged_call(kTarget, lines, [] { return outcome(false); });
    rt::block_on(logged_await(kTarget, lines, status_task(true)));
    EXPECT_EQ(logs.targets, std::vector<std::string>(5, std::string(kTarget)));
}

}  // namespace
}  // namespace orv::testing
