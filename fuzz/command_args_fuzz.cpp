// Runs the reading of command calls on arbitrary text: the page's message reader, then the command table with
// a synchronous command of the message's name. It declares every key the call carries (one of odd length as
// optional, so that two keys naming one argument agree) and one the call lacks, and its handler reads each
// declared key as every argument type the handlers use. The same call also arrives as a bytes payload.
// Besides not crashing: every refusal names the key and the command, an optional key that is missing or null
// reads as absent, and a required key that is missing is refused.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "framework/bridge.hpp"
#include "services/known_hosts/known_hosts_records.hpp"
#include "services/registry/record_decoding.hpp"

namespace {

using namespace orv;
using commands::Args;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Even in length, so declared required (see declared_keys).
constexpr std::string_view kAbsentKey = "absent_key";

struct Reading {
    const Args& args;
    const json::Value* body;  // none for a bytes payload
    std::string_view key;
    bool optional;

    std::string refusal_prefix() const {
        return "invalid args `" + std::string(key) + "` for command `" + args.command() + "`: ";
    }
    const json::Value* value() const {
        if (!body || !body->is_object()) return nullptr;
        auto it = body->find(key);
        return it == body->end() ? nullptr : &*it;
    }

    template <typename T>
    void as() const {
        const json::Value* v = value();
        if (optional) {
            auto r = args.opt<T>(key);
            if (!r) return check(r.error().starts_with(refusal_prefix()));
            if (body && (!v || v->is_null())) check(!r->has_value());
        } else {
            auto r = args.get<T>(key);
            if (!r) return check(r.error().starts_with(refusal_prefix()));
            check(v != nullptr);
        }
        if (!body) __builtin_trap();  // a bytes payload never yields a value
    }

    void as_every_type() const {
        as<std::string>();
        as<bool>();
        as<std::uint16_t>();
        as<std::uint32_t>();
        as<std::vector<std::uint8_t>>();
        as<std::vector<std::string>>();
        as<std::map<std::string, std::string>>();
        as<json::Value>();
        as<Host>();
        as<Identity>();
        as<Group>();
        as<Snippet>();
        as<ClosedTab>();
        as<HostKeyChange>();
    }
};

std::vector<std::string> declared_keys(const json::Value& args) {
    std::vector<std::string> keys;
    if (args.is_object())
        for (const auto& [key, _] : args.items()) keys.push_back(key.size() % 2 ? key + "?" : key);
    keys.emplace_back(kAbsentKey);
    return keys;
}

// One call through a table that holds the reading command; `body` none is a bytes payload.
void call(const std::string& name, const std::vector<std::string>& keys, std::optional<json::Value> body) {
    std::vector<std::string_view> views(keys.begin(), keys.end());
    commands::CommandTable table;
    auto read_all = [views, seen = body](App&, const Args& a) -> Result<json::Value> {
        auto declared = commands::declare_args(views);
        for (const auto& k : *declared) {
            Reading{a, seen ? &*seen : nullptr, k.name, k.optional}.as_every_type();
            if (k.name == kAbsentKey && seen && !seen->contains(kAbsentKey)) check(!a.get<std::string>(k.name));
        }
        return json::Value(nullptr);
    };
    table.add_sync(name, views, read_all);
    bool answered = false;
    commands::Invocation inv{name, std::move(body), [&answered](Result<json::Value> r) {
                                 answered = true;
                                 check(r.has_value());
                             }};
    bool found = commands::invoke_handler(table, App{}, std::move(inv));
    check(found == (name.size() >= 7 && name.size() <= 34));
    check(found == answered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = framework::parse_page_message(text);
    if (!message) {
        check(message.error().starts_with("malformed message: "));
        return 0;
    }
    if (auto* m = std::get_if<framework::InvokeMessage>(&*message)) {
        check(!m->cmd.empty());
        auto keys = declared_keys(m->args);
        call(m->cmd, keys, m->args);
        call(m->cmd, keys, std::nullopt);
    }
    return 0;
}
