// The window and its web view are dark before the page paints: no light frame on start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/files/xvfb.hpp"
#include "framework/window.hpp"
#include "support/temp_dir.hpp"

using orv::framework::kPageBackground;

namespace {

int channel(double v) { return static_cast<int>(v * 255.0 + 0.5); }

std::array<int, 4> channels(const GdkRGBA& c) {
    return {channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha)};
}

}  // namespace

// The native colour must stay the page's own, or the first frame and the page differ.
TEST(WindowBackground, MatchesThePageBackgroundInTheStylesheet) {
    auto css_path = std::filesystem::path(ORV_SOURCE_DIR) / "frontend/src/styles.css";
    std::ifstream in(css_path);
    ASSERT_TRUE(in) << css_path;
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    auto css = text.str();
    ASSERT_TRUE(std::regex_search(css, m, std::regex("--bg:\\s*#([0-9a-fA-F]{6});")));
    int rgb = std::stoi(m[1].str(), nullptr, 16);
    EXPECT_EQ(channel(kPageBackground.red), (rgb >> 16) & 0xff);
    EXPECT_EQ(channel(kPageBackground.green), (rgb >> 8) & 0xff);
    EXPECT_EQ(channel(kPageBackground.blue), rgb & 0xff);
    EXPECT_EQ(kPageBackground.alpha, 1.0);
}

// One display per process: GTK opens it once.
TEST(WindowBackground, ViewIsPaintedDarkBeforeAnyPageLoads) {
    if (gdk_display_get_default()) GTEST_SKIP() << "GTK already opened another display in this process";
    orv::testing::Xvfb x;
    if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    orv::testing::TempDir dir;
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    orv::framework::WindowConfig config;
    {
        orv::framework::WebWindow window(config, view, dir.path() / "window-state.json");
        GdkRGBA got{};
        webkit_web_view_get_background_color(view, &got);
        EXPECT_EQ(channels(got), channels(kPageBackground));
        EXPECT_EQ(webkit_web_view_get_uri(view), nullptr);
    }
}
