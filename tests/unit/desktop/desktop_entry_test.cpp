// The entry the program hands the desktop layer: each callable reaches the part of the core it stands for.
#include <gtest/gtest.h>

#include <future>

#include "services/files/clipboard.hpp"
#include "shell/startup.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::framework;
using namespace std::chrono_literals;

namespace {

class RaisedWindow : public MainWindow {
public:
    int raised = 0;
    bool set_always_on_top(bool) override { return true; }
    std::optional<std::vector<ScreenRect>> available_monitors() override { return std::nullopt; }
    std::optional<ScreenRect> primary_monitor() override { return std::nullopt; }
    std::optional<ScreenPoint> outer_position() override { return std::nullopt; }
    std::optional<ScreenPoint> outer_size() override { return std::nullopt; }
    bool move_to(ScreenPoint) override { return true; }
    bool save_state_without_visibility() override { return true; }
    bool hide() override { return true; }
    void raise() override { ++raised; }
};

class OneWindow : public WindowHost {
public:
    std::shared_ptr<RaisedWindow> main = std::make_shared<RaisedWindow>();
    std::shared_ptr<MainWindow> window(std::string_view label) override {
        return label == kMainWindowLabel ? main : nullptr;
    }
};

class NoClipboard : public clipboard::Backend {
public:
    Status set_text(const std::string&) override { return {}; }
    Result<std::string> get_text() override { return std::string("fake"); }
    std::vector<std::string> get_files() override { return {}; }
    Result<clipboard::Image> get_image() override { return fail("none"); }
};

// The parts of a started core the entry reaches; the exit teardown skips the services, as after an update.
struct StartedCore {
    orv::testing::TempDir dir;
    Core core;
    StartedCore() {
        auto s = std::make_shared<AppState>();
        s->paths = std::make_shared<Paths>(dir.path());
        s->active_shares = std::make_shared<ActiveShares>();
        s->updater_cleaned_up = std::make_shared<std::atomic<bool>>(true);
        s->exit_requested = std::make_shared<std::atomic<bool>>(false);
        core.app.state = s;
        core.app.terminal_stream = std::make_shared<TerminalStream>();
        core.app.terminal_flow = std::make_shared<TerminalFlow>();
    }
};

Result<json::Value> dispatched(const framework::Entry& e, std::string name, json::Value args) {
    auto answer = std::make_shared<std::promise<Result<json::Value>>>();
    auto got = answer->get_future();
    e.dispatch(std::move(name), std::move(args), [answer](Result<json::Value> r) { answer->set_value(std::move(r)); });
    if (got.wait_for(5s) != std::future_status::ready) return fail("no answer");
    return got.get();
}

}  // namespace

TEST(ProgramEntry, CommandsReachTheDispatcherWithTheirArgumentsAndPageLoadsResumeTerminals) {
    StartedCore c;
    auto entry = desktop_entry(c.core);
    EXPECT_EQ(entry.data_dir, c.dir.path());
    c.core.app.terminal_flow->register_session("s1");

    auto paused = dispatched(entry, "terminal_flow_set_paused", {{"sessionId", "s1"}, {"paused", true}});
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_TRUE(paused->is_null());
    auto unknown = dispatched(entry, "no_such_command", json::Value::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Command no_such_command not found");

    orv::testing::LogCapture logs;
    entry.page_load(framework::PageLoadPhase::Finished);
    EXPECT_TRUE(logs.contains("[RendererWatchdog] page load event:Finished"));
    EXPECT_EQ(logs.count("[TerminalFlow] resumed all sessions"), 0u);
    entry.page_load(framework::PageLoadPhase::Started);
    EXPECT_TRUE(logs.contains("[RendererWatchdog] page load event:Started"));
    EXPECT_TRUE(logs.contains("[TerminalFlow] resumed all sessions count:1"));
    EXPECT_EQ(c.core.app.terminal_flow->resume_all(), 0u);
}

TEST(ProgramEntry, EventsClipboardAndSecondStartGoWhereTheCoreLooks) {
    StartedCore c;
    auto entry = desktop_entry(c.core);
    auto sink = std::make_shared<orv::testing::EventRecorder>();
    entry.attach_events(sink);
    c.core.app.handle.events->emit("window:focused", nullptr);
    entry.attach_events(nullptr);
    c.core.app.handle.events->emit("after:detach", nullptr);
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].name, "window:focused");

    auto board = std::make_shared<NoClipboard>();
    entry.use_clipboard(board);
    EXPECT_EQ(clipboard::backend(), board);

    OneWindow windows;
    orv::testing::LogCapture logs;
    entry.second_instance(windows, {"/bin/orv", "--flag"}, "/tmp");
    EXPECT_EQ(windows.main->raised, 1);
    EXPECT_TRUE(logs.contains(R"([Main] Single instance: new instance detected, argv: ["/bin/orv", "--flag"])"));
}

TEST(ProgramEntry, TheLoopEndAndTheExitRequestEachReachTheirOwnTeardown) {
    StartedCore c;
    auto entry = desktop_entry(c.core);
    orv::testing::LogCapture logs;
    entry.exit();
    EXPECT_FALSE(c.core.app.state->exit_requested->load());
    EXPECT_TRUE(logs.lines().empty());
    entry.exit_requested();
    EXPECT_TRUE(c.core.app.state->exit_requested->load());
    EXPECT_TRUE(logs.contains("[Main] ExitRequested — skip all cleanup (updater already cleaned up before restart)"));
}
