// One step of a sync batch (`SyncAction`) and the request that carries a batch (`SyncRequest`).
//
// An action has two written forms: the value form (part of the request body, keys sorted) and the text form
// (compact JSON in declared order, kept in the entity queue and found again by comparing texts, so it must
// come out byte for byte the same each time). It is read back from text (queue rows) or from a generic
// value (command arguments).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "services/sync_wire/sync_wire_entities.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"

namespace orv {

enum class WireEntityType : std::uint8_t { Host, Identity, Group, Snippet };

std::string_view entity_type_name(WireEntityType type);
json::Read<WireEntityType> read_entity_type(const json::Node& n);

// The entity of an upsert. It carries no tag: its JSON is exactly the record's.
struct WireEntity {
    std::variant<WireHost, WireIdentity, WireGroup, WireSnippet> record;

    bool operator==(const WireEntity&) const = default;

    WireEntityType type() const;
    json::Value to_value() const;
    void serialize(std::string& out) const;

    // Tried as host, identity, group and snippet in that order; the first that reads is taken. A snippet
    // also holds every key a group needs, so when the action names the kind "snippet" and the value reads
    // as a snippet, it is taken as one.
    static json::Read<WireEntity> deserialize(const json::Node& n, const json::ReadCtx& ctx,
                                              std::optional<WireEntityType> named = std::nullopt);
};

struct SyncAction {
    struct Pull {
        bool operator==(const Pull&) const = default;
    };
    struct Upsert {
        WireEntityType type = WireEntityType::Host;
        WireEntity data;
        bool operator==(const Upsert&) const = default;
    };
    struct Delete {
        WireEntityType type = WireEntityType::Host;
        std::string id;
        bool operator==(const Delete&) const = default;
    };
    struct SetSettings {
        std::string data;  // the settings document as JSON text
        bool operator==(const SetSettings&) const = default;
    };
    struct UpsertNote {
        WireCommandNoteUpsert data;
        bool operator==(const UpsertNote&) const = default;
    };
    struct DeleteNote {
        WireCommandNoteDelete data;
        bool operator==(const DeleteNote&) const = default;
    };

    std::variant<Pull, Upsert, Delete, SetSettings, UpsertNote, DeleteNote> action;

    bool operator==(const SyncAction&) const = default;

    // The kind named in "type" follows the record.
    static SyncAction upsert(WireEntity entity);
    static SyncAction remove(WireEntityType type, std::string id);

    std::string_view tag() const;

    json::Value to_value() const;
    // Appends the text form.
    void serialize(std::string& out) const;
    std::string serialize() const;

    // From JSON text: the whole text is the one action; a field named twice is refused.
    static Result<SyncAction> deserialize(std::string_view text);
    static Result<SyncAction> from_value(const json::Value& v);
    static json::Read<SyncAction> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct SyncRequest {
    std::vector<SyncAction> actions;
    std::optional<std::string> vault_id;

    // The body of the sync call: {"actions":[...],"vault_id":...}, `vault_id` only when known.
    json::Value serialize() const;
};

// A credential is plaintext when it is present, not empty and not a sealed value.
bool is_plaintext_credential(const std::optional<std::string>& value);
bool has_plaintext_credential(const WireSshConfig& config);
bool has_plaintext_credential(const WireHost& host);
bool has_plaintext_credential(const WireIdentity& identity);
// The refusal of a batch that would carry a plaintext credential: the first such upsert in list order
// gives "Vault must be unlocked to sync this host." or "... this identity.".
Status ensure_credentials_sealed(const std::vector<SyncAction>& actions);

}  // namespace orv
