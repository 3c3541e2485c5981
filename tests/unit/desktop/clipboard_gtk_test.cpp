// The GTK clipboard backend on a private Xvfb display, checked from the other side with xclip: the calls come
// from a worker thread while this thread serves the GTK main loop, as in the program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "e2e/files/xvfb.hpp"
#include "framework/clipboard_gtk.hpp"
#include "services/files/clipboard.hpp"

using namespace std::chrono_literals;
using orv::testing::Xvfb;

namespace {

// Runs `fn` on a worker thread while this thread serves the main loop; its result.
template <typename F>
auto while_serving(F fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    while (done.wait_for(0s) != std::future_status::ready) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(1ms);
    }
    return done.get();
}

// What `read` gives once it equals `want`, or its last answer at the limit: a new owner's offer reaches our
// side of the display a moment after the offering tool returns.
template <typename F, typename T>
auto settled(F read, const T& want) {
    auto got = while_serving(read);
    for (int i = 0; i < 100 && !(got == want); ++i) {
        std::this_thread::sleep_for(20ms);
        got = while_serving(read);
    }
    return got;
}

std::string png_of_size(int w, int h) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_fill(p, 0x336699ff);
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr);
    std::string out(buf, size);
    g_free(buf);
    g_object_unref(p);
    return out;
}

}  // namespace

// One display per process: GTK opens it once.
TEST(GtkClipboard, TextFilesAndImagesBothWaysThroughTheXClipboard) {
    Xvfb x;
    if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Installed the way the program hands it over.
    orv::clipboard::install(orv::framework::gtk_clipboard());
    auto board = orv::clipboard::backend();

    // Ours, read by another client (our process answers while it serves the loop).
    const std::string text = "héllo ✓ line\nnext";
    auto set = while_serving([&] { return board->set_text(text); });
    ASSERT_TRUE(set) << set.error();
    auto seen = while_serving([&] { return x.read("UTF8_STRING"); });
    EXPECT_EQ(seen.exit_code, 0) << seen.err;
    EXPECT_EQ(seen.out, text);

    // Another client's text, read by us.
    ASSERT_EQ(x.offer("UTF8_STRING", "from xclip ✓").exit_code, 0);
    auto got = settled([&] { return board->get_text(); }, orv::Result<std::string>("from xclip ✓"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "from xclip ✓");

    // Files copied as a URI list, and in the GNOME file managers' own form.
    ASSERT_EQ(x.offer("text/uri-list", "file:///tmp/a%20b.txt\r\nfile:///etc/hosts\r\n").exit_code, 0);
    EXPECT_EQ(settled([&] { return board->get_files(); }, std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts"}),
              (std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts"}));
    ASSERT_EQ(x.offer("x-special/gnome-copied-files", "copy\nfile:///etc/passwd").exit_code, 0);
    EXPECT_EQ(settled([&] { return board->get_files(); }, std::vector<std::string>{"/etc/passwd"}),
              (std::vector<std::string>{"/etc/passwd"}));

    // An image: decoded and encoded again as PNG; no text on offer then.
    ASSERT_EQ(x.offer("image/png", png_of_size(7, 5)).exit_code, 0);
    auto image = while_serving([&] { return board->get_image(); });
    for (int i = 0; i < 100 && !image; ++i) {
        std::this_thread::sleep_for(20ms);
        image = while_serving([&] { return board->get_image(); });
    }
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 7u);
    EXPECT_EQ(image->height, 5u);
    EXPECT_EQ(image->png.substr(1, 3), "PNG");
    EXPECT_TRUE(image->encode_error.empty());
    auto no_text = while_serving([&] { return board->get_text(); });
    ASSERT_FALSE(no_text);
    EXPECT_EQ(no_text.error(), orv::clipboard::kContentNotAvailable);
    EXPECT_TRUE(while_serving([&] { return board->get_files(); }).empty());
}
