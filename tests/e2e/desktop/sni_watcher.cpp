/*
 * Plays a StatusNotifierWatcher on the session bus for a test, split over two threads. A loop
 * thread serves incoming calls and name events through the static callbacks of Impl, while the
 * test's own thread runs the SniWatcher methods. Both sides share the registered item, the host
 * flag and the outcome of the name request, guarded by one mutex, and a condition variable wakes
 * the waits. A test constructs the watcher, checks started() and takes the item from wait_item();
 * item_text(), menu() and click() call that item over the bus and come back empty or false until
 * one has registered.
 */
#include "sni_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orv::testing {

namespace {

const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

}  // namespace

// The callbacks receive a raw pointer to this struct, so it must outlive the loop thread, which
// ~SniWatcher joins before the struct goes.
struct SniWatcher::Impl {
    // Callbacks bound to this private context run where this loop runs, independent of what the
    // test does with the default context.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    guint object = 0;
    guint owner = 0;
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool owned = false;
    // Set by either outcome of the name request, so that a refusal also ends the constructor's
    // wait; `owned` tells the outcomes apart.
    bool settled = false;
    bool host = true;
    // Filled by the first registration and not reset afterwards, so code that has seen a value can
    // read it again later.
    std::optional<std::pair<std::string, std::string>> item;

    static void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // "&s" borrows the string from `params`, so it is not freed here and is copied into
            // `name` or `path` below.
            g_variant_get(params, "(&s)", &service);
            // The item names either its object path (on the caller's connection) or a bus name.
            std::string name = service[0] == '/' ? sender : service;
            // With sender ":1.42", the service "/org/x/Item" gives (":1.42", "/org/x/Item"), while
            // the service "org.x.Item" gives ("org.x.Item", "/StatusNotifierItem").
            std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
            {
                std::lock_guard l(self->m);
                // A later registration does not replace the first, though it is still answered and
                // announced by the signal.
                if (!self->item) self->item = std::make_pair(name, path);
            }
            self->cv.notify_all();
            g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()),
                                          nullptr);
        }
        // Reached for both methods: registering a host changes nothing here but still needs its
        // empty reply, or the caller would wait until its timeout.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    // Runs on the loop thread, hence the lock around the state that the test's thread changes.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                            gpointer p) {
        auto* self = static_cast<Impl*>(p);
        std::lock_guard l(self->m);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(self->host);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // What is left is RegisteredStatusNotifierItems. The builder carries the type "as", so an
        // empty list is still a valid reply when no item has registered.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        if (self->item) g_variant_builder_add(&b, "s", (self->item->first + self->item->second).c_str());
        return g_variant_builder_end(&b);
    }

    // Called directly by the constructor, not by GLib. The vtable has no setter because the
    // introspected properties are read-only.
    static void on_bus(GDBusConnection* c, const gchar*, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        self->object = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", self->info->interfaces[0],
                                                         &vtable, self, nullptr, nullptr);
    }
    static void on_name(GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        std::lock_guard l(self->m);
        self->owned = true;
        self->settled = true;
        self->cv.notify_all();
    }
    // GLib calls this when the name is refused as well as when it is lost; `owned` is left as it
    // was, so after a refusal it is still false.
    static void on_lost(GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        std::lock_guard l(self->m);
        self->settled = true;
        self->cv.notify_all();
    }

    // Calls a method on the registered item from the test's thread. Returns a reference the caller
    // must drop, or null when there is no item, the call fails or takes over 5000 ms, or the reply
    // does not have `reply_type`.
    GVariant* call(const std::string& iface, const std::string& method, GVariant* args, const char* reply_type) {
        std::pair<std::string, std::string> it;
        {
            // The item is copied so that the lock is free during the blocking call; the program
            // may query this watcher before it answers, and on_get needs the same lock.
            std::lock_guard l(m);
            if (!item) return nullptr;
            it = *item;
        }
        return g_dbus_connection_call_sync(bus, it.first.c_str(), it.second.c_str(), iface.c_str(), method.c_str(),
                                           args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
};

SniWatcher::SniWatcher(bool host) : impl_(std::make_unique<Impl>()) {
    impl_->host = host;
    impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a bus the thread, owner and object stay unset, which the destructor checks for, and
    // started() reports false.
    if (!impl_->bus) return;
    // GDBus delivers callbacks to the context that is thread-default when the name is requested
    // and the object registered, so both calls must sit between this push and the pop.
    g_main_context_push_thread_default(impl_->context);
    impl_->owner =
        g_bus_own_name_on_connection(impl_->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     Impl::on_name, Impl::on_lost, impl_.get(), nullptr);
    Impl::on_bus(impl_->bus, nullptr, impl_.get());
    g_main_context_pop_thread_default(impl_->context);
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
    std::unique_lock l(impl_->m);
    // The predicate covers a name event that arrived before the wait began. After 5 seconds
    // without one, construction ends with `owned` still false.
    impl_->cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->settled; });
}

SniWatcher::~SniWatcher() {
    // The loop thread ends first, so no callback is running on it while the name, the object and
    // the state behind them are taken down.
    if (impl_->thread.joinable()) {
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
    }
    if (impl_->owner) g_bus_unown_name(impl_->owner);
    if (impl_->object) g_dbus_connection_unregister_object(impl_->bus, impl_->object);
    if (impl_->bus) g_object_unref(impl_->bus);
    g_dbus_node_info_unref(impl_->info);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

void SniWatcher::set_host(bool host) {
    {
        // The flag changes before the signal goes out, so a program that reads the property on
        // receiving the signal gets the new value.
        std::lock_guard l(impl_->m);
        impl_->host = host;
    }
    g_dbus_connection_emit_signal(impl_->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
}

bool SniWatcher::started() const {
    std::lock_guard l(impl_->m);
    return impl_->owned;
}

// Returns at once if an item is already there, and an empty optional if none came within `limit`.
// The copy is made with the lock held again.
std::optional<std::pair<std::string, std::string>> SniWatcher::wait_item(std::chrono::milliseconds limit) {
    std::unique_lock l(impl_->m);
    impl_->cv.wait_for(l, limit, [&] { return impl_->item.has_value(); });
    return impl_->item;
}

std::optional<std::string> SniWatcher::item_text(const std::string& property) {
    GVariant* r = impl_->call("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), "(v)");
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> out;
    // Menu is an object path rather than a plain string, so both types are read; a value of
    // another type gives nullopt.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

// Reads the top level of the item's menu. An empty result can mean no item, no Menu property, a
// failed call or a menu without visible lines.
std::vector<MenuLine> SniWatcher::menu() {
    auto path = item_text("Menu");
    std::vector<MenuLine> out;
    if (!path) return out;
    std::string name;
    {
        std::lock_guard l(impl_->m);
        // The dereference holds because item_text() returned a value, which takes a registered
        // item, and the item is not reset.
        name = impl_->item->first;
    }
    // An empty name list asks dbusmenu for all properties; parent 0 is the root and depth -1 sets
    // no limit.
    const gchar* none[] = {nullptr};
    GVariant* r =
        g_dbus_connection_call_sync(impl_->bus, name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return out;
    // The reply is (revision, layout) and the layout is (id, properties, children), hence child 1
    // and then child 2.
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuLine line;
        GVariant* props = nullptr;
        // Each child comes boxed in a variant. Its own children are skipped by the null, so
        // submenu lines are not returned.
        g_variant_get(child, "(i@a{sv}@av)", &line.id, &props, nullptr);
        const gchar* s = nullptr;
        // A lookup fails on a missing key and leaves the default in place: empty label, no
        // separator, enabled, visible. "&s" points into `props`, so the text is copied before
        // `props` is released.
        if (g_variant_lookup(props, "label", "&s", &s)) line.label = s;
        if (g_variant_lookup(props, "type", "&s", &s)) line.separator = g_strcmp0(s, "separator") == 0;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) line.enabled = enabled;
        // Hidden lines are not part of the menu a person sees.
        gboolean visible = TRUE;
        if (!g_variant_lookup(props, "visible", "b", &visible) || visible) out.push_back(line);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

// `menu_id` is the id of a MenuLine from menu(). True means the program answered the event, not
// that the action behind the line has finished.
bool SniWatcher::click(int menu_id) {
    auto path = item_text("Menu");
    if (!path) return false;
    std::string name;
    {
        std::lock_guard l(impl_->m);
        name = impl_->item->first;
    }
    GVariant* r =
        g_dbus_connection_call_sync(impl_->bus, name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

}  // namespace orv::testing
