// Backups of a workspace holding named pipes in the program (the harness): more backups at once than the
// blocking pool has threads each answer at once, naming the pipe they left out, while a snippet save still
// answers and the program still exits when its input closes. A backup that opened a pipe for reading would
// wait in that open for a writer, holding its thread of the pool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/invoke_driver.hpp"
#include "support/temp_dir.hpp"

using namespace orv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(WorkspacePipes, ManyBackupsOfAWorkspaceWithPipesNeitherWaitNorStallTheProgram) {
    TempDir home;
    const auto ws = home / "ws";
    fs::create_directories(ws / "build");
    write_file(ws / "main.c", "int main() { return 0; }\n");
    ASSERT_EQ(::mkfifo((ws / "build" / "jobserver").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((ws / "events").c_str(), 0600), 0);
    InvokeDriver h(home);
    auto made = h.call("opencode_workspace_create", {{"label", "W"}, {"path", ws.string()}});
    ASSERT_TRUE(made.contains("ok")) << made;
    const auto id = made["ok"]["id"].get<std::string>();
    // More than the 32 threads of the blocking pool.
    constexpr int kBackups = 40;
    std::vector<int> sent;
    for (int i = 0; i < kBackups; ++i)
        sent.push_back(h.send("opencode_workspace_backup",
                              {{"id", id}, {"destPath", (home / ("b" + std::to_string(i) + ".zip")).string()}}));
    orv::json::Value snippet{
        {"id", "s1"}, {"label", "make"}, {"command", "make -j8"}, {"createdAt", 1}, {"updatedAt", 2}};
    auto saved = h.call("snippets_create", {{"snippet", snippet}}, 20s);
    EXPECT_TRUE(saved.contains("ok")) << saved;
    for (int id_sent : sent) {
        auto a = h.answer(id_sent, 20s);
        ASSERT_TRUE(a.contains("ok")) << a;
        std::vector<std::string> names;
        for (const auto& s : a["ok"]["skipped"]) {
            EXPECT_EQ(s["kind"], "named pipe") << a;
            names.push_back(s["name"].get<std::string>());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"build/jobserver", "events"})) << a;
    }
    EXPECT_TRUE(fs::exists(home / "b0.zip"));
    const auto closed = std::chrono::steady_clock::now();
    h.finish(20s);
    EXPECT_EQ(h.pid(), -1) << "the program did not exit once its input closed";
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 20s);
}

}  // namespace
