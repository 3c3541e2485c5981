/*
 * Applies a sync client's batch of actions to an Account held in memory and prints the results as
 * JSON text. check_request has to accept a body first, because is_mutating, coverage_refusal,
 * rejected and apply_text index the actions' fields without testing them again. apply_text runs
 * the actions in order on one Account, so a pull sees the writes placed before it in the batch.
 * Actions that change the account take their time from stamp, whose rising clock dates the stores
 * and records and is also the token that note changes are compared against. to_json and from_json
 * save and restore an account.
 */
#include "sync_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace devservice::sync {

namespace {

// Record type on the wire, then the store that keeps it. Settings and command notes have no record
// type, so store_times adds those two stores by name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStores = {
    {{"host", "hosts"}, {"identity", "identities"}, {"group", "groups"}, {"snippet", "snippets"}}};

// The type test must come first, as get<std::string> throws on any other type.
bool is_id(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The shape in which both write results and the pull's detail carry a time.
json mtime(std::int64_t t) { return {{"mtime", t}}; }

// A key that is present with null fails; check_note allows null for color alone.
bool is_text_or_absent(const json& obj, const char* key) { return !obj.contains(key) || obj[key].is_string(); }

// A note action's data: an id and a base token for both; an upsert also names its host and command.
std::optional<std::string> check_note(const std::string& name, const json& data) {
    // value() throws on anything but an object, so the object test has to stay in front.
    if (!data.is_object() || !is_id(data.value("id", json()))) return "has no note with an id";
    // A missing base is accepted here and read as 0 when the change is applied.
    if (data.contains("base_updated_at") &&
        (!data["base_updated_at"].is_number_integer() || data["base_updated_at"].get<std::int64_t>() < 0))
        return "has a base_updated_at that is not a time in ms";
    if (name == "delete_note") return std::nullopt;
    if (!data.value("host_id", json()).is_string() || !data.value("command_id", json()).is_string())
        return "has a note without a host_id and a command_id";
    if (!is_text_or_absent(data, "text") || !is_text_or_absent(data, "sort_key") ||
        (data.contains("color") && !data["color"].is_string() && !data["color"].is_null()))
        return "has a note whose text, sort_key or color is not a text";
    return std::nullopt;
}

// Returns nothing for a well-formed action, else the end of a sentence that check_request begins,
// as in "action 2 has no id".
std::optional<std::string> check_action(const json& act) {
    if (!act.is_object() || !act.contains("action") || !act["action"].is_string()) return "has no action name";
    auto name = act["action"].get<std::string>();
    if (name == "pull") return std::nullopt;
    if (name == "upsert" || name == "delete") {
        // store_of answers an unknown type with an empty name.
        if (!act.contains("type") || !act["type"].is_string() || store_of(act["type"].get<std::string>()).empty())
            return "has no known record type";
        if (name == "delete")
            return is_id(act.value("id", json())) ? std::nullopt : std::optional<std::string>("has no id");
        const auto& data = act.value("data", json());
        if (!data.is_object() || !is_id(data.value("id", json()))) return "has no record with an id";
        return std::nullopt;
    }
    if (name == "set_settings") {
        const auto& data = act.value("data", json());
        // The settings travel as a string holding JSON. The parse does not throw, and text that is
        // broken or holds a list fails is_object.
        if (!data.is_string() || !json::parse(data.get<std::string>(), nullptr, false).is_object())
            return "has no settings document (a JSON object as text)";
        return std::nullopt;
    }
    // Missing data is passed as null, which check_note refuses as no object.
    if (name == "upsert_note" || name == "delete_note") return check_note(name, act.value("data", json()));
    return "is unknown: " + name;
}

// The last write wins: no base token is compared, unlike in upsert_note, and the new data replaces
// the whole record rather than merging into it.
json upsert(Account& a, const json& act) {
    auto type = act["type"].get<std::string>();
    const auto& data = act["data"];
    auto id = data["id"].get<std::string>();
    json out = {{"action", "upsert"}, {"type", type}, {"id", id}};
    auto store = store_of(type);
    auto t = stamp(a, store);
    a.records[store][id] = data;
    // append_records prefers this text to the record, so the two must change together. Code that
    // alters a.records by another way has to drop the text with forget_texts.
    a.record_texts[store][id] = data.dump();
    a.record_mtimes[store][id] = t;
    out["ok"] = true;
    out["data"] = mtime(t);
    return out;
}

// Deleting an id the store does not hold succeeds as well.
json erase_record(Account& a, const json& act) {
    auto type = act["type"].get<std::string>();
    auto id = act["id"].get<std::string>();
    auto store = store_of(type);
    // The store's time moves although the record's own time is erased below, so the change still
    // shows in the store times.
    auto t = stamp(a, store);
    a.records[store].erase(id);
    a.record_texts[store].erase(id);
    a.record_mtimes[store].erase(id);
    return {{"action", "delete"}, {"type", type}, {"id", id}, {"ok", true}, {"data", mtime(t)}};
}

// The document's `vault_meta` becomes the account's vault metadata: that is how a device publishes the vault
// its other devices unlock with the same password. Metadata without a vault id and a verifier is not taken,
// as a pull carrying it could not be read.
json set_settings(Account& a, const json& act) {
    // The text is kept as sent, not reprinted, so a pull returns the same string.
    a.settings = act["data"].get<std::string>();
    auto doc = json::parse(*a.settings, nullptr, false);
    const auto meta = doc.is_object() ? doc.value("vault_meta", json()) : json();
    // Settings without usable metadata are still stored and leave the account's present vault as
    // it was.
    if (meta.is_object() && is_id(meta.value("vault_id", json())) && meta.value("verifier", json()).is_string())
        set_vault(a, meta);
    return {{"action", "set_settings"}, {"ok", true}, {"data", mtime(stamp(a, "settings"))}};
}

// ---- command notes ----

// The note as the service keeps and lists it: the pushed wire form without the base, with the new token.
json stored_note(const json& data, std::int64_t updated_at) {
    json note = data;
    note.erase("base_updated_at");
    // A null color is stored like an absent one.
    if (note.contains("color") && note["color"].is_null()) note.erase("color");
    // Listed notes carry text and sort_key even when the push left them out.
    if (!note.contains("text")) note["text"] = "";
    if (!note.contains("sort_key")) note["sort_key"] = "";
    note["updated_at"] = updated_at;
    return note;
}

// The action's name is echoed, so upserts and deletes share this result.
json note_result(const json& act, const std::string& id, bool ok) {
    return {{"action", act["action"]}, {"id", id}, {"ok", ok}};
}

// A refused note change; `current` is the service's copy when the note exists.
json note_refused(const json& act, const std::string& id, const char* code, const std::string& message,
                  const json* current = nullptr) {
    auto out = note_result(act, id, false);
    out["code"] = code;
    out["message"] = message;
    if (current) out["current"] = *current;
    return out;
}

// Compare-and-set: the change names the token it was made against, 0 for a note new to the service.
json upsert_note(Account& a, const json& act, std::size_t limit) {
    const auto& data = act["data"];
    auto id = data["id"].get<std::string>();
    auto base = data.value("base_updated_at", std::int64_t{0});
    auto it = a.notes.find(id);
    // For a note held at token 500, base 0 gives id_conflict, base 400 gives cas_conflict and base
    // 500 is accepted. Both conflicts send the held copy back.
    if (it != a.notes.end() && base == 0)
        return note_refused(act, id, "id_conflict", "a note with this id exists already", &it->second);
    if (it != a.notes.end() && base != it->second["updated_at"].get<std::int64_t>())
        return note_refused(act, id, "cas_conflict", "the note was changed since", &it->second);
    // A base other than 0 says the client once saw the note here, so its absence means it was
    // deleted.
    if (it == a.notes.end() && base != 0) return note_refused(act, id, "gone", "the note was deleted");
    // Only a new note meets the limit; one already held can be edited when the account is full.
    if (it == a.notes.end() && a.notes.size() >= limit)
        return note_refused(act, id, "limit_exceeded",
                            "the account holds its limit of " + std::to_string(limit) + " notes");
    // Stamped after the last refusal, so a refused change moves neither the clock nor the store's
    // time. The client sends this time as the base of its next change.
    auto t = stamp(a, "command_notes");
    a.notes[id] = stored_note(data, t);
    auto out = note_result(act, id, true);
    out["data"] = {{"updated_at", t}};
    return out;
}

json delete_note(Account& a, const json& act) {
    const auto& data = act["data"];
    auto id = data["id"].get<std::string>();
    auto it = a.notes.find(id);
    if (it == a.notes.end()) return note_refused(act, id, "gone", "the note was deleted");
    // A delete without a base compares as 0, which no stamped note carries, and so is refused.
    if (data.value("base_updated_at", std::int64_t{0}) != it->second["updated_at"].get<std::int64_t>())
        return note_refused(act, id, "cas_conflict", "the note was changed since", &it->second);
    a.notes.erase(it);
    stamp(a, "command_notes");
    return note_result(act, id, true);
}

// Every store is listed, with 0 for one that was never written.
json store_times(const Account& a) {
    json out = json::object();
    for (const auto& [_, store] : kStores) {
        auto it = a.store_mtimes.find(std::string(store));
        out[std::string(store)] = it == a.store_mtimes.end() ? 0 : it->second;
    }
    for (const char* store : {"settings", "command_notes"}) {
        auto it = a.store_mtimes.find(store);
        out[store] = it == a.store_mtimes.end() ? 0 : it->second;
    }
    return out;
}

// A store's records as a JSON list, in id order: each record's kept text, or the record printed when it has none.
void append_records(const std::map<std::string, json>& records, const std::map<std::string, std::string>& texts,
                    std::string& out) {
    out += '[';
    // Both maps are sorted by id, so one pass pairs them. With records a, b, c and texts a, c,
    // record b is printed from its json; a text whose record is gone is skipped.
    auto text = texts.begin();
    bool first = true;
    for (const auto& [id, rec] : records) {
        if (!first) out += ',';
        first = false;
        while (text != texts.end() && text->first < id) ++text;
        if (text != texts.end() && text->first == id)
            out += text->second;
        else
            out += rec.dump();
    }
    out += ']';
}

// The pull result as JSON text, in the key order of a dumped object. The records are written from where the
// account keeps them, never copied into a second tree, and as the texts kept since their upserts where they
// have one: an account of 50,000 hosts is answered in a fraction of the time a copied tree takes.
void append_pull(const Account& a, std::string& out) {
    json head = {{"action", "pull"}, {"retired_vault_ids", a.retired_vault_ids}};
    if (a.settings) head["settings"] = *a.settings;
    json notes = json::array();
    for (const auto& [id, note] : a.notes) notes.push_back(note);
    head["command_notes"] = notes;
    json detail = json::object();
    // Kept in a variable because items() only refers to the json it walks.
    auto times = store_times(a);
    for (const auto& [store, t] : times.items()) detail[store] = mtime(t.get<std::int64_t>());
    head["detail"] = detail;
    // Null metadata and a null rotation are left out of the answer, as unset settings are above.
    if (!a.vault_meta.is_null()) head["vault_meta"] = a.vault_meta;
    if (!a.vault_rotation.is_null()) head["vault_rotation"] = a.vault_rotation;
    head["vault_coverage"] = a.vault_coverage;
    struct List {
        const std::map<std::string, json>* records;
        const std::map<std::string, std::string>* texts;
    };
    std::map<std::string, List> lists;
    // The lists hold pointers, so a store with no map needs an empty one to point at.
    static const std::map<std::string, json> none;
    static const std::map<std::string, std::string> no_texts;
    for (const auto& [_, store] : kStores) {
        auto it = a.records.find(std::string(store));
        auto texts = a.record_texts.find(std::string(store));
        lists[std::string(store)] = {it == a.records.end() ? &none : &it->second,
                                     texts == a.record_texts.end() ? &no_texts : &texts->second};
    }
    std::map<std::string, const json*> members;
    // These pointers lead into head, which must not change from here on.
    for (const auto& [key, value] : head.items()) members[key] = &value;
    out += '{';
    bool first = true;
    auto member = [&](const std::string& key) {
        if (!first) out += ',';
        first = false;
        out += json(key).dump();
        out += ':';
    };
    auto next_list = lists.begin();
    auto write_list = [&] {
        member(next_list->first);
        append_records(*next_list->second.records, *next_list->second.texts, out);
        ++next_list;
    };
    // Merges two sorted key sequences. "groups", "hosts" and "identities" are written before
    // "retired_vault_ids", and "snippets" before "vault_coverage".
    for (const auto& [key, value] : members) {
        while (next_list != lists.end() && next_list->first < key) write_list();
        member(key);
        out += value->dump();
    }
    while (next_list != lists.end()) write_list();
    out += '}';
}

// A value that is no string, or is empty, holds no command text and counts as sealed. Otherwise
// only the prefix is looked at, not what follows it.
bool sealed_text(const json& v) {
    if (!v.is_string()) return true;
    const auto& text = v.get_ref<const std::string&>();
    return text.empty() || text.starts_with("vault:v2:") || text.starts_with("vault:AES256:");
}

json coverage_error(const char* code) { return json{{"status", 409}, {"detail", code}}; }

}  // namespace

// Strictly rising per account, even when the system clock stands still or steps back: after 1000,
// a stamp taken at 1000 or at 900 gives 1001. Two changes in one millisecond therefore get
// different note tokens.
std::int64_t stamp(Account& a, const std::string& store) {
    a.clock = std::max(now_ms(), a.clock + 1);
    a.store_mtimes[store] = a.clock;
    return a.clock;
}

// A host can carry commands in two places, startup_command and the elements of
// extra.startup_commands; a snippet has one. Other types hold none and pass.
bool bodies_sealed(const std::string& type, const json& data) {
    if (type == "snippet") return !data.contains("command") || sealed_text(data["command"]);
    if (type != "host") return true;
    if (data.contains("startup_command") && !sealed_text(data["startup_command"])) return false;
    if (!data.contains("extra") || !data["extra"].is_object()) return true;
    const auto& extra = data["extra"];
    if (!extra.contains("startup_commands") || !extra["startup_commands"].is_array()) return true;
    for (const auto& element : extra["startup_commands"])
        if (element.is_object() && element.contains("command") && !sealed_text(element["command"])) return false;
    return true;
}

// False unless the enabled list names the commands feature, so coverage_refusal lets everything
// through for an account with disabled coverage.
bool Account::commands_covered() const {
    if (!vault_coverage.is_object() || !vault_coverage.contains("enabled")) return false;
    for (const auto& c : vault_coverage["enabled"])
        if (c == "commands-e2ee-1") return true;
    return false;
}

json Account::disabled_coverage() { return json{{"revision", 0}, {"enabled", json::array()}, {"state", "disabled"}}; }

// Returns the HTTP status and body of a refusal, or nothing. A batch of pulls alone is not
// refused, so a client that is behind can still fetch the current coverage.
std::optional<std::pair<unsigned, json>> coverage_refusal(const Account& account, const json& body) {
    if (!account.commands_covered() || !is_mutating(body)) return std::nullopt;
    const auto sent = body.value("coverage_revision", json());
    // At revision 3, a missing revision or 2 gets 409, while 3 or higher goes on. This comes
    // before the look at the bodies, so an outdated client is told of the change first.
    if (!sent.is_number_unsigned() || sent.get<std::uint64_t>() < account.vault_coverage.value("revision", 0u))
        return std::pair{409u, coverage_error("vault_coverage_changed")};
    // One unsealed upsert refuses the whole request. The type test on the left guards the
    // indexing, as other actions may have no type or data.
    for (const auto& act : body["actions"])
        if (act["action"] == "upsert" && !bodies_sealed(act["type"].get<std::string>(), act["data"]))
            return std::pair{400u, json{{"status", 400}, {"detail", "vault_coverage_ciphertext_required"}}};
    return std::nullopt;
}

json coverage_status(const Account& account) {
    json blocking = json::array();
    // A client whose first value is empty blocks readiness; its second value is reported as the
    // version.
    for (const auto& [client, seen] : account.readiness)
        if (seen.first.empty())
            blocking.push_back({{"platform", "linux"}, {"version", seen.second}, {"client_id", client}});
    // An account that has seen no client is not ready, although nothing blocks it.
    json readiness = {{"ready", !account.readiness.empty() && blocking.empty()},
                      {"window_passed", true},
                      {"observation_ends_at", 0},
                      {"blocking_devices", blocking}};
    json out = {{"vault_coverage", account.vault_coverage}, {"readiness", readiness}};
    if (!account.coverage_operation.is_null())
        out["operation"] = {{"operation_id", account.coverage_operation["operation_id"]},
                            {"state", account.coverage_operation["state"]}};
    return out;
}

// An empty name drops the texts of all stores. Pulls then print the records themselves until new
// upserts bring texts again.
void Account::forget_texts(const std::string& store) {
    if (store.empty())
        record_texts.clear();
    else
        record_texts.erase(store);
}

// Empty when there is no vault, which set_vault takes as nothing to retire.
std::string Account::vault_id() const {
    return vault_meta.is_object() ? vault_meta.value("vault_id", std::string()) : std::string();
}

// The empty result for an unknown type is what check_action tests for.
std::string store_of(const std::string& type) {
    for (const auto& [t, store] : kStores)
        if (t == type) return std::string(store);
    return {};
}

// Reports the first problem found, counting actions from 0. A null vault_id is accepted, and so is
// an empty list of actions.
std::optional<std::string> check_request(const json& body) {
    if (!body.is_object()) return "the body is not a JSON object";
    if (!body.contains("actions") || !body["actions"].is_array()) return "the body has no list of actions";
    if (body.contains("vault_id") && !body["vault_id"].is_string() && !body["vault_id"].is_null())
        return "vault_id is not a text";
    const auto& actions = body["actions"];
    for (std::size_t i = 0; i < actions.size(); ++i)
        if (auto e = check_action(actions[i])) return "action " + std::to_string(i) + " " + *e;
    return std::nullopt;
}

// Expects a body that passed check_request. An empty list changes nothing and gives false.
bool is_mutating(const json& body) {
    for (const auto& act : body["actions"])
        if (act["action"] != "pull") return true;
    return false;
}

// The first upsert in list order whose type and id have an entry decides. Other actions are not
// looked up, though a delete may name the same record.
std::optional<std::string> rejected(const json& actions, const Rejections& rejections) {
    for (const auto& act : actions) {
        if (act["action"] != "upsert") continue;
        auto r = rejections.find({act["type"].get<std::string>(), act["data"]["id"].get<std::string>()});
        if (r != rejections.end()) return r->second;
    }
    return std::nullopt;
}

namespace {

// The last return takes any name not matched above, so it relies on check_request having refused
// unknown names and on apply_text handling pulls itself.
json apply_one(Account& account, const json& act, std::size_t note_limit) {
    auto name = act["action"].get<std::string>();
    if (name == "upsert") return upsert(account, act);
    if (name == "delete") return erase_record(account, act);
    if (name == "set_settings") return set_settings(account, act);
    if (name == "upsert_note") return upsert_note(account, act, note_limit);
    return delete_note(account, act);
}

}  // namespace

// Results stand in the order of the actions. A refused note change is reported in its place; it
// neither stops the later actions nor undoes the earlier ones.
std::string apply_text(Account& account, const json& actions, std::size_t note_limit) {
    std::string out = "[";
    for (const auto& act : actions) {
        // The text is longer than the opening bracket once a result has been written.
        if (out.size() > 1) out += ',';
        if (act["action"] == "pull")
            append_pull(account, out);
        else
            out += apply_one(account, act, note_limit).dump();
    }
    out += ']';
    return out;
}

// The old id has to be read before the metadata is replaced.
void set_vault(Account& account, json vault_meta) {
    auto old = account.vault_id();
    account.vault_meta = std::move(vault_meta);
    auto now = account.vault_id();
    // New metadata under the same vault id retires nothing, and an id is listed once: going from A
    // to B, back to A and to B again leaves A and B.
    if (!old.empty() && old != now &&
        std::find(account.retired_vault_ids.begin(), account.retired_vault_ids.end(), old) ==
            account.retired_vault_ids.end())
        account.retired_vault_ids.push_back(old);
}

// The kept record texts, client readiness and coverage operation are not saved, so a restored
// account prints its records until they are upserted again.
json to_json(const Account& a) {
    return {{"records", a.records},
            {"record_mtimes", a.record_mtimes},
            {"notes", a.notes},
            {"store_mtimes", a.store_mtimes},
            {"settings", a.settings ? json(*a.settings) : json()},
            {"vault_meta", a.vault_meta},
            {"retired_vault_ids", a.retired_vault_ids},
            {"vault_rotation", a.vault_rotation},
            {"vault_coverage", a.vault_coverage},
            {"clock", a.clock}};
}

Account from_json(const json& doc) {
    Account a;
    // Anything but an object gives a new account; value() below would throw on it.
    if (!doc.is_object()) return a;
    if (doc.contains("records")) a.records = doc["records"].get<decltype(a.records)>();
    if (doc.contains("record_mtimes")) a.record_mtimes = doc["record_mtimes"].get<decltype(a.record_mtimes)>();
    if (doc.contains("notes")) a.notes = doc["notes"].get<decltype(a.notes)>();
    if (doc.contains("store_mtimes")) a.store_mtimes = doc["store_mtimes"].get<decltype(a.store_mtimes)>();
    if (doc.contains("settings") && doc["settings"].is_string()) a.settings = doc["settings"].get<std::string>();
    a.vault_meta = doc.value("vault_meta", json());
    if (doc.contains("retired_vault_ids"))
        a.retired_vault_ids = doc["retired_vault_ids"].get<std::vector<std::string>>();
    a.vault_rotation = doc.value("vault_rotation", json());
    if (doc.contains("vault_coverage") && doc["vault_coverage"].is_object()) a.vault_coverage = doc["vault_coverage"];
    // Restoring the clock keeps new stamps above the note tokens given out before the save.
    a.clock = doc.value("clock", std::int64_t{0});
    return a;
}

// Lists all four record stores, with {} for one that holds nothing, where to_json writes only the
// maps that exist. It also shows the coverage operation.
json state_view(const Account& a) {
    json records = json::object();
    json mtimes = json::object();
    for (const auto& [_, s] : kStores) {
        std::string store(s);
        auto r = a.records.find(store);
        records[store] = r == a.records.end() ? json::object() : json(r->second);
        auto m = a.record_mtimes.find(store);
        mtimes[store] = m == a.record_mtimes.end() ? json::object() : json(m->second);
    }
    return {{"records", records},
            {"settings", a.settings ? json(*a.settings) : json()},
            {"command_notes", a.notes.empty() ? json::object() : json(a.notes)},
            {"vault_meta", a.vault_meta},
            {"retired_vault_ids", a.retired_vault_ids},
            {"vault_rotation", a.vault_rotation},
            {"vault_coverage", a.vault_coverage},
            {"coverage_operation", a.coverage_operation},
            {"mtimes", mtimes},
            {"store_mtimes", store_times(a)}};
}

}  // namespace devservice::sync
