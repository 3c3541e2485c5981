#include <gtest/gtest.h>

#include "framework/acl.hpp"
#include "framework/bridge.hpp"
#include "framework/config.hpp"

using orv::framework::Caller;
using orv::framework::PermissionTable;

namespace {
const Caller kMain{"main", "main", true};
}

TEST(PermissionTable, GrantsTheFrontEndsFrameworkCommandsToTheMainWindowOnly) {
    const auto& t = PermissionTable::builtin();
    EXPECT_EQ(t.allowed_count(), 118u);
    EXPECT_EQ(t.grant_count(), 119u);
    EXPECT_TRUE(t.denied_.empty());
    EXPECT_FALSE(t.check_app_commands);
    for (const char* cmd : {"plugin:window|inner_size", "plugin:window|set_title", "plugin:dialog|message",
                            "plugin:global-shortcut|register", "plugin:opener|open_url", "plugin:deep-link|get_current",
                            "plugin:notification|notify", "plugin:app|version", "plugin:event|listen"})
        EXPECT_TRUE(t.check(cmd, kMain)) << cmd;
    EXPECT_EQ(t.check("plugin:dialog|message", kMain)->size(), 2u);
}

TEST(PermissionTable, RefusesWithTheAclText) {
    const auto& t = PermissionTable::builtin();
    struct Case {
        const char* cmd;
        Caller caller;
    };
    const Case refused[] = {
        {"plugin:window|inner_size", {"main2", "main2", true}},
        {"plugin:window|inner_size", {"mainwindow", "mainwindow", true}},
        {"plugin:window|inner_size", {"main", "main", false}},
        {"plugin:window|close", kMain},
        {"plugin:window|set_size", kMain},
        {"plugin:window|set_always_on_top", kMain},
        {"plugin:webview|create_webview", kMain},
        {"plugin:opener|open_path", kMain},
        {"plugin:deep-link|register", kMain},
        {"plugin:global-shortcut|register_all", kMain},
        {"plugin:global-shortcut|unregister_all", kMain},
        {"plugin:updater|check", kMain},
        {"plugin:window-state|restore_state", kMain},
        {"plugin:app|app_hide", kMain},
        {"vault_status", {"main", "main", false}},
    };
    for (const auto& c : refused) {
        auto r = t.check(c.cmd, c.caller);
        ASSERT_FALSE(r) << c.cmd << " " << c.caller.window_label;
        EXPECT_EQ(r.error(), std::string("Command ") + c.cmd + " not allowed by ACL");
    }
    // The program's own commands need no entry from its own pages.
    EXPECT_TRUE(t.check("vault_status", kMain));
    EXPECT_TRUE(t.check("no_such_command_at_all", kMain));
}

TEST(PermissionTable, OpenerScopeAdmitsWebMailAndPhoneLinksOnly) {
    const auto* scope = PermissionTable::builtin().scope("opener");
    ASSERT_NE(scope, nullptr);
    for (const char* ok : {"https://example.com/a?b", "http://x", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(orv::framework::opener_scope_allows(*scope, ok)) << ok;
    for (const char* no : {"file:///etc/passwd", "ftp://x/y", "javascript:alert(1)", "HTTPS://x", "orvt://localhost/"})
        EXPECT_FALSE(orv::framework::opener_scope_allows(*scope, no)) << no;
}

TEST(Glob, MatchesStarsAndSingleCharacters) {
    using orv::framework::glob_match;
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("main*", "main2"));
    EXPECT_TRUE(glob_match("*a*b", "xxaxxb"));
    EXPECT_FALSE(glob_match("*a*b", "xxaxxbc"));
    EXPECT_TRUE(glob_match("m?in", "main"));
}

TEST(ContentSecurityPolicy, ListsTheDirectivesInOrderWithTheScriptHashes) {
    orv::ServiceSettings s;
    s.primary_domain = "example.com";
    s.secondary_domain = "example.dev";
    auto csp = orv::framework::content_security_policy(s, {"'sha256-AAA='", "'sha256-BBB='"});
    EXPECT_EQ(csp,
              "default-src 'self' orvt: orvt://localhost; "
              "connect-src orvt: orvt://localhost http://127.0.0.1:* wss://www.example.com wss://*.example.com "
              "wss://www.example.dev wss://*.example.dev ws://127.0.0.1:* ws://localhost:*; "
              "script-src 'self' 'unsafe-inline' 'sha256-AAA=' 'sha256-BBB='; "
              "style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: orvt: orvt://localhost; "
              "font-src 'self' data:");
}

TEST(LocalPage, OnlyTheEmbeddedOriginAndTheGivenDevelopmentServer) {
    using orv::framework::is_local_page;
    EXPECT_TRUE(is_local_page("orvt://localhost/index.html", std::nullopt));
    EXPECT_TRUE(is_local_page("orvt://localhost", std::nullopt));
    EXPECT_FALSE(is_local_page("orvt://localhost.evil.com/", std::nullopt));
    EXPECT_FALSE(is_local_page("orvt://localhostx/", std::nullopt));
    EXPECT_FALSE(is_local_page("https://example.com/", std::nullopt));
    EXPECT_FALSE(is_local_page("http://localhost:19173/", std::nullopt));
    EXPECT_TRUE(is_local_page("http://localhost:19173/src/main.tsx", std::string_view("http://localhost:19173/")));
    EXPECT_FALSE(is_local_page("http://localhost:191730/", std::string_view("http://localhost:19173/")));
}

TEST(PageMessage, ParsesCallsAndReadyAndRefusesTheRest) {
    using orv::framework::parse_page_message;
    auto call = parse_page_message(R"({"cmd":"vault_status","args":{"a":1}})");
    ASSERT_TRUE(call);
    auto& inv = std::get<orv::framework::InvokeMessage>(*call);
    EXPECT_EQ(inv.cmd, "vault_status");
    EXPECT_EQ(inv.args["a"], 1);
    auto no_args = parse_page_message(R"({"cmd":"x"})");
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(std::get<orv::framework::InvokeMessage>(*no_args).args.is_object());
    EXPECT_TRUE(std::holds_alternative<orv::framework::ReadyMessage>(*parse_page_message(R"({"ready":true})")));
    for (const char* bad : {"", "[]", "{}", R"({"cmd":""})", R"({"cmd":5})", R"({"cmd":"a","cmd":"b"})", "{nope"})
        EXPECT_FALSE(parse_page_message(bad)) << bad;
    EXPECT_EQ(orv::framework::reply_text(orv::json::Value(1)), R"({"ok":1})");
    EXPECT_EQ(orv::framework::reply_text(orv::fail("Path is empty")), R"({"err":"Path is empty"})");
}
