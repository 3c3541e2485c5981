// The stand-in's sync endpoint data: per account the pushed records, the command notes, the settings
// document, the vault metadata and the modification times, and how one batch of sync actions is checked and
// applied. No locking and no HTTP here: the stand-in holds its lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devservice::sync {

using json = nlohmann::json;

struct Account {
    // Store ("hosts", "identities", "groups", "snippets") -> record id -> the record as pushed.
    std::map<std::string, std::map<std::string, json>> records;
    std::map<std::string, std::map<std::string, std::int64_t>> record_mtimes;
    // Store -> record id -> the record's text as a pull sends it, kept from its upsert: a service that keeps
    // each record as it was written sends it back as it stands instead of printing it again for every pull. A
    // record changed any other way loses its text (`forget_texts`) and is printed when a pull sends it.
    std::map<std::string, std::map<std::string, std::string>> record_texts;
    // Note id -> the note as stored: its wire form, `updated_at` stamped by the service (the token a
    // change must name as its `base_updated_at`). A deleted note is removed.
    std::map<std::string, json> notes;
    // The four stores, "settings" and "command_notes" -> the time of its last write in ms.
    std::map<std::string, std::int64_t> store_mtimes;
    std::optional<std::string> settings;  // the settings document as its JSON text
    json vault_meta;                      // null while the account has no vault metadata
    std::vector<std::string> retired_vault_ids;
    json vault_rotation;  // null: none reported
    // The account's coverage policy: which command bodies must arrive sealed. Off until a test turns it on.
    json vault_coverage = disabled_coverage();
    // Client id -> its device's last announced readiness ("OV-Vault-Ready" of a pull-only request) and version.
    std::map<std::string, std::pair<std::string, std::string>> readiness;
    std::int64_t clock = 0;
    // The coverage migration in progress: null, or {operation_id, secret_hash, vault_id, state, fields}, where
    // state is "staging" or "committing" and fields maps "store/id/path" to the staged fields item.
    json coverage_operation;
    // The last committed migration {operation_id, secret_hash, answer}: a repeated commit gets its answer.
    json committed_operation;
    // A test's stop between migration steps: once the named operation has been served, every later step
    // but "status" and "abort" fails until the stop is lifted.
    std::string coverage_stop_after;
    bool coverage_stopped = false;
    // The named step is carried out but its answer is lost (a 503 instead), as when the network drops it.
    bool coverage_lose_answer = false;

    // The generation: the vault id of the metadata, or empty.
    std::string vault_id() const;
    // Drops the kept texts of `store`'s records, or of every store: call it after changing records in place.
    void forget_texts(const std::string& store = {});
    bool commands_covered() const;
    static json disabled_coverage();
};

// (record type, record id) -> the message its upserts are rejected with.
using Rejections = std::map<std::pair<std::string, std::string>, std::string>;

// The store name of a record type ("host" -> "hosts"), or empty for an unknown type.
std::string store_of(const std::string& type);

// Why a sync request body cannot be served, or none when every action is well formed.
std::optional<std::string> check_request(const json& body);
// Whether the batch changes anything (holds an action other than "pull").
bool is_mutating(const json& body);
// The message of the first upsert the service's validation turns down, or none.
std::optional<std::string> rejected(const json& actions, const Rejections& rejections);
// How many notes an account may hold unless a test sets another limit.
constexpr std::size_t kDefaultNoteLimit = 1000;

// Why a changing batch breaks the account's coverage policy: {http status, the error body}, or none. A batch
// under an older (or no) `coverage_revision` is answered "vault_coverage_changed"; a host or snippet command
// body sent in plaintext is answered "vault_coverage_ciphertext_required".
std::optional<std::pair<unsigned, json>> coverage_refusal(const Account& account, const json& body);
// The answer of the coverage "status" operation.
json coverage_status(const Account& account);

// Gives a write of `store` a time of its own, later than every earlier one of the account.
std::int64_t stamp(Account& account, const std::string& store);
// Whether every command body of an upserted host or snippet ("host", "snippet") is sealed or empty.
bool bodies_sealed(const std::string& type, const json& data);

// Applies the checked actions in order and gives the JSON text of their results, one per action, in the shape
// the client reads. A new note beyond `note_limit` notes of the account is refused.
std::string apply_text(Account& account, const json& actions, std::size_t note_limit);

// Sets the vault metadata; a new vault id retires the one before it.
void set_vault(Account& account, json vault_meta);

json to_json(const Account& account);
Account from_json(const json& doc);
// What the control port shows of an account: records, settings text, vault state and mtimes.
json state_view(const Account& account);

}  // namespace devservice::sync
