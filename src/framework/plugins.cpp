// The framework commands the page may call ("plugin:<facility>|<name>"), after the permission check.
#include <libnotify/notify.h>

#include "core/runtime.hpp"
#include "filelog/log.hpp"
#include "framework/app.hpp"
#include "framework/file_dialog.hpp"
#include "framework/main_thread.hpp"
#include "platform/file_manager.hpp"
#include "utils/http_client.hpp"

namespace orv::framework {

namespace {

using Reply = std::function<void(Result<json::Value>)>;

std::string str_arg(const json::Value& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_arg(const json::Value& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

json::Value size_json(ScreenPoint p) { return {{"width", p.x}, {"height", p.y}}; }
json::Value pos_json(ScreenPoint p) { return {{"x", p.x}, {"y", p.y}}; }
json::Value monitor_json(const ScreenRect& r) {
    return {{"position", {{"x", r.x}, {"y", r.y}}}, {"size", {{"width", r.width}, {"height", r.height}}}};
}

struct DialogJob {
    Reply reply;
    bool multiple = false;
};

void on_file_dialog(GtkNativeDialog* dialog, gint response, gpointer p) {
    auto* job = static_cast<DialogJob*>(p);
    json::Value result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json::Value list = json::Value::array();
        for (GSList* f = files; f; f = f->next) {
            list.push_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        if (job->multiple)
            result = list;
        else if (!list.empty())
            result = list.front();
    }
    job->reply(result);
    delete job;
    g_object_unref(dialog);
}

}  // namespace

void Application::register_notifications() {
    if (!notify_init(std::string(kProductName).c_str())) log::warn("[Notification] init failed");
}

Status Application::open_url(const std::string& url) {
    const auto* scope = context_.permissions->scope("opener");
    if (!scope || !opener_scope_allows(*scope, url)) return fail(fmt::format("Not allowed to open url {}", url));
    // Pointed at the stand-in service, the browser must go where the program's own connections go.
    auto address = browser_address(url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) {
        std::string why = err ? err->message : "unknown error";
        g_clear_error(&err);
        return fail(fmt::format("Failed to open url {}: {}", url, why));
    }
    return {};
}

void Application::call_plugin(const std::string& name, const json::Value& args, Reply reply) {
    auto cmd = std::string_view(name).substr(std::string_view("plugin:").size());
    auto w = main_;
    bool live = w && !w->destroyed();
    auto need_window = [&]() -> bool {
        if (!live) reply(fail(std::string("window not found")));
        return live;
    };

    if (cmd == "app|name") return reply(json::Value(std::string(kProductName)));
    if (cmd == "app|version") return reply(json::Value(std::string(kVersion)));
    if (cmd == "app|identifier") return reply(json::Value(std::string(kIdentifier)));
    if (cmd == "app|tauri_version")
        return reply(json::Value(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                             webkit_get_micro_version())));
    if (cmd == "app|bundle_type") return reply(json::Value("deb"));
    if (cmd == "app|supports_multiple_windows") return reply(json::Value(false));

    if (cmd == "window|inner_size") {
        if (need_window()) reply(size_json(w->inner_size()));
        return;
    }
    if (cmd == "window|outer_size") {
        if (need_window()) reply(size_json(w->outer_size().value_or(ScreenPoint{})));
        return;
    }
    if (cmd == "window|outer_position" || cmd == "window|inner_position") {
        if (need_window()) reply(pos_json(w->outer_position().value_or(ScreenPoint{})));
        return;
    }
    if (cmd == "window|scale_factor") {
        if (need_window()) reply(json::Value(w->scale()));
        return;
    }
    if (cmd == "window|title") {
        if (need_window())
            reply(json::Value(std::string(gtk_window_get_title(w->gtk()) ? gtk_window_get_title(w->gtk()) : "")));
        return;
    }
    if (cmd == "window|set_title") {
        if (!need_window()) return;
        gtk_window_set_title(w->gtk(), str_arg(args, "value").c_str());
        return reply(json::Value(nullptr));
    }
    if (cmd == "window|is_visible") {
        if (need_window()) reply(json::Value(w->is_visible()));
        return;
    }
    if (cmd == "window|is_focused") {
        if (need_window()) reply(json::Value(w->is_focused()));
        return;
    }
    if (cmd == "window|is_maximized") {
        if (need_window()) reply(json::Value(w->is_maximized()));
        return;
    }
    if (cmd == "window|is_fullscreen") {
        if (need_window()) reply(json::Value(w->is_fullscreen()));
        return;
    }
    if (cmd == "window|is_always_on_top") {
        if (need_window()) reply(json::Value(w->is_always_on_top()));
        return;
    }
    if (cmd == "window|is_decorated") {
        if (need_window()) reply(json::Value(static_cast<bool>(gtk_window_get_decorated(w->gtk()))));
        return;
    }
    if (cmd == "window|is_resizable") {
        if (need_window()) reply(json::Value(static_cast<bool>(gtk_window_get_resizable(w->gtk()))));
        return;
    }
    if (cmd == "window|available_monitors") {
        if (!need_window()) return;
        json::Value list = json::Value::array();
        for (const auto& m : w->available_monitors().value_or(std::vector<ScreenRect>{}))
            list.push_back(monitor_json(m));
        return reply(list);
    }
    if (cmd == "window|primary_monitor") {
        if (!need_window()) return;
        auto m = w->primary_monitor();
        return reply(m ? monitor_json(*m) : json::Value(nullptr));
    }

    if (cmd == "deep-link|get_current") {
        auto c = deep_links_.current();
        return reply(c ? json::Value::array({*c}) : json::Value(nullptr));
    }

    if (cmd == "opener|open_url") {
        auto opened = open_url(str_arg(args, "url"));
        return reply(opened ? Result<json::Value>(json::Value(nullptr)) : fail(opened.error()));
    }
    if (cmd == "opener|reveal_item_in_dir") {
        auto path = str_arg(args, "path");
        rt::spawn([](std::string p, Reply r) -> rt::Task<void> {
            auto launch = [p] { return platform::launch_file_manager(p, true); };
            auto done = co_await rt::spawn_blocking(std::move(launch));
            r(done ? Result<json::Value>(json::Value(nullptr)) : fail(done.error()));
        }(path, std::move(reply)));
        return;
    }

    if (cmd == "dialog|open" || cmd == "dialog|save") {
        if (!need_window()) return;
        bool save = cmd == "dialog|save";
        bool directory = bool_arg(args, "directory");
        auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        auto title = str_arg(args, "title");
        GtkFileChooserNative* d =
            gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), w->gtk(), action, nullptr, nullptr);
        auto* job = new DialogJob{std::move(reply), !save && bool_arg(args, "multiple")};
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), job->multiple);
        auto dp = str_arg(args, "defaultPath");
        if (save) {
            auto start = save_dialog_start(dp, g_get_home_dir());
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.folder.c_str());
            if (!start.name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), start.name.c_str());
        } else if (!dp.empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dp.c_str());
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
        g_signal_connect(d, "response", G_CALLBACK(on_file_dialog), job);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
        return;
    }
    if (cmd == "dialog|message") {
        if (!need_window()) return;
        auto text = str_arg(args, "message");
        GtkWidget* d =
            gtk_message_dialog_new(w->gtk(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
        if (auto t = str_arg(args, "title"); !t.empty()) gtk_window_set_title(GTK_WINDOW(d), t.c_str());
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer p) {
                             auto* r = static_cast<Reply*>(p);
                             (*r)(json::Value(true));
                             delete r;
                             gtk_widget_destroy(GTK_WIDGET(dlg));
                         }),
                         new Reply(std::move(reply)));
        gtk_widget_show(d);
        return;
    }

    if (cmd == "notification|is_permission_granted") return reply(json::Value(true));
    if (cmd == "notification|request_permission" || cmd == "notification|permission_state")
        return reply(json::Value("granted"));
    if (cmd == "notification|notify" || cmd == "notification|show") {
        auto title = str_arg(args, "title");
        auto body = str_arg(args, "body");
        NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
        GError* err = nullptr;
        bool shown = notify_notification_show(n, &err);
        g_object_unref(n);
        if (!shown) {
            std::string why = err ? err->message : "unknown error";
            g_clear_error(&err);
            log::warn("[Notification] show failed error:{}", why);
        }
        return reply(json::Value(nullptr));
    }

    if (cmd == "global-shortcut|is_registered") {
        auto r = shortcut_.is_registered(str_arg(args, "shortcut"));
        return reply(r ? Result<json::Value>(json::Value(*r)) : fail(r.error()));
    }
    if (cmd == "global-shortcut|register") {
        // The one shortcut the program knows, show/hide, is set through update_global_shortcut.
        return reply(fail(std::string("Global shortcuts are registered through update_global_shortcut")));
    }
    if (cmd == "global-shortcut|unregister") {
        auto r = shortcut_.unregister_shortcut(str_arg(args, "shortcut"));
        return reply(r ? Result<json::Value>(json::Value(nullptr)) : fail(r.error()));
    }

    reply(fail(fmt::format("Command {} not found", name)));
}

}  // namespace orv::framework
