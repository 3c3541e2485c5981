/*
 * Reads the coverage floor from a small file beside the database, raises it to follow the
 * account's policy, and prepares the records written when a snippet is saved. A policy read from
 * that file passes policy_from_json and then validate_policy, so later code meets one of two known
 * policies. reconcile compares the floor with the account's policy, parks pending host edits in
 * the database settings, and uses a marker file to remember an adoption that began without the
 * key. save_snippet starts from the pending copy or the raw baseline and gives the database a row
 * and a wire record with the same command text.
 */
#include "services/coverage/coverage_policy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include "core/json_record.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/store/database.hpp"
#include "services/sync_wire/sync_wire_host.hpp"

namespace orv {
namespace vault_coverage {

std::string coverage_file_path(std::string_view db_path) { return std::string(db_path) + ".vault-coverage"; }

// replace_extension swaps only the last suffix, and the argument is the coverage file, not the
// database: "a.db.vault-coverage" becomes "a.db.coverage-unadopted". Passing "a.db" itself would
// give "a.coverage-unadopted", a different file.
std::filesystem::path unadopted_marker_path(const std::filesystem::path& coverage_file) {
    auto marker = coverage_file;
    return marker.replace_extension("coverage-unadopted");
}

CoveragePolicy disabled_policy() { return CoveragePolicy{{}, 0, "disabled"}; }

std::optional<CoveragePolicy> policy_from_json(const json::Value& value) {
    const json::Value *revision = nullptr, *enabled = nullptr, *state = nullptr;
    if (value.is_object()) {
        // Looks before indexing, because operator[] on a const value must not be asked for an
        // absent key. A missing member stays null and fails the type check below.
        auto member = [&](const char* key) { return value.contains(key) ? &value[key] : nullptr; };
        revision = member("revision");
        enabled = member("enabled");
        state = member("state");
    } else if (value.is_array() && value.size() == 3) {
        revision = &value[0];
        enabled = &value[1];
        state = &value[2];
    }
    // Both forms meet here, so the types are checked once; a value of neither form leaves all
    // three pointers null. [1,["commands-e2ee-1"],"active"] gives revision 1 with one capability,
    // while a revision of -1 or 1.5 is not unsigned and is refused.
    if (!revision || !revision->is_number_unsigned() || !enabled || !enabled->is_array() || !state ||
        !state->is_string())
        return std::nullopt;
    CoveragePolicy policy{{}, revision->get<std::uint64_t>(), state->get<std::string>()};
    for (const auto& capability : *enabled) {
        // One entry that is not text refuses the whole policy, so a shortened capability list
        // never comes out of here.
        if (!capability.is_string()) return std::nullopt;
        policy.enabled.push_back(capability.get<std::string>());
    }
    return policy;
}

std::string policy_text(const CoveragePolicy& policy) {
    // The ordered type keeps insertion order, so these assignments fix the order of the keys in
    // the text.
    json::Ordered out;
    out["revision"] = policy.revision;
    out["enabled"] = policy.enabled;
    out["state"] = policy.state;
    return json::compact(out);
}

Status validate_policy(const CoveragePolicy& policy) {
    // Revision, list and state must fit together: revision 1 with an empty list, or revision 0
    // with state "active", is refused although each part is known by itself. The size is tested
    // before front(), which needs a non-empty list.
    const bool disabled = policy.revision == 0 && policy.enabled.empty() && policy.state == "disabled";
    const bool active = policy.revision == 1 && policy.enabled.size() == 1 &&
                        policy.enabled.front() == kCommandsCapability && policy.state == "active";
    if (disabled || active) return {};
    return fail(std::string(kUnsupported));
}

namespace {

// The whole file, or none when it does not exist; any other failure (a folder in its place included) is the
// system's error text.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT alone means that there is no file yet. A permission error has to surface, because
        // treating it as absence would make the floor look disabled.
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(os_error_text(errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any byte arrives; that is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the error of the read is saved first.
            const int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
        if (n == 0) break;
        // Appends by count, since read puts no closing zero in the buffer and may deliver fewer
        // bytes than asked for.
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<CoveragePolicy> read_coverage_floor(const std::filesystem::path& path) {
    auto text = read_if_present(path);
    if (!text) return fail(std::move(text.error()));
    // The outer result carries a read error, the inner optional a missing file. A file that exists
    // but is empty still has a text, so it goes on to the parser and does not count as disabled.
    if (!*text) return disabled_policy();
    auto value = json::parse_strict(**text);
    std::optional<CoveragePolicy> policy;
    // A parse failure and a wrong shape both leave the policy unset and share one error. A
    // well-formed policy of an unknown kind gets the error of validate_policy instead.
    if (value) policy = policy_from_json(*value);
    if (!policy) return fail(std::string(kFloorInvalid));
    if (auto st = validate_policy(*policy); !st) return fail(std::move(st.error()));
    return std::move(*policy);
}

Result<CoveragePolicy> read_vault_coverage_file(Database& db) {
    return read_coverage_floor(coverage_file_path(db.path()));
}

bool commands_covered(const CoveragePolicy& policy) {
    // Looks at the capability list alone, not at revision or state, so it relies on a policy that
    // validate_policy has accepted.
    return std::find(policy.enabled.begin(), policy.enabled.end(), kCommandsCapability) != policy.enabled.end();
}

Result<bool> raise_floor(const std::filesystem::path& path, const CoveragePolicy& next) {
    auto floor = read_coverage_floor(path);
    if (!floor) return fail(std::move(floor.error()));
    // The downgrade checks run before validate_policy, which keeps the two errors apart. Over a
    // floor at revision 1, a policy with revision 0 or with an empty list is a rejected downgrade,
    // while revision 2 that still lists the capability is unsupported.
    if (next.revision < floor->revision) return fail(std::string(kDowngradeRejected));
    for (const auto& capability : floor->enabled)
        if (std::find(next.enabled.begin(), next.enabled.end(), capability) == next.enabled.end())
            return fail(std::string(kDowngradeRejected));
    if (auto st = validate_policy(next); !st) return fail(std::move(st.error()));
    // Here the revisions can only be equal, so repeated calls with the same policy leave the file
    // as it is.
    if (floor->revision >= next.revision) return false;
    if (auto st = write_private_file_atomic(path, policy_text(next)); !st) return fail(std::move(st.error()));
    return true;
}

namespace {

Result<bool> file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // This overload reports through ec instead of throwing. A missing path is a plain false
    // without an error; only a status that cannot be determined fails.
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) return fail(ec.message());
    return exists;
}

// Sets a pending host aside as {"base","delete","mine"} until the recovery settles it.
Status park_host(Database& db, const Host& host) {
    // A host without a baseline is parked with a null base. A baseline that does not parse stops
    // the parking, and reconcile with it, before the floor is raised.
    auto base = load_raw_baseline(db, "hosts", host.id);
    if (!base) return fail(std::move(base.error()));
    json::Value parked = json::Value::object();
    parked["base"] = base->value_or(json::Value(nullptr));
    parked["delete"] = host.sync_status == 2;
    // The wire form is stored for a delete too, so the parked entry still carries the host's
    // fields.
    parked["mine"] = WireHost::from_host(host).to_value();
    return db.set_setting(fmt::format("coverage_parked_host:{}", host.id), json::compact(parked));
}

// Local edits made before coverage moved elsewhere wait for the user's decision.
Status park_pending_edits(Database& db) {
    auto hosts = db.get_pending_hosts();
    if (!hosts) return fail(std::move(hosts.error()));
    // Snippets are looked up only when no host is pending, since one pending edit of either kind
    // is enough to require recovery. They are not parked here and stay in their own queue.
    if (hosts->empty()) {
        auto snippets = db.list_snippet_pending();
        if (!snippets) return fail(std::move(snippets.error()));
        if (snippets->empty()) return {};
    }
    // The flag goes in before the hosts, so that if a later park_host fails, the settings already
    // say that recovery is due.
    if (auto st = db.set_setting("coverage_recovery_required", "true"); !st) return st;
    for (const auto& host : *hosts)
        if (auto st = park_host(db, host); !st) return st;
    return {};
}

}  // namespace

Status reconcile(const std::filesystem::path& coverage_file, const CoveragePolicy& account, Database& db,
                 bool unlocked) {
    const auto marker = unadopted_marker_path(coverage_file);
    auto floor = read_coverage_floor(coverage_file);
    if (!floor) return fail(std::move(floor.error()));
    auto marked = file_exists(marker);
    if (!marked) return fail(std::move(marked.error()));
    // Adopting means that the account is ahead of the floor or that a marker remains from a locked
    // call. With floor 0, account 1 and a locked vault, the marker is written and the floor
    // becomes 1. At the next unlocked call the revisions are equal, and the marker alone still
    // causes the pending edits to be parked.
    const bool adopting = account.revision > floor->revision || *marked;
    if (adopting && !unlocked) {
        // Without the key this device cannot seal yet: it must not announce readiness until it has.
        if (auto st = write_private_file_atomic(marker, "1"); !st) return st;
        // The marker already stands at this point. In the reverse order, a stop between the two
        // writes would leave the raised floor without a marker, and the next call would find
        // nothing to adopt.
        auto raised = raise_floor(coverage_file, account);
        if (!raised) return fail(std::move(raised.error()));
        return {};
    }
    // Parking comes before the raise: if it fails, the lower floor or the marker still shows the
    // adoption as open, and the next call parks again.
    if (adopting)
        if (auto st = park_pending_edits(db); !st) return st;
    auto raised = raise_floor(coverage_file, account);
    if (!raised) return fail(std::move(raised.error()));
    // A failed removal is reported and leaves the marker in place, so the next call counts as
    // adopting once more.
    if (*marked) {
        std::error_code ec;
        std::filesystem::remove(marker, ec);
        if (ec) return fail(ec.message());
    }
    // True only when the file was written, so a call with an unchanged revision logs nothing.
    if (*raised)
        log::at(log::Level::Info, kLogTarget, "[Coverage] Coverage floor raised revision:{}", account.revision);
    return {};
}

namespace {

// A modelled member is never copied from the server's record. One that the target leaves out
// therefore stays out instead of returning with its old value.
constexpr std::string_view kHostKeys[] = {"id",
                                          "label",
                                          "address",
                                          "port",
                                          "group_id",
                                          "identity_id",
                                          "tags",
                                          "notes",
                                          "os",
                                          "startup_snippet_id",
                                          "startup_command",
                                          "ssh_config",
                                          "extra",
                                          "updated_at"};
constexpr std::string_view kSnippetKeys[] = {"id",         "label",           "command", "description", "group_id",
                                             "package_id", "target_host_ids", "extra",   "updated_at"};
constexpr std::string_view kBookkeepingKeys[] = {"tarsel_id", "base_updated_at", "_rid", "_self",
                                                 "_etag",     "_attachments",    "_ts"};
// ssh_config needs a list of its own because it is merged one level deeper; the host list stops at
// its name.
constexpr std::string_view kSshKeys[] = {"port",       "username",    "password",
                                         "passphrase", "private_key", "keepalive_interval"};

bool listed(std::span<const std::string_view> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Copies every member of `from` that `into` lacks and `skip` does not refuse.
template <typename Skip>
void copy_missing(const json::Value& from, json::Value& into, Skip skip) {
    // The target's own value wins: {"x":1,"y":2} copied into {"x":5} gives {"x":5,"y":2} when skip
    // refuses neither key.
    for (const auto& [key, value] : from.items())
        if (!skip(key) && !into.contains(key)) into[key] = value;
}

}  // namespace

void drop_bookkeeping_keys(json::Value& record) {
    // Erasing by key throws on a value that is not an object, whereas erasing an absent key does
    // nothing, so the type is all that needs checking.
    if (!record.is_object()) return;
    for (auto key : kBookkeepingKeys) record.erase(std::string(key));
}

void carry_unmodelled_keys(std::string_view store, const json::Value& from, json::Value& into) {
    if (!from.is_object() || !into.is_object()) return;
    // Any store other than "hosts" gets the snippet list.
    const std::span<const std::string_view> model = store == "hosts" ? std::span<const std::string_view>(kHostKeys)
                                                                     : std::span<const std::string_view>(kSnippetKeys);
    copy_missing(from, into,
                 [&](const std::string& key) { return listed(model, key) || listed(kBookkeepingKeys, key); });
    drop_bookkeeping_keys(into);
    auto from_ssh = from.find("ssh_config");
    auto into_ssh = into.find("ssh_config");
    // Both sides must hold an object: a target without ssh_config does not get the server's one
    // back.
    if (from_ssh != from.end() && into_ssh != into.end() && from_ssh->is_object() && into_ssh->is_object())
        copy_missing(*from_ssh, *into_ssh, [](const std::string& key) { return listed(kSshKeys, key); });
    // For a host, `extra` is a modelled member and stays as the target has it; only a snippet's is
    // merged inside.
    if (store != "snippets") return;
    auto from_extra = from.find("extra");
    if (from_extra == from.end() || !from_extra->is_object()) return;
    // No member of a snippet's `extra` counts as modelled. An absent one is taken whole, an object
    // gains each member it lacks, and a null or other type in the target is left alone.
    auto into_extra = into.find("extra");
    if (into_extra == into.end())
        into["extra"] = *from_extra;
    else if (into_extra->is_object())
        copy_missing(*from_extra, *into_extra, [](const std::string&) { return false; });
}

json::Value pending_host_entries(const std::vector<Host>& hosts) {
    json::Value out = json::Value::array();
    for (const auto& host : hosts)
        out.push_back(json::Value{{"id", host.id}, {"label", host.label}, {"deleted", host.sync_status == 2}});
    return out;
}

json::Value pending_snippet_entries(const std::vector<std::pair<std::string, std::optional<json::Value>>>& queued) {
    json::Value out = json::Value::array();
    for (const auto& [id, value] : queued) {
        // The id stands in whenever the queued value has no text label, so each entry has a label
        // that is text.
        std::string label = id;
        if (value && value->is_object() && value->contains("label") && (*value)["label"].is_string())
            label = (*value)["label"].get<std::string>();
        out.push_back(json::Value{{"id", id}, {"label", label}, {"deleted", !value.has_value()}});
    }
    return out;
}

Result<std::optional<json::Value>> load_raw_baseline(Database& db, std::string_view store, std::string_view id) {
    auto text = db.get_setting(fmt::format("coverage_raw:{}:{}", store, id));
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::optional<json::Value>{};
    auto value = json::parse_strict(**text);
    if (!value) return fail("COVERAGE_BASELINE_INVALID");
    return std::optional<json::Value>(std::move(*value));
}

Result<std::optional<json::Value>> prepare_snippet_upsert(Database& db, const json::Value& pushed) {
    auto pending = db.list_snippet_pending();
    if (!pending) return fail(std::move(pending.error()));
    const auto id = pushed.is_object() && pushed.contains("id") && pushed["id"].is_string()
                        ? pushed["id"].get<std::string>()
                        : std::string();
    for (const auto& [snippet_id, value] : *pending) {
        if (snippet_id != id) continue;
        // A queued delete has no value and cannot confirm an upsert.
        if (!value) return std::optional<json::Value>{};
        auto wire = WireSnippet::deserialize_value(*value);
        if (!wire) return fail("COVERAGE_QUEUE_INVALID");
        json::Value written = wire->to_value();
        // If the snippet was edited again after the push was built, say from label "a" to "b", the
        // copies differ, and none tells the caller that the push does not cover the pending edit.
        if (written != pushed) return std::optional<json::Value>{};
        return std::optional<json::Value>(std::move(written));
    }
    return std::optional<json::Value>{};
}

}  // namespace vault_coverage

namespace command_coverage {
namespace {

// The record the save reconciles against: the pending copy, else the raw baseline, else none.
Result<std::optional<json::Value>> stored_snippet(Database& db, const std::string& id) {
    // Both sources are read before one is chosen, so a baseline that does not parse fails the save
    // even when a pending copy exists.
    auto pending = db.list_snippet_pending();
    if (!pending) return fail(std::move(pending.error()));
    auto baseline = vault_coverage::load_raw_baseline(db, "snippets", id);
    if (!baseline) return fail(std::move(baseline.error()));
    // A pending delete has no value and is passed over, which leaves the baseline as the answer.
    for (auto& [snippet_id, value] : *pending)
        if (snippet_id == id && value) return std::optional<json::Value>(std::move(*value));
    return std::move(*baseline);
}

}  // namespace

WireSnippet wire_snippet_from(const Snippet& s) {
    WireSnippet w;
    w.id = s.id;
    w.label = s.label;
    w.command = s.command;
    w.description = s.description.value_or("");
    w.group_id = s.group_id;
    w.package_id = s.package_id;
    w.target_host_ids = s.target_hosts;
    // The wire cannot carry a negative time.
    w.updated_at = s.updated_at < 0 ? 0 : static_cast<std::uint64_t>(s.updated_at);
    return w;
}

Result<std::pair<Snippet, json::Value>> save_snippet(Database& db, Snippet snippet, std::optional<vault::VaultKey> key,
                                                     bool covered) {
    // A null pointer stands for a missing key. The merge accepts it, so a save without the key can
    // still go through while coverage is off.
    const vault::VaultKey* k = key ? &*key : nullptr;
    const json::Value incoming = wire_snippet_from(snippet).to_value();
    auto stored = stored_snippet(db, snippet.id);
    if (!stored) return fail(std::move(stored.error()));
    json::Value result;
    if (!*stored) {
        // With no stored record there is nothing to reconcile a sealed reference with, so it is
        // refused instead of being stored as a new command.
        if (is_vault_reference(snippet.command)) return fail(std::string(kBodyUnavailable));
        result = incoming;
    } else {
        auto merged = merge_command_bodies("snippets", **stored, incoming, k);
        if (!merged) return fail(std::move(merged.error()));
        result = std::move(*merged);
    }
    if (covered) {
        // A covered save without the key ends before the database is written; the plain command is
        // not stored as a fallback.
        if (k == nullptr) return fail(std::string(kBodyUnavailable));
        auto sealed = seal_host_commands("snippets", result, k, true);
        if (!sealed) return fail(std::move(sealed.error()));
        result = std::move(*sealed);
    }
    auto command = result.find("command");
    if (command == result.end() || !command->is_string()) return fail(std::string(kInvalidShape));
    // Merging and sealing changed the record, not the snippet. Copying the command back gives the
    // row and its pending copy the same text, sealed when covered.
    snippet.command = command->get<std::string>();
    if (auto st = db.restore_snippet(snippet, result); !st) return fail(std::move(st.error()));
    return std::pair{std::move(snippet), std::move(result)};
}

}  // namespace command_coverage
}  // namespace orv
