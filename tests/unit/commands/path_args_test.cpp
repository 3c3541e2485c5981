// Path arguments with a NUL byte are refused by the argument decoding itself, for every command in the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "commands/command.hpp"

namespace orv::commands {
namespace {

const std::string kNulPath = std::string("keep.txt\0/../other.txt", 22);

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A key that reads like a file or folder but is not recognised as a path would let its command forget the check.
TEST(PathArgs, EveryPathLikeKeyOfTheTableIsAPathKey) {
    const auto& table = command_table();
    for (const auto& name : table.names())
        for (const auto& key : *table.find(name)->args) {
            auto k = lower(key.name);
            // "deleteFiles" is a yes/no flag, not a path.
            bool looks_like_path = k.find("path") != std::string::npos || k.find("dir") != std::string::npos ||
                                   (k.find("file") != std::string::npos && k != "deletefiles") || k == "cwd" ||
                                   k == "shell";
            EXPECT_EQ(is_path_key(key.name), looks_like_path) << name << " " << key.name;
        }
}

TEST(PathArgs, ANulInAPathKeyIsRefusedWhicheverWayTheCommandReadsIt) {
    const auto& table = command_table();
    int path_keys = 0;
    for (const auto& name : table.names()) {
        const auto* cmd = table.find(name);
        for (const auto& key : *cmd->args) {
            if (!is_path_key(key.name)) continue;
            ++path_keys;
            Args args(name, json::Value{{key.name, kNulPath}}, cmd->args);
            auto want = "invalid args `" + key.name + "` for command `" + name + "`: path contains a NUL byte";
            if (key.optional) {
                auto text = args.opt<std::string>(key.name);
                ASSERT_FALSE(text) << name << " " << key.name;
                EXPECT_EQ(text.error(), want);
                auto raw = args.opt<json::Value>(key.name);
                ASSERT_FALSE(raw) << name << " " << key.name;
            } else {
                auto text = args.get<std::string>(key.name);
                ASSERT_FALSE(text) << name << " " << key.name;
                EXPECT_EQ(text.error(), want);
                auto raw = args.get<json::Value>(key.name);
                ASSERT_FALSE(raw) << name << " " << key.name;
            }
        }
    }
    EXPECT_GE(path_keys, 16) << "the file, SFTP and terminal commands' paths";
}

TEST(PathArgs, OtherValuesPassUnchanged) {
    auto keys = declare_args({"path", "oldPath?", "data", "cwd?"});
    Args args("fs_test_cmd",
              json::Value{{"path", "/tmp/a b/\xc3\xa9"}, {"oldPath", nullptr}, {"data", kNulPath}, {"cwd", 7}}, keys);
    EXPECT_EQ(*args.get<std::string>("path"), "/tmp/a b/\xc3\xa9");
    EXPECT_EQ(*args.opt<std::string>("oldPath"), std::nullopt);
    EXPECT_EQ(*args.get<std::string>("data"), kNulPath) << "only paths are refused a NUL";
    auto cwd = args.opt<std::string>("cwd");
    ASSERT_FALSE(cwd);
    EXPECT_EQ(cwd.error(),
              "invalid args `cwd` for command `fs_test_cmd`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace orv::commands
