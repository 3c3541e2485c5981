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
#include "framework/webview.hpp"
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

class AppDesktop;

class Application : public ViewOwner {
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

    // ViewOwner
    void show_main() override;
    void on_command(std::string cmd, json::Value args, std::function<void(Result<json::Value>)> reply) override;
    Status open_url(const std::string& url) override;
    void on_load_changed(WebKitLoadEvent event) override;
    void on_web_process_terminated(WebKitWebProcessTerminationReason reason) override;
    bool on_delete_event() override;
    void on_focus(bool in) override;
    void on_view_close() override;
    void on_window_destroyed() override;

    void on_second_start(std::vector<std::string> argv, std::string cwd);
    void accept_second_start();

private:
    // 11: plugins, in order. False when this start only hands its command line to the running instance.
    bool register_single_instance(int& exit_code);
    void register_deep_link();
    void register_notifications();
    Status build_context();
    void run_setup();
    void call_plugin(const std::string& name, const json::Value& args, std::function<void(Result<json::Value>)> reply);

    Entry entry_;
    Options options_;
    Context context_;
    WebView view_{*this, ViewOptions{entry_.data_dir, options_.automation, options_.dev_server, &context_}};
    DeepLinks deep_links_;
    Tray tray_{tray_icon_dir()};
    GlobalShortcut shortcut_;
    std::shared_ptr<AppDesktop> desktop_;
    std::shared_ptr<WebWindow> main_;
    std::function<bool(const WindowEvent&)> window_handler_;
    GApplication* gapp_ = nullptr;
    std::unique_ptr<InstanceServer> instance_server_;
    guint instance_watch_ = 0;
    GMainLoop* loop_ = nullptr;
    bool shown_ = false;
    bool handed_over_ = false;
    bool exiting_ = false;
    int exit_code_ = 0;
};

}  // namespace orv::framework
