#include "services/sync_wire/sync_wire_host.hpp"

#include <fmt/format.h>

#include "services/sync_wire/sync_wire_fields.hpp"

namespace orv {

using json::Missing;
using wire_fields::field;

template <>
struct wire_fields::Table<WireSshConfig> {
    static constexpr std::string_view name = "struct WireSshConfig";
    // Missing port and username keep their defaults: a null or partial configuration still reads.
    static constexpr auto fields = std::tuple{
        field(&WireSshConfig::port, "port", Missing::Default),
        field(&WireSshConfig::username, "username", Missing::Default),
        field(&WireSshConfig::password, "password", Missing::Optional),
        field(&WireSshConfig::private_key, "private_key", Missing::Optional),
        field(&WireSshConfig::passphrase, "passphrase", Missing::Optional),
        field(&WireSshConfig::keepalive_interval, "keepalive_interval", Missing::Optional),
    };
};

template <>
struct wire_fields::Table<WireHost> {
    static constexpr std::string_view name = "struct WireHost";
    static constexpr auto fields = std::tuple{
        field(&WireHost::id, "id"),
        field(&WireHost::label, "label"),
        field(&WireHost::address, "address"),
        field(&WireHost::port, "port"),
        field(&WireHost::group_id, "group_id", Missing::Optional),
        field(&WireHost::identity_id, "identity_id", Missing::Optional),
        field(&WireHost::tags, "tags", Missing::Default),
        field(&WireHost::notes, "notes", Missing::Default),
        field(&WireHost::os, "os", Missing::Default),
        field(&WireHost::startup_snippet_id, "startup_snippet_id", Missing::Optional),
        field(&WireHost::startup_command, "startup_command", Missing::Optional),
        field(&WireHost::ssh_config, "ssh_config", Missing::Default),
        field(&WireHost::extra, "extra", Missing::Default),
        field(&WireHost::updated_at, "updated_at"),
    };
};

ExtraMap read_extra(const json::Node& n) {
    ExtraMap out;
    if (!n.is_object()) return out;
    for (const auto& m : n.members) out[m.key] = json::to_value(m.value);
    return out;
}

void append_extra_object(std::string& out, const ExtraMap& extra) {
    out.push_back('{');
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
    WireSshConfig w;
    wire_fields::record_to_wire(config, w);
    return w;
}

json::Value WireSshConfig::to_value() const { return wire_fields::to_value(*this); }

void WireSshConfig::serialize(std::string& out) const { wire_fields::serialize(*this, out); }

json::Read<WireSshConfig> WireSshConfig::from_value(const json::Node& n, const json::ReadCtx&) {
    if (n.is_null()) return WireSshConfig{};
    json::ReadCtx value_ctx{json::Source::Value};
    // A configuration that reads as it stands gives what its generic value would give (a repeated key fails
    // here), without the copy; nearly every one does.
    if (auto direct = wire_fields::read<WireSshConfig>(n, value_ctx)) return direct;
    // Else taken whole as a generic value first, so a repeated key keeps its last value and members are met in
    // key order, which decides the fault reported.
    json::Node generic = json::to_node(json::to_value(n));
    auto r = wire_fields::read<WireSshConfig>(generic, value_ctx);
    if (!r) return std::unexpected(json::at_offset(std::move(r.error()), n.end));
    return r;
}

Result<WireSshConfig> WireSshConfig::from_value(const json::Value& v) {
    return json::read_generic<WireSshConfig>(
        v, [](const json::Node& n, const json::ReadCtx& ctx) { return WireSshConfig::from_value(n, ctx); });
}

// ---- WireHost ----

WireHost WireHost::from_host(const Host& host) {
    WireHost w;
    wire_fields::record_to_wire(host, w);
    return w;
}

Host WireHost::to_host() const {
    Host h;
    wire_fields::wire_to_record(*this, h);
    return h;
}

json::Value WireHost::to_value() const { return wire_fields::to_value(*this); }

void WireHost::serialize(std::string& out) const { wire_fields::serialize(*this, out); }

std::string WireHost::serialize() const { return wire_fields::to_text(*this); }

json::Read<WireHost> WireHost::read(const json::Node& n, const json::ReadCtx& ctx) {
    return wire_fields::read<WireHost>(n, ctx);
}

bool WireHost::names_key(std::string_view key) { return wire_fields::names_key<WireHost>(key); }

bool WireHost::ssh_config_names_key(std::string_view key) { return wire_fields::names_key<WireSshConfig>(key); }

Result<WireHost> WireHost::deserialize_value(const json::Value& v) {
    return json::read_generic<WireHost>(v, &WireHost::read);
}

Result<WireHost> WireHost::deserialize(std::string_view text) {
    return json::read_text<WireHost>(text, &WireHost::read);
}

}  // namespace orv
