// The peer of the window benchmark: a bare GTK 3 window holding a WebKitGTK view with WebKit's defaults, of
// the program's default size, showing a page that paints a blue block where the program's sign-in screen shows
// its logo (so the same pixel tells both first paints apart from the empty window).
#include <gtk/gtk.h>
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

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
