// The tray's artwork: the normal icon for a light and a dark taskbar, and for each notice level a strip of
// nine frames (frame 0 is the level's still icon). All 44 × 44 RGBA, rows from the top.
#pragma once

#include <cstdint>

#include "framework/api/desktop.hpp"

namespace orv::tray_images {

inline constexpr int kSize = 44;
inline constexpr int kFrames = 9;

framework::TrayImage normal_icon(bool dark_taskbar);
// `level`: 1 Info, 2 Warning, 3 Error; `frame` 0 to 8.
framework::TrayImage frame(std::uint8_t level, int frame);

}  // namespace orv::tray_images
