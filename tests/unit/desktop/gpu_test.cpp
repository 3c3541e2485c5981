// The GPU check reads the DRM device folder: only a render node counts as a GPU to draw with.
#include <gtest/gtest.h>

#include <fstream>

#include "framework/gpu.hpp"
#include "support/temp_dir.hpp"

using orv::framework::has_render_node;

TEST(GpuRenderNode, OnlyARenderNodeInTheFolderCounts) {
    struct Case {
        std::vector<std::string> entries;
        bool gpu;
    };
    const std::vector<Case> cases = {
        {{}, false},
        // A display controller alone (a card node, its by-path links) offers nothing to render with.
        {{"card0", "by-path"}, false},
        {{"card0", "renderD128"}, true},
        {{"renderD129"}, true},
    };
    for (const auto& c : cases) {
        orv::testing::TempDir dri;
        for (const auto& name : c.entries) std::ofstream(dri.path() / name).put('\n');
        EXPECT_EQ(has_render_node(dri.path()), c.gpu) << ::testing::PrintToString(c.entries);
    }
}

TEST(GpuRenderNode, AMissingFolderIsNoGpu) {
    orv::testing::TempDir parent;
    EXPECT_FALSE(has_render_node(parent.path() / "dri"));
}
