#include "sync_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace devservice::sync {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStores = {
    {{"host", "hosts"}, {"identity", "identities"}, {"group", "groups"}, {"snippet", "snippets"}}};

bool is_id(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Each write gets a time of its own, later than every earlier one of the account.
std::int64_t stamp(Account& a, const std::string& store) {
    a.clock = std::max(now_ms(), a.clock + 1);
    a.store_mtimes[store] = a.clock;
    return a.clock;
}

json mtime(std::int64_t t) { return {{"mtime", t}}; }

std::optional<std::string> check_action(const json& act) {
    if (!act.is_object() || !act.contains("action") || !act["action"].is_string()) return "has no action name";
    auto name = act["action"].get<std::string>();
    if (name == "pull") return std::nullopt;
    if (name == "upsert" || name == "delete") {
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
        if (!data.is_string() || !json::parse(data.get<std::string>(), nullptr, false).is_object())
            return "has no settings document (a JSON object as text)";
        return std::nullopt;
    }
    if (name == "upsert_note" || name == "delete_note") {
        if (!act.value("data", json()).is_object()) return "has no note data";
        return std::nullopt;
    }
    return "is unknown: " + name;
}

json upsert(Account& a, const json& act) {
    auto type = act["type"].get<std::string>();
    const auto& data = act["data"];
    auto id = data["id"].get<std::string>();
    json out = {{"action", "upsert"}, {"type", type}, {"id", id}};
    auto store = store_of(type);
    auto t = stamp(a, store);
    a.records[store][id] = data;
    a.record_mtimes[store][id] = t;
    out["ok"] = true;
    out["data"] = mtime(t);
    return out;
}

json erase_record(Account& a, const json& act) {
    auto type = act["type"].get<std::string>();
    auto id = act["id"].get<std::string>();
    auto store = store_of(type);
    auto t = stamp(a, store);
    a.records[store].erase(id);
    a.record_mtimes[store].erase(id);
    return {{"action", "delete"}, {"type", type}, {"id", id}, {"ok", true}, {"data", mtime(t)}};
}

json set_settings(Account& a, const json& act) {
    a.settings = act["data"].get<std::string>();
    return {{"action", "set_settings"}, {"ok", true}, {"data", mtime(stamp(a, "settings"))}};
}

// Notes are not kept yet: each note action is answered as refused, and a pull carries no note list.
json note_refused(const json& act) {
    return {{"action", act["action"]},
            {"id", act["data"].value("id", std::string())},
            {"ok", false},
            {"code", "not_supported"},
            {"message", "command notes are not supported"}};
}

json store_times(const Account& a) {
    json out = json::object();
    for (const auto& [_, store] : kStores) {
        auto it = a.store_mtimes.find(std::string(store));
        out[std::string(store)] = it == a.store_mtimes.end() ? 0 : it->second;
    }
    auto s = a.store_mtimes.find("settings");
    out["settings"] = s == a.store_mtimes.end() ? 0 : s->second;
    return out;
}

json pull(const Account& a) {
    json out = {{"action", "pull"}, {"retired_vault_ids", a.retired_vault_ids}};
    for (const auto& [_, store] : kStores) {
        json list = json::array();
        if (auto it = a.records.find(std::string(store)); it != a.records.end())
            for (const auto& [id, rec] : it->second) list.push_back(rec);
        out[std::string(store)] = list;
    }
    if (a.settings) out["settings"] = *a.settings;
    json detail = json::object();
    auto times = store_times(a);
    for (const auto& [store, t] : times.items()) detail[store] = mtime(t.get<std::int64_t>());
    out["detail"] = detail;
    if (!a.vault_meta.is_null()) out["vault_meta"] = a.vault_meta;
    if (!a.vault_rotation.is_null()) out["vault_rotation"] = a.vault_rotation;
    return out;
}

}  // namespace

std::string Account::vault_id() const {
    return vault_meta.is_object() ? vault_meta.value("vault_id", std::string()) : std::string();
}

std::string store_of(const std::string& type) {
    for (const auto& [t, store] : kStores)
        if (t == type) return std::string(store);
    return {};
}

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

bool is_mutating(const json& body) {
    for (const auto& act : body["actions"])
        if (act["action"] != "pull") return true;
    return false;
}

std::optional<std::string> rejected(const json& actions, const Rejections& rejections) {
    for (const auto& act : actions) {
        if (act["action"] != "upsert") continue;
        auto r = rejections.find({act["type"].get<std::string>(), act["data"]["id"].get<std::string>()});
        if (r != rejections.end()) return r->second;
    }
    return std::nullopt;
}

json apply(Account& account, const json& actions) {
    json out = json::array();
    for (const auto& act : actions) {
        auto name = act["action"].get<std::string>();
        if (name == "pull")
            out.push_back(pull(account));
        else if (name == "upsert")
            out.push_back(upsert(account, act));
        else if (name == "delete")
            out.push_back(erase_record(account, act));
        else if (name == "set_settings")
            out.push_back(set_settings(account, act));
        else
            out.push_back(note_refused(act));
    }
    return out;
}

void set_vault(Account& account, json vault_meta) {
    auto old = account.vault_id();
    account.vault_meta = std::move(vault_meta);
    auto now = account.vault_id();
    if (!old.empty() && old != now &&
        std::find(account.retired_vault_ids.begin(), account.retired_vault_ids.end(), old) ==
            account.retired_vault_ids.end())
        account.retired_vault_ids.push_back(old);
}

json to_json(const Account& a) {
    return {{"records", a.records},
            {"record_mtimes", a.record_mtimes},
            {"store_mtimes", a.store_mtimes},
            {"settings", a.settings ? json(*a.settings) : json()},
            {"vault_meta", a.vault_meta},
            {"retired_vault_ids", a.retired_vault_ids},
            {"vault_rotation", a.vault_rotation},
            {"clock", a.clock}};
}

Account from_json(const json& doc) {
    Account a;
    if (!doc.is_object()) return a;
    if (doc.contains("records")) a.records = doc["records"].get<decltype(a.records)>();
    if (doc.contains("record_mtimes")) a.record_mtimes = doc["record_mtimes"].get<decltype(a.record_mtimes)>();
    if (doc.contains("store_mtimes")) a.store_mtimes = doc["store_mtimes"].get<decltype(a.store_mtimes)>();
    if (doc.contains("settings") && doc["settings"].is_string()) a.settings = doc["settings"].get<std::string>();
    a.vault_meta = doc.value("vault_meta", json());
    if (doc.contains("retired_vault_ids"))
        a.retired_vault_ids = doc["retired_vault_ids"].get<std::vector<std::string>>();
    a.vault_rotation = doc.value("vault_rotation", json());
    a.clock = doc.value("clock", std::int64_t{0});
    return a;
}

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
            {"vault_meta", a.vault_meta},
            {"retired_vault_ids", a.retired_vault_ids},
            {"vault_rotation", a.vault_rotation},
            {"mtimes", mtimes},
            {"store_mtimes", store_times(a)}};
}

}  // namespace devservice::sync
