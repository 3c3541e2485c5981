/*
 * Finds, opens, merges and seals the command texts inside host and snippet JSON records.
 * command_body_paths decides which places count as bodies, and the decode, merge and seal steps
 * walk its result, so a new kind of body has to be added there first. Opening and sealing both use
 * a context built from store, record id and path. On save, host_command_bodies compares the
 * incoming host with the opened form of the stored one; for display, the two functions at the end
 * return the opened form; on pull, accept_pulled_bodies may set the previous baseline aside.
 */
#include "services/coverage/command_bodies.hpp"

#include <fmt/format.h>

#include <set>

#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync_wire/sync_wire_host.hpp"

namespace orv::command_coverage {
namespace {

using vault::PathSegment;

// Keys of a list element that always come from the incoming element.
const std::set<std::string, std::less<>> kElementOwnKeys = {"id", "name", "command", "singleton", "updated_at"};
// Optional keys whose absence from an incoming record means the value was cleared.
const std::set<std::string, std::less<>> kClearableKeys = {"group_id", "package_id", "identity_id", "startup_command",
                                                           "startup_snippet_id"};

// Sizes in bytes. The two body limits apply to the sealed text and are picked by the key's format;
// the other two apply to the compact JSON of `extra` and of the whole record. A size equal to its
// limit passes.
constexpr std::size_t kMaxBodyV1 = 8192;
constexpr std::size_t kMaxBodyV2 = 24576;
constexpr std::size_t kMaxExtra = 65536;
constexpr std::size_t kMaxRecord = 1800000;

// The value at /extra/startup_commands, whatever its kind; none when `extra` or the list is absent.
const json::Value* startup_list(const json::Value& record) {
    if (!record.is_object()) return nullptr;
    auto extra = record.find("extra");
    if (extra == record.end() || !extra->is_object()) return nullptr;
    auto list = extra->find("startup_commands");
    return list == extra->end() ? nullptr : &*list;
}

// The caller's record is not const, so casting away the const added for the shared lookup grants
// no access the caller lacked.
json::Value* startup_list(json::Value& record) {
    return const_cast<json::Value*>(startup_list(static_cast<const json::Value&>(record)));
}

// Index 0 stands for /extra/startup_commands/0/command. counterpart reads the index back from
// position 2, so the order of the segments must not change.
BodyPath list_body_path(std::size_t i) {
    return {PathSegment::key("extra"), PathSegment::key("startup_commands"), PathSegment::index(i),
            PathSegment::key("command")};
}

// Accepts a null pointer, as do the two checks below, so the result of value_at_path can be passed
// in directly even when the place is missing.
bool is_text(const json::Value* v) { return v != nullptr && v->is_string(); }

bool is_reference(const json::Value* v) { return is_text(v) && is_vault_reference(v->get_ref<const std::string&>()); }

bool is_placeholder(const json::Value* v) { return is_text(v) && v->get_ref<const std::string&>() == kUnavailable; }

Result<std::string> record_id(const json::Value& record) {
    if (!record.is_object()) return fail(std::string(kInvalidShape));
    auto id = record.find("id");
    if (id == record.end() || !id->is_string()) return fail(std::string(kInvalidShape));
    return id->get<std::string>();
}

// Encrypting and opening a body must be given the same three parts. The path includes the list
// index, so the same command at another position has another context.
vault::FieldContext context_of(std::string_view store, const std::string& id, const BodyPath& path) {
    return {std::string(store), id, path};
}

// The id of a list element when it is a text.
const std::string* element_id(const json::Value& element) {
    // The returned pointer refers to text inside `element` and lives no longer than that element
    // does.
    if (!element.is_object()) return nullptr;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return nullptr;
    return &id->get_ref<const std::string&>();
}

// Where the incoming record holds the counterpart of a stored body; none when it holds nothing there.
std::optional<BodyPath> counterpart(const json::Value& stored, const json::Value& merged, const BodyPath& path) {
    // A path of one segment is `command` or `startup_command`, which cannot move within a record.
    // List bodies are matched by id instead of index because the incoming list may be reordered:
    // with stored ids a, b and incoming ids b, a, the stored path at index 1 maps to index 0.
    if (path.size() == 1) {
        if (value_at_path(merged, path) == nullptr) return std::nullopt;
        return path;
    }
    const auto index = std::get<std::uint64_t>(path[2].v);
    const json::Value* stored_list = startup_list(stored);
    const json::Value* merged_list = startup_list(merged);
    if (stored_list == nullptr || merged_list == nullptr || !merged_list->is_array() || merged_list->empty())
        return std::nullopt;
    const std::string* wanted = element_id((*stored_list)[index]);
    for (std::size_t j = 0; j < merged_list->size(); ++j) {
        const std::string* candidate = element_id((*merged_list)[j]);
        // A stored element without a text id pairs with the first incoming element that lacks one
        // too.
        const bool match = wanted ? (candidate && *candidate == *wanted) : candidate == nullptr;
        if (!match) continue;
        BodyPath q = list_body_path(j);
        // The element survived but its command key is gone, which counts as a removed body just
        // like a missing element.
        if (value_at_path(merged, q) == nullptr) return std::nullopt;
        return q;
    }
    return std::nullopt;
}

// Steps 3 to 5 of the merge: what the incoming record leaves out keeps its stored value.
Status carry_stored_keys(std::string_view store, const json::Value& stored, json::Value& merged) {
    if (!stored.is_object() || !merged.is_object()) return {};
    // Presence decides, not value: an incoming null stays null. A missing `group_id` stays
    // missing, while a missing key outside the clearable set returns. An absent `extra` is copied
    // whole here, startup list included.
    for (const auto& [k, v] : stored.items())
        if (!merged.contains(k) && !kClearableKeys.contains(k)) merged[k] = v;
    auto s_extra = stored.find("extra");
    auto m_extra = merged.find("extra");
    if (s_extra != stored.end() && s_extra->is_object() && m_extra != merged.end() && m_extra->is_object()) {
        for (const auto& [k, v] : s_extra->items()) {
            // When the incoming record has an `extra` but no list in it, the list was dropped on
            // purpose as far as this merge is concerned, so it is not brought back.
            if (store == "hosts" && k == "startup_commands") continue;
            if (!m_extra->contains(k)) (*m_extra)[k] = v;
        }
    }
    const json::Value* s_list = startup_list(stored);
    json::Value* m_list = startup_list(merged);
    if (s_list == nullptr || m_list == nullptr || !s_list->is_array() || !m_list->is_array()) return {};
    for (auto& element : *m_list) {
        const std::string* id = element_id(element);
        // Without a text id there is no way to tell which stored element the incoming one
        // continues. An empty id still passes here; check_list_ids refuses it when sealing.
        if (id == nullptr) return fail(std::string(kInvalidShape));
        // The first stored element with the same id supplies the missing keys. `id` points into
        // `element`, which is written to below, but the loop ends right after that and does not
        // read it again.
        for (const auto& old : *s_list) {
            const std::string* old_id = element_id(old);
            if (old_id == nullptr || *old_id != *id) continue;
            // A missing `name` or `command` is left missing, whereas a key this code does not know
            // is copied, so an incoming element that lacks it does not lose it.
            for (const auto& [k, v] : old.items())
                if (!kElementOwnKeys.contains(k) && !element.contains(k)) element[k] = v;
            break;
        }
    }
    return {};
}

// Sealing step 2: every list element is an object with a non-empty, unique text id.
Status check_list_ids(const json::Value& record) {
    const json::Value* list = startup_list(record);
    // A list of the wrong kind passes here; for hosts, command_body_paths reports it.
    if (list == nullptr || !list->is_array()) return {};
    std::set<std::string> seen;
    for (const auto& element : *list) {
        const std::string* id = element_id(element);
        if (id == nullptr || id->empty()) return fail(std::string(kInvalidShape));
        // insert reports false for an id already seen, so the ids a, b, a fail at the third
        // element.
        if (!seen.insert(*id).second) return fail(std::string(kDuplicateId));
    }
    return {};
}

// Not is_sealed: only the one format that `key` writes counts; a body sealed in the other one is refused.
bool in_own_form(std::string_view text, const vault::VaultKey& key) {
    return text.starts_with(key.format() == 1 ? vault::kV1Prefix : vault::kV2Prefix);
}

// One body of the sealing walk: the text to keep in its place.
Result<std::string> seal_body(std::string_view store, const std::string& id, const BodyPath& path,
                              const std::string& text, const vault::VaultKey* key) {
    const auto ctx = context_of(store, id, path);
    std::string sealed;
    // Text that is already sealed is kept byte for byte, but only after it has opened with this
    // key in the context of this very place. The opened text itself is discarded.
    if (is_vault_reference(text)) {
        if (key == nullptr || !in_own_form(text, *key)) return fail(std::string(kBodyUnavailable));
        auto opened = vault::split_sealed_value(text, key, ctx);
        if (opened.state != vault::CommandState::Opened) return fail(std::string(kBodyUnavailable));
        sealed = text;
    } else {
        // A plaintext body cannot be covered without a key.
        if (key == nullptr) return fail(std::string(kBodyUnavailable));
        auto r = vault::encrypt_field(*key, text, ctx);
        if (!r) return fail(std::move(r.error()));
        sealed = std::move(*r);
    }
    // Both branches above return when `key` is null, so it can be dereferenced here. What is
    // measured is the sealed form, not the text that was typed: 8192 bytes pass under format 1 and
    // 8193 do not.
    const std::size_t limit = key->format() == 1 ? kMaxBodyV1 : kMaxBodyV2;
    if (sealed.size() > limit) return fail(std::string(kCapacityExceeded));
    return sealed;
}

}  // namespace

Result<std::vector<BodyPath>> command_body_paths(std::string_view store, const json::Value& record) {
    std::vector<BodyPath> paths;
    if (store == "snippets") {
        paths.push_back({PathSegment::key("command")});
        return paths;
    }
    // Another store has no bodies, which is an empty list and not an error.
    if (store != "hosts") return paths;
    // The path is returned whether or not the record has the key, so callers must expect
    // value_at_path to give null for it.
    paths.push_back({PathSegment::key("startup_command")});
    const json::Value* list = startup_list(record);
    if (list == nullptr) return paths;
    if (!list->is_array()) return fail(std::string(kInvalidShape));
    // Elements that are not objects are skipped but still count towards the index: a list of
    // object, number, object yields the indexes 0 and 2.
    for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].is_object()) paths.push_back(list_body_path(i));
    return paths;
}

// Follows the path one segment at a time and gives null as soon as a segment does not fit the
// value reached. An empty path gives the record itself. The pointer refers into `record`, so
// changing the record can invalidate it.
const json::Value* value_at_path(const json::Value& record, const BodyPath& path) {
    const json::Value* at = &record;
    for (const auto& seg : path) {
        if (const auto* k = std::get_if<std::string>(&seg.v)) {
            if (!at->is_object()) return nullptr;
            auto it = at->find(*k);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (const auto* i = std::get_if<std::uint64_t>(&seg.v)) {
            if (!at->is_array() || *i >= at->size()) return nullptr;
            at = &(*at)[*i];
        } else {
            return nullptr;
        }
    }
    return at;
}

Status set_value_at_path(json::Value& record, const BodyPath& path, json::Value value) {
    // Because the lookup never creates anything, a write can replace a value but cannot add a key
    // or lengthen a list.
    auto* place = const_cast<json::Value*>(value_at_path(record, path));
    if (place == nullptr) return fail(std::string(kInvalidShape));
    *place = std::move(value);
    return {};
}

std::string path_key(const BodyPath& path) {
    json::Value arr = json::Value::array();
    for (const auto& seg : path) arr.push_back(seg.to_json());
    return json::compact(arr);
}

Result<json::Value> decode_command_bodies(std::string_view store, const json::Value& record,
                                          const vault::VaultKey* key) {
    auto id = record_id(record);
    if (!id) return fail(std::move(id.error()));
    auto paths = command_body_paths(store, record);
    if (!paths) return fail(std::move(paths.error()));
    // Values are read from `record` and written to `out`, so opening one body does not affect how
    // the next is read.
    json::Value out = record;
    json::Value bodies = json::Value::object();
    for (const auto& path : *paths) {
        const json::Value* v = value_at_path(record, path);
        // Missing, null and other non-text places stay as they are and get no entry in
        // `commandBodies`, so they do not count as unopened later.
        if (!is_text(v)) continue;
        auto body = vault::split_sealed_value(v->get_ref<const std::string&>(), key, context_of(store, *id, path));
        // The two results mark an unopened body differently: the record shows the placeholder
        // text, while its entry below has a null `plaintext`, which is what all_bodies_open looks
        // for.
        json::Value shown = body.plaintext ? json::Value(*body.plaintext) : json::Value(kUnavailable);
        if (auto st = set_value_at_path(out, path, std::move(shown)); !st) return fail(std::move(st.error()));
        json::Value entry = json::Value::object();
        entry["raw"] = body.raw;
        entry["state"] = std::string(vault::command_state_name(body.state));
        entry["plaintext"] = body.plaintext ? json::Value(*body.plaintext) : json::Value(nullptr);
        bodies[path_key(path)] = std::move(entry);
    }
    out["commandBodies"] = std::move(bodies);
    return out;
}

Result<json::Value> merge_command_bodies(std::string_view store, const json::Value& stored, const json::Value& incoming,
                                         const vault::VaultKey* key) {
    // Decoding the stored record recreates what was on display, and comparing the incoming text
    // with that tells an edited body from an untouched one.
    auto decoded = decode_command_bodies(store, stored, key);
    if (!decoded) return fail(std::move(decoded.error()));
    json::Value merged = incoming;
    // `commandBodies` exists for display only and must not end up in the record to be stored.
    if (merged.is_object()) merged.erase("commandBodies");
    // The walk follows the stored record's paths, since only a body that was stored has a form to
    // restore. Bodies that are new in the incoming record are looked at in the last loop.
    auto paths = command_body_paths(store, stored);
    if (!paths) return fail(std::move(paths.error()));
    for (const auto& path : *paths) {
        const json::Value* raw = value_at_path(stored, path);
        if (raw == nullptr) continue;
        const json::Value* shown = value_at_path(*decoded, path);
        // True when the stored text is sealed and could not be opened, so the user saw only the
        // placeholder.
        const bool locked_away = is_reference(raw) && is_placeholder(shown);
        auto q = counterpart(stored, merged, path);
        if (!q) {
            // A body that cannot be opened may not be removed.
            if (locked_away) return fail(std::string(kBodyUnavailable));
            continue;
        }
        const json::Value* now = value_at_path(merged, *q);
        // Suppose sealed text X opens to "ls". Incoming "ls" puts X back without encrypting again,
        // and incoming "ls -l" stays as plain text. If X does not open, the incoming placeholder
        // brings X back and other text is refused below. `now` is not null, because counterpart
        // only returns places that exist.
        if ((is_placeholder(now) && is_reference(raw)) || (shown != nullptr && *now == *shown)) {
            // Untouched: the stored form comes back, sealed or not.
            if (auto st = set_value_at_path(merged, *q, *raw); !st) return fail(std::move(st.error()));
            continue;
        }
        // A body that cannot be opened may not be changed either.
        if (locked_away) return fail(std::string(kBodyUnavailable));
    }
    // Bodies are settled by now; this fills in the other keys the incoming record left out, with
    // values in their stored form.
    if (auto st = carry_stored_keys(store, stored, merged); !st) return fail(std::move(st.error()));
    auto merged_paths = command_body_paths(store, merged);
    if (!merged_paths) return fail(std::move(merged_paths.error()));
    // A placeholder still left, for instance in a list element added by this save, did not get a
    // stored body back. Storing it would turn the display text into a command.
    for (const auto& path : *merged_paths)
        if (is_placeholder(value_at_path(merged, path))) return fail(std::string(kBodyUnavailable));
    return merged;
}

Result<json::Value> fold_scalar_command(const json::Value& record, const vault::VaultKey* key) {
    const json::Value* list = startup_list(record);
    const json::Value* single =
        record.is_object() && record.contains("startup_command") ? &record["startup_command"] : nullptr;
    // Folding needs both a non-empty list and a non-empty single command. With an empty or absent
    // list the single command stays on its own.
    if (list == nullptr || !list->is_array() || list->empty() || !is_text(single) ||
        single->get_ref<const std::string&>().empty())
        return record;
    auto id = record_id(record);
    if (!id) return fail(std::move(id.error()));
    const std::string& single_text = single->get_ref<const std::string&>();
    const BodyPath single_path{PathSegment::key("startup_command")};
    auto opened = vault::split_sealed_value(single_text, key, context_of("hosts", *id, single_path));
    if (!opened.plaintext) return fail(std::string(kBodyUnavailable));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json::Value* cmd = value_at_path(record, list_body_path(i));
        // Elements are checked only up to the first match, so a bad one behind the match goes
        // unreported.
        if (!is_text(cmd)) return fail(std::string(kInvalidShape));
        auto element = vault::split_sealed_value(cmd->get_ref<const std::string&>(), key,
                                                 context_of("hosts", *id, list_body_path(i)));
        // An element that does not open might hold the same command, so the question of a
        // duplicate cannot be answered and the fold fails.
        if (!element.plaintext) return fail(std::string(kBodyUnavailable));
        // Opened texts are compared because one side may be sealed and the other plain. With
        // single command "top", the list "ls", "top" returns the record unchanged, while the list
        // "ls" gains "top" at index 1.
        if (*element.plaintext == *opened.plaintext) return record;
    }
    std::string text = single_text;
    // The sealed text belongs to the context of `startup_command`. It is encrypted again for index
    // list->size(), the place push_back will give it. Plain text moves over as it is.
    if (is_vault_reference(single_text)) {
        if (key == nullptr) return fail(std::string(kBodyUnavailable));
        auto resealed =
            vault::encrypt_field(*key, *opened.plaintext, context_of("hosts", *id, list_body_path(list->size())));
        if (!resealed) return fail(std::move(resealed.error()));
        text = std::move(*resealed);
    }
    json::Value out = record;
    json::Value added = json::Value::object();
    added["id"] = vault::new_uuid_v4();
    added["name"] = "";
    added["command"] = std::move(text);
    // The list is known to exist, as the copy has the same shape as the checked record.
    // `startup_command` keeps its value; only the list grows.
    startup_list(out)->push_back(std::move(added));
    return out;
}

Result<json::Value> seal_host_commands(std::string_view store, const json::Value& record, const vault::VaultKey* key,
                                       bool enabled) {
    if (!enabled) return record;
    if (store == "hosts") {
        // The fold serves as a test here. If it changes the record, the single command is not in
        // the list yet, and sealing stops instead of merging the two unasked: single "top" with
        // list "ls" is a conflict, with list "top", "ls" it is not.
        auto folded = fold_scalar_command(record, key);
        if (!folded) return fail(std::move(folded.error()));
        if (*folded != record) return fail(std::string(kScalarConflict));
    }
    if (auto st = check_list_ids(record); !st) return fail(std::move(st.error()));
    auto id = record_id(record);
    if (!id) return fail(std::move(id.error()));
    auto paths = command_body_paths(store, record);
    if (!paths) return fail(std::move(paths.error()));
    json::Value out = record;
    for (const auto& path : *paths) {
        const json::Value* v = value_at_path(out, path);
        // A missing, null or empty body has nothing to seal and therefore needs no key; a value of
        // another kind is an error.
        if (v == nullptr || v->is_null()) continue;
        if (!v->is_string()) return fail(std::string(kInvalidShape));
        const std::string text = v->get<std::string>();
        if (text.empty()) continue;
        auto sealed = seal_body(store, *id, path, text, key);
        if (!sealed) return fail(std::move(sealed.error()));
        if (auto st = set_value_at_path(out, path, std::move(*sealed)); !st) return fail(std::move(st.error()));
    }
    if (store == "hosts") {
        const json::Value* list = startup_list(out);
        // The single command can be cleared without losing text: the fold test has shown that it
        // is either empty or already in the list.
        if (list != nullptr && list->is_array() && !list->empty()) out["startup_command"] = nullptr;
    }
    // Measured after sealing, since sealing changes the length of the bodies.
    if (out.contains("extra") && json::compact(out["extra"]).size() > kMaxExtra)
        return fail(std::string(kCapacityExceeded));
    if (json::compact(out).size() > kMaxRecord) return fail(std::string(kCapacityExceeded));
    return out;
}

// An empty map gives true, so a record without any text body counts as open.
bool all_bodies_open(const json::Value& command_bodies) {
    for (const auto& [path, body] : command_bodies.items())
        if (!body.is_object() || !body.contains("plaintext") || body["plaintext"].is_null()) return false;
    return true;
}

Status accept_pulled_bodies(Database& db, std::string_view store, const json::Value& pulled,
                            const vault::VaultKey& key) {
    auto decoded = decode_command_bodies(store, pulled, &key);
    if (!decoded) return fail(std::move(decoded.error()));
    auto bodies = decoded->find("commandBodies");
    // When the pulled bodies all open, there is no reason to keep the older record.
    if (bodies == decoded->end() || !bodies->is_object() || all_bodies_open(*bodies)) return {};
    auto id = record_id(pulled);
    if (!id) return fail(std::move(id.error()));
    auto baseline = vault_coverage::load_raw_baseline(db, store, *id);
    if (!baseline) return fail(std::move(baseline.error()));
    if (!*baseline) return {};
    auto opened = decode_command_bodies(store, **baseline, &key);
    if (!opened) return fail(std::move(opened.error()));
    auto kept = opened->find("commandBodies");
    // A baseline that does not fully open with this key would be of no use for a restore, so it is
    // not kept and the pull still succeeds.
    if (kept == opened->end() || !kept->is_object() || !all_bodies_open(*kept)) return {};
    // The baseline is written in its raw form, so sealed bodies remain sealed in the setting.
    return db.set_setting(fmt::format("coverage_last_good:{}:{}", store, *id), json::compact(**baseline));
}

Result<Host> host_command_bodies(Database& db, const Host& host, const vault::VaultKey* key) {
    // The stored host the list shows under this id, read by its key rather than with every other host.
    auto found = db.get_listed_host(host.id);
    if (!found) return fail(std::move(found.error()));
    const Host* stored = *found ? &**found : nullptr;
    const json::Value incoming = WireHost::from_host(host).to_value();
    json::Value result;
    if (stored == nullptr) {
        // A new host cannot bring a sealed body: there is nothing it could have been opened from.
        auto paths = command_body_paths("hosts", incoming);
        if (!paths) return fail(std::move(paths.error()));
        for (const auto& path : *paths)
            if (is_reference(value_at_path(incoming, path))) return fail(std::string(kBodyUnavailable));
        result = incoming;
    } else {
        // The stored host goes through the same wire form as the incoming one, so keys and values
        // compare like with like.
        auto merged = merge_command_bodies("hosts", WireHost::from_host(*stored).to_value(), incoming, key);
        if (!merged) return fail(std::move(merged.error()));
        result = std::move(*merged);
    }
    // From the merged JSON only `startup_command` and `extra` are read back. Other keys that the
    // merge carried over from the stored host do not reach the result.
    Host out = host;
    auto command = result.find("startup_command");
    out.startup_command = command != result.end() && command->is_string()
                              ? std::optional<std::string>(command->get<std::string>())
                              : std::nullopt;
    // emplace does not replace a key that is already there. Without the clear, the incoming
    // values, placeholders included, would win over the merged ones.
    out.extra.clear();
    auto extra = result.find("extra");
    if (extra != result.end()) {
        if (!extra->is_object()) return fail(json::invalid_type(*extra, "a map"));
        for (const auto& [k, v] : extra->items()) out.extra.emplace(k, v);
    }
    return out;
}

}  // namespace orv::command_coverage

namespace orv {

Result<std::vector<json::Value>> open_host_commands(std::vector<Host> hosts, const vault::VaultKey* key) {
    std::vector<json::Value> out;
    out.reserve(hosts.size());
    for (auto& host : hosts) {
        // Bodies are located by snake_case keys, but the front end gets the form from host_json.
        // The wire form is therefore decoded on the side, and its opened command, `extra` and
        // `commandBodies` are copied across.
        auto decoded = command_coverage::decode_command_bodies("hosts", WireHost::from_host(host).to_value(), key);
        if (!decoded) return fail(std::move(decoded.error()));
        json::Value obj = host_json(host);
        auto command = decoded->find("startup_command");
        obj["startupCommand"] = command != decoded->end() ? *command : json::Value(nullptr);
        if (auto extra = decoded->find("extra"); extra != decoded->end()) obj["extra"] = *extra;
        auto bodies = decoded->find("commandBodies");
        obj["commandBodies"] = bodies != decoded->end() ? *bodies : json::Value(nullptr);
        out.push_back(std::move(obj));
    }
    return out;
}

Result<std::vector<json::Value>> open_snippet_commands(std::vector<Snippet> snippets, const vault::VaultKey* key) {
    std::vector<json::Value> out;
    out.reserve(snippets.size());
    for (auto& snippet : snippets) {
        // No second form is needed here: snippet_json is decoded directly, and the decoded record
        // is itself the result.
        auto decoded = command_coverage::decode_command_bodies("snippets", snippet_json(snippet), key);
        if (!decoded) return fail(std::move(decoded.error()));
        out.push_back(std::move(*decoded));
    }
    return out;
}

}  // namespace orv
