#include "services/sync_wire/sync_wire_entities.hpp"

#include "services/sync_wire/sync_wire_host.hpp"
#include "services/sync_wire/sync_wire_text.hpp"

namespace orv {

using json::Field;
using json::Missing;

namespace {

Field extra_field(ExtraMap& target) {
    return json::custom("extra", Missing::Default, [&target](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
        target = read_extra(v);
        return {};
    });
}

}  // namespace

// ---- WireIdentity ----

json::Value WireIdentity::to_value() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["label"] = label;
    v["username"] = username;
    if (password) v["password"] = *password;
    if (private_key) v["private_key"] = *private_key;
    if (passphrase) v["passphrase"] = *passphrase;
    if (!extra.empty()) v["extra"] = json::Value(extra);
    v["updated_at"] = updated_at;
    return v;
}

void WireIdentity::serialize(std::string& out) const {
    wire_text::Object o(out);
    o.string("id", id);
    o.string("label", label);
    o.string("username", username);
    o.optional_string("password", password);
    o.optional_string("private_key", private_key);
    o.optional_string("passphrase", passphrase);
    append_extra_member(out, extra);
    o.number("updated_at", updated_at);
    o.close();
}

std::string WireIdentity::serialize() const {
    std::string out;
    serialize(out);
    return out;
}

json::Read<WireIdentity> WireIdentity::read(const json::Node& n, const json::ReadCtx& ctx) {
    WireIdentity r;
    Field fields[] = {
        json::field("id", r.id),
        json::field("label", r.label),
        json::field("username", r.username),
        json::field("password", r.password, Missing::Optional),
        json::field("private_key", r.private_key, Missing::Optional),
        json::field("passphrase", r.passphrase, Missing::Optional),
        extra_field(r.extra),
        json::field("updated_at", r.updated_at),
    };
    auto ok = json::read_record(n, ctx, {"struct WireIdentity"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

Result<WireIdentity> WireIdentity::deserialize(std::string_view text) {
    return json::read_text<WireIdentity>(text, &WireIdentity::read);
}

Result<WireIdentity> WireIdentity::deserialize_value(const json::Value& v) {
    return json::read_generic<WireIdentity>(v, &WireIdentity::read);
}

// ---- WireGroup ----

WireGroup WireGroup::from_group(const Group& group) {
    WireGroup w;
    w.id = group.id;
    w.label = group.label;
    w.parent_id = group.parent_id;
    w.color = group.color.value_or("");
    w.icon = group.icon.value_or("");
    w.updated_at = group.updated_at < 0 ? 0 : static_cast<std::uint64_t>(group.updated_at);
    return w;
}

json::Value WireGroup::to_value() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["label"] = label;
    if (parent_id) v["parent_id"] = *parent_id;
    v["color"] = color;
    v["icon"] = icon;
    if (!extra.empty()) v["extra"] = json::Value(extra);
    v["updated_at"] = updated_at;
    return v;
}

void WireGroup::serialize(std::string& out) const {
    wire_text::Object o(out);
    o.string("id", id);
    o.string("label", label);
    o.optional_string("parent_id", parent_id);
    o.string("color", color);
    o.string("icon", icon);
    append_extra_member(out, extra);
    o.number("updated_at", updated_at);
    o.close();
}

std::string WireGroup::serialize() const {
    std::string out;
    serialize(out);
    return out;
}

json::Read<WireGroup> WireGroup::read(const json::Node& n, const json::ReadCtx& ctx) {
    WireGroup r;
    Field fields[] = {
        json::field("id", r.id),
        json::field("label", r.label),
        json::field("parent_id", r.parent_id, Missing::Optional),
        json::field("color", r.color, Missing::Default),
        json::field("icon", r.icon, Missing::Default),
        extra_field(r.extra),
        json::field("updated_at", r.updated_at),
    };
    auto ok = json::read_record(n, ctx, {"struct WireGroup"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

Result<WireGroup> WireGroup::deserialize(std::string_view text) {
    return json::read_text<WireGroup>(text, &WireGroup::read);
}

Result<WireGroup> WireGroup::deserialize_value(const json::Value& v) {
    return json::read_generic<WireGroup>(v, &WireGroup::read);
}

// ---- WireSnippet ----

json::Value WireSnippet::to_value() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["label"] = label;
    v["command"] = command;
    v["description"] = description;
    if (group_id) v["group_id"] = *group_id;
    if (package_id) v["package_id"] = *package_id;
    v["target_host_ids"] = target_host_ids;
    if (!extra.empty()) v["extra"] = json::Value(extra);
    v["updated_at"] = updated_at;
    return v;
}

void WireSnippet::serialize(std::string& out) const {
    wire_text::Object o(out);
    o.string("id", id);
    o.string("label", label);
    o.string("command", command);
    o.string("description", description);
    o.optional_string("group_id", group_id);
    o.optional_string("package_id", package_id);
    o.strings("target_host_ids", target_host_ids);
    append_extra_member(out, extra);
    o.number("updated_at", updated_at);
    o.close();
}

std::string WireSnippet::serialize() const {
    std::string out;
    serialize(out);
    return out;
}

json::Read<WireSnippet> WireSnippet::read(const json::Node& n, const json::ReadCtx& ctx) {
    WireSnippet r;
    Field fields[] = {
        json::field("id", r.id),
        json::field("label", r.label),
        json::field("command", r.command),
        json::field("description", r.description, Missing::Default),
        json::field("group_id", r.group_id, Missing::Optional),
        json::field("package_id", r.package_id, Missing::Optional),
        json::field("target_host_ids", r.target_host_ids, Missing::Default),
        extra_field(r.extra),
        json::field("updated_at", r.updated_at),
    };
    auto ok = json::read_record(n, ctx, {"struct WireSnippet"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

Result<WireSnippet> WireSnippet::deserialize(std::string_view text) {
    return json::read_text<WireSnippet>(text, &WireSnippet::read);
}

Result<WireSnippet> WireSnippet::deserialize_value(const json::Value& v) {
    return json::read_generic<WireSnippet>(v, &WireSnippet::read);
}

}  // namespace orv
