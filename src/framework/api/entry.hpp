// What the application hands the desktop layer: plain values and callables, gathered in one entry, so that
// the layer knows nothing of the commands, the services or the shell that fill them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "framework/api/desktop.hpp"
#include "framework/api/window.hpp"
#include "platform/clipboard.hpp"

namespace orv::framework {

// What the desktop layer lends the setup, once the window exists.
struct SetupEnv {
    std::function<void(std::function<void(const json::Value&)>)> listen_deep_links;
    std::function<void(std::function<bool(const WindowEvent&)>)> set_main_window_handler;
    std::function<bool()> taskbar_is_dark;
    std::shared_ptr<Desktop> desktop;
};

// The answer to one command; may be called from any thread, once.
using Respond = std::function<void(Result<json::Value>)>;

struct Entry {
    // The program's data directory: the web view's storage, the window state and the single-instance socket.
    std::filesystem::path data_dir;
    // A command from the page that passed the permission check.
    std::function<void(std::string name, json::Value args, Respond respond)> dispatch;
    // Events and channel messages for the page go to the sink while the window lives; null detaches it.
    std::function<void(std::shared_ptr<EventSink>)> attach_events;
    // Takes the desktop's clipboard for the clipboard commands, once the main loop is about to run.
    std::function<void(std::shared_ptr<clipboard::Backend>)> use_clipboard;
    // Runs once on the main thread after the window is built and before the main loop starts.
    std::function<void(WindowHost& windows, SetupEnv env)> setup;
    std::function<void(PageLoadPhase)> page_load;
    // The page's web process ended under it ("crashed", "exceeded_memory_limit" or "terminated_by_api");
    // the view stays blank until it is reloaded.
    std::function<void(std::string_view reason)> web_process_ended;
    // A second start handed over its command line (after the deep-link plugin took its link).
    std::function<void(WindowHost& windows, const std::vector<std::string>& argv, const std::string& cwd)>
        second_instance;
    // The program was asked to end: the teardown, before the main loop ends.
    std::function<void()> exit_requested;
    // The main loop has ended, asked to or not.
    std::function<void()> exit;
};

}  // namespace orv::framework
