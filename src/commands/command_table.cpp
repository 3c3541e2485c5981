// The command table and the reading of a call's arguments, apart from the application's own table so that
// they can be built and exercised without the command families.
#include <exception>

#include "commands/command.hpp"

namespace orv::commands {

ArgKeys declare_args(const std::vector<std::string_view>& keys) {
    auto out = std::make_shared<std::vector<ArgKey>>();
    for (auto k : keys) {
        bool optional = k.ends_with('?');
        if (optional) k.remove_suffix(1);
        out->push_back(ArgKey{std::string(k), optional});
    }
    return out;
}

Status Args::check_declared(std::string_view key, bool optional) const {
    const ArgKey* found = nullptr;
    if (declared_)
        for (const auto& k : *declared_)
            if (k.name == key) found = &k;
    if (!found) return fail(fmt::format("command {} reads undeclared argument {}", command_, key));
    if (found->optional != optional)
        return fail(fmt::format("command {} reads argument {} as {} but declares it {}", command_, key,
                                optional ? "optional" : "required", found->optional ? "optional" : "required"));
    return {};
}

Result<const json::Value*> Args::lookup(std::string_view key) const {
    if (!body_)
        return fail(
            wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command_, key)));
    if (!body_->is_object()) return static_cast<const json::Value*>(nullptr);
    auto it = body_->find(key);
    if (it == body_->end()) return static_cast<const json::Value*>(nullptr);
    return &*it;
}

bool is_path_key(std::string_view key) {
    return key == "path" || key == "cwd" || key == "shell" || key.ends_with("Path");
}

Status Args::check_value(std::string_view key, const json::Value& v) const {
    if (is_path_key(key) && v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos)
        return fail(wrap(key, "path contains a NUL byte"));
    return {};
}

std::string Args::wrap(std::string_view key, std::string_view inner) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

void CommandTable::add_async(std::string name, const std::vector<std::string_view>& keys, AsyncHandler h) {
    auto key = name;
    commands_[key] = Command{std::move(name), false, declare_args(keys), std::move(h), {}};
}

void CommandTable::add_sync(std::string name, const std::vector<std::string_view>& keys, SyncHandler h) {
    auto key = name;
    commands_[key] = Command{std::move(name), true, declare_args(keys), {}, std::move(h)};
}

const Command* CommandTable::find(std::string_view name) const {
    if (name.size() < 7 || name.size() > 34) return nullptr;
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

json::Value CommandTable::describe() const {
    json::Value out = json::Value::object();
    for (const auto& [name, cmd] : commands_) {
        json::Value required = json::Value::array();
        json::Value optional = json::Value::array();
        for (const auto& k : *cmd.args) (k.optional ? optional : required).push_back(k.name);
        out[name] = {
            {"required", std::move(required)}, {"optional", std::move(optional)}, {"synchronous", cmd.synchronous}};
    }
    return out;
}

namespace {

rt::Task<void> run_async(App app, Args args, AsyncHandler handler, std::function<void(Result<json::Value>)> respond) {
    Result<json::Value> result = fail("command failed");
    try {
        result = co_await handler(app, args);
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    respond(std::move(result));
}

}  // namespace

bool invoke_handler(const CommandTable& table, const App& app, Invocation inv) {
    const Command* cmd = table.find(inv.name);
    if (!cmd) return false;
    Args args(inv.name, std::move(inv.args), cmd->args);
    if (cmd->synchronous) {
        App copy = app;
        inv.respond(cmd->sync_handler(copy, args));
        return true;
    }
    rt::spawn(run_async(app, std::move(args), cmd->async_handler, std::move(inv.respond)));
    return true;
}

}  // namespace orv::commands
