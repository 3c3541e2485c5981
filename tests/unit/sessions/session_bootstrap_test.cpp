/*
 * Checks what is decided about command bodies around the start of a session: how they are trimmed,
 * which count as sealed, which runner a script gets, and whether policy and vault allow their use.
 * The first tests call the helpers directly with plain values. The Gate tests build an application
 * state around a real database and vault and go through start_managed_session. Their steps depend
 * on order, since each change of the policy file or lock of the vault stays in force for the
 * assertions after it.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "app_state/app_state.hpp"
#include "flows/session_bootstrap.hpp"
#include "flows/session_lifecycle.hpp"
#include "services/sessions/session_manager.hpp"
#include "support/log_capture.hpp"

namespace orv {
namespace {

using session_bootstrap::normalize_startup_command;

// Trailing white space goes in each case, while leading white space stays if the text begins with
// a space. White space includes Unicode blanks such as the no-break space (C2 A0) and the em space
// (E2 80 83). Text with nothing else in it becomes nullopt, and line breaks inside a command are
// kept.
TEST(NormalizeStartupCommand, TrimRules) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"  \n \r\n", std::nullopt},
        {"\xE3\x80\x80\t", std::nullopt},  // ideographic space and a tab
        {"  ls  ", "  ls"},                // a leading blank keeps the leading white space
        {"ls\n", "ls"},
        {"\tls \xC2\xA0", "ls"},  // a leading tab does not count: trimmed on both sides
        {"a\r\nb", "a\r\nb"},
        {" \xE2\x80\x83x\xE2\x80\x83", " \xE2\x80\x83x"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_startup_command(c.in), c.out) << c.in;
}

TEST(SessionBootstrap, SealedBodiesAndWindowsHosts) {
    using session_bootstrap::is_sealed_body;
    EXPECT_TRUE(is_sealed_body(std::string("vault:v2:abc")));
    // White space before the prefix is skipped, so padding does not hide a sealed body. The prefix
    // itself is matched with its case, unlike the Windows check below, which finds the word in any
    // case and anywhere in the name.
    EXPECT_TRUE(is_sealed_body(std::string("  \n vault:x")));
    EXPECT_FALSE(is_sealed_body(std::string("Vault:x")));
    EXPECT_FALSE(is_sealed_body(std::string("vault x")));
    EXPECT_FALSE(is_sealed_body(std::nullopt));

    using session_bootstrap::is_windows_host;
    EXPECT_TRUE(is_windows_host(std::string("Microsoft WINDOWS Server")));
    EXPECT_FALSE(is_windows_host(std::string("linux")));
    EXPECT_FALSE(is_windows_host(std::nullopt));
}

// An unknown system falls back to sh. For Windows the argument is base64 over UTF-16LE text, so
// the test decodes it and compares the readable command.
TEST(SessionBootstrap, ScriptCommandDecodesToTheStdinRunner) {
    EXPECT_EQ(session_bootstrap::script_command(std::nullopt), "sh -s");
    EXPECT_EQ(session_bootstrap::script_command(std::string("Ubuntu")), "sh -s");
    const std::string win = session_bootstrap::script_command(std::string("windows 11"));
    const std::string prefix = "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
    ASSERT_TRUE(win.starts_with(prefix));
    const std::string b64 = win.substr(prefix.size());
    std::string raw(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts padding as zero bytes. The 52 characters take 104 bytes but decode to
    // 105, and the loop below drops the extra zero so that the bytes pair up again.
    raw.resize(static_cast<std::size_t>(n));
    while (!raw.empty() && raw.back() == '\0' && raw.size() % 2 == 1) raw.pop_back();
    std::string text;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        // The low byte comes first, and the high byte is zero because the command is plain ASCII.
        ASSERT_EQ(raw[i + 1], '\0');
        text += raw[i];
    }
    EXPECT_EQ(text, "& ([scriptblock]::Create([Console]::In.ReadToEnd()))");
}

// A command or script made up of white space counts as no body, so there is nothing to run once
// the shell is up and the returned callback is empty.
TEST(SessionBootstrap, NoCallbackWithoutABody) {
    App app;
    SessionConfig c;
    c.startup_command = " \n\t ";
    c.bootstrap_script = "\n  \n";
    testing::LogCapture logs;
    EXPECT_FALSE(session_bootstrap::build_ready_callback(0, "s", c, std::make_shared<SshService>(), app));
    // The script is still blank here: one usable body is enough to get a callback.
    c.startup_command = "ls";
    EXPECT_TRUE(session_bootstrap::build_ready_callback(0, "s", c, std::make_shared<SshService>(), app));
    EXPECT_FALSE(logs.contains("shell ready"));
}

}  // namespace
}  // namespace orv

#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

// Holds one application state per test. dir is declared first and so destroyed last, after app and
// state have dropped their references to the database inside it.
struct Gate : ::testing::Test {
    void SetUp() override {
        state->db = init_open((dir.path() / "data.db").string()).value();
        state->vault = std::make_shared<VaultService>(state->db);
        state->ssh = std::make_shared<SshService>();
        // The manager shares the SshService of the state, so both work on the same sessions.
        state->sessions = std::make_shared<SessionManager>(state->ssh);
        app.state = state;
    }
    // The policy path is derived from the database path, so the database has to be open before
    // this is called.
    void coverage(const std::string& text) {
        testing::write_file(vault_coverage::coverage_file_path(state->db->path()), text);
    }
    Result<bool> usable() { return rt::block_on(session_bootstrap::command_bodies_usable(state)); }

    testing::TempDir dir;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    App app;
};

TEST_F(Gate, PolicyFileDecides) {
    auto missing = usable();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(*missing);
    // Commands covered, but no vault set up on this device: nothing is out of reach.
    coverage(R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})");
    auto covered = usable();
    ASSERT_TRUE(covered);
    EXPECT_TRUE(*covered);
    // The policy file is unchanged; locking the vault alone turns the answer from true to false.
    ASSERT_TRUE(state->vault->lock());
    auto locked = usable();
    ASSERT_TRUE(locked);
    EXPECT_FALSE(*locked);
    // A plain terminal is never blocked by a locked vault; a start with a body is.
    SessionConfig c;
    c.host = "127.0.0.1";
    c.port = 1;
    c.username = "u";
    // Empty but present, which the gate treats as a body. The reset() below makes it absent, and
    // then the same start passes under the same locked vault.
    c.startup_command = "";
    EXPECT_EQ(rt::block_on(start_managed_session(app, "p", c)).error(), "COMMAND_BODY_UNAVAILABLE");
    c.startup_command.reset();
    EXPECT_TRUE(rt::block_on(start_managed_session(app, "p", c)));
    // The refused start used up no instance number, so the first session entered gets 1.
    EXPECT_EQ(state->sessions->current_instance("p"), 1u);
    rt::block_on(state->sessions->stop("p"));
    // An unreadable policy is reported as an error, not as true or false, so a caller can tell it
    // from a locked vault.
    coverage("not a policy");
    auto broken = usable();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "COVERAGE_FLOOR_INVALID");
}

TEST_F(Gate, StartRefusesBodiesItCannotUseAndLeavesTheRunningSessionAlone) {
    // Entered straight into the manager, with no connection behind it. The receiver kept here
    // shows whether a later start cancelled it.
    auto [instance, running] = state->sessions->insert_new("s");
    SessionConfig c;
    c.host = "127.0.0.1";
    c.port = 1;
    c.username = "u";
    // No policy file exists yet, so the refusal comes from the sealed text itself.
    c.startup_command = " \tvault:v2:abc";
    auto sealed = rt::block_on(start_managed_session(app, "s", c));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "COMMAND_BODY_UNAVAILABLE");
    c.startup_command.reset();
    c.bootstrap_script = "vault:AES256:xyz";
    EXPECT_EQ(rt::block_on(start_managed_session(app, "s", c)).error(), "COMMAND_BODY_UNAVAILABLE");
    // Valid JSON, but not an object, so it is rejected like a file that cannot be parsed.
    coverage("[1]");
    c.bootstrap_script = "";  // present, even empty: the policy is consulted
    EXPECT_EQ(rt::block_on(start_managed_session(app, "s", c)).error(), "COVERAGE_FLOOR_INVALID");
    // Entering a new session under the same id would replace this one and close its signal. The
    // checks therefore have to come before the insert, and the unchanged instance shows that they
    // do.
    EXPECT_EQ(state->sessions->current_instance("s"), instance);
    EXPECT_FALSE(running.value());
}

}  // namespace
}  // namespace orv
