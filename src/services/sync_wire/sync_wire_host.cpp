#include "services/sync_wire/sync_wire_host.hpp"

#include <fmt/format.h>

#include "services/sync_wire/sync_wire_text.hpp"

namespace orv {

using json::Field;
using json::Missing;

ExtraMap read_extra(const json::Node& n) {
    ExtraMap out;
    if (!n.is_object()) return out;
    for (const auto& m : n.members) out[m.key] = json::to_value(m.value);
    return out;
}

void append_extra_member(std::string& out, const ExtraMap& extra) {
    if (extra.empty()) return;
    out += ",\"extra\":{";
    bool first = true;
    for (const auto& [key, value] : extra) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, key);
        out.push_back(':');
        json::append_value(out, value);
    }
    out.push_back('}');
}

// ---- WireSshConfig ----

WireSshConfig WireSshConfig::from_ssh_config(const SshConfig& config) {
    return WireSshConfig{config.port, config.username, config.password, config.private_key, config.passphrase,
                         config.keepalive_interval};
}

json::Value WireSshConfig::to_value() const {
    json::Value v = json::Value::object();
    v["port"] = port;
    v["username"] = username;
    if (password) v["password"] = *password;
    if (private_key) v["private_key"] = *private_key;
    if (passphrase) v["passphrase"] = *passphrase;
    if (keepalive_interval) v["keepalive_interval"] = *keepalive_interval;
    return v;
}

void WireSshConfig::serialize(std::string& out) const {
    wire_text::Object o(out);
    o.number("port", port);
    o.string("username", username);
    o.optional_string("password", password);
    o.optional_string("private_key", private_key);
    o.optional_string("passphrase", passphrase);
    if (keepalive_interval) o.number("keepalive_interval", *keepalive_interval);
    o.close();
}

json::Read<WireSshConfig> WireSshConfig::from_value(const json::Node& n, const json::ReadCtx&) {
    WireSshConfig c;
    if (n.is_null()) return c;
    // Taken whole as a generic value first, so a repeated key keeps its last value and members are met in
    // key order.
    json::Node generic = json::to_node(json::to_value(n));
    json::ReadCtx value_ctx{json::Source::Value};
    Field fields[] = {
        json::field("port", c.port, Missing::Default),
        json::field("username", c.username, Missing::Default),
        json::field("password", c.password, Missing::Optional),
        json::field("private_key", c.private_key, Missing::Optional),
        json::field("passphrase", c.passphrase, Missing::Optional),
        json::field("keepalive_interval", c.keepalive_interval, Missing::Optional),
    };
    auto r = json::read_record(generic, value_ctx, {"struct WireSshConfig"}, fields);
    if (!r) return std::unexpected(json::at_offset(std::move(r.error()), n.end));
    return c;
}

Result<WireSshConfig> WireSshConfig::from_value(const json::Value& v) {
    return json::read_generic<WireSshConfig>(v, [](const json::Node& n, const json::ReadCtx& ctx) {
        return WireSshConfig::from_value(n, ctx);
    });
}

// ---- WireHost ----

WireHost WireHost::from_host(const Host& host) {
    WireHost w;
    w.id = host.id;
    w.label = host.label;
    w.address = host.address;
    w.port = host.port;
    w.group_id = host.group_id;
    w.identity_id = host.identity_id;
    w.tags = host.tags;
    w.notes = host.notes.value_or("");
    w.os = host.os.value_or("linux");
    w.startup_snippet_id = host.startup_snippet_id;
    w.startup_command = host.startup_command;
    w.ssh_config = WireSshConfig::from_ssh_config(host.ssh_config);
    w.extra = host.extra;
    w.updated_at = host.updated_at < 0 ? 0 : static_cast<std::uint64_t>(host.updated_at);
    return w;
}

json::Value WireHost::to_value() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["label"] = label;
    v["address"] = address;
    v["port"] = port;
    if (group_id) v["group_id"] = *group_id;
    if (identity_id) v["identity_id"] = *identity_id;
    v["tags"] = tags;
    v["notes"] = notes;
    v["os"] = os;
    if (startup_snippet_id) v["startup_snippet_id"] = *startup_snippet_id;
    if (startup_command) v["startup_command"] = *startup_command;
    v["ssh_config"] = ssh_config.to_value();
    if (!extra.empty()) v["extra"] = json::Value(extra);
    v["updated_at"] = updated_at;
    return v;
}

void WireHost::serialize(std::string& out) const {
    wire_text::Object o(out);
    o.string("id", id);
    o.string("label", label);
    o.string("address", address);
    o.number("port", port);
    o.optional_string("group_id", group_id);
    o.optional_string("identity_id", identity_id);
    o.strings("tags", tags);
    o.string("notes", notes);
    o.string("os", os);
    o.optional_string("startup_snippet_id", startup_snippet_id);
    o.optional_string("startup_command", startup_command);
    o.key("ssh_config");
    ssh_config.serialize(out);
    append_extra_member(out, extra);
    o.number("updated_at", updated_at);
    o.close();
}

std::string WireHost::serialize() const {
    std::string out;
    serialize(out);
    return out;
}

json::Read<WireHost> WireHost::read(const json::Node& n, const json::ReadCtx& ctx) {
    WireHost h;
    Field fields[] = {
        json::field("id", h.id),
        json::field("label", h.label),
        json::field("address", h.address),
        json::field("port", h.port),
        json::field("group_id", h.group_id, Missing::Optional),
        json::field("identity_id", h.identity_id, Missing::Optional),
        json::field("tags", h.tags, Missing::Default),
        json::field("notes", h.notes, Missing::Default),
        json::field("os", h.os, Missing::Default),
        json::field("startup_snippet_id", h.startup_snippet_id, Missing::Optional),
        json::field("startup_command", h.startup_command, Missing::Optional),
        json::field("ssh_config", h.ssh_config, Missing::Default),
        json::custom("extra", Missing::Default,
                     [&h](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
                         h.extra = read_extra(v);
                         return {};
                     }),
        json::field("updated_at", h.updated_at),
    };
    auto r = json::read_record(n, ctx, {"struct WireHost"}, fields);
    if (!r) return std::unexpected(std::move(r.error()));
    return h;
}

Result<WireHost> WireHost::deserialize_value(const json::Value& v) {
    return json::read_generic<WireHost>(v, &WireHost::read);
}

Result<WireHost> WireHost::deserialize(std::string_view text) { return json::read_text<WireHost>(text, &WireHost::read); }

}  // namespace orv
