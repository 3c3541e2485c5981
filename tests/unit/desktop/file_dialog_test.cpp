#include <gtest/gtest.h>

#include <filesystem>

#include "framework/file_dialog.hpp"
#include "support/temp_dir.hpp"

using orv::framework::save_dialog_start;

// The save dialog opens in the folder the page names, else in the home folder: never in the working folder
// the program happens to run in.
TEST(SaveDialogStart, OpensInTheNamedFolderOrHome) {
    orv::testing::TempDir dir;
    const auto kept = (dir.path() / "backups").string();
    std::filesystem::create_directories(kept);
    const std::string home = "/home/someone";
    struct Case {
        std::string given, folder, name;
    };
    const Case cases[] = {
        {"alpha.zip", home, "alpha.zip"},
        {"", home, ""},
        {kept + "/alpha.zip", kept, "alpha.zip"},
        // The folder used last time is gone, or the name is relative to wherever the program runs.
        {(dir.path() / "gone" / "alpha.zip").string(), home, "alpha.zip"},
        {"sub/alpha.zip", home, "alpha.zip"},
    };
    for (const auto& c : cases) {
        auto start = save_dialog_start(c.given, home);
        EXPECT_EQ(start.folder, c.folder) << c.given;
        EXPECT_EQ(start.name, c.name) << c.given;
    }
}
