#include "services/sync_wire/sync_wire_entities.hpp"

#include "services/sync_wire/sync_wire_fields.hpp"

namespace orv {

using json::Missing;
using wire_fields::field;

template <>
struct wire_fields::Table<WireIdentity> {
    static constexpr std::string_view name = "struct WireIdentity";
    static constexpr auto fields = std::tuple{
        field(&WireIdentity::id, "id"),
        field(&WireIdentity::label, "label"),
        field(&WireIdentity::username, "username"),
        field(&WireIdentity::password, "password", Missing::Optional),
        field(&WireIdentity::private_key, "private_key", Missing::Optional),
        field(&WireIdentity::passphrase, "passphrase", Missing::Optional),
        field(&WireIdentity::extra, "extra", Missing::Default),
        field(&WireIdentity::updated_at, "updated_at"),
    };
};

template <>
struct wire_fields::Table<WireGroup> {
    static constexpr std::string_view name = "struct WireGroup";
    static constexpr auto fields = std::tuple{
        field(&WireGroup::id, "id"),
        field(&WireGroup::label, "label"),
        field(&WireGroup::parent_id, "parent_id", Missing::Optional),
        field(&WireGroup::color, "color", Missing::Default),
        field(&WireGroup::icon, "icon", Missing::Default),
        field(&WireGroup::extra, "extra", Missing::Default),
        field(&WireGroup::updated_at, "updated_at"),
    };
};

template <>
struct wire_fields::Table<WireSnippet> {
    static constexpr std::string_view name = "struct WireSnippet";
    static constexpr auto fields = std::tuple{
        field(&WireSnippet::id, "id"),
        field(&WireSnippet::label, "label"),
        field(&WireSnippet::command, "command"),
        field(&WireSnippet::description, "description", Missing::Default),
        field(&WireSnippet::group_id, "group_id", Missing::Optional),
        field(&WireSnippet::package_id, "package_id", Missing::Optional),
        field(&WireSnippet::target_host_ids, "target_host_ids", Missing::Default),
        field(&WireSnippet::extra, "extra", Missing::Default),
        field(&WireSnippet::updated_at, "updated_at"),
    };
};

// ---- WireIdentity ----

WireIdentity WireIdentity::from_identity(const Identity& identity) {
    WireIdentity w;
    wire_fields::record_to_wire(identity, w);
    return w;
}

json::Value WireIdentity::to_value() const { return wire_fields::to_value(*this); }

void WireIdentity::serialize(std::string& out) const { wire_fields::serialize(*this, out); }

std::string WireIdentity::serialize() const { return wire_fields::to_text(*this); }

json::Read<WireIdentity> WireIdentity::read(const json::Node& n, const json::ReadCtx& ctx) {
    return wire_fields::read<WireIdentity>(n, ctx);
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
    wire_fields::record_to_wire(group, w);
    return w;
}

json::Value WireGroup::to_value() const { return wire_fields::to_value(*this); }

void WireGroup::serialize(std::string& out) const { wire_fields::serialize(*this, out); }

std::string WireGroup::serialize() const { return wire_fields::to_text(*this); }

json::Read<WireGroup> WireGroup::read(const json::Node& n, const json::ReadCtx& ctx) {
    return wire_fields::read<WireGroup>(n, ctx);
}

Result<WireGroup> WireGroup::deserialize(std::string_view text) {
    return json::read_text<WireGroup>(text, &WireGroup::read);
}

Result<WireGroup> WireGroup::deserialize_value(const json::Value& v) {
    return json::read_generic<WireGroup>(v, &WireGroup::read);
}

// ---- WireSnippet ----

Snippet WireSnippet::to_snippet() const {
    Snippet s;
    wire_fields::wire_to_record(*this, s);
    return s;
}

json::Value WireSnippet::to_value() const { return wire_fields::to_value(*this); }

void WireSnippet::serialize(std::string& out) const { wire_fields::serialize(*this, out); }

std::string WireSnippet::serialize() const { return wire_fields::to_text(*this); }

json::Read<WireSnippet> WireSnippet::read(const json::Node& n, const json::ReadCtx& ctx) {
    return wire_fields::read<WireSnippet>(n, ctx);
}

Result<WireSnippet> WireSnippet::deserialize(std::string_view text) {
    return json::read_text<WireSnippet>(text, &WireSnippet::read);
}

Result<WireSnippet> WireSnippet::deserialize_value(const json::Value& v) {
    return json::read_generic<WireSnippet>(v, &WireSnippet::read);
}

}  // namespace orv
