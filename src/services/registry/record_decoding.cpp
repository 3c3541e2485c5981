#include "services/registry/record_decoding.hpp"

#include "core/json_record.hpp"

namespace orv {

using json::Field;
using json::Missing;

namespace {

json::Read<SshConfig> read_ssh_config(const json::Node& n, const json::ReadCtx& ctx) {
    SshConfig c;
    Field fields[] = {
        json::field("port", c.port),
        json::field("username", c.username),
        json::field("password", c.password, Missing::Optional),
        json::field("privateKey", c.private_key, Missing::Optional),
        json::field("passphrase", c.passphrase, Missing::Optional),
        json::field("keepaliveInterval", c.keepalive_interval, Missing::Optional),
    };
    auto ok = json::read_record(n, ctx, {"struct SshConfig"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return c;
}

// An object whose values may be any JSON; null and every other kind are refused.
Field map_field(std::string_view key, ExtraMap& target) {
    return json::custom(key, Missing::Default, [&target](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
        if (!v.is_object()) return json::type_mismatch(v, "a map");
        ExtraMap out;
        for (const auto& m : v.members) out[m.key] = json::to_value(m.value);
        target = std::move(out);
        return {};
    });
}

Field ssh_config_field(SshConfig& target) {
    return json::custom("sshConfig", Missing::Required,
                        [&target](const json::Node& v, const json::ReadCtx& ctx) -> json::Read<void> {
                            auto c = read_ssh_config(v, ctx);
                            if (!c) return std::unexpected(std::move(c.error()));
                            target = std::move(*c);
                            return {};
                        });
}

json::Read<Host> read_host(const json::Node& n, const json::ReadCtx& ctx) {
    Host h;
    Field fields[] = {
        json::field("id", h.id),
        json::field("label", h.label),
        json::field("address", h.address),
        json::field("port", h.port),
        json::field("groupId", h.group_id, Missing::Optional),
        json::field("identityId", h.identity_id, Missing::Optional),
        json::field("tags", h.tags, Missing::Default),
        json::field("notes", h.notes, Missing::Optional),
        json::field("os", h.os, Missing::Optional),
        json::field("startupSnippetId", h.startup_snippet_id, Missing::Optional),
        json::field("startupCommand", h.startup_command, Missing::Default),
        ssh_config_field(h.ssh_config),
        json::field("createdAt", h.created_at),
        json::field("updatedAt", h.updated_at),
        json::field("vaultProtected", h.vault_protected, Missing::Default),
        json::field("credentialsLocked", h.credentials_locked, Missing::Default),
        json::field("hostType", h.host_type, Missing::Default),
        json::field("syncStatus", h.sync_status, Missing::Default),
        map_field("extra", h.extra),
    };
    auto ok = json::read_record(n, ctx, {"struct Host"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return h;
}

json::Read<Identity> read_identity(const json::Node& n, const json::ReadCtx& ctx) {
    Identity i;
    Field fields[] = {
        json::field("id", i.id),
        json::field("label", i.label),
        json::field("username", i.username),
        json::field("password", i.password, Missing::Optional),
        json::field("privateKey", i.private_key, Missing::Optional),
        json::field("passphrase", i.passphrase, Missing::Optional),
        json::field("createdAt", i.created_at),
        json::field("updatedAt", i.updated_at),
    };
    auto ok = json::read_record(n, ctx, {"struct Identity"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return i;
}

json::Read<Group> read_group(const json::Node& n, const json::ReadCtx& ctx) {
    Group g;
    Field fields[] = {
        json::field("id", g.id),
        json::field("label", g.label),
        json::field("parentId", g.parent_id, Missing::Optional),
        json::field("color", g.color, Missing::Optional),
        json::field("icon", g.icon, Missing::Optional),
        json::field("createdAt", g.created_at),
        json::field("updatedAt", g.updated_at),
    };
    auto ok = json::read_record(n, ctx, {"struct Group"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return g;
}

json::Read<Snippet> read_snippet(const json::Node& n, const json::ReadCtx& ctx) {
    Snippet s;
    Field fields[] = {
        json::field("id", s.id),
        json::field("label", s.label),
        json::field("command", s.command),
        json::field("description", s.description, Missing::Optional),
        json::field("groupId", s.group_id, Missing::Optional),
        json::field("packageId", s.package_id, Missing::Optional),
        json::field("targetHosts", s.target_hosts, Missing::Default),
        json::field("createdAt", s.created_at),
        json::field("updatedAt", s.updated_at),
    };
    auto ok = json::read_record(n, ctx, {"struct Snippet"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return s;
}

json::Read<ClosedTab> read_closed_tab(const json::Node& n, const json::ReadCtx& ctx) {
    ClosedTab t;
    Field fields[] = {
        json::field("id", t.id),
        json::field("type", t.type),
        json::field("label", t.label),
        json::field("cwd", t.cwd, Missing::Optional),
        json::field("hostId", t.host_id, Missing::Optional),
        json::field("hostAddress", t.host_address, Missing::Optional),
        json::field("hostPort", t.host_port, Missing::Optional),
        json::field("tabColor", t.tab_color, Missing::Optional),
        json::field("closedAt", t.closed_at),
        json::field("extra", t.extra, Missing::Optional),
    };
    auto ok = json::read_record(n, ctx, {"struct ClosedTab"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return t;
}

}  // namespace

Result<Host> decode_host(const json::Value& v) { return json::read_generic<Host>(v, read_host); }
Result<SshConfig> decode_ssh_config(const json::Value& v) { return json::read_generic<SshConfig>(v, read_ssh_config); }
Result<Identity> decode_identity(const json::Value& v) { return json::read_generic<Identity>(v, read_identity); }
Result<Group> decode_group(const json::Value& v) { return json::read_generic<Group>(v, read_group); }
Result<Snippet> decode_snippet(const json::Value& v) { return json::read_generic<Snippet>(v, read_snippet); }
Result<ClosedTab> decode_closed_tab(const json::Value& v) { return json::read_generic<ClosedTab>(v, read_closed_tab); }
Result<WireCommandNote> decode_command_note(const json::Value& v) { return WireCommandNote::deserialize_value(v); }

}  // namespace orv
