// The web view of the main window: the embedded page behind its own scheme, the navigation lock, the command
// channel from the page, and the events and channel messages to it. It knows the application only as its
// `ViewOwner`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "framework/acl.hpp"
#include "framework/api/entry.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/window.hpp"

namespace orv::framework {

// What the configuration thread builds before the window exists.
struct Context {
    WindowConfig window;
    std::string csp;
    const PermissionTable* permissions = nullptr;
    const AssetTable* assets = nullptr;
};

// What the view and its window hand to the application. Main thread.
class ViewOwner : public WindowHost {
public:
    // The page is ready, or a driver asks for the view: the window shows (once).
    virtual void show_main() = 0;
    // A command the page may call; `reply` may be called from any thread.
    virtual void on_command(std::string cmd, json::Value args, std::function<void(Result<json::Value>)> reply) = 0;
    // A link for the system's handler.
    virtual Status open_url(const std::string& url) = 0;
    virtual void on_load_changed(WebKitLoadEvent event) = 0;
    virtual void on_web_process_terminated(WebKitWebProcessTerminationReason reason) = 0;
    virtual bool on_delete_event() = 0;
    virtual void on_focus(bool in) = 0;
    virtual void on_view_close() = 0;
    virtual void on_window_destroyed() = 0;
};

struct ViewOptions {
    std::filesystem::path data_dir;
    // Started by WebKitWebDriver: the web context accepts an automation session.
    bool automation = false;
    std::optional<std::string> dev_server;
    // The owner's, filled before the window is built.
    const Context* context = nullptr;
};

class WebView {
public:
    WebView(ViewOwner& owner, ViewOptions options) : owner_(owner), options_(std::move(options)) {}

    // Builds the main window with its view and loads the first page.
    std::shared_ptr<WebWindow> build_window();
    // Events and channel messages to the page of the owner's main window.
    std::shared_ptr<EventSink> make_event_sink();
    ViewOwner& owner() const { return owner_; }

    // Used by the web view's signal handlers.
    void on_page_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_scheme_request(WebKitURISchemeRequest* request);
    void on_automation_started(WebKitAutomationSession* session);
    WebKitWebView* on_automation_create_view();

private:
    bool caller_is_local(WebKitWebView* view) const;

    ViewOwner& owner_;
    ViewOptions options_;
    WebKitWebContext* web_context_ = nullptr;
};

}  // namespace orv::framework
