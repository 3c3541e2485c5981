// Saved command bodies inside host and snippet records (a host's startup command and its startup command
// list, a snippet's command): where they sit in the snake_case wire form, how they are opened for display,
// merged back into the stored form on save, and sealed under the vault key when the account's coverage
// asks for it. Everything works on copies; nothing here touches a lock, and only the host step reads the
// database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/vault_text.hpp"
#include "services/records/records.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv {

class Database;

namespace command_coverage {

// Shown in place of a body that has no plaintext; never stored.
inline constexpr std::string_view kUnavailable = "vault:unavailable";
inline constexpr std::string_view kInvalidShape = "COVERAGE_INVALID_SHAPE";
inline constexpr std::string_view kBodyUnavailable = "COMMAND_BODY_UNAVAILABLE";
inline constexpr std::string_view kDuplicateId = "COVERAGE_DUPLICATE_ID";
inline constexpr std::string_view kScalarConflict = "COVERAGE_SCALAR_CONFLICT";
inline constexpr std::string_view kCapacityExceeded = "COVERAGE_CAPACITY_EXCEEDED";

using BodyPath = std::vector<vault::PathSegment>;

// The body places of a record of `store` ("hosts" or "snippets"), in order; "COVERAGE_INVALID_SHAPE" when a
// host's extra.startup_commands is present but not an array.
Result<std::vector<BodyPath>> command_body_paths(std::string_view store, const json::Value& record);
const json::Value* value_at_path(const json::Value& record, const BodyPath& path);
// The place must exist already, else "COVERAGE_INVALID_SHAPE".
Status set_value_at_path(json::Value& record, const BodyPath& path, json::Value value);
// The path as compact JSON, e.g. ["extra","startup_commands",0,"command"]: the key of `commandBodies`.
std::string path_key(const BodyPath& path);

// A copy with every text body opened (or "vault:unavailable") and `commandBodies` added.
Result<json::Value> decode_command_bodies(std::string_view store, const json::Value& record,
                                          const vault::VaultKey* key);

// The incoming record with untouched bodies back in their stored form; a body that cannot be opened can be
// neither changed nor removed ("COMMAND_BODY_UNAVAILABLE").
Result<json::Value> merge_command_bodies(std::string_view store, const json::Value& stored, const json::Value& incoming,
                                         const vault::VaultKey* key);

// The host's single startup command folded into its list (unchanged when already there or nothing to fold).
Result<json::Value> fold_scalar_command(const json::Value& record, const vault::VaultKey* key);

// Validates and seals every body under `key`; with `enabled` false the record comes back unchanged.
Result<json::Value> seal_host_commands(std::string_view store, const json::Value& record, const vault::VaultKey* key,
                                       bool enabled);

// True when every `commandBodies` entry has a plaintext.
bool all_bodies_open(const json::Value& command_bodies);

// On pull, before the pulled record replaces the baseline: when the pulled record's bodies do not all open
// with `key` but the baseline's do, the baseline is kept as "coverage_last_good:<store>:<id>" for a restore.
Status accept_pulled_bodies(Database& db, std::string_view store, const json::Value& pulled,
                            const vault::VaultKey& key);

// The host to store for a create or update: its startup command and `extra` reconciled with the stored row.
Result<Host> host_command_bodies(Database& db, const Host& host, const vault::VaultKey* key);

}  // namespace command_coverage

// The host list as the front end receives it: each host's camelCase form with its bodies opened and
// `commandBodies` added. The first failure fails the whole list.
Result<std::vector<json::Value>> open_host_commands(std::vector<Host> hosts, const vault::VaultKey* key);
Result<std::vector<json::Value>> open_snippet_commands(std::vector<Snippet> snippets, const vault::VaultKey* key);

}  // namespace orv
