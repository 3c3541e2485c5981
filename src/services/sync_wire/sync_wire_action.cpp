#include "services/sync_wire/sync_wire_action.hpp"

#include <array>

#include "core/vault_text.hpp"
#include "services/sync_wire/sync_wire_text.hpp"

namespace orv {

using json::Field;
using json::Missing;

namespace {

constexpr std::array<std::string_view, 4> kEntityTypes = {"host", "identity", "group", "snippet"};
constexpr std::array<std::string_view, 6> kActionTags = {"pull",         "upsert",      "delete",
                                                         "set_settings", "upsert_note", "delete_note"};
constexpr std::string_view kUntaggedEntity = "data did not match any variant of untagged enum WireEntity";

template <typename T>
std::optional<WireEntity> try_entity(const json::Node& n, const json::ReadCtx& ctx) {
    auto r = T::read(n, ctx);
    if (!r) return std::nullopt;
    return WireEntity{std::move(*r)};
}

json::Read<SyncAction> read_upsert(const json::Node& rest, const json::ReadCtx& ctx) {
    SyncAction::Upsert up;
    const json::Node* data_node = nullptr;
    Field fields[] = {
        json::custom("type", Missing::Required,
                     [&up](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
                         auto t = read_entity_type(v);
                         if (!t) return std::unexpected(std::move(t.error()));
                         up.type = *t;
                         return {};
                     }),
        json::custom("data", Missing::Required,
                     [&up, &data_node](const json::Node& v, const json::ReadCtx& c) -> json::Read<void> {
                         auto e = WireEntity::deserialize(v, c);
                         if (!e) return std::unexpected(std::move(e.error()));
                         up.data = std::move(*e);
                         data_node = &v;
                         return {};
                     }),
    };
    auto ok = json::read_record(rest, ctx, {"struct variant SyncAction::Upsert"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (data_node && up.type == WireEntityType::Snippet && up.data.type() != WireEntityType::Snippet) {
        auto named = WireEntity::deserialize(*data_node, ctx, WireEntityType::Snippet);
        if (named) up.data = std::move(*named);
    }
    return SyncAction{std::move(up)};
}

json::Read<SyncAction> read_delete(const json::Node& rest, const json::ReadCtx& ctx) {
    SyncAction::Delete del;
    Field fields[] = {
        json::custom("type", Missing::Required,
                     [&del](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
                         auto t = read_entity_type(v);
                         if (!t) return std::unexpected(std::move(t.error()));
                         del.type = *t;
                         return {};
                     }),
        json::field("id", del.id),
    };
    auto ok = json::read_record(rest, ctx, {"struct variant SyncAction::Delete"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return SyncAction{std::move(del)};
}

template <typename Variant>
json::Read<SyncAction> read_data_variant(const json::Node& rest, const json::ReadCtx& ctx, std::string_view shape) {
    Variant out;
    Field fields[] = {json::field("data", out.data)};
    auto ok = json::read_record(rest, ctx, {shape}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return SyncAction{std::move(out)};
}

void write_entity_members(wire_text::Object& o, WireEntityType type, std::string_view tag) {
    o.string("action", tag);
    o.string("type", entity_type_name(type));
}

}  // namespace

std::string_view entity_type_name(WireEntityType type) { return kEntityTypes[static_cast<std::size_t>(type)]; }

json::Read<WireEntityType> read_entity_type(const json::Node& n) {
    auto k = json::read_variant_name(n, kEntityTypes);
    if (!k) return std::unexpected(std::move(k.error()));
    return static_cast<WireEntityType>(*k);
}

// ---- WireEntity ----

WireEntityType WireEntity::type() const { return static_cast<WireEntityType>(record.index()); }

json::Value WireEntity::to_value() const {
    return std::visit([](const auto& r) { return r.to_value(); }, record);
}

void WireEntity::serialize(std::string& out) const {
    std::visit([&out](const auto& r) { r.serialize(out); }, record);
}

json::Read<WireEntity> WireEntity::deserialize(const json::Node& n, const json::ReadCtx& ctx,
                                               std::optional<WireEntityType> named) {
    std::optional<WireEntity> e;
    if (named == WireEntityType::Snippet) e = try_entity<WireSnippet>(n, ctx);
    if (!e) e = try_entity<WireHost>(n, ctx);
    if (!e) e = try_entity<WireIdentity>(n, ctx);
    if (!e) e = try_entity<WireGroup>(n, ctx);
    if (!e) e = try_entity<WireSnippet>(n, ctx);
    if (!e) return json::read_fail(std::string(kUntaggedEntity), n.end);
    return std::move(*e);
}

// ---- SyncAction ----

SyncAction SyncAction::upsert(WireEntity entity) {
    auto type = entity.type();
    return SyncAction{Upsert{type, std::move(entity)}};
}

SyncAction SyncAction::remove(WireEntityType type, std::string id) { return SyncAction{Delete{type, std::move(id)}}; }

std::string_view SyncAction::tag() const { return kActionTags[action.index()]; }

json::Value SyncAction::to_value() const {
    json::Value v = json::Value::object();
    v["action"] = tag();
    std::visit(
        [&v](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Upsert>) {
                v["type"] = entity_type_name(a.type);
                v["data"] = a.data.to_value();
            } else if constexpr (std::is_same_v<A, Delete>) {
                v["type"] = entity_type_name(a.type);
                v["id"] = a.id;
            } else if constexpr (std::is_same_v<A, SetSettings>) {
                v["data"] = a.data;
            } else if constexpr (std::is_same_v<A, UpsertNote> || std::is_same_v<A, DeleteNote>) {
                v["data"] = a.data.to_value();
            }
        },
        action);
    return v;
}

void SyncAction::serialize(std::string& out) const {
    wire_text::Object o(out);
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Pull>) {
                o.string("action", tag());
            } else if constexpr (std::is_same_v<A, Upsert>) {
                write_entity_members(o, a.type, tag());
                o.key("data");
                a.data.serialize(out);
            } else if constexpr (std::is_same_v<A, Delete>) {
                write_entity_members(o, a.type, tag());
                o.string("id", a.id);
            } else if constexpr (std::is_same_v<A, SetSettings>) {
                o.string("action", tag());
                o.string("data", a.data);
            } else {
                o.string("action", tag());
                o.key("data");
                a.data.serialize(out);
            }
        },
        action);
    o.close();
}

std::string SyncAction::serialize() const {
    std::string out;
    serialize(out);
    return out;
}

json::Read<SyncAction> SyncAction::read(const json::Node& n, const json::ReadCtx&) {
    auto tagged = json::read_tagged(n, "action", kActionTags, "SyncAction");
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    // The members beside the tag were set aside while it was looked for; the variant reads them from there.
    json::ReadCtx inner{json::Source::Buffered};
    const json::Node& rest = tagged->rest;
    switch (tagged->variant) {
        case 0:
            if (rest.is_array() && !rest.items.empty()) return std::unexpected(json::too_many_elements(rest, 0, inner));
            return SyncAction{Pull{}};
        case 1:
            return read_upsert(rest, inner);
        case 2:
            return read_delete(rest, inner);
        case 3:
            return read_data_variant<SetSettings>(rest, inner, "struct variant SyncAction::SetSettings");
        case 4:
            return read_data_variant<UpsertNote>(rest, inner, "struct variant SyncAction::UpsertNote");
        default:
            return read_data_variant<DeleteNote>(rest, inner, "struct variant SyncAction::DeleteNote");
    }
}

Result<SyncAction> SyncAction::deserialize(std::string_view text) {
    return json::read_text<SyncAction>(text, &SyncAction::read);
}

Result<SyncAction> SyncAction::from_value(const json::Value& v) {
    return json::read_generic<SyncAction>(v, &SyncAction::read);
}

// ---- SyncRequest ----

json::Value SyncRequest::serialize() const {
    json::Value body = json::Value::object();
    json::Value list = json::Value::array();
    for (const auto& a : actions) list.push_back(a.to_value());
    body["actions"] = std::move(list);
    if (vault_id) body["vault_id"] = *vault_id;
    return body;
}

// ---- Credentials ----

bool is_plaintext_credential(const std::optional<std::string>& value) {
    return value && !value->empty() && !is_sealed(std::string_view(*value));
}

bool has_plaintext_credential(const WireSshConfig& c) {
    return is_plaintext_credential(c.password) || is_plaintext_credential(c.private_key) ||
           is_plaintext_credential(c.passphrase);
}

bool has_plaintext_credential(const WireHost& host) { return has_plaintext_credential(host.ssh_config); }

bool has_plaintext_credential(const WireIdentity& i) {
    return is_plaintext_credential(i.password) || is_plaintext_credential(i.private_key) ||
           is_plaintext_credential(i.passphrase);
}

Status ensure_credentials_sealed(const std::vector<SyncAction>& actions) {
    for (const auto& a : actions) {
        const auto* up = std::get_if<SyncAction::Upsert>(&a.action);
        if (!up) continue;
        if (const auto* h = std::get_if<WireHost>(&up->data.record); h && has_plaintext_credential(*h))
            return fail("Vault must be unlocked to sync this host.");
        if (const auto* i = std::get_if<WireIdentity>(&up->data.record); i && has_plaintext_credential(*i))
            return fail("Vault must be unlocked to sync this identity.");
    }
    return {};
}

}  // namespace orv
