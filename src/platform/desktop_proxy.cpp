#include "platform/desktop_proxy.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <mutex>

namespace orv::platform {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Unref {
    void operator()(GSettings* s) const { g_object_unref(s); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

// GSettings aborts the process on an unknown schema, so the schema is looked up first.
bool schema_installed() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr) return false;
    g_settings_schema_unref(schema);
    return true;
}

std::string missing_schema() { return fmt::format("GSettings schema {} is not installed", kSchema); }

// The schema and its three children; the children come from the parent so they share its backend.
struct ProxySettings {
    SettingsPtr root{g_settings_new(kSchema)};
    SettingsPtr http{g_settings_get_child(root.get(), "http")};
    SettingsPtr https{g_settings_get_child(root.get(), "https")};
    SettingsPtr socks{g_settings_get_child(root.get(), "socks")};
};

std::string get_text(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v != nullptr ? v : "";
    g_free(v);
    return out;
}

Status set_text(GSettings* s, const char* key, const std::string& v) {
    if (!g_settings_set_string(s, key, v.c_str())) return fail(fmt::format("GSettings refused {}", key));
    return {};
}

Status set_port(GSettings* s, const char* key, int v) {
    if (!g_settings_set_int(s, key, v)) return fail(fmt::format("GSettings refused {}", key));
    return {};
}

// The settings objects of this file attach their sources (change signals, and the file watch of a backend
// made here first) to a context of their own, which each call runs before it reads: a change made by
// another process is then seen even where no main loop runs, as in the headless core.
GMainContext* settings_context() {
    static GMainContext* ctx = [] {
        GMainContext* c = g_main_context_new();
        g_main_context_push_thread_default(c);
        if (schema_installed()) g_object_unref(g_settings_new(kSchema));
        g_main_context_pop_thread_default(c);
        return c;
    }();
    return ctx;
}

// One call at a time inside the process, with the context above pumped and current.
class SettingsScope {
public:
    SettingsScope() : lock_(mutex()), ctx_(settings_context()) {
        if (g_main_context_acquire(ctx_)) {
            while (g_main_context_iteration(ctx_, FALSE)) {}
            g_main_context_release(ctx_);
        }
        g_main_context_push_thread_default(ctx_);
    }
    ~SettingsScope() { g_main_context_pop_thread_default(ctx_); }
    SettingsScope(const SettingsScope&) = delete;
    SettingsScope& operator=(const SettingsScope&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> lock_;
    GMainContext* ctx_;
};

}  // namespace

Result<DesktopProxySettings> read_desktop_proxy() {
    if (!schema_installed()) return fail(missing_schema());
    SettingsScope scope;
    ProxySettings p;
    DesktopProxySettings s;
    s.mode = get_text(p.root.get(), "mode");
    s.http_host = get_text(p.http.get(), "host");
    s.http_port = g_settings_get_int(p.http.get(), "port");
    s.https_host = get_text(p.https.get(), "host");
    s.https_port = g_settings_get_int(p.https.get(), "port");
    s.socks_host = get_text(p.socks.get(), "host");
    s.socks_port = g_settings_get_int(p.socks.get(), "port");
    return s;
}

Status write_desktop_proxy(const DesktopProxySettings& s) {
    if (!schema_installed()) return fail(missing_schema());
    SettingsScope scope;
    ProxySettings p;
    // Hosts and ports first, the mode last: a reader never sees "manual" pointing at the old address.
    Status r = set_text(p.http.get(), "host", s.http_host);
    if (r) r = set_port(p.http.get(), "port", s.http_port);
    if (r) r = set_text(p.https.get(), "host", s.https_host);
    if (r) r = set_port(p.https.get(), "port", s.https_port);
    if (r) r = set_text(p.socks.get(), "host", s.socks_host);
    if (r) r = set_port(p.socks.get(), "port", s.socks_port);
    if (r) r = set_text(p.root.get(), "mode", s.mode);
    g_settings_sync();
    return r;
}

Status write_desktop_proxy_mode(const std::string& mode) {
    if (!schema_installed()) return fail(missing_schema());
    SettingsScope scope;
    ProxySettings p;
    auto r = set_text(p.root.get(), "mode", mode);
    g_settings_sync();
    return r;
}

}  // namespace orv::platform
