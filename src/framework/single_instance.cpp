// Single instance: one running program per user session. On the session bus through GApplication; without
// a bus through a Unix socket in a private directory. A second start hands over its command line and ends
// without a window.
#include <unistd.h>

#include <glib-unix.h>

#include <climits>

#include "filelog/log.hpp"
#include "framework/app.hpp"
#include "framework/main_thread.hpp"

namespace orv::framework {

namespace {

std::string current_dir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    auto* app = static_cast<Application*>(self);
    std::string dir = cwd ? cwd : "";
    post_to_main([app, args = std::move(args), dir = std::move(dir)] { app->on_second_start(args, dir); });
    return 0;
}

gboolean on_instance_socket(gint, GIOCondition, gpointer self) {
    static_cast<Application*>(self)->accept_second_start();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void Application::accept_second_start() {
    auto start = instance_server_->accept_one();
    if (!start) {
        log::warn("[Main] Single instance: refused a connection error:{}", start.error());
        return;
    }
    on_second_start(std::move(start->argv), std::move(start->cwd));
}

bool Application::register_single_instance(int& exit_code) {
    gapp_ = g_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(gapp_, "command-line", G_CALLBACK(on_command_line), this);
    GError* err = nullptr;
    bool registered = g_application_register(gapp_, nullptr, &err);
    if (err) g_clear_error(&err);
    if (registered && g_application_get_dbus_connection(gapp_) != nullptr) {
        if (!g_application_get_is_remote(gapp_)) return true;
        std::vector<char*> argv;
        for (auto& a : options_.argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        exit_code = g_application_run(gapp_, static_cast<int>(options_.argv.size()), argv.data());
        return false;
    }

    // No session bus: the socket in a private directory.
    g_clear_object(&gapp_);
    auto dir = instance_dir(entry_.data_dir);
    auto claim = InstanceClaim::claim(dir);
    if (!claim) {
        log::warn("[Main] Single instance unavailable error:{}", claim.error());
        return true;
    }
    if (claim->server) {
        instance_server_ = std::move(claim->server);
        instance_watch_ = g_unix_fd_add(instance_server_->fd(), G_IO_IN, on_instance_socket, this);
        return true;
    }
    auto sent = send_to_primary(dir, SecondStart{options_.argv, current_dir()});
    if (!sent) {
        std::fprintf(stderr, "%s\n", sent.error().c_str());
        exit_code = 1;
    }
    return false;
}

}  // namespace orv::framework
