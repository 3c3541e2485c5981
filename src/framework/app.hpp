// The desktop application: builds the plugins, the window and its web view, runs the entry's setup and the
// GTK main loop, and hands commands, page events and exit requests to the entry.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "framework/acl.hpp"
#include "framework/api/entry.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/deep_link.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/instance_socket.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace orv::framework {

struct Options {
    std::vector<std::string> argv;
    // Started by WebKitWebDriver: the web context accepts an automation session.
    bool automation = false;
    // The front end's development server (debug builds only).
    std::optional<std::string> dev_server;
    const AssetTable* assets = nullptr;
};

// Reads --automation and --dev-server from the command line; a release build ignores --dev-server.
Options parse_options(const std::vector<std::string>& argv);

// What the configuration thread builds before the window exists.
struct Context {
    WindowConfig window;
    std::string csp;
    const PermissionTable* permissions = nullptr;
    const AssetTable* assets = nullptr;
};

class AppDesktop;

class Application : public WindowHost {
public:
    Application(Entry entry, Options options);
    ~Application() override;

    // Registers the plugins, builds the window, runs setup and the main loop. The exit status of the program.
    int run();

    // True when this start only handed its command line to the running instance.
    bool handed_over() const { return handed_over_; }

    // WindowHost
    std::shared_ptr<MainWindow> window(std::string_view label) override;

    GlobalShortcut& shortcuts() { return shortcut_; }
    Tray& tray() { return tray_; }

    // Asks the program to end: the exit teardown runs, then the loop ends.
    void request_exit(int code);
    // The process is being ended from outside: the loop ends without an exit request.
    void quit_without_request();

    // Used by the web view's signal handlers.
    void on_page_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_scheme_request(WebKitURISchemeRequest* request);
    void on_load_changed(WebKitLoadEvent event);
    void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
    bool on_delete_event();
    void on_focus(bool in);
    void on_view_close();
    void on_window_destroyed();
    void on_automation_started(WebKitAutomationSession* session);
    WebKitWebView* on_automation_create_view();
    void on_second_start(std::vector<std::string> argv, std::string cwd);
    void accept_second_start();

private:
    // 11: plugins, in order. False when this start only hands its command line to the running instance.
    bool register_single_instance(int& exit_code);
    void register_deep_link();
    void register_notifications();
    Status build_context();
    void build_window();
    void run_setup();
    void show_main();
    Status open_url(const std::string& url);
    bool caller_is_local(WebKitWebView* view) const;
    std::shared_ptr<EventSink> make_event_sink();
    void call_plugin(const std::string& name, const json::Value& args, std::function<void(Result<json::Value>)> reply);

    Entry entry_;
    Options options_;
    Context context_;
    DeepLinks deep_links_;
    Tray tray_{tray_icon_dir()};
    GlobalShortcut shortcut_;
    std::shared_ptr<AppDesktop> desktop_;
    std::shared_ptr<WebWindow> main_;
    std::function<bool(const WindowEvent&)> window_handler_;
    GApplication* gapp_ = nullptr;
    std::unique_ptr<InstanceServer> instance_server_;
    guint instance_watch_ = 0;
    WebKitWebContext* web_context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool shown_ = false;
    bool handed_over_ = false;
    bool exiting_ = false;
    int exit_code_ = 0;
};

}  // namespace orv::framework
