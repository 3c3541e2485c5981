#include "platform/power_resume.hpp"

#include <gio/gio.h>

#include <future>
#include <thread>

namespace orv::platform {

namespace {

constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr const char* kMember = "PrepareForSleep";
constexpr const char* kPath = "/org/freedesktop/login1";

struct Callback {
    std::function<void()> on_resume;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = TRUE;
    g_variant_get(params, "(b)", &starting);
    if (!starting) static_cast<Callback*>(data)->on_resume();
}

GDBusConnection* connect_bus(const std::string& address, std::string& error) {
    GError* err = nullptr;
    GDBusConnection* conn = nullptr;
    if (address.empty()) {
        conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    } else {
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    }
    if (conn == nullptr) {
        error = err != nullptr ? err->message : "D-Bus connection failed";
        if (err != nullptr) g_error_free(err);
    }
    return conn;
}

class GdbusResume final : public ResumeSubscription {
public:
    GdbusResume(std::string address, std::function<void()> on_resume)
        : address_(std::move(address)), callback_{std::move(on_resume)} {}

    std::string start() {
        std::promise<std::string> ready;
        auto result = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        auto error = result.get();
        if (!error.empty()) thread_.join();
        return error;
    }

    ~GdbusResume() override {
        if (!thread_.joinable()) return;
        // Through the context, so that a stop that comes before the loop runs is not lost.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
        thread_.join();
    }

private:
    void run(std::promise<std::string>& ready) {
        GMainContext* context = g_main_context_new();
        context_ = context;
        g_main_context_push_thread_default(context);
        std::string error;
        GDBusConnection* conn = connect_bus(address_, error);
        if (conn == nullptr) {
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            ready.set_value(error.empty() ? "D-Bus connection failed" : error);
            return;
        }
        // A system bus connection is shared; only ours may end the process's use of it on close.
        if (address_.empty()) g_dbus_connection_set_exit_on_close(conn, FALSE);
        guint id = g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, kMember, kPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &callback_, nullptr);
        loop_ = g_main_loop_new(context, FALSE);
        ready.set_value({});
        g_main_loop_run(loop_);
        g_dbus_connection_signal_unsubscribe(conn, id);
        if (!address_.empty()) g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        // Work the subscription's clean-up queued on this context off before it goes.
        while (g_main_context_iteration(context, FALSE)) {}
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_;
    Callback callback_;
    GMainLoop* loop_ = nullptr;
    GMainContext* context_ = nullptr;
    std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<ResumeSubscription>> subscribe_resume(const std::string& bus_address,
                                                             std::function<void()> on_resume) {
    auto sub = std::make_unique<GdbusResume>(bus_address, std::move(on_resume));
    if (auto error = sub->start(); !error.empty()) return fail(error);
    return std::shared_ptr<ResumeSubscription>(std::move(sub));
}

}  // namespace orv::platform
