#include "framework/theme.hpp"

#include <gio/gio.h>

namespace orv::framework {

bool taskbar_is_dark() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    bool dark = false;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(inner) == 1;
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return dark;
}

}  // namespace orv::framework
