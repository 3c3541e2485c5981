// The account's server configuration for agent launches: one tool run per account within the coalescing
// window, the cache that never keeps the key, the fallback with its background refresh, and results dropped
// when the account changes; the pi documents made by the same tool.
#include <future>

#include "agent_config_fixture.hpp"

namespace orv::testing {
namespace {

namespace oc = opencode_service;
using namespace std::chrono_literals;

// Checks where a launch takes its server configuration from: a tool run, the cached file, or
// nothing at all. The helpers start a launch as a caller would and read back what it left behind,
// while tool_mode sets how the tool behaves for the runs that follow. A launch and its background
// refresh share one service object, which holds the stamp, the in-flight flag and the time limits.
// Tests that hold the tool wait until its run is recorded, change the account, and only then
// release it. After a failed run, refresh_done has to come before runs are counted or files
// compared, because the refresh runs the tool too.
class ServerConfig : public AgentConfigApp {
protected:
    // Blocks until the launch has its answer; nullopt means that neither the tool nor the cache
    // gave a usable document.
    std::optional<std::string> launch(const std::string& key, const std::string& sid = "sess1234",
                                      LaunchKind kind = LaunchKind::Opencode) {
        return rt::block_on(oc::server_config_for_launch(ctx(), {key, "https://base.example"}, sid, kind));
    }
    // The text has to be strict JSON on a single line. Without a text the failure is recorded and
    // a null value returned, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    json::Value launched(const std::string& key, LaunchKind kind = LaunchKind::Opencode) {
        auto text = launch(key, "sess1234", kind);
        EXPECT_TRUE(text.has_value());
        if (text) {
            EXPECT_EQ(text->find_first_of("\n"), std::string::npos) << *text;
        }
        return text ? json::parse_strict(*text).value() : json::Value();
    }
    json::Value cache() { return json::parse_strict(read_file(user_dir() / "opencode-server-config.json")).value(); }
    // Looks only at the top level of the account's folder. The cache file begins with "opencode-",
    // so it is never counted as a leftover.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(user_dir())) {
            auto name = e.path().filename().string();
            if (name.starts_with("ovx-config.") || name.starts_with("ovx-pi.")) out.push_back(name);
        }
        return out;
    }
    // A new service: no stamp, as after a restart.
    void forget_stamp() {
        opencode_ = std::make_shared<OpencodeService>();
        // Both pointers have to change together, or checks through opencode_ would look at a
        // different service from the one in the app state.
        app_.state->opencode = opencode_;
    }
};

TEST(ServerConfigWindow, TheStampIsFreshForFifteenWholeSecondsOfTheSameAccount) {
    const auto t0 = std::chrono::steady_clock::now();
    // Two levels of optional: an absent stamp means nothing was checked yet, while a stamp whose
    // id is nullopt was made with no account signed in and matches only that state.
    const std::optional<ServerConfigStamp> a{{std::string("a"), t0}};
    const std::optional<ServerConfigStamp> none_id{{std::nullopt, t0}};
    struct Case {
        // Held by reference, so a, none_id and absent have to outlive the table.
        const std::optional<ServerConfigStamp>& stamp;
        std::optional<std::string> account;
        std::chrono::steady_clock::duration later;
        bool refresh;
    };
    const std::optional<ServerConfigStamp> absent;
    // The limit itself counts as stale: 14999 ms after t0 is still fresh, 15 s is not. A different
    // account is stale at any age, and a time 5 s before the stamp counts as fresh.
    const Case cases[] = {
        {absent, std::string("a"), 0s, true},  {a, std::string("a"), 0s, false},
        {a, std::string("a"), 14999ms, false}, {a, std::string("a"), 15s, true},
        {a, std::string("b"), 1s, true},       {a, std::nullopt, 1s, true},
        {none_id, std::nullopt, 1s, false},    {none_id, std::string("a"), 1s, true},
        {a, std::string("a"), -5s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oc::needs_refresh(c.stamp, c.account, t0 + c.later), c.refresh)
            << (c.account ? *c.account : "none") << " +" << std::chrono::duration<double>(c.later).count();
}

TEST_F(ServerConfig, LaunchesOfOneAccountWithinTheWindowRunTheToolOnceAndTheCacheNeverKeepsTheKey) {
    LogCapture logs;
    auto first = launched("key-1");
    EXPECT_EQ(runs(), (std::vector<std::string>{"init-opencode key-1"}));
    ASSERT_TRUE(first.contains("provider"));
    // The tool's document also has model and note, as the cache and the Pi launch below show; an
    // Opencode launch receives the provider block alone.
    EXPECT_EQ(first.size(), 1u) << first;
    EXPECT_EQ(first["provider"]["other"]["options"]["apiKey"], "key-1");
    EXPECT_TRUE(logs.contains("[Opencode] session_id:sess1234 server config generated via ovx init-opencode"));

    // On disk: pretty, sorted, every key emptied; the members stay so that a read puts the key back.
    const auto text = read_file(user_dir() / "opencode-server-config.json");
    EXPECT_EQ(text.find("key-1"), std::string::npos) << text;
    // These 18 characters are the brace, a newline, the two-space indent and the first member with
    // its newline; model sorts before note and provider.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"model\": \"m\",\n");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(cache()["provider"]["orvantix-llm-proxy"]["options"]["apiKey"], "");
    EXPECT_EQ(mode_of(user_dir() / "opencode-server-config.json"), 0600u);

    // The next launch comes within the window: no run, the cache with the current key and proxy address.
    auto second = launched("key-2");
    // The key changed but the count did not: freshness depends on account and time, not on the
    // key.
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(logs.contains("server config revalidated within coalesce window — reusing cache"));
    EXPECT_EQ(second["provider"]["orvantix-llm-proxy"]["options"]["apiKey"], "key-2");
    // The address is the launch's base followed by /api/llm_proxy/v1; the provider named other
    // keeps its own address.
    EXPECT_EQ(second["provider"]["orvantix-llm-proxy"]["options"]["baseURL"], "https://base.example/api/llm_proxy/v1");
    EXPECT_EQ(second["provider"]["other"]["options"]["baseURL"], "https://other.example/v1");
    auto pi = launched("key-3", LaunchKind::Pi);
    // A Pi launch gets the members outside provider as well, and characters that a shell would
    // expand arrive unchanged.
    EXPECT_EQ(pi["note"], "it's $HOME `id`");
    EXPECT_EQ(pi["model"], "m");
    EXPECT_TRUE(leftovers().empty());

    // Another account runs the tool again, into its own folder.
    sign_in_as("account-2");
    // Still within the window of the first account's stamp, so only the change of account can
    // cause this run.
    launched("key-4");
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(user_dir("account-2") / "opencode-server-config.json"));
}

TEST_F(ServerConfig, TheBrandedAgentGetsItsIdentityWithoutTheToolOrAnAccount) {
    app_.state->auth->clear();
    env_.set("ORVTERMINAL_DEV_MANIFEST_DIR", std::nullopt);
    // The answer is built from the credentials passed in, so it needs neither a cache nor a
    // runtime. The quote in k'1 needs no escape in JSON.
    EXPECT_EQ(launch("k'1", "s", LaunchKind::Orvcode), R"({"api_key":"k'1","base_url":"https://base.example"})");
    EXPECT_TRUE(runs().empty());
}

TEST_F(ServerConfig, LaunchesAtTheSameMomentWaitForEachOtherAndShareOneRun) {
    tool_mode("wait");
    auto a = std::async(std::launch::async, [&] { return launch("key-1", "sess-a"); });
    // The first launch has to be inside the tool before the second starts; otherwise it would be
    // open which of them made the run.
    ASSERT_TRUE(wait_for([&] { return runs().size() == 1; }));
    auto b = std::async(std::launch::async, [&] { return launch("key-1", "sess-b"); });
    EXPECT_EQ(b.wait_for(300ms), std::future_status::timeout);
    // Has to come before either get, since both launches are waiting on the held tool.
    release_tool();
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ServerConfig, ARejectedRunAnswersFromTheCacheAndOneBackgroundRefreshReplacesIt) {
    auto& auth = *app_.state->auth;
    hold_token("key-1");
    launched("key-1");
    // The cache was filled a moment ago; without dropping the stamp the next launch would reuse it
    // and never meet the rejection.
    forget_stamp();
    LogCapture logs;
    tool_mode("reject");
    auto fallback = launched("key-1");
    EXPECT_EQ(fallback["provider"]["other"]["options"]["apiKey"], "key-1");
    // Only the exit status and the size of the error output are logged, never its text.
    EXPECT_TRUE(logs.contains("[Opencode] Ovx init-opencode failed session_id:sess1234 exit:Some(3) stderr_bytes:38"));
    EXPECT_FALSE(logs.contains("Unauthorized"));
    // A rejected key is remembered as such and the held token is dropped, so it is no longer
    // handed out.
    EXPECT_EQ(auth.rejected_token(), "key-1");
    EXPECT_EQ(auth.ovx_token(), std::nullopt);
    ASSERT_TRUE(refresh_done());
    EXPECT_TRUE(logs.contains("[Opencode] Ovx init-opencode failed session_id:bg-refresh exit:Some(3)"));
    EXPECT_FALSE(logs.contains("background server config refresh cached"));
    // One run filled the cache, one was rejected in the launch, and one was the background
    // refresh.
    EXPECT_EQ(runs().size(), 3u);
    // Within the window the next launch neither runs the tool nor starts another refresh.
    launched("key-2");
    // Failed runs count for the window as well; otherwise every launch during an outage would run
    // the tool again.
    EXPECT_EQ(runs().size(), 3u);

    // A run that fails once: the launch falls back, the refresh (30 s limit) succeeds and fills the cache.
    forget_stamp();
    tool_mode("fail-once");
    // With the file gone the launch has nothing to fall back on, and the file's return can only
    // come from the refresh.
    std::filesystem::remove(user_dir() / "opencode-server-config.json");
    EXPECT_EQ(launch("key-5"), std::nullopt);
    ASSERT_TRUE(refresh_done());
    EXPECT_TRUE(logs.contains("[Opencode] background server config refresh cached"));
    EXPECT_TRUE(std::filesystem::exists(user_dir() / "opencode-server-config.json"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ServerConfig, OnlyOneBackgroundRefreshRunsAtATime) {
    tool_mode("wait");
    oc::spawn_background_refresh(ctx(), dir_.path() / "dev/resources/bundled-resources/bin/ovx",
                                 {"key-1", "https://base.example"}, std::string("account-1"));
    ASSERT_TRUE(wait_for([&] { return runs().size() == 1; }));
    // This path holds no tool. A second refresh that did start would fail quickly, so the flag
    // checked next has to belong to the first one.
    oc::spawn_background_refresh(ctx(), "/nonexistent/ovx", {"key-1", "x"}, std::string("account-1"));
    EXPECT_TRUE(opencode_->refresh_in_flight()->load());
    // The account signs out while the refresh runs: its result is dropped.
    LogCapture logs;
    app_.state->auth->clear();
    release_tool();
    ASSERT_TRUE(refresh_done());
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(logs.contains("[Opencode] background server config refresh discarded (auth changed)"));
    EXPECT_FALSE(std::filesystem::exists(user_dir() / "opencode-server-config.json"));
    // The tool's own output file has to go too, not just the cache that was never written.
    EXPECT_FALSE(std::filesystem::exists(user_dir() / "ovx-config.refresh.json"));
}

TEST_F(ServerConfig, AnAccountSwitchDuringTheRunDiscardsItsResultAndClearsTheStamp) {
    tool_mode("wait");
    LogCapture logs;
    auto pending = std::async(std::launch::async, [&] { return launch("key-1"); });
    ASSERT_TRUE(wait_for([&] { return runs().size() == 1; }));
    // Switched only once the run is recorded; an earlier change would be caught by the check made
    // before the run.
    app_.state->auth->set_tarsel_id("account-2");
    release_tool();
    EXPECT_EQ(pending.get(), std::nullopt);
    EXPECT_TRUE(
        logs.contains("[Opencode] session_id:sess1234 auth session changed during ovx run — discarding server config"));
    EXPECT_FALSE(std::filesystem::exists(user_dir() / "opencode-server-config.json"));
    // A discarded result must not count as a recent check.
    EXPECT_FALSE(opencode_->stamp().has_value());
    // The next launch (for the account now signed in) runs the tool at once.
    launched("key-2");
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(ServerConfig, NothingRunsForAnAccountThatIsGoneOrHasNoFolder) {
    LogCapture logs;
    app_.state->auth->clear();
    EXPECT_EQ(launch("key-1"), std::nullopt);
    EXPECT_TRUE(logs.contains("auth session changed before ovx run — discarding server config"));
    EXPECT_FALSE(opencode_->stamp().has_value());
    sign_in_as("account-1");
    app_.state->paths->clear_user();
    EXPECT_EQ(launch("key-1"), std::nullopt);
    // Being signed in without a folder still leaves a stamp, unlike being signed out, although the
    // tool ran in neither case.
    ASSERT_TRUE(opencode_->stamp().has_value());
    EXPECT_EQ(opencode_->stamp()->account_id, "account-1");
    EXPECT_TRUE(runs().empty());
    // No runtime at all: the cache alone.
    app_.state->paths->set_user("account-1", "account-1");
    write_file(user_dir() / "opencode-server-config.json",
               R"({"provider":{"p":{"options":{"apiKey":"","baseURL":"u"}}}})");
    env_.set("ORVTERMINAL_DEV_MANIFEST_DIR", std::nullopt);
    // The emptied apiKey is filled with the launch's key; p is not the proxy, so its address u
    // stays.
    EXPECT_EQ(launch("key-9"), R"({"provider":{"p":{"options":{"apiKey":"key-9","baseURL":"u"}}}})");
    EXPECT_TRUE(logs.contains("bundled ovx binary missing — using cached server config only"));
}

TEST_F(ServerConfig, UnusableOutputKeepsThePreviousCacheAndAHungToolIsKilledAtTheLimit) {
    launched("key-1");
    const auto before = read_file(user_dir() / "opencode-server-config.json");
    LogCapture logs;
    forget_stamp();
    tool_mode("empty");
    launched("key-1");
    EXPECT_TRUE(logs.contains("ovx init-opencode output has no provider block — ignoring"));
    // The refresh meets the same unusable output, so the file is compared only after it has ended.
    ASSERT_TRUE(refresh_done());
    EXPECT_EQ(read_file(user_dir() / "opencode-server-config.json"), before);

    forget_stamp();
    // Set after forget_stamp, which replaces the service; limits set earlier would stay on the old
    // object.
    opencode_->set_timings({1s, 1s, 1s});
    tool_mode("hang");
    const auto started = std::chrono::steady_clock::now();
    launched("key-1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(logs.contains("[Opencode] session_id:sess1234 ovx init-opencode timed_out_secs:1"));
    ASSERT_TRUE(refresh_done());
    EXPECT_TRUE(logs.contains("[Opencode] session_id:bg-refresh ovx init-opencode timed_out_secs:1"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ServerConfig, CachedProvidersGetTheCurrentKeyAndOnlyTheProxyItsAddress) {
    // The proxy has no apiKey member and gets none: a key is replaced only where one exists.
    // Options that are a number, or missing, pass through unchanged.
    write_file(user_dir() / "opencode-server-config.json",
               R"({"provider":{"orvantix-llm-proxy":{"options":{"baseURL":"old"}},"x":{"options":{"apiKey":"a",)"
               R"("baseURL":"keep"}},"y":{"options":5},"z":{}}})");
    auto doc = oc::read_cached_server_config(ctx(), {"new-key", "https://b"}, "s");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::compact(*doc),
              R"({"provider":{"orvantix-llm-proxy":{"options":{"baseURL":"https://b/api/llm_proxy/v1"}},)"
              R"("x":{"options":{"apiKey":"new-key","baseURL":"keep"}},"y":{"options":5},"z":{}}})");
    // An empty file, a wrong top-level type, an empty provider block, a provider that is an array
    // and cut-off JSON all read as no cache.
    for (const char* bad : {"", "[]", R"({"provider":{}})", R"({"provider":[1]})", "{"}) {
        write_file(user_dir() / "opencode-server-config.json", bad);
        EXPECT_FALSE(oc::read_cached_server_config(ctx(), {"k", "b"}, "s").has_value()) << bad;
    }
}

TEST_F(ServerConfig, PiDocumentsComeFromAFreshFolderThatIsRemovedAfterEveryRun) {
    LogCapture logs;
    auto run = [&] { return rt::block_on(oc::run_init_pi(ctx(), {"key-1", "https://b"}, "sid8abcd")); };
    auto bundle = run();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(json::compact(bundle->models), R"({"extra":1,"providers":{"orvantix":{"apiKey":"key-1"}}})");
    EXPECT_EQ(json::compact(bundle->settings), R"({"defaultProvider":"orvantix"})");
    EXPECT_TRUE(logs.contains("[Opencode] session_id:sid8abcd pi config generated via ovx init-pi"));
    write_file(dir_.path() / "no-settings", "");
    bundle = run();
    ASSERT_TRUE(bundle);
    // The settings document is optional: when the tool writes none, the bundle carries an empty
    // object.
    EXPECT_EQ(bundle->settings, json::Value::object());
    tool_mode("empty");
    // Models without providers make the whole bundle unusable, whereas missing settings do not.
    EXPECT_FALSE(run());
    EXPECT_TRUE(logs.contains("ovx init-pi models.json has no providers — ignoring"));
    tool_mode("reject");
    EXPECT_FALSE(run());
    EXPECT_TRUE(logs.contains("[Opencode] Ovx init-pi failed session_id:sid8abcd exit:Some(3)"));
    EXPECT_TRUE(leftovers().empty());
    // Account switched while the tool ran: nothing, even for good documents.
    tool_mode("wait");
    auto pending = std::async(std::launch::async, run);
    // The fifth run: two good ones, one empty, one rejected, and this one, which is held.
    ASSERT_TRUE(wait_for([&] { return runs().size() == 5; }));
    app_.state->auth->set_tarsel_id("account-2");
    release_tool();
    EXPECT_FALSE(pending.get());
    EXPECT_TRUE(logs.contains("auth session changed during ovx init-pi — discarding pi bundle"));
    app_.state->auth->clear();
    EXPECT_FALSE(run());
    EXPECT_TRUE(logs.contains("[Opencode] session_id:sid8abcd ovx init-pi skipped — not authenticated"));
    // The count stays at five because a signed-out call stops before the tool starts.
    EXPECT_EQ(runs().size(), 5u);
}

}  // namespace
}  // namespace orv::testing
