// What the registry edits need of the account's vault coverage: the policy kept beside the database, the
// snippet save with its pending copy, and the snippet acknowledgement of the edit follow-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

inline constexpr std::string_view kUnsupported = "COVERAGE_UNSUPPORTED";
inline constexpr std::string_view kDowngradeRejected = "COVERAGE_DOWNGRADE_REJECTED";
inline constexpr std::string_view kFloorInvalid = "COVERAGE_FLOOR_INVALID";
inline constexpr std::string_view kInvalidResponse = "COVERAGE_INVALID_RESPONSE";
inline constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";
inline constexpr std::string_view kLogTarget = "orvantix_terminal::services::vault_coverage";

// "<database file>.vault-coverage": the coverage floor, the policy this device has adopted.
std::string coverage_file_path(std::string_view db_path);
// "<database file>.coverage-unadopted": a pull saw the policy move while the vault was locked.
std::filesystem::path unadopted_marker_path(const std::filesystem::path& coverage_file);

// Revision 0, nothing enabled, "disabled": the floor of a device without a coverage file.
CoveragePolicy disabled_policy();
// A policy as JSON: an object with revision, enabled and state (other keys ignored), or the array
// [revision, enabled, state]; none when it does not read.
std::optional<CoveragePolicy> policy_from_json(const json::Value& value);
// {"revision":..,"enabled":[..],"state":".."}, compact, keys in that order.
std::string policy_text(const CoveragePolicy& policy);
// Only the disabled policy and revision 1 with exactly "commands-e2ee-1" active are known; else
// "COVERAGE_UNSUPPORTED".
Status validate_policy(const CoveragePolicy& policy);

// Blocking. The floor in the file at `path`: a missing file is the disabled policy; another read error gives
// its text; content that is not a policy gives "COVERAGE_FLOOR_INVALID"; then validate_policy decides.
Result<CoveragePolicy> read_coverage_floor(const std::filesystem::path& path);
// The floor of the database's coverage file (no cache: read each time).
Result<CoveragePolicy> read_vault_coverage_file(Database& db);
bool commands_covered(const CoveragePolicy& policy);

// Blocking. Raises the floor to `next`; a lower revision or a lost capability is
// "COVERAGE_DOWNGRADE_REJECTED" with the file untouched. Gives whether the file was written (an equal
// revision never is).
Result<bool> raise_floor(const std::filesystem::path& path, const CoveragePolicy& next);

// Blocking; after every pull answer. Brings the floor up to the account's policy. With the vault locked the
// not-adopted marker is written first; with it unlocked, pending host edits are parked for recovery when the
// policy moved, and the marker is removed once the floor stands.
Status reconcile(const std::filesystem::path& coverage_file, const CoveragePolicy& account, Database& db,
                 bool unlocked);

// The "coverage_raw:<store>:<id>" baseline; none when absent, "COVERAGE_BASELINE_INVALID" when not JSON.
Result<std::optional<json::Value>> load_raw_baseline(Database& db, std::string_view store, std::string_view id);

// Carries the members this program does not model from `from` (the server's last copy of the record) into
// `into`, so a push does not drop what a newer client wrote; the service's bookkeeping members are dropped
// from `into`. Never fails.
void carry_unmodelled_keys(std::string_view store, const json::Value& from, json::Value& into);
// Removes the service's bookkeeping members (tarsel_id, base_updated_at, _rid, _self, _etag, _attachments, _ts).
void drop_bookkeeping_keys(json::Value& record);

// The entries of the coverage status: {id, label, deleted} per pending host (sync status 2 is a delete) and
// per queued snippet (no queued value is a delete, labelled by its id).
json::Value pending_host_entries(const std::vector<Host>& hosts);
json::Value pending_snippet_entries(const std::vector<std::pair<std::string, std::optional<json::Value>>>& queued);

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
