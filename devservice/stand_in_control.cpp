// The test control listener: plain HTTP on 127.0.0.1, never reachable through the client listener.
#include "stand_in.hpp"

namespace devservice {

namespace {

using json = nlohmann::json;

Response bad(const std::string& why) { return Response::json(json{{"error", why}}.dump(), 400); }

// The integer at `key` within [lo, hi], `fallback` when absent; none for another type or a value out of range.
std::optional<std::int64_t> int_field(const json& body, const char* key, std::int64_t fallback, std::int64_t lo,
                                      std::int64_t hi) {
    // The fallback comes back without the range check, so a caller can pass one outside [lo, hi]
    // to recognise an absent field: set_note_limit passes -1 with a range from 0.
    if (!body.contains(key)) return fallback;
    const auto& v = body[key];
    // Nothing is converted: 200.0 and "200" are both refused like any other wrong type.
    if (!v.is_number_integer()) return std::nullopt;
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

// A JSON null or a number counts as missing here. The contains test must come first, because
// reading an absent key of a const json with [] is undefined.
bool text_field(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

}  // namespace

// The lock is held for the whole request, so the handlers in this file use the shared state
// without locking it themselves. Reads are routed first, then any other method but POST gets a
// 404, and only then is the body parsed.
Response StandIn::control(const Request& req) {
    std::lock_guard l(m_);
    auto path = req.path();
    if (req.method == "GET" && path == "/requests") return Response::json(client_log_.dump());
    if (req.method == "GET" && path == "/state") return account_state(req);
    // Matched before the method is looked at, so feedback_control gets every method, and the
    // request with its body still unparsed.
    if (path.starts_with("/feedback")) return feedback_control(req);
    // The handlers that serve both methods take a body argument, so a GET hands them an empty
    // object in its place.
    if (req.method == "GET" && path.starts_with("/reset/")) return reset_control(req, json::object());
    if (req.method == "GET" && path == "/cloud_vms") return cloud_vm_control(req, json::object());
    if (req.method == "GET" && path.starts_with("/mesh/")) return mesh_control(req, json::object());
    if (req.method == "GET" && path.starts_with("/share/")) return share_control(req, json::object());
    if (req.method != "POST") return Response::json(R"({"error":"unknown control path"})", 404);
    // An empty body stands for {}, so that /clear or /requests/clear can be posted without one.
    // With exceptions off, broken JSON comes back as a discarded value instead of throwing.
    json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    // The handlers below rely on this test: value() throws on anything but an object.
    if (body.is_discarded() || !body.is_object()) return bad("invalid JSON");
    if (path == "/inject") return inject(body);
    if (path == "/reject") return reject(body);
    if (path == "/vault") return set_vault(body);
    if (path == "/records") return put_record(body);
    if (path == "/note_limit") return set_note_limit(body);
    if (path == "/empty_answers") return set_empty_answers(body);
    if (path == "/coverage") return set_coverage(body);
    if (path == "/coverage_stop") return stop_coverage(body);
    if (path == "/rotation") return rotation_control(body);
    if (path.starts_with("/reset/")) return reset_control(req, body);
    if (path == "/updates") return set_updates(body);
    if (path == "/cloud_vms") return cloud_vm_control(req, body);
    // The state is saved here after every mesh POST, whatever the answer was; a mesh GET returns
    // further up and saves nothing. Handlers such as set_vault and put_record call save()
    // themselves.
    if (path.starts_with("/mesh/")) {
        auto answer = mesh_control(req, body);
        save();
        return answer;
    }
    if (path.starts_with("/share/")) return share_control(req, body);
    if (path == "/requests/clear") {
        // An empty array rather than null, so that GET /requests still answers with a list.
        client_log_ = json::array();
        return Response::json("{}");
    }
    // Takes back what /inject, /reject, /note_limit and /empty_answers set. The accounts' sync
    // data, a coverage stop and the request log are left as they are.
    if (path == "/clear") {
        injections_.clear();
        rejections_.clear();
        note_limit_ = sync::kDefaultNoteLimit;
        empty_answers_ = 0;
        return Response::json("{}");
    }
    return Response::json(R"({"error":"unknown control path"})", 404);
}

// Hands out the entries queued for exactly this path, oldest first and each one once. After an
// inject with count 3 on an empty queue, three calls get an entry and the fourth gets none.
std::optional<StandIn::Injection> StandIn::take_injection(const std::string& path) {
    auto it = injections_.find(path);
    if (it == injections_.end() || it->second.empty()) return std::nullopt;
    // Moved out before pop_front, which destroys the element.
    auto next = std::move(it->second.front());
    it->second.pop_front();
    // An emptied queue leaves the map. This invalidates the iterator, so it has to be the last use
    // of it.
    if (it->second.empty()) injections_.erase(it);
    return next;
}

// Everything is checked before the queue is touched, so a refused request queues nothing.
Response StandIn::inject(const json& body) {
    if (!text_field(body, "path") || !body["path"].get<std::string>().starts_with("/"))
        return bad("inject needs a path that begins with /");
    // The fallback 0 lies outside the range and only means that no status was given; it never
    // reaches a reply, since the code below asks body.contains again.
    auto status = int_field(body, "status", 0, 100, 599);
    auto delay = int_field(body, "delay_ms", 0, 0, 600000);
    auto count = int_field(body, "count", 1, 1, 10000);
    if (!status) return bad("status must be an HTTP status from 100 to 599");
    if (!delay) return bad("delay_ms must be a number of ms from 0 to 600000");
    if (!count) return bad("count must be from 1 to 10000");
    if (body.contains("body") && !body["body"].is_string()) return bad("body must be a text");
    if (body.contains("content_type") && !body["content_type"].is_string()) return bad("content_type must be a text");
    // A status or a body makes a full reply, with 200, JSON and an empty text filling the gaps:
    // {"status":503} replies 503 with no text, {"body":"x"} replies 200 with x. With only
    // {"delay_ms":500} the reply stays unset and the entry carries just the delay.
    bool replaces = body.contains("status") || body.contains("body");
    if (!replaces && *delay == 0) return bad("inject needs a status, a body or a delay");
    Injection one{std::nullopt, static_cast<int>(*delay)};
    if (replaces) {
        one.reply = Response{body.contains("status") ? static_cast<unsigned>(*status) : 200u,
                             {{"Content-Type", body.value("content_type", std::string("application/json"))}},
                             body.value("body", std::string())};
    }
    // New entries go behind those still waiting for the path, and the number reported counts both:
    // 2 left over and a count of 3 give 5.
    auto& queue = injections_[body["path"].get<std::string>()];
    for (std::int64_t i = 0; i < *count; ++i) queue.push_back(one);
    return Response::json(json{{"queued", queue.size()}}.dump());
}

Response StandIn::reject(const json& body) {
    if (!text_field(body, "type") || sync::store_of(body["type"].get<std::string>()).empty())
        return bad("reject needs a type: host, identity, group or snippet");
    if (!text_field(body, "id") || body["id"].get<std::string>().empty()) return bad("reject needs a record id");
    if (body.contains("message") && !body["message"].is_string()) return bad("message must be a text");
    // Keyed by type and id together, so a second reject for the same record replaces the message
    // and the reported number stays the same.
    rejections_[{body["type"].get<std::string>(), body["id"].get<std::string>()}] =
        body.value("message", std::string("rejected by validation"));
    return Response::json(json{{"rejections", rejections_.size()}}.dump());
}

// All checks come before the first change, so a refused request leaves the account as it was.
Response StandIn::set_vault(const json& body) {
    if (!text_field(body, "account") || !accounts_.contains(body["account"].get<std::string>()))
        return bad("vault needs a known account");
    // Leaving vault_meta out is the same as sending null: either way null is what sync::set_vault
    // gets below.
    const auto& meta = body.value("vault_meta", json());
    if (!meta.is_null() &&
        (!meta.is_object() || !text_field(meta, "vault_id") || meta["vault_id"].get<std::string>().empty()))
        return bad("vault_meta must be an object with a vault_id, or null");
    if (body.contains("retired_vault_ids") && !body["retired_vault_ids"].is_array())
        return bad("retired_vault_ids must be a list");
    // Each entry is checked here because the conversion to a vector of strings further down would
    // throw on another type, after the vault was already set.
    if (body.contains("retired_vault_ids"))
        for (const auto& id : body["retired_vault_ids"])
            if (!id.is_string()) return bad("retired_vault_ids must hold texts");
    if (body.contains("vault_rotation") && !body["vault_rotation"].is_object() && !body["vault_rotation"].is_null())
        return bad("vault_rotation must be an object or null");
    auto& account = sync_[body["account"].get<std::string>()];
    sync::set_vault(account, meta);
    // Unlike vault_meta, these two fields stay untouched when absent. When given, the list
    // replaces the old one as a whole, and a null rotation overwrites the stored one.
    if (body.contains("retired_vault_ids"))
        account.retired_vault_ids = body["retired_vault_ids"].get<std::vector<std::string>>();
    if (body.contains("vault_rotation")) account.vault_rotation = body["vault_rotation"];
    save();
    return Response::json(sync::state_view(account).dump());
}

// Stores one record for an account as an upsert of that account would, unchecked: how a test puts what an
// older client once pushed (a credential in the clear, say) into the service.
Response StandIn::put_record(const json& body) {
    if (!text_field(body, "account") || !accounts_.contains(body["account"].get<std::string>()))
        return bad("records needs a known account");
    if (!text_field(body, "type") || sync::store_of(body["type"].get<std::string>()).empty())
        return bad("records needs a type: host, identity, group or snippet");
    const auto& data = body.value("data", json());
    if (!data.is_object() || !text_field(data, "id") || data["id"].get<std::string>().empty())
        return bad("records needs a record with an id");
    auto& account = sync_[body["account"].get<std::string>()];
    // A batch of one. What apply_text returns is dropped, so the caller has to read the outcome
    // from the state in the reply.
    json upsert = {{"action", "upsert"}, {"type", body["type"]}, {"data", data}};
    (void)sync::apply_text(account, json::array({upsert}), note_limit_);
    save();
    return Response::json(sync::state_view(account).dump());
}

Response StandIn::set_coverage(const json& body) {
    if (!text_field(body, "account") || !accounts_.contains(body["account"].get<std::string>()))
        return bad("coverage needs a known account");
    if (body.contains("active") && !body["active"].is_boolean()) return bad("active must be true or false");
    auto& account = sync_[body["account"].get<std::string>()];
    // Switches coverage directly, without an operation, staged fields or the check for sealed
    // bodies that a commit makes; the stored records are not changed. An absent "active" means on.
    account.vault_coverage = body.value("active", true)
                                 ? json{{"revision", 1}, {"enabled", {"commands-e2ee-1"}}, {"state", "active"}}
                                 : sync::Account::disabled_coverage();
    save();
    return Response::json(account.vault_coverage.dump());
}

// Lowers (or raises) how many notes each account may hold; notes already stored beyond it stay.
Response StandIn::set_note_limit(const json& body) {
    // An absent limit yields -1, which the next line refuses together with a wrong type or range;
    // a limit of 0 is valid.
    auto limit = int_field(body, "limit", -1, 0, 1000000);
    if (!limit || *limit < 0) return bad("note_limit needs a limit from 0 to 1000000");
    note_limit_ = static_cast<std::size_t>(*limit);
    return Response::json(json{{"limit", note_limit_}}.dump());
}

Response StandIn::set_empty_answers(const json& body) {
    auto count = int_field(body, "count", 1, 0, 10000);
    if (!count) return bad("empty_answers needs a count from 0 to 10000");
    empty_answers_ = *count;
    return Response::json(json{{"empty_answers", empty_answers_}}.dump());
}

Response StandIn::account_state(const Request& req) {
    auto id = req.query("account");
    if (!accounts_.contains(id)) return bad("state needs a known account");
    // Looked up with find, as [] would create an entry on a mere read. A known account without
    // sync data is shown as a fresh, empty one.
    auto it = sync_.find(id);
    return Response::json(sync::state_view(it == sync_.end() ? sync::Account{} : it->second).dump());
}

}  // namespace devservice
