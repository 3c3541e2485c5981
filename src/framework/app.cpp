#include "framework/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "filelog/filelog.hpp"
#include "filelog/log.hpp"
#include "framework/clipboard_gtk.hpp"
#include "framework/main_thread.hpp"
#include "framework/theme.hpp"

namespace orv::framework {

namespace {

std::filesystem::path own_executable() {
    char buf[PATH_MAX];
    auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

struct ContextJob {
    Application* app;
    Status result;
    std::function<Status()> body;
};

void* run_context_job(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    job->result = job->body();
    return nullptr;
}

}  // namespace

// The desktop as the application holds it: every window operation is carried to the main thread, and
// nothing runs there once the main loop has ended.
class AppDesktop : public Desktop {
public:
    explicit AppDesktop(Application& app) : app_(app), main_thread_(std::this_thread::get_id()) {}

    bool on_main(std::function<void(WindowHost&)> fn) override {
        if (std::this_thread::get_id() == main_thread_) {
            if (!alive_) return false;
            fn(app_);
            return true;
        }
        struct Job {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            bool ran = false;
        };
        auto job = std::make_shared<Job>();
        // `fn` stays the caller's: the caller waits until it has run, or until the loop is gone (and with it
        // any chance that it runs).
        post_to_main([this, job, &fn] {
            bool run = alive_;
            if (run) fn(app_);
            std::lock_guard l(job->m);
            job->done = true;
            job->ran = run;
            job->cv.notify_all();
        });
        std::unique_lock l(job->m);
        while (!job->done) {
            if (!alive_) return false;
            job->cv.wait_for(l, std::chrono::milliseconds(100));
        }
        return job->ran;
    }

    GlobalShortcuts& shortcuts() override { return app_.shortcuts(); }
    TrayHost& tray() override { return app_.tray(); }
    bool taskbar_is_dark() override { return framework::taskbar_is_dark(); }

    void request_exit(int code) override {
        on_main([code](WindowHost& w) { static_cast<Application&>(w).request_exit(code); });
    }

    // Main thread, once the loop has ended.
    void close() { alive_ = false; }

private:
    Application& app_;
    std::thread::id main_thread_;
    std::atomic<bool> alive_{true};
};

Options parse_options(const std::vector<std::string>& argv) {
    Options o;
    o.argv = argv;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--automation") o.automation = true;
        if (argv[i] == "--dev-server" && dev_server_allowed()) o.dev_server = std::string(kDevServerUrl);
    }
    return o;
}

Application::Application(Entry entry, Options options) : entry_(std::move(entry)), options_(std::move(options)) {}

Application::~Application() {
    if (instance_watch_) g_source_remove(instance_watch_);
    if (gapp_) g_object_unref(gapp_);
    if (loop_) g_main_loop_unref(loop_);
}

std::shared_ptr<MainWindow> Application::window(std::string_view label) {
    if (main_ && !main_->destroyed() && label == main_->label()) return main_;
    return nullptr;
}

int Application::run() {
    // 11. Plugins, in their order.
    int exit_code = 0;
    if (!register_single_instance(exit_code)) {
        handed_over_ = true;
        return exit_code;
    }
    register_deep_link();
    // Opener: its link-click handling lives in the web view's navigation policy. Dialog: nothing to set up.
    // Updater: arrives with the updater service. Global shortcut: registered on request only.
    register_notifications();
    // Window state: restored when the window is built.

    // 12. The application states and 13. the hooks (page load, setup, command dispatcher) came with the entry.

    // 14. The configuration, on a thread with an 8 MiB stack.
    ContextJob job{this, {}, [this] { return build_context(); }};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, run_context_job, &job) != 0) {
        pthread_attr_destroy(&attr);
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 1;
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "error while building the application: %s\n", job.result.error().c_str());
        return 1;
    }

    // 15. Build: the window and its web view, then the setup hook.
    loop_ = g_main_loop_new(nullptr, FALSE);
    entry_.attach_events(view_.make_event_sink());
    entry_.use_clipboard(gtk_clipboard());
    main_ = view_.build_window();
    desktop_ = std::make_shared<AppDesktop>(*this);
    run_setup();

    // 16. Run.
    g_main_loop_run(loop_);
    desktop_->close();
    shortcut_.unregister_all();

    // The loop ended: the reduced teardown when nobody asked the program to end.
    entry_.exit();
    entry_.attach_events(nullptr);
    main_.reset();
    return exit_code_;
}

void Application::register_deep_link() {
    if (auto link = deep_link_in_args(options_.argv, kDeepLinkScheme)) deep_links_.set_current(*link);
    if (options_.automation) return;
    auto registered = register_scheme_handler(applications_dir(), own_executable());
    if (!registered)
        log::warn("[DeepLink] scheme registration failed error:{}", registered.error());
    else if (*registered)
        log::info("[DeepLink] registered scheme:{}", kDeepLinkScheme);
}

Status Application::build_context() {
    context_.window = WindowConfig{};
    context_.permissions = &PermissionTable::builtin();
    context_.assets = options_.assets;
    if (!context_.assets) return fail("no embedded front end");
    if (!context_.assets->get(std::string(kEntryKey))) return fail("the embedded front end has no index.html");
    context_.csp = content_security_policy(default_service_settings(), context_.assets->script_hashes());
    return {};
}

void Application::run_setup() {
    SetupEnv env;
    env.listen_deep_links = [this](std::function<void(const json::Value&)> l) { deep_links_.listen(std::move(l)); };
    env.set_main_window_handler = [this](std::function<bool(const WindowEvent&)> h) { window_handler_ = std::move(h); };
    env.taskbar_is_dark = [] { return taskbar_is_dark(); };
    env.desktop = desktop_;
    entry_.setup(*this, std::move(env));
}

void Application::show_main() {
    if (shown_ || !main_ || main_->destroyed()) return;
    shown_ = true;
    main_->show();
}

void Application::request_exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    if (main_ && !main_->destroyed()) main_->save_state_without_visibility();
    entry_.exit_requested();
    if (loop_) g_main_loop_quit(loop_);
}

void Application::quit_without_request() {
    if (exiting_) return;
    exiting_ = true;
    if (main_ && !main_->destroyed()) main_->save_state_without_visibility();
    if (loop_) g_main_loop_quit(loop_);
}

bool Application::on_delete_event() {
    WindowEvent e{WindowEventKind::CloseRequested, false};
    if (window_handler_ && window_handler_(e)) return true;
    main_->save_state_without_visibility();
    return false;
}

void Application::on_window_destroyed() {
    if (main_) main_->on_destroyed();
    // The last window is gone: the program ends as on an exit request.
    request_exit(0);
}

void Application::on_focus(bool in) {
    if (window_handler_) window_handler_(WindowEvent{WindowEventKind::Focused, in});
}

void Application::on_view_close() {
    if (!main_ || main_->destroyed()) return;
    // Under automation the driver closes its browsing context; otherwise this is the page closing the window,
    // which goes the way of a user's close.
    if (!options_.automation && on_delete_event()) return;
    gtk_widget_destroy(GTK_WIDGET(main_->gtk()));
}

void Application::on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) entry_.page_load(PageLoadPhase::Started);
    if (event == WEBKIT_LOAD_FINISHED) {
        entry_.page_load(PageLoadPhase::Finished);
        show_main();
    }
}

void Application::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
    std::string_view text = "crashed";
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) text = "exceeded_memory_limit";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) text = "terminated_by_api";
    if (entry_.web_process_ended) entry_.web_process_ended(text);
}

void Application::on_command(std::string cmd, json::Value args, std::function<void(Result<json::Value>)> reply) {
    if (cmd.starts_with("plugin:")) return call_plugin(cmd, args, std::move(reply));
    entry_.dispatch(cmd, std::move(args), std::move(reply));
}

void Application::on_second_start(std::vector<std::string> argv, std::string cwd) {
    // The deep-link plugin looks first: the program path and exactly one link of the scheme.
    if (auto link = deep_link_in_args(argv, kDeepLinkScheme)) deep_links_.open(*link);
    entry_.second_instance(*this, argv, cwd);
}

}  // namespace orv::framework
