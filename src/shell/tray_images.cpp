/*
 * Draws the tray icons in memory, pixel by pixel. terminal_mark paints the base picture through
 * put, and frame_pixels lays a coloured badge over a grey copy of it for each level and frame.
 * Both sets are built on first use, kept in function statics and not changed afterwards, so the
 * pixel pointers handed out in a TrayImage stay valid.
 */
#include "shell/tray_images.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace orv::tray_images {

namespace {

using Pixels = std::array<unsigned char, kSize * kSize * 4>;

struct Rgb {
    unsigned char r, g, b;
};

// Pixels outside the canvas are dropped, so callers need no bounds checks. Nothing is blended: a
// write replaces the pixel unless the one already there is more opaque.
void put(Pixels& p, int x, int y, Rgb c, double alpha) {
    if (x < 0 || y < 0 || x >= kSize || y >= kSize || alpha <= 0) return;
    auto* px = &p[static_cast<std::size_t>((y * kSize + x) * 4)];
    auto a = static_cast<unsigned char>(std::lround(std::min(alpha, 1.0) * 255));
    if (a < px[3]) return;
    px[0] = c.r;
    px[1] = c.g;
    px[2] = c.b;
    px[3] = a;
}

// Coverage of a pixel by a disc, smoothed over one pixel at the edge.
double disc(double cx, double cy, double r, int x, int y) {
    double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
    return std::clamp(r - d + 0.5, 0.0, 1.0);
}

// The terminal mark: a rounded frame with a prompt ("> _") inside.
Pixels terminal_mark(Rgb ink) {
    Pixels p{};
    const int lo = 4, hi = kSize - 5, radius = 6;
    for (int y = lo; y <= hi; ++y)
        for (int x = lo; x <= hi; ++x) {
            // Distance is taken from the nearest point of an inner square running from 10 to 33,
            // which gives straight sides and round corners. Pixel (20,4) is 6 away and drawn,
            // (20,7) is 3 away and left open, and (4,4) is about 8.5 away and stays transparent.
            int cx = std::clamp(x, lo + radius, hi - radius), cy = std::clamp(y, lo + radius, hi - radius);
            double d = std::hypot(x - cx, y - cy);
            if (d <= radius && d > radius - 3) put(p, x, y, ink, 1.0);
            if ((x == cx || y == cy) && (x - lo < 3 || hi - x < 3 || y - lo < 3 || hi - y < 3) && d <= radius)
                put(p, x, y, ink, 1.0);
        }
    for (int i = 0; i < 7; ++i)
        for (int w = 0; w < 3; ++w) {
            put(p, 12 + i + w, 14 + i, ink, 1.0);
            put(p, 12 + i + w, 26 - i, ink, 1.0);
        }
    for (int x = 22; x < 32; ++x)
        for (int y = 26; y < 29; ++y) put(p, x, y, ink, 1.0);
    return p;
}

const std::array<Pixels, 2>& normal_pixels() {
    static const std::array<Pixels, 2> icons{terminal_mark({0x2b, 0x2f, 0x36}), terminal_mark({0xf2, 0xf3, 0xf5})};
    return icons;
}

// The level's badge in the lower right corner grows and fades through the strip; frame 0 is full.
const std::vector<Pixels>& frame_pixels() {
    static const std::vector<Pixels> frames = [] {
        const Rgb colours[3] = {{0x3b, 0x82, 0xf6}, {0xf5, 0x9e, 0x0b}, {0xef, 0x44, 0x44}};
        std::vector<Pixels> out;
        for (const auto& c : colours)
            for (int f = 0; f < kFrames; ++f) {
                Pixels p = terminal_mark({0x9a, 0xa0, 0xa8});
                // Frame 0 has radius 11 and full opacity; frame 8 is down to radius 6.2 and 0.44.
                double r = 11.0 - f * 0.6, glow = 1.0 - f * 0.07;
                for (int y = 0; y < kSize; ++y)
                    for (int x = 0; x < kSize; ++x) {
                        double cover = disc(32, 32, r, x, y);
                        if (cover <= 0) continue;
                        auto* px = &p[static_cast<std::size_t>((y * kSize + x) * 4)];
                        // put refuses an alpha lower than the one present, so the opaque mark is
                        // cleared first; otherwise it would show through a faded badge.
                        px[3] = 0;
                        put(p, x, y, c, cover * glow);
                    }
                out.push_back(p);
            }
        return out;
    }();
    return frames;
}

const char* kLevelNames[3] = {"info", "warning", "error"};

}  // namespace

framework::TrayImage normal_icon(bool dark_taskbar) {
    const auto& px = normal_pixels()[dark_taskbar ? 1 : 0];
    return {dark_taskbar ? "orvterm-tray-dark" : "orvterm-tray-light", px.data(), kSize, kSize};
}

framework::TrayImage frame(std::uint8_t level, int f) {
    // Level and frame are clamped, so the index stays inside the strip. Level 2 with frame 3 gives
    // 1 * 9 + 3 = 12.
    int l = std::clamp<int>(level, 1, 3) - 1;
    f = std::clamp(f, 0, kFrames - 1);
    const auto& px = frame_pixels()[static_cast<std::size_t>(l * kFrames + f)];
    return {fmt::format("orvterm-tray-{}-{}", kLevelNames[l], f), px.data(), kSize, kSize};
}

}  // namespace orv::tray_images
