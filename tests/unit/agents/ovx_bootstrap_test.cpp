// The agent configuration of tmux session records' bootstrap scripts: the record's consent and agent, the host
// command lines and probe scripts, the pi merges, the markers' shell-safe values and the preparation on this
// machine.
#include "services/agents/ovx_bootstrap.hpp"
#include "agent_config_fixture.hpp"
#include "services/store/database.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::testing {
namespace {

namespace ob = ovx_bootstrap;

TEST(OvxBootstrapRecords, TheFirstConsentingRecordOfTheSessionNamesTheAgent) {
    auto rec = [](std::string flags) { return R"({"id":"r1","host_id":"h1",)" + flags + "}"; };
    struct Case {
        std::string records;
        std::optional<LaunchKind> kind;
    };
    const Case cases[] = {
        {"[" + rec(R"("ovx_auth":true,"launch_opencode":true)") + "]", LaunchKind::Opencode},
        {"[" + rec(R"("ovx_auth":true,"launch_opencode":true,"launch_orvcode":true,"launch_pi":true)") + "]",
         LaunchKind::Opencode},
        {"[" + rec(R"("ovx_auth":true,"launch_orvcode":true,"launch_pi":true)") + "]", LaunchKind::Orvcode},
        {"[" + rec(R"("ovx_auth":true,"launch_pi":true)") + "]", LaunchKind::Pi},
        {"[" + rec(R"("ovx_auth":"true","launch_pi":true)") + "]", std::nullopt},
        {"[" + rec(R"("ovx_auth":1,"launch_opencode":true)") + "]", std::nullopt},
        {"[" + rec(R"("launch_opencode":true)") + "]", std::nullopt},
        {"[" + rec(R"("ovx_auth":true,"launch_codex":true,"launch_pi":true)") + "]", std::nullopt},
        {"[" + rec(R"("ovx_auth":true,"launch_claude":true,"launch_opencode":true)") + "]", std::nullopt},
        {"[" + rec(R"("ovx_auth":true,"launch_claude":true)") + "," + rec(R"("ovx_auth":true,"launch_pi":true)") + "]",
         LaunchKind::Pi},
        {"[" + rec(R"("ovx_auth":true)") + "]", std::nullopt},
        {R"([{"id":"r1","host_id":"H1","ovx_auth":true,"launch_pi":true}])", std::nullopt},
        {R"([5,"x",{"id":"r1","host_id":"h1","ovx_auth":true,"launch_pi":true}])", LaunchKind::Pi},
        {R"({"id":"r1"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ob::find_launch_kind(c.records, "r1", "h1"), c.kind) << c.records;
}

TEST(OvxBootstrapHost, CommandLinesAndProbesAreTheFixedTexts) {
    for (std::optional<std::string> os : {std::optional<std::string>("Windows"), std::optional<std::string>("windows"),
                                          std::optional<std::string>("Microsoft WINDOWS Server")}) {
        const auto line = ob::run_host_script(os);
        ASSERT_EQ(line.size(), 218u) << line;
        ASSERT_EQ(line.substr(0, 78), "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ");
        auto bytes = vault::base64_decode(line.substr(78)).value();
        ASSERT_EQ(bytes.size(), 104u);
        std::string decoded;
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            EXPECT_EQ(bytes[i + 1], 0);
            decoded += static_cast<char>(bytes[i]);
        }
        EXPECT_EQ(decoded, "& ([scriptblock]::Create([Console]::In.ReadToEnd()))");
    }
    for (std::optional<std::string> os :
         {std::optional<std::string>("linux"), std::optional<std::string>("macOS"), std::optional<std::string>(""),
          std::optional<std::string>("win32"), std::optional<std::string>()})
        EXPECT_EQ(ob::run_host_script(os), "sh -s");
    EXPECT_EQ(ob::kPosixModelsProbe.size(), 76u);
    EXPECT_EQ(ob::kPosixSettingsProbe.size(), 78u);
    const auto models = ob::windows_probe("models.json");
    EXPECT_EQ(models.size(), 249u);
    EXPECT_EQ(ob::windows_probe("settings.json").size(), 251u);
    EXPECT_EQ(split_lines(models),
              (std::vector<std::string>{
                  "$f = Join-Path $env:USERPROFILE '.pi\\agent\\models.json'",
                  "if (-not (Test-Path -LiteralPath $f)) { exit 3 }",
                  "try { $b = [IO.File]::ReadAllBytes($f); $o = [Console]::OpenStandardOutput(); $o.Write($b, 0, "
                  "$b.Length); $o.Flush(); exit 0 } catch { exit 1 }"}));
}

TEST(OvxBootstrapPi, MergesKeepTheHostsOwnMembers) {
    auto parse = [](const char* t) { return json::parse_strict(t).value(); };
    EXPECT_EQ(
        json::compact(ob::merge_pi_models(parse(R"({"providers": {"a": 1, "x": {"old": true}}, "theme": "dark"})"),
                                          parse(R"({"providers": {"x": {"new": true}}, "other": 5})"))),
        R"({"providers":{"a":1,"x":{"new":true}},"theme":"dark"})");
    EXPECT_EQ(json::compact(ob::merge_pi_settings(parse(R"({"a": {"b": 1}, "c": 2})"), parse(R"({"a": {"d": 3}})"))),
              R"({"a":{"d":3},"c":2})");
    EXPECT_EQ(json::compact(ob::merge_pi_models(parse("[1]"), parse(R"({"providers":{"x":1}})"))),
              R"({"providers":{"x":1}})");
    EXPECT_EQ(json::compact(ob::merge_pi_models(std::nullopt, parse(R"({"providers": {"x": {"new": true}}})"))),
              R"({"providers":{"x":{"new":true}}})");
    EXPECT_EQ(json::compact(ob::merge_pi_models(parse(R"({"providers":3})"), parse("{}"))), R"({"providers":{}})");
    EXPECT_EQ(json::compact(ob::merge_pi_settings(parse("7"), parse("[1]"))), "{}");

    EXPECT_EQ(ob::parse_existing_pi_config(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(ob::parse_existing_pi_config(std::string("[1]")).value(), parse("[1]"));
    EXPECT_EQ(ob::parse_existing_pi_config(std::string("{x")).error().rfind("existing pi config unparsable: ", 0), 0u);
}

TEST(OvxBootstrapPi, LocalFilesMissingOrBlankAreAbsentAndOthersFailWithTheirPath) {
    TempDir home;
    auto read = [&](std::string_view rel) { return ob::read_local_pi_file(home.path(), rel); };
    EXPECT_EQ(read(ob::kModelsPath).value(), std::nullopt);
    std::filesystem::create_directories(home.path() / ".pi/agent");
    write_file(home.path() / ".pi/agent/models.json", " \n\t ");
    EXPECT_EQ(read(ob::kModelsPath).value(), std::nullopt);
    write_file(home.path() / ".pi/agent/models.json", R"({"a":1})");
    EXPECT_EQ(read(ob::kModelsPath).value(), R"({"a":1})");
    write_file(home.path() / ".pi/agent/models.json", "\xff\xfe");
    EXPECT_EQ(read(ob::kModelsPath).error(), "read .pi/agent/models.json failed: stream did not contain valid UTF-8");
    std::filesystem::create_directories(home.path() / ".pi/agent/settings.json");
    EXPECT_EQ(read(ob::kSettingsPath).error(), "read .pi/agent/settings.json failed: Is a directory (os error 21)");
}

TEST(OvxBootstrapMarkers, ValuesGoInOnOneLineWithoutShellSpecialCharacters) {
    json::Value doc = {{"note", "it's $HOME `id` \"q\"\nnext"}, {"k$y", {{"a'", 1}}}};
    const auto text = ob::marker_text(doc);
    EXPECT_EQ(text.find_first_of("'`$\n"), std::string::npos) << text;
    EXPECT_EQ(json::parse_strict(text).value(), doc);
    EXPECT_EQ(text, R"({"k\u0024y":{"a\u0027":1},"note":"it\u0027s \u0024HOME \u0060id\u0060 \"q\"\nnext"})");

    std::string script =
        "A='__ORVTERM_OVX_OPENCODE_CONFIG__' B=__ORVTERM_OVX_PI_MODELS__ "
        "C=__ORVTERM_OVX_PI_SETTINGS__ D=__ORVTERM_OVX_OPENCODE_CONFIG__";
    EXPECT_EQ(ob::apply_opencode_config(script, true, std::string(R"({"p":"$x"})")), std::nullopt);
    ob::blank_other_markers(script, true);
    EXPECT_EQ(script, R"(A='{"p":"\u0024x"}' B={} C={} D={"p":"\u0024x"})");
    script = "__ORVTERM_OVX_PI_MODELS__ __ORVTERM_OVX_PI_SETTINGS__ __ORVTERM_OVX_OPENCODE_CONFIG__";
    EXPECT_EQ(ob::apply_pi_config(script, true, std::nullopt), std::string(ob::kPiUnavailableNotice));
    ob::blank_other_markers(script, false);
    EXPECT_EQ(script, "{} {} {}");
    script = "__ORVTERM_OVX_OPENCODE_CONFIG__";
    EXPECT_EQ(ob::apply_opencode_config(script, false, std::string("{\"x\":1}")), std::string(ob::kConsentOffNotice));
    EXPECT_EQ(script, "{}");
}

class LocalBootstrap : public AgentConfigApp {
protected:
    void SetUp() override {
        AgentConfigApp::SetUp();
        hold_token("token-1");
    }
    void records(const std::string& flags) {
        ASSERT_TRUE(db().set_setting("tmux_sessions_v1", R"([{"id":"rec-1","host_id":"host-1",)" + flags + "}]"));
    }
    ob::PreparedBootstrap prepare(std::string script, std::optional<std::string> record = std::string("rec-1")) {
        return rt::block_on(ob::session_bootstrap({ctx(), app_.state->db}, ob::LocalTarget{}, "local-session-1",
                                                  std::move(script), std::move(record), std::string("host-1")));
    }
    std::string pi_dir() const { return (home() / ".pi/agent").string(); }
};

TEST_F(LocalBootstrap, AScriptWithoutMarkersComesBackAsItWasWithoutAskingForAnything) {
    LogCapture logs;
    ASSERT_TRUE(db().set_setting("tmux_sessions_v1", "not json"));
    const std::string script = "echo '__ORVTERM_OVX_OPENCODE' $HOME\n";
    auto out = prepare(script);
    EXPECT_EQ(out.script, script);
    EXPECT_EQ(out.notice, std::nullopt);
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(logs.contains("[OvxBootstrap]"));
}

TEST_F(LocalBootstrap, WithoutConsentEveryMarkerIsEmptyAndTheUserIsTold) {
    LogCapture logs;
    records(R"("launch_opencode":true)");
    auto out = prepare("x='__ORVTERM_OVX_OPENCODE_CONFIG__' y=__ORVTERM_OVX_PI_SETTINGS__");
    EXPECT_EQ(out.script, "x='{}' y={}");
    EXPECT_EQ(out.notice, std::string(ob::kConsentOffNotice));
    EXPECT_TRUE(
        logs.contains("[OvxBootstrap] [local-se] ovx config delivery skipped reason:consent_absent record:rec-1"));
    out = prepare("__ORVTERM_OVX_OPENCODE_CONFIG__", std::nullopt);
    EXPECT_EQ(out.script, "{}");
    EXPECT_TRUE(logs.contains("consent_absent record:none"));
    EXPECT_TRUE(runs().empty());
}

TEST_F(LocalBootstrap, AConsentingOpencodeRecordGetsTheAccountsProvidersShellSafe) {
    LogCapture logs;
    records(R"("ovx_auth":true,"launch_opencode":true)");
    auto out = prepare("cfg='__ORVTERM_OVX_OPENCODE_CONFIG__'; pi=__ORVTERM_OVX_PI_MODELS__");
    EXPECT_EQ(out.notice, std::nullopt);
    ASSERT_EQ(out.script.rfind("cfg='{\"provider\":", 0), 0u) << out.script;
    EXPECT_NE(out.script.find("\"apiKey\":\"token-1\""), std::string::npos);
    EXPECT_EQ(out.script.substr(out.script.size() - 7), "; pi={}");
    EXPECT_EQ(runs(), (std::vector<std::string>{"init-opencode token-1"}));
    EXPECT_TRUE(logs.contains("[OvxBootstrap] [local-se] ovx config substituted record:rec-1 agent:Opencode"));

    // The branded agent takes the key and the origin; without a token the credentials notice instead.
    records(R"("ovx_auth":true,"launch_orvcode":true)");
    out = prepare("__ORVTERM_OVX_OPENCODE_CONFIG__");
    EXPECT_EQ(out.script, R"({"api_key":"token-1","base_url":"https://www.example.invalid"})");
    app_.state->auth->clear();
    out = prepare("__ORVTERM_OVX_OPENCODE_CONFIG__");
    EXPECT_EQ(out.script, "{}");
    EXPECT_EQ(out.notice, std::string(ob::kOpencodeUnavailableNotice));
    EXPECT_TRUE(logs.contains("ovx token unavailable for bootstrap error:Not authenticated"));
}

TEST_F(LocalBootstrap, APiRecordMergesTheAccountsDocumentsIntoThisMachinesFiles) {
    LogCapture logs;
    records(R"("ovx_auth":true,"launch_pi":true)");
    std::filesystem::create_directories(pi_dir());
    write_file(home() / ".pi/agent/models.json", R"({"providers":{"mine":{"url":"http://x"}},"theme":"it's"})");
    auto out =
        prepare("m='__ORVTERM_OVX_PI_MODELS__' s='__ORVTERM_OVX_PI_SETTINGS__' o=__ORVTERM_OVX_OPENCODE_CONFIG__");
    EXPECT_EQ(out.notice, std::nullopt);
    EXPECT_EQ(out.script,
              R"(m='{"providers":{"mine":{"url":"http://x"},"orvantix":{"apiKey":"token-1"}},"theme":"it\u0027s"}' )"
              R"(s='{"defaultProvider":"orvantix"}' o={})");
    EXPECT_TRUE(logs.contains("[OvxBootstrap] [local-se] ovx pi config substituted record:rec-1"));

    write_file(home() / ".pi/agent/settings.json", "{broken");
    out = prepare("__ORVTERM_OVX_PI_MODELS__");
    EXPECT_EQ(out.script, "{}");
    EXPECT_EQ(out.notice, std::string(ob::kPiUnavailableNotice));
    EXPECT_TRUE(logs.contains("ovx pi config read failed record:rec-1 error:existing pi config unparsable: "));
    env_.set("HOME", std::nullopt);
    out = prepare("__ORVTERM_OVX_PI_MODELS__");
    EXPECT_TRUE(logs.contains("ovx pi config read failed record:rec-1 error:HOME not set"));
    tool_mode("empty");
    out = prepare("__ORVTERM_OVX_PI_SETTINGS__");
    EXPECT_EQ(out.notice, std::string(ob::kPiUnavailableNotice));
    EXPECT_TRUE(logs.contains("ovx pi bundle unavailable for bootstrap record:rec-1"));
}

}  // namespace
}  // namespace orv::testing
