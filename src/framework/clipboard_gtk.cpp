#include "framework/clipboard_gtk.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>

#include "framework/main_thread.hpp"

namespace orv::framework {

namespace {

// The selection owner gets GTK's own retrieval time; this only guards against a main loop that is gone.
constexpr auto kMainThreadLimit = std::chrono::seconds(45);

template <typename R>
R on_main(std::function<R()> fn, R timed_out) {
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    post_to_main([done, fn = std::move(fn)] { done->set_value(fn()); });
    if (answer.wait_for(kMainThreadLimit) != std::future_status::ready) return timed_out;
    return answer.get();
}

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

Result<std::string> text_of(GtkClipboard* selection) {
    gchar* text = gtk_clipboard_wait_for_text(selection);
    if (!text) return fail(std::string(clipboard::kContentNotAvailable));
    std::string out(text);
    g_free(text);
    return out;
}

std::vector<std::string> paths_of_uris(gchar** uris) {
    std::vector<std::string> out;
    if (!uris) return out;
    for (gchar** u = uris; *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) out.emplace_back(path);
        g_free(path);
    }
    return out;
}

class GtkBackend : public clipboard::Backend {
public:
    Status set_text(const std::string& text) override {
        std::function<Status()> job = [text]() -> Status {
            gtk_clipboard_set_text(board(), text.data(), static_cast<gint>(text.size()));
            // Hands the text to a clipboard manager, when one runs, so it outlives this program.
            gtk_clipboard_store(board());
            return {};
        };
        return on_main<Status>(std::move(job), fail(clipboard::unknown_error(clipboard::kSetTextFailed)));
    }

    Result<std::string> get_text() override {
        std::function<Result<std::string>()> job = [] { return text_of(board()); };
        return on_main<Result<std::string>>(std::move(job), fail(std::string(clipboard::kOccupied)));
    }

    Result<std::string> get_primary_text() override {
        std::function<Result<std::string>()> job = [] { return text_of(gtk_clipboard_get(GDK_SELECTION_PRIMARY)); };
        return on_main<Result<std::string>>(std::move(job), fail(std::string(clipboard::kOccupied)));
    }

    std::vector<std::string> get_files() override {
        std::function<std::vector<std::string>()> job = [] {
            gchar** uris = gtk_clipboard_wait_for_uris(board());
            auto out = paths_of_uris(uris);
            g_strfreev(uris);
            if (!out.empty()) return out;
            // File managers of the GNOME family offer "copy\nfile://..." under their own target.
            GtkSelectionData* data =
                gtk_clipboard_wait_for_contents(board(), gdk_atom_intern_static_string("x-special/gnome-copied-files"));
            if (!data) return out;
            gint len = 0;
            const guchar* bytes = gtk_selection_data_get_data_with_length(data, &len);
            if (bytes && len > 0)
                out = clipboard::paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), len));
            gtk_selection_data_free(data);
            return out;
        };
        return on_main<std::vector<std::string>>(std::move(job), {});
    }

    Result<clipboard::Image> get_image() override {
        std::function<Result<clipboard::Image>()> job = []() -> Result<clipboard::Image> {
            GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(board());
            if (!pixbuf) return fail(std::string(clipboard::kContentNotAvailable));
            // 8 bits per channel with alpha, as the PNG file is written.
            GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
            g_object_unref(pixbuf);
            if (!rgba) return fail(std::string(clipboard::kConversionFailure));
            clipboard::Image img;
            img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
            img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
            gchar* buf = nullptr;
            gsize size = 0;
            GError* err = nullptr;
            if (gdk_pixbuf_save_to_buffer(rgba, &buf, &size, "png", &err, nullptr)) {
                img.png.assign(buf, size);
            } else {
                img.encode_error = err ? err->message : "unknown encoder error";
            }
            g_free(buf);
            if (err) g_error_free(err);
            g_object_unref(rgba);
            return img;
        };
        return on_main<Result<clipboard::Image>>(std::move(job), fail(std::string(clipboard::kOccupied)));
    }
};

}  // namespace

std::shared_ptr<clipboard::Backend> gtk_clipboard() { return std::make_shared<GtkBackend>(); }

}  // namespace orv::framework
