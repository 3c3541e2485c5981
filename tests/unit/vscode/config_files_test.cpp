// The files the launch edits: the alias names, the managed block and the Include line, the settings splice,
// and the user's files replaced whole with their mode and links kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "services/vscode/config_files.hpp"
#include "services/vscode/vscode_service.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::vscode_service;
using namespace orv::testing;
namespace fs = std::filesystem;

TEST(Names, SanitizedIdsAndFolderUris) {
    EXPECT_EQ(sanitize_id("Web Server #1"), "web-server--1");
    EXPECT_EQ(sanitize_id(std::string(30, 'A')), std::string(24, 'a'));
    EXPECT_EQ(sanitize_id(""), "x");
    EXPECT_EQ(sanitize_id("SHA256:AbC/+="), "sha256-abc---");
    EXPECT_EQ(sanitize_id("h\xC3\xA9!"), "h--");
    EXPECT_EQ(folder_uri("a", "/home/ann/my app"), "vscode-remote://ssh-remote+a/home/ann/my%20app");
    EXPECT_EQ(folder_uri("a", "srv/www"), "vscode-remote://ssh-remote+a/srv/www");
    EXPECT_EQ(folder_uri("a", "C:/Users/ann"), "vscode-remote://ssh-remote+a/C%3A/Users/ann");
    EXPECT_EQ(folder_uri("a", "/a b/\xC3\xBC/"), "vscode-remote://ssh-remote+a/a%20b/%C3%BC/");
    EXPECT_EQ(folder_uri("a", "x\\y"), "vscode-remote://ssh-remote+a/x%5Cy");
    EXPECT_EQ(folder_uri("a", ""), "vscode-remote://ssh-remote+a/");
}

TEST(Include, LandsAtTheTopOnceAndKeepsTheMark) {
    const std::string line = "Include \"/d/ssh_config\"";
    EXPECT_EQ(insert_include("", line), line + "\n");
    EXPECT_EQ(insert_include("Host a\n", line), line + "\n\nHost a\n");
    EXPECT_EQ(insert_include("\xEF\xBB\xBFHost a", line), "\xEF\xBB\xBF" + line + "\n\nHost a");
    EXPECT_EQ(insert_include("Host a\n\t" + line + "\r\n", line), std::nullopt);
    EXPECT_NE(insert_include("include \"/d/ssh_config\"\n", line), std::nullopt);
}

struct Files : ::testing::Test {
    TempDir data, home;
    EnvGuard env;
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", std::nullopt);
    }
    fs::path dir() const { return data / "vscode-remote"; }
    fs::path settings() const { return home / ".config/Code/User/settings.json"; }
};

TEST_F(Files, TheAliasBlockIsReplacedInPlaceOrAppended) {
    fs::create_directories(dir());
    write_file(dir() / "ssh_config",
               "# BEGIN orvterminal ot-vscode-a\nHost ot-vscode-a\n# END orvterminal ot-vscode-a\n\n"
               "# BEGIN orvterminal ot-vscode-b\nold\n# END orvterminal ot-vscode-b\n\nHost tail");
    ASSERT_EQ(write_ssh_alias(dir(), "B", "k", 2222, "DOMAIN\\ann").value(), "ot-vscode-b");
    auto text = read_file(dir() / "ssh_config");
    EXPECT_TRUE(
        text.starts_with("# BEGIN orvterminal ot-vscode-a\nHost ot-vscode-a\n# END orvterminal ot-vscode-a\n\n"
                         "# BEGIN orvterminal ot-vscode-b\nHost ot-vscode-b\n  HostName 127.0.0.1\n"
                         "  Port 2222\n  User DOMAIN\\ann\n"));
    EXPECT_TRUE(text.ends_with("  ConnectTimeout 15\n# END orvterminal ot-vscode-b\n\nHost tail"));
    ASSERT_TRUE(write_ssh_alias(dir(), "c", "k", 1, "u"));
    EXPECT_NE(read_file(dir() / "ssh_config").find("\nHost tail\n\n# BEGIN orvterminal ot-vscode-c\n"),
              std::string::npos);
    EXPECT_EQ(write_ssh_alias(dir(), "c", "k", 1, "a b").error(), "unsupported ssh username: \"a b\"");
    EXPECT_EQ(write_ssh_alias(dir(), "c", "k", 1, std::string(65, 'a')).error(),
              fmt::format("unsupported ssh username: \"{}\"", std::string(65, 'a')));
}

TEST_F(Files, APathThatWouldEndTheQuotingIsRefusedBeforeAnythingIsWritten) {
    const auto odd = data / "a\"b";
    auto r = write_ssh_alias(odd, "r", "k", 1, "u");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("unsupported path for ssh_config: ")) << r.error();
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_FALSE(fs::exists(home / ".ssh/config"));
}

TEST_F(Files, AMissingSshFolderIsMadePrivateAndAnExistingOneKeepsItsMode) {
    const auto old_mask = ::umask(022);
    ASSERT_TRUE(write_ssh_alias(dir(), "r", "k", 1, "u"));
    struct stat st {};
    ASSERT_EQ(::stat((home / ".ssh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod((home / ".ssh").c_str(), 0750);
    ASSERT_TRUE(write_ssh_alias(dir(), "s", "k", 1, "u"));
    ::stat((home / ".ssh").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // A home that does not exist yet gets its parents made, the folder itself still private.
    env.set("HOME", (home / "later/home").string());
    ASSERT_TRUE(write_ssh_alias(dir(), "t", "k", 1, "u"));
    ::stat((home / "later/home/.ssh").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::umask(old_mask);
}

TEST_F(Files, TheUserConfigKeepsItsLinkAndMode) {
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "dotfiles");
    write_file(home / "dotfiles/ssh_config", "Host x\n");
    ::chmod((home / "dotfiles/ssh_config").c_str(), 0604);
    fs::create_symlink(home / "dotfiles/ssh_config", home / ".ssh/config");
    ASSERT_TRUE(write_ssh_alias(dir(), "r", "k", 1, "u"));
    EXPECT_TRUE(fs::is_symlink(home / ".ssh/config"));
    EXPECT_TRUE(read_file(home / "dotfiles/ssh_config").ends_with("\n\nHost x\n"));
    struct stat st {};
    ::stat((home / "dotfiles/ssh_config").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST_F(Files, SettingsSplice) {
    struct Case {
        std::string before;
        std::string after;  // empty: refused with `error`
        std::string error;
    };
    const std::string key = "\"remote.SSH.remotePlatform\"";
    const Case cases[] = {
        {"   \n", "{\n  " + key + ": {\n    \"ot-a\": \"linux\"\n  }\n}\n", ""},
        {"{\"editor.fontSize\": 14}", "{ " + key + ": { \"ot-a\": \"linux\" },\"editor.fontSize\": 14}", ""},
        {"{}", "{ " + key + ": { \"ot-a\": \"linux\" } }", ""},
        {"{" + key + ": {\"b\": \"macOS\"}}", "{" + key + ": { \"ot-a\": \"linux\",\"b\": \"macOS\"}}", ""},
        {"{" + key + ": {\"ot-a\": \"windows\"}}", "{" + key + ": {\"ot-a\": \"linux\"}}", ""},
        {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{ " + key + ": { \"ot-a\": \"linux\" } }", ""},
        {"{// c\n}", "", "settings.json is not plain JSON (comments?): "},
        {"[]", "", "settings.json root is not an object"},
        {"{" + key + ": 1}", "", "remote.SSH.remotePlatform is not an object"},
        {"{\"x\": " + key + ", " + key + ": {}}", "", "ambiguous remote.SSH.remotePlatform occurrences"},
        {"{" + key + ": {\"ot-a\": null}}", "", "malformed alias value"},
        {"{" + key + ": {\"ot-a\": null, \"b\": \"macOS\"}}", "", "spliced settings.json failed verification"},
    };
    for (const auto& c : cases) {
        fs::create_directories(settings().parent_path());
        write_file(settings(), c.before);
        auto r = seed_remote_platform("/usr/bin/code", "ot-a", "linux");
        if (c.after.empty()) {
            ASSERT_FALSE(r) << c.before;
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            EXPECT_EQ(read_file(settings()), c.before);
        } else {
            ASSERT_TRUE(r) << c.before << ": " << r.error();
            EXPECT_TRUE(*r);
            EXPECT_EQ(read_file(settings()), c.after);
            EXPECT_FALSE(seed_remote_platform("/usr/bin/code", "ot-a", "linux").value());
        }
    }
    EXPECT_EQ(seed_remote_platform("/usr/bin/code", "ot-a", "Linux").error(), "unsupported remote platform: \"Linux\"");
    EXPECT_EQ(seed_remote_platform("/usr/bin/code", "Ot", "linux").error(), "unsupported alias: \"Ot\"");
    EXPECT_EQ(settings_path("/opt/Microsoft VS Code Insiders/bin/code").value(),
              home / ".config/Code - Insiders/User/settings.json");
    EXPECT_EQ(settings_path("/opt/VSCodium/bin/codium").value(), home / ".config/VSCodium/User/settings.json");
    env.set("XDG_CONFIG_HOME", (home / "cfg").string());
    EXPECT_EQ(settings_path("/usr/bin/code").value(), home / "cfg/Code/User/settings.json");
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(settings_path("/usr/bin/code").error(), "cannot resolve VS Code settings path");
}
