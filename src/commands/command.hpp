// The command layer: an invocation from the front end, its arguments, and the table of named handlers.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::commands {

// One call of a command. `respond` is called exactly once, with the value or the error text.
struct Invocation {
    std::string name;
    // The arguments object; empty when the call carried raw bytes instead of JSON.
    std::optional<json::Value> args = json::Value::object();
    std::function<void(Result<json::Value>)> respond;
};

// One argument key a command's handler reads, and whether the call may leave it out.
struct ArgKey {
    std::string name;
    bool optional = false;
};
using ArgKeys = std::shared_ptr<const std::vector<ArgKey>>;

// Whether an argument key names a file or folder, on this machine or a remote host ("path", "cwd", "shell",
// "...Path"). Such a value may not hold a NUL byte: the system calls end a path there, so it would act on a
// shorter path than the one given.
bool is_path_key(std::string_view key);

// The keys a registration names: "key" for a required argument, "key?" for one the call may leave out.
ArgKeys declare_args(const std::vector<std::string_view>& keys);

// The arguments of one call, decoded by key with the texts the front end matches. Only the keys the command
// declared can be read, each the way it was declared, so the declaration (which the front end's command list
// is checked against) cannot go stale.
class Args {
public:
    Args(std::string command, std::optional<json::Value> body, ArgKeys declared)
        : command_(std::move(command)), body_(std::move(body)), declared_(std::move(declared)) {}

    const std::string& command() const { return command_; }

    // A required argument: missing, or of the wrong type, rejects the call.
    template <typename T>
    Result<T> get(std::string_view key) const {
        if (auto d = check_declared(key, false); !d) return fail(std::move(d.error()));
        auto v = lookup(key);
        if (!v) return fail(std::move(v.error()));
        if (!*v) return fail(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
        if (auto ok = check_value(key, **v); !ok) return fail(std::move(ok.error()));
        auto r = json::decode<T>(**v);
        if (!r) return fail(wrap(key, r.error()));
        return r;
    }

    // An optional argument: missing or null gives no value.
    template <typename T>
    Result<std::optional<T>> opt(std::string_view key) const {
        if (auto d = check_declared(key, true); !d) return fail(std::move(d.error()));
        auto v = lookup(key);
        if (!v) return fail(std::move(v.error()));
        if (!*v || (*v)->is_null()) return std::optional<T>{};
        if (auto ok = check_value(key, **v); !ok) return fail(std::move(ok.error()));
        auto r = json::decode<T>(**v);
        if (!r) return fail(wrap(key, r.error()));
        return std::optional<T>{std::move(*r)};
    }

private:
    Status check_declared(std::string_view key, bool optional) const;
    Result<const json::Value*> lookup(std::string_view key) const;
    // Checks that hold whatever type the command reads the value as.
    Status check_value(std::string_view key, const json::Value& v) const;
    std::string wrap(std::string_view key, std::string_view inner) const;

    std::string command_;
    std::optional<json::Value> body_;
    ArgKeys declared_;
};

// The refusal of a call whose application state was never registered (a start-up fault).
inline std::string missing_state(std::string_view key, std::string_view command) {
    return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}

using AsyncHandler = std::function<rt::Task<Result<json::Value>>(App&, const Args&)>;
using SyncHandler = std::function<Result<json::Value>(App&, const Args&)>;

struct Command {
    std::string name;
    bool synchronous = false;
    ArgKeys args;
    AsyncHandler async_handler;
    SyncHandler sync_handler;
};

class CommandTable {
public:
    // `keys` lists every argument the handler reads (see declare_args).
    void add_async(std::string name, const std::vector<std::string_view>& keys, AsyncHandler h);
    void add_sync(std::string name, const std::vector<std::string_view>& keys, SyncHandler h);
    // Exact, byte-wise match; names shorter than 7 or longer than 34 bytes are never in the table.
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;
    // Every command with its declared keys: {name: {"required": [...], "optional": [...], "synchronous": bool}}.
    json::Value describe() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// The 186 command names of the application, and which of them run on the delivering thread.
const std::vector<std::string_view>& all_command_names();
bool is_synchronous_command(std::string_view name);

// The table every family has registered its handlers in; names whose family is not built yet answer with a
// refusal.
const CommandTable& command_table();

// Hands the call to its handler and returns true, or returns false (without answering) for an unknown name.
bool invoke_handler(const App& app, Invocation inv);
bool invoke_handler(const CommandTable& table, const App& app, Invocation inv);
// What the framework does with every application command: the dispatcher, or "Command {} not found".
void deliver(const App& app, Invocation inv);

}  // namespace orv::commands

// Unwraps a Result into `var`, or returns its error from the enclosing function / coroutine.
#define ORV_TRY(var, expr)                                                    \
    auto var##_result_ = (expr);                                              \
    if (!var##_result_) return ::orv::fail(std::move(var##_result_.error())); \
    auto var = std::move(*var##_result_)
#define ORV_CO_TRY(var, expr)                                                    \
    auto var##_result_ = (expr);                                                 \
    if (!var##_result_) co_return ::orv::fail(std::move(var##_result_.error())); \
    auto var = std::move(*var##_result_)
