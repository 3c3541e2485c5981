/*
 * Checks how a command call travels from its name and arguments to exactly one answer, and the
 * error texts met on the way. The call helper sends an invocation through deliver on a fresh App
 * and blocks for the answer, so most tests only compare a result. Other tests use Args directly,
 * to check decoding and the declared keys, or build a small CommandTable of their own, so that
 * they do not depend on the application's handlers. The error texts are compared in full and count
 * as part of the interface.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>

#include "commands/command.hpp"

using namespace std::chrono_literals;
using orv::commands::Args;
using orv::commands::Invocation;
using orv::json::Value;

namespace {

// The states a synchronous command takes, as start-up registers them.
orv::App test_app() {
    // Built anew for each call, so state that one command changes cannot reach the next.
    orv::App app;
    app.terminal_flow = std::make_shared<orv::TerminalFlow>();
    app.terminal_stream = std::make_shared<orv::TerminalStream>();
    app.renderer_watchdog = std::make_shared<orv::RendererWatchdog>();
    return app;
}

// Sends one call through the framework path and waits for its single answer.
orv::Result<Value> call(std::string name, std::optional<Value> args = Value::object()) {
    std::promise<orv::Result<Value>> answer;
    auto fut = answer.get_future();
    // Raised before the promise is set, and set_value synchronises with get, so the check after
    // get reads it without a lock. The callback refers to these locals, which live until the
    // answer is in.
    int answers = 0;
    Invocation inv{std::move(name), std::move(args), [&](orv::Result<Value> r) {
                       ++answers;
                       answer.set_value(std::move(r));
                   }};
    orv::commands::deliver(test_app(), std::move(inv));
    // An ASSERT cannot stand here, since it returns nothing and this function returns a value.
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    EXPECT_EQ(answers, 1);
    return r;
}

}  // namespace

TEST(CommandTable, HoldsTheApplicationsCommandNames) {
    const auto& names = orv::commands::all_command_names();
    std::set<std::string_view> unique(names.begin(), names.end());
    // Equal sizes of the list and the set mean that no name appears twice.
    EXPECT_EQ(names.size(), 190u);
    EXPECT_EQ(unique.size(), 190u);
    std::map<std::size_t, int> by_length;
    int sync = 0;
    for (auto n : names) {
        ++by_length[n.size()];
        EXPECT_NE(orv::commands::command_table().find(n), nullptr) << n;
        if (orv::commands::is_synchronous_command(n)) {
            ++sync;
            EXPECT_TRUE(orv::commands::command_table().find(n)->synchronous) << n;
        }
    }
    // The lengths pin the list without spelling it out: the shortest name has 7 characters, the
    // longest 34, none has 32 and fifteen have 12. Adding or renaming a command means adjusting
    // these numbers.
    EXPECT_EQ(sync, 7);
    EXPECT_EQ(by_length.begin()->first, 7u);
    EXPECT_EQ(by_length.rbegin()->first, 34u);
    EXPECT_EQ(by_length.count(32), 0u);
    EXPECT_EQ(by_length[12], 15);
    // Every listed name was found in the table above, so an equal count also shows that the table
    // holds no name beyond the list.
    EXPECT_EQ(orv::commands::command_table().names().size(), 190u);
}

TEST(Dispatcher, UnknownNamesAreRefusedWithTheNameAsSent) {
    // Near misses of a real name (trailing space, other case, a mere prefix) and lengths that no
    // command has: 6 is below the shortest, 35 above the longest, 32 falls in the gap and 0 is the
    // empty name. A lookup that trims, folds case or matches prefixes fails here.
    for (const std::string& name : std::vector<std::string>{"hosts_get_all ", "Hosts_get_all", "hosts_get", "abcdef",
                                                            std::string(35, 'a'), std::string(32, 'b'), ""}) {
        auto r = call(name);
        ASSERT_FALSE(r) << name;
        // The name is quoted untouched, so "hosts_get_all " leaves two spaces before "not found".
        EXPECT_EQ(r.error(), "Command " + name + " not found");
    }
}

// A call without arguments reaches the command's own handler, which names its first required key (or, while
// its family is not built, refuses as unavailable) - never "not found".
TEST(Dispatcher, CommandsWithRequiredArgumentsNameTheirFirstKey) {
    const std::pair<const char*, const char*> first_keys[] = {
        {"pty_spawn", "sessionId"},
        {"ssh_session_start", "sessionId"},
        {"tmux_kill_remote_session", "tmuxName"},
        {"ssh_set_initial_size", "sessionId"},
        {"ssh_trust_host_key", "change"},
        {"port_forward_start_local", "forwardId"},
        {"sftp_upload", "taskId"},
        {"sftp_download", "taskId"},
        {"fs_rename", "oldPath"},
        {"log_frontend", "level"},
        {"hosts_update", "id"},
        {"sync_set_enabled", "enabled"},
        {"mcp_tool_reply", "requestId"},
        {"track_event", "eventName"},
        {"settings_set", "key"},
        {"recents_add", "tab"},
        {"set_always_on_top", "value"},
        {"notify_switch_tmux", "sessionId"},
        {"terminal_flow_set_paused", "sessionId"},
    };
    for (auto [name, key] : first_keys) {
        auto r = call(name);
        ASSERT_FALSE(r) << name;
        // For "fs_rename" this gives: invalid args `oldPath` for command `fs_rename`: command
        // fs_rename missing required key oldPath.
        auto missing = std::string("invalid args `") + key + "` for command `" + name + "`: command " + name +
                       " missing required key " + key;
        auto unavailable = std::string("Command ") + name + " is not available in this build";
        EXPECT_TRUE(r.error() == missing || r.error() == unavailable) << name << ": " << r.error();
    }
}

TEST(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommand) {
    // The cases go from absent to wrongly typed. With both keys absent the first one is named;
    // with sessionId present the complaint moves on to paused. A null for a required key is a type
    // error and not a missing key, and a string such as "yes" is not turned into a boolean.
    struct Case {
        Value args;
        std::string want;
    } cases[] = {
        {Value::object(),
         "invalid args `sessionId` for command `terminal_flow_set_paused`: command terminal_flow_set_paused missing "
         "required key sessionId"},
        {{{"sessionId", "s1"}},
         "invalid args `paused` for command `terminal_flow_set_paused`: command terminal_flow_set_paused missing "
         "required key paused"},
        {{{"sessionId", "s1"}, {"paused", "yes"}},
         "invalid args `paused` for command `terminal_flow_set_paused`: invalid type: string \"yes\", expected a "
         "boolean"},
        {{{"sessionId", 5}, {"paused", true}},
         "invalid args `sessionId` for command `terminal_flow_set_paused`: invalid type: integer `5`, expected a "
         "string"},
        {{{"sessionId", nullptr}, {"paused", true}},
         "invalid args `sessionId` for command `terminal_flow_set_paused`: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = call("terminal_flow_set_paused", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    // No argument object at all stands for a call with a raw bytes payload, which has its own text
    // and again names the first key.
    auto bytes = call("terminal_flow_set_paused", std::nullopt);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              "invalid args `sessionId` for command `terminal_flow_set_paused`: command terminal_flow_set_paused "
              "expected a value for key sessionId but the IPC call used a bytes payload");
}

TEST(Args, DecodesTypesOptionalsAndIgnoresExtraKeys) {
    // A trailing "?" in the declaration marks a key as optional.
    Args a("mcp_tool_reply", Value{{"requestId", "r1"}, {"result", nullptr}, {"extra", 1}, {"port", 70000}, {"n", -1}},
           orv::commands::declare_args({"requestId", "result?", "error?", "extra?", "port", "n"}));
    EXPECT_EQ(a.get<std::string>("requestId").value(), "r1");
    // The outer value is the success of the read, the inner one the optional itself. An explicit
    // null and an absent key both give an empty optional without an error.
    EXPECT_EQ(a.opt<Value>("result").value(), std::nullopt);
    EXPECT_EQ(a.opt<Value>("error").value(), std::nullopt);
    // 70000 is an integer but exceeds 65535, the largest 16-bit value, so the text says "invalid
    // value" and not "invalid type". The -1 below fails the same way as unsigned and is accepted
    // as a signed 64-bit number.
    EXPECT_EQ(a.get<std::uint16_t>("port").error(),
              "invalid args `port` for command `mcp_tool_reply`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(a.get<std::uint32_t>("n").error(),
              "invalid args `n` for command `mcp_tool_reply`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(a.get<std::int64_t>("n").value(), -1);
    // Optional covers absence only: a value that is present with the wrong type is still refused.
    EXPECT_EQ(a.opt<std::string>("extra").error(),
              "invalid args `extra` for command `mcp_tool_reply`: invalid type: integer `1`, expected a string");
}

// A handler may read only what its registration declares, the way it declares it: a stale declaration fails
// the call, so the end-to-end tests of each command catch it.
TEST(Args, ReadingAKeyTheCommandDidNotDeclareFails) {
    // The payload does contain "note", so the errors below can only come from the declaration,
    // which leaves it out.
    Args a("hosts_update", Value{{"id", "h1"}, {"host", Value::object()}, {"note", "x"}},
           orv::commands::declare_args({"id", "host?"}));
    EXPECT_EQ(a.get<std::string>("id").value(), "h1");
    EXPECT_EQ(a.get<std::string>("note").error(), "command hosts_update reads undeclared argument note");
    EXPECT_EQ(a.opt<std::string>("note").error(), "command hosts_update reads undeclared argument note");
    // The mismatch is refused in both directions, even though the payload holds a usable value for
    // either key.
    EXPECT_EQ(a.opt<std::string>("id").error(),
              "command hosts_update reads argument id as optional but declares it required");
    EXPECT_EQ(a.get<Value>("host").error(),
              "command hosts_update reads argument host as required but declares it optional");
    // The declaration is checked before the body, so a bytes payload does not hide it.
    Args bytes("hosts_update", std::nullopt, orv::commands::declare_args({"id"}));
    EXPECT_EQ(bytes.get<std::string>("note").error(), "command hosts_update reads undeclared argument note");
}

TEST(CommandTable, DescribesEachCommandsDeclaredKeys) {
    orv::commands::CommandTable t;
    // The description drops the "?" and sorts the keys into two lists that keep the order of
    // declaration; arrays compare by position, so that order is checked too.
    t.add_async("hosts_update", {"id", "host", "note?"},
                [](orv::App&, const Args&) -> orv::rt::Task<orv::Result<Value>> { co_return Value(nullptr); });
    t.add_sync("renderer_heartbeat", {}, [](orv::App&, const Args&) -> orv::Result<Value> { return Value(nullptr); });
    EXPECT_EQ(t.describe(), Value::parse(R"({
        "hosts_update": {"required": ["id", "host"], "optional": ["note"], "synchronous": false},
        "renderer_heartbeat": {"required": [], "optional": [], "synchronous": true}})"));
    // Every name of the application is described, the unbuilt ones too.
    EXPECT_EQ(orv::commands::command_table().describe().size(), orv::commands::all_command_names().size());
}

TEST(Dispatcher, AsynchronousCommandsRunConcurrently) {
    orv::commands::CommandTable t;
    std::promise<void> release;
    // A shared future can be copied, first into the handler and from there into the closure that
    // does the waiting.
    auto gate = release.get_future().share();
    t.add_async("slow_command", {}, [gate](orv::App&, const Args&) -> orv::rt::Task<orv::Result<Value>> {
        auto wait = [gate] { gate.wait(); };
        // The wait is moved off the coroutine's own thread; blocking there could hold up the fast
        // command and defeat the test.
        co_await orv::rt::spawn_blocking(std::move(wait));
        co_return Value("slow");
    });
    t.add_async("fast_command", {},
                [](orv::App&, const Args&) -> orv::rt::Task<orv::Result<Value>> { co_return Value("fast"); });
    // Shared with the answers, which may still be unlocking after the test has seen both.
    struct Answers {
        std::mutex m;
        std::vector<std::string> order;
        std::promise<void> both;
    };
    auto answers = std::make_shared<Answers>();
    auto respond = [answers](orv::Result<Value> r) {
        // The two answers may arrive on different threads, so the lock guards the order. The
        // promise is set only when the second one is in, since setting it twice would throw.
        std::lock_guard l(answers->m);
        answers->order.push_back(r->get<std::string>());
        if (answers->order.size() == 2) answers->both.set_value();
    };
    // Taken before either command is started, so the wait below does not depend on which answer
    // comes first.
    auto both = answers->both.get_future();
    EXPECT_TRUE(orv::commands::invoke_handler(t, orv::App{}, Invocation{"slow_command", Value::object(), respond}));
    EXPECT_TRUE(orv::commands::invoke_handler(t, orv::App{}, Invocation{"fast_command", Value::object(), respond}));
    // Allows up to a second (100 times 10 ms) for a first answer while the slow command is held at
    // the gate. The gate then opens in any case, so if the commands ran one after the other the
    // order check would fail instead of the test hanging.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard l(answers->m);
            if (!answers->order.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    release.set_value();
    ASSERT_EQ(both.wait_for(5s), std::future_status::ready);
    // The promise is set while the callback still holds this lock, so reading the order has to
    // wait for it to be released.
    std::lock_guard l(answers->m);
    EXPECT_EQ(answers->order, (std::vector<std::string>{"fast", "slow"}));
}
