// The peer of the window benchmark: a bare GTK 3 window holding a WebKitGTK view of the program's default size,
// with the program's own engine settings (src/framework/webview.cpp): the document-viewer cache model, no page
// cache, no WebGL, media, web audio or WebRTC, and accelerated compositing off on a machine without a DRM render
// node. It shows a page that paints a blue block where the program's sign-in screen shows its logo (so the same
// pixel tells both first paints apart from the empty window).
#include <dirent.h>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html style=\"background:#1b1d22\"><body style=\"margin:0\">"
    "<div style=\"position:absolute;left:400px;top:200px;width:200px;height:100px;background:#3b82f6\"></div>"
    "</body></html>";

static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
    (void)widget;
    (void)event;
    (void)data;
    gtk_main_quit();
    return FALSE;
}

// As the program decides it: a "renderD*" entry in /dev/dri is a GPU to draw with.
static gboolean has_render_node(void) {
    DIR* dri = opendir("/dev/dri");
    if (!dri) return FALSE;
    gboolean found = FALSE;
    for (struct dirent* e = readdir(dri); e && !found; e = readdir(dri)) found = strncmp(e->d_name, "renderD", 7) == 0;
    closedir(dri);
    return found;
}

static WebKitSettings* program_settings(WebKitWebContext* context) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    if (!has_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    WebKitSettings* settings = program_settings(webkit_web_context_get_default());
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
