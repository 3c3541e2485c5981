// Whether the web engine has a GPU to draw with.
#pragma once

#include <filesystem>

namespace orv::framework {

// A DRM render node ("renderD128", ...) in `dri`: the machine has a GPU that programs may render with. Without
// one, OpenGL is Mesa's software rasteriser.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace orv::framework
