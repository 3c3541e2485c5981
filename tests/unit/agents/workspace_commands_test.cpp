// The workspace commands as the front end calls them: answers, errors and what they leave on disk.
#include <regex>

#include "agents_fixture.hpp"

namespace orv::testing {
namespace {

// Runs each workspace command through the fixture's `call`, which gives either a JSON answer or an
// error text, and checks both that result and what is left in the list and on disk. Tests build
// their folders under `dir_` and register them with `create`, while `error_of` covers the calls
// that must fail.
class Workspaces : public AgentsApp {
protected:
    // A failed create is recorded without stopping the test, and the caller then goes on with a
    // default JSON value.
    json::Value create(const std::string& label, const std::string& path) {
        auto r = call("opencode_workspace_create", {{"label", label}, {"path", path}});
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(json::Value());
    }
    // An unexpected success gives an empty string, so `error()` is not read from a result that
    // holds a value.
    std::string error_of(const std::string& name, json::Value args) {
        auto r = call(name, std::move(args));
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error();
    }
};

TEST_F(Workspaces, CreateAnswersTheNewRowWithoutAbsentKeysAndRefusesARegisteredPath) {
    auto path = (dir_.path() / "proj" / "a").string();
    auto w = create("Proj", path);
    auto ordered = call_ordered("opencode_workspaces_list");
    // `rfind(..., 0)` can match only at position 0, so this is a starts-with test: in the ordered
    // answer `id` must be the row's first key.
    EXPECT_EQ(json::compact(*ordered).rfind("[{\"id\":\"workspace-", 0), 0u) << json::compact(*ordered);
    std::vector<std::string> keys;
    for (auto& [k, v] : w.items()) keys.push_back(k);
    // The exact key list shows that `lastUsedAt` is left out of a new row, not sent as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "id", "label", "path"}));
    const auto id = w["id"].get<std::string>();
    // The fixed 4 and the `[89ab]` are the version and variant digits of a random (version 4)
    // UUID.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("workspace-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The test made neither `proj` nor `a`, so create has to make missing parents too.
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(error_of("opencode_workspace_create", {{"label", "x"}, {"path", path}}),
              "workspace path already registered: " + path);
    // Another spelling of the same folder is another workspace.
    create("Proj slash", path + "/");
    write_file(dir_.path() / "afile", "x");
    auto err = error_of("opencode_workspace_create", {{"label", "f"}, {"path", (dir_.path() / "afile").string()}});
    EXPECT_EQ(err.rfind("io: ", 0), 0u) << err;
    // Two rows, "Proj" and "Proj slash": the duplicate path and the path blocked by a regular file
    // added none.
    EXPECT_EQ(call("opencode_workspaces_list")->size(), 2u);
}

TEST_F(Workspaces, ListOrdersByLastUseThenCreationAndTouchAddsLastUsedAt) {
    auto a = create("A", (dir_.path() / "a").string());
    // Keeps the two creation times apart, since the order checked below rests on them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto b = create("B", (dir_.path() / "b").string());
    auto list = *call("opencode_workspaces_list");
    ASSERT_EQ(list.size(), 2u);
    // Neither workspace has been used yet, so the newer creation comes first.
    EXPECT_EQ(list[0]["label"], "B");
    EXPECT_FALSE(list[0].contains("lastUsedAt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(call("opencode_workspace_touch", {{"id", a["id"]}}).has_value());
    list = *call("opencode_workspaces_list");
    EXPECT_EQ(list[0]["label"], "A");
    EXPECT_TRUE(list[0].contains("lastUsedAt"));
    // Touching an unknown id succeeds, unlike renaming one, which is an error.
    EXPECT_TRUE(call("opencode_workspace_touch", {{"id", "workspace-none"}}).has_value());
    ASSERT_TRUE(call("opencode_workspace_rename", {{"id", b["id"]}, {"label", "  Bee  "}}).has_value());
    // B is still second, so a rename does not count as a use, and the label keeps its outer
    // spaces.
    EXPECT_EQ((*call("opencode_workspaces_list"))[1]["label"], "  Bee  ");
    EXPECT_EQ(error_of("opencode_workspace_rename", {{"id", "workspace-none"}, {"label", "x"}}),
              "workspace not found: workspace-none");
}

TEST_F(Workspaces, DeleteKeepsOrRemovesTheFilesAndNeverRemovesHomeOrRoot) {
    auto keep = create("Keep", (dir_.path() / "keep").string());
    auto drop = create("Drop", (dir_.path() / "drop").string());
    write_file(dir_.path() / "drop" / "f", "x");
    std::filesystem::create_directories(dir_.path() / "outside");
    write_file(dir_.path() / "outside" / "precious", "x");
    // Deleting `drop` must remove this link itself and not follow it into `outside`.
    std::filesystem::create_symlink(dir_.path() / "outside", dir_.path() / "drop" / "link");
    ASSERT_TRUE(call("opencode_workspace_delete", {{"id", keep["id"]}, {"deleteFiles", false}}).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "keep"));
    ASSERT_TRUE(call("opencode_workspace_delete", {{"id", drop["id"]}, {"deleteFiles", true}}).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "drop"));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "outside" / "precious"));
    EXPECT_EQ(error_of("opencode_workspace_delete", {{"id", drop["id"]}, {"deleteFiles", true}}),
              "workspace not found: " + drop["id"].get<std::string>());

    write_file(home() / "notes.txt", "mine");
    // The trailing slash checks that home is recognised in another spelling, not just by equal
    // text.
    for (auto path : {home().string(), home().string() + "/", std::string("/")}) {
        auto w = create("Dangerous", path);
        auto err = error_of("opencode_workspace_delete", {{"id", w["id"]}, {"deleteFiles", true}});
        EXPECT_EQ(err, "io: refusing to delete the files of " + path);
        EXPECT_TRUE(std::filesystem::exists(home() / "notes.txt"));
        // Refused before anything changed: the row stays, and it can still go without its files.
        ASSERT_TRUE(call("opencode_workspace_delete", {{"id", w["id"]}, {"deleteFiles", false}}).has_value());
    }
}

TEST_F(Workspaces, EnsureDefaultRegistersTheDefaultOnceThenAnswersTheMostRecent) {
    const auto expected = home().string() + "/OrvTerminal/default";
    EXPECT_EQ(*call("opencode_workspace_default_path"), expected);
    auto first = *call("opencode_workspace_ensure_default");
    EXPECT_EQ(first["label"], "Default");
    EXPECT_EQ(first["path"], expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    EXPECT_EQ((*call("opencode_workspace_ensure_default"))["id"], first["id"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto other = create("Other", (dir_.path() / "other").string());
    // The most recent workspace wins even over the registered default.
    EXPECT_EQ((*call("opencode_workspace_ensure_default"))["id"], other["id"]);
    // Three ensure calls added one row in total; the other is "Other".
    EXPECT_EQ(call("opencode_workspaces_list")->size(), 2u);
}

TEST_F(Workspaces, MissingOrMistypedArgumentsAreRefusedBeforeTheBody) {
    EXPECT_EQ(error_of("opencode_workspace_create", {{"label", "x"}}),
              "invalid args `path` for command `opencode_workspace_create`: command opencode_workspace_create missing "
              "required key path");
    // No workspace "x" exists, so an error naming `deleteFiles` shows the type was checked before
    // the id was looked up.
    EXPECT_NE(error_of("opencode_workspace_delete", {{"id", "x"}, {"deleteFiles", "yes"}}).find("deleteFiles"),
              std::string::npos);
    EXPECT_TRUE(call("opencode_workspaces_list")->empty());
}

}  // namespace
}  // namespace orv::testing
