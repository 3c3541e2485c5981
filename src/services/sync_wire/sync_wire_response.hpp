// The sync service's answer: the envelope (`SyncResponse`), one result per action (`SyncActionResult`), the
// pull result with the account's inventory and vault state, and the modification-time records. The program
// only reads these. Any fault fails the whole answer; the caller reports where reading stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "services/sync_wire/sync_wire_action.hpp"
#include "services/sync_wire/sync_wire_entities.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv {

// ---- Modification times ----

struct ActionMtimeData {
    std::uint64_t mtime = 0;
    bool operator==(const ActionMtimeData&) const = default;
    static json::Read<ActionMtimeData> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct StoreMtimeDetail {
    std::uint64_t mtime = 0;
    bool operator==(const StoreMtimeDetail&) const = default;
    static json::Read<StoreMtimeDetail> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct NoteUpdatedAtData {
    std::int64_t updated_at = 0;
    bool operator==(const NoteUpdatedAtData&) const = default;
    static json::Read<NoteUpdatedAtData> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct PullMtimeDetails {
    StoreMtimeDetail hosts;
    StoreMtimeDetail identities;
    StoreMtimeDetail groups;
    StoreMtimeDetail snippets;
    StoreMtimeDetail settings;
    StoreMtimeDetail command_notes;
    bool operator==(const PullMtimeDetails&) const = default;
    static json::Read<PullMtimeDetails> read(const json::Node& n, const json::ReadCtx& ctx);
};

// ---- The account's vault state as a pull reports it ----

// The coverage policy: which capabilities (such as "commands-e2ee-1") the account's vault covers.
struct CoveragePolicy {
    std::vector<std::string> enabled;
    std::uint64_t revision = 0;
    std::string state;
    bool operator==(const CoveragePolicy&) const = default;
    static json::Read<CoveragePolicy> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct LastTransition {
    std::string kind;
    std::optional<std::string> label;
    std::optional<std::string> platform;
    std::int64_t at = 0;
    std::string vault_id;
    bool operator==(const LastTransition&) const = default;
    static json::Read<LastTransition> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct CloudRotation {
    std::optional<LastTransition> last_transition;
    std::string state;  // "rotating" while a rotation runs
    std::optional<std::string> label;
    std::int64_t rotated_at = 0;
    bool operator==(const CloudRotation&) const = default;
    static json::Read<CloudRotation> read(const json::Node& n, const json::ReadCtx& ctx);
};

// The vault metadata of a pull: the vault's own reader, and a member named twice is refused.
json::Read<vault::VaultMeta> read_pulled_vault_meta(const json::Node& n, const json::ReadCtx& ctx);

// ---- Results ----

struct SyncActionResult {
    struct Pull {
        std::optional<CoveragePolicy> vault_coverage;
        std::optional<vault::VaultMeta> vault_meta;
        std::vector<std::string> retired_vault_ids;
        std::optional<CloudRotation> vault_rotation;
        std::vector<WireHost> hosts;
        std::vector<WireIdentity> identities;
        std::vector<WireGroup> groups;
        std::vector<WireSnippet> snippets;
        std::optional<std::string> settings;  // the settings document as JSON text, unparsed
        // Absent: the answer carries no note list (unlike an empty one).
        std::optional<std::vector<WireCommandNote>> command_notes;
        std::optional<PullMtimeDetails> detail;
        bool operator==(const Pull&) const = default;
    };
    struct Upsert {
        WireEntityType type = WireEntityType::Host;
        std::string id;
        bool ok = false;
        std::optional<ActionMtimeData> data;
        bool operator==(const Upsert&) const = default;
    };
    struct Delete {
        WireEntityType type = WireEntityType::Host;
        std::string id;
        bool ok = false;
        std::optional<ActionMtimeData> data;
        bool operator==(const Delete&) const = default;
    };
    struct SetSettings {
        bool ok = false;
        std::optional<ActionMtimeData> data;
        bool operator==(const SetSettings&) const = default;
    };
    struct UpsertNote {
        std::string id;
        bool ok = false;
        std::optional<std::string> code;  // "cas_conflict", "id_conflict", "gone", "limit_exceeded", ...
        std::optional<WireCommandNote> current;
        std::optional<std::string> message;
        std::optional<NoteUpdatedAtData> data;
        bool operator==(const UpsertNote&) const = default;
    };
    struct DeleteNote {
        std::string id;
        bool ok = false;
        std::optional<std::string> code;
        std::optional<WireCommandNote> current;
        std::optional<std::string> message;
        bool operator==(const DeleteNote&) const = default;
    };

    std::variant<Pull, Upsert, Delete, SetSettings, UpsertNote, DeleteNote> result;

    bool operator==(const SyncActionResult&) const = default;

    static json::Read<SyncActionResult> deserialize(const json::Node& n, const json::ReadCtx& ctx);
    // As `deserialize`, moving the result's values out of `n` (a tree the caller owns) instead of copying them.
    static json::Read<SyncActionResult> take(json::Node&& n, const json::ReadCtx& ctx);
    static json::Read<SyncActionResult> read(const json::Node& n, const json::ReadCtx& ctx) {
        return deserialize(n, ctx);
    }
};

// Where and why reading an answer stopped.
struct SyncResponseError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
};

struct SyncResponse {
    std::uint16_t status = 0;
    std::optional<std::string> message;
    std::vector<SyncActionResult> data;

    bool operator==(const SyncResponse&) const = default;

    // Reads the whole body; only white space may follow the envelope.
    static std::expected<SyncResponse, SyncResponseError> deserialize(std::string_view text);
    // Reads the body as `deserialize` does, but of each pull result only the vault state, the settings text and
    // the store times: its record lists (and its note list, when it has one) must be lists of well-formed JSON,
    // and come back empty, their elements read past without being decoded. For a step that needs the account's
    // vault generation and not its records.
    static std::expected<SyncResponse, SyncResponseError> deserialize_vault_state(std::string_view text);
    // The first pull result, if any.
    const SyncActionResult::Pull* pull() const;
};

}  // namespace orv
