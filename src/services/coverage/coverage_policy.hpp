// What the registry edits need of the account's vault coverage: the policy kept beside the database, the
// snippet save with its pending copy, and the snippet acknowledgement of the edit follow-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/records/records.hpp"
#include "services/sync_wire/sync_wire_entities.hpp"
#include "services/sync_wire/sync_wire_response.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv {

class Database;

namespace vault_coverage {

// The capability that puts saved command bodies under the vault.
inline constexpr std::string_view kCommandsCapability = "commands-e2ee-1";

// "<database file>.vault-coverage".
std::string coverage_file_path(std::string_view db_path);
// The policy from the coverage file; a missing file is revision 0, nothing enabled, state "disabled". An
// unreadable file gives its error text; content that is not a policy gives "COVERAGE_FLOOR_INVALID".
Result<CoveragePolicy> read_vault_coverage_file(Database& db);
bool commands_covered(const CoveragePolicy& policy);

// The "coverage_raw:<store>:<id>" baseline; none when absent, "COVERAGE_BASELINE_INVALID" when not JSON.
Result<std::optional<json::Value>> load_raw_baseline(Database& db, std::string_view store, std::string_view id);

// The pending copy of the snippet, as a wire snippet written back, when it equals `pushed`; none otherwise.
Result<std::optional<json::Value>> prepare_snippet_upsert(Database& db, const json::Value& pushed);

}  // namespace vault_coverage

namespace command_coverage {

// The wire form of a snippet as the save builds it: no description is the empty text, `extra` empty.
WireSnippet wire_snippet_from(const Snippet& snippet);

// The blocking body of a snippet save: reconciles the command with the pending copy or baseline, seals it
// when covered, and stores the row and its pending copy in one transaction. Gives the snippet as stored and
// the stored wire form.
Result<std::pair<Snippet, json::Value>> save_snippet(Database& db, Snippet snippet, std::optional<vault::VaultKey> key,
                                                     bool covered);

}  // namespace command_coverage
}  // namespace orv
