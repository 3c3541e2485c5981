// The stand-in's vault password change: approval requests (approved, rejected or expired through the control
// listener, or on the approval page), a begun rotation per account, the account's inventory of sealed fields,
// staged re-encrypted values and the commit that installs the new generation.
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include "stand_in.hpp"

namespace devservice {
namespace {

using json = nlohmann::json;

// Runs a vault password change from request to commit. rotation_endpoint serves the device, while
// rotation_page and rotation_control decide the same rotation_requests_ entries. The grant made on
// approval admits begin; the rotation id from begin, together with the secret, admits inventory,
// fields, abort and commit. New values wait in the request's staged map and the live values stay
// as they are until commit_rotation swaps them in with the new vault description. The normal path
// is pending, approved, begun, committed; rejected, cancelled, expired and aborted are the ways
// out.
constexpr std::string_view kRotationPath = "/api/terminal/vault/rotation/";
constexpr std::string_view kPagePath = "/terminal/vault/rotate/";

// The same number goes into the body and the HTTP status; the detail text tells apart refusals
// that share a number.
Response refused(unsigned status, const char* detail) {
    return Response::json(json{{"status", static_cast<int>(status)}, {"detail", detail}}.dump(), status);
}

Response session_ended() { return Response::json(R"({"status":-5,"message":"session expired"})", 401); }

Response answer(json data) { return Response::json(json{{"status", 0}, {"data", std::move(data)}}.dump()); }

// The engine is static, so it is seeded once and later calls continue its sequence. Each draw
// modulo 16 picks one of the 32 digits.
std::string hex_id() {
    static std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    for (int i = 0; i < 32; ++i) out.push_back("0123456789abcdef"[rng() % 16]);
    return out;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    // Two digits and the terminating zero. The %02x format pads, so byte 7 becomes "07" and the
    // text is 64 characters long for every digest.
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool sealed(const json& v) {
    if (!v.is_string()) return false;
    // get_ref reads the string in place without a copy; it needs the type test above, as it throws
    // on other types.
    const auto& s = v.get_ref<const std::string&>();
    return s.starts_with("vault:v2:") || s.starts_with("vault:AES256:");
}

// Every sealed text inside a record, with the keys (and list positions, as text) that lead to it.
void walk(const json& v, std::vector<std::string>& path, const std::function<void(const std::string&)>& found) {
    if (sealed(v)) {
        found(v.get<std::string>());
    } else if (v.is_object()) {
        for (const auto& [k, member] : v.items()) {
            // One path vector is shared by the whole descent, so each push needs its pop after the
            // call; otherwise siblings would be reported under each other's keys. The callback
            // sees the path as it stands at that moment and must copy it to keep it.
            path.push_back(k);
            walk(member, path, found);
            path.pop_back();
        }
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Positions are written as text, so a path is a plain list of strings; at_path turns
            // them back into numbers when it meets an array.
            path.push_back(std::to_string(i));
            walk(v[i], path, found);
            path.pop_back();
        }
    }
}

// Reverses walk: in {"keys": ["x", "y"]} the path ["keys", "1"] leads to "y", and ["keys", "2"]
// gives nullptr. An empty path yields the record itself, which is what walk reports for a record
// that is a sealed string. The pointer leads into the record, so writing through it changes the
// record.
json* at_path(json& record, const json& path) {
    json* cur = &record;
    for (const auto& seg : path) {
        if (!seg.is_string()) return nullptr;
        const auto& key = seg.get_ref<const std::string&>();
        // Objects come first, so a member named "0" is found by name; digits count as a position
        // just inside an array.
        if (cur->is_object() && cur->contains(key)) {
            cur = &(*cur)[key];
        } else if (cur->is_array() && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(key) < cur->size()) {
            cur = &(*cur)[std::stoul(key)];
        } else {
            return nullptr;
        }
    }
    return cur;
}

// The dumped text of this array is the key into staged. commit_rotation builds the same three
// parts in the same order from an inventory leaf; if the two differed, staged values would not be
// found and would be cleared.
json field_key(const json& item) { return json::array({item["store"], item["entity_id"], item["path"]}); }

}  // namespace

// Returns one entry per sealed value, so a record with two sealed fields appears twice. The
// entries are copies, which lets commit_rotation change the records while it goes through the
// list.
json StandIn::rotation_inventory(const sync::Account& account) const {
    json leaves = json::array();
    for (const auto& [store, records] : account.records)
        for (const auto& [id, record] : records) {
            std::vector<std::string> path;
            walk(record, path, [&](const std::string& value) {
                leaves.push_back({{"store", store}, {"entity_id", id}, {"path", path}, {"current_value", value}});
            });
        }
    return leaves;
}

StandIn::RotationRequest* StandIn::rotation_request_for(const std::string& account, const std::string& id) {
    auto it = rotation_requests_.find(id);
    // Another account's request looks the same as an unknown one, so both end in the same 404.
    if (it == rotation_requests_.end() || it->second.account != account) return nullptr;
    return &it->second;
}

StandIn::RotationRequest* StandIn::begun_rotation(const std::string& account, const json& body) {
    const auto rotation_id = body.value("rotation_id", json());
    if (!rotation_id.is_string()) return nullptr;
    // Finds the rotation in whatever state it has reached, committed or aborted included, so
    // callers must test the state themselves. A request that has not begun holds no rotation id
    // and cannot match.
    for (auto& [_, r] : rotation_requests_)
        if (r.account == account && r.rotation_id == rotation_id.get<std::string>()) return &r;
    return nullptr;
}

Response StandIn::rotation_endpoint(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return session_ended();
    auto body = json::parse(req.body, nullptr, false);
    // Besides refusing bad JSON, this protects the reads below: value() throws on anything but an
    // object.
    if (!body.is_object()) return refused(400, "rotation_invalid_shape");
    auto op = req.path().substr(kRotationPath.size());
    auto& account = sync_[s->account];
    if (op == "requests") {
        if (!body.value("secret_hash", json()).is_string()) return refused(400, "rotation_invalid_shape");
        RotationRequest r;
        r.id = hex_id();
        r.account = s->account;
        r.secret_hash = body["secret_hash"];
        r.label = body.value("label", std::string());
        r.platform = body.value("platform", std::string());
        r.new_format = body.value("new_format", 1);
        rotation_requests_[r.id] = r;
        // Remembered so that rotation_control can act on the newest request when the test names
        // none.
        latest_rotation_request_ = r.id;
        return answer({{"request_id", r.id},
                       {"approval_url", web_origin() + std::string(kPagePath) + r.id},
                       {"blocking_devices", json::array()}});
    }
    if (op.starts_with("requests/")) {
        auto rest = op.substr(std::string_view("requests/").size());
        auto slash = rest.find('/');
        if (slash == std::string::npos) return refused(404, "rotation_request_not_found");
        auto* r = rotation_request_for(s->account, rest.substr(0, slash));
        if (!r) return refused(404, "rotation_request_not_found");
        if (sha256_hex(body.value("secret", std::string())) != r->secret_hash)
            return refused(403, "rotation_secret_invalid");
        auto verb = rest.substr(slash + 1);
        if (verb == "status") {
            json out = {{"state", r->state}};
            // Present from begin onwards, so a device that missed the answer to begin can still
            // learn its rotation id here.
            if (r->rotation_id) out["rotation_id"] = *r->rotation_id;
            if (r->state == "approved") {
                out["grant"] = r->grant;
                out["blocking_devices"] = json::array();
            }
            return answer(out);
        }
        if (verb == "cancel") {
            // Once begun, a rotation is not stopped by cancel; that takes abort. The answer is the
            // same empty object either way.
            if (r->state == "pending" || r->state == "approved") r->state = "cancelled";
            return answer(json::object());
        }
        return refused(404, "rotation_request_not_found");
    }
    if (op == "begin") {
        RotationRequest* r = nullptr;
        // The request is found by its grant, not by its id. As begin moves it out of "approved",
        // the same grant does not work twice.
        for (auto& [_, cand] : rotation_requests_)
            if (cand.account == s->account && cand.state == "approved" &&
                cand.grant == body.value("grant", std::string()))
                r = &cand;
        if (!r) return refused(403, "rotation_grant_invalid");
        // If a reset or another rotation has replaced the vault the device knows, begin stops here
        // and the request stays approved.
        if (body.value("old_vault_id", std::string()) != account.vault_id())
            return refused(409, "vault_generation_mismatch");
        json meta = {
            {"vault_id", body["new_vault_id"]}, {"verifier", body["new_verifier"]}, {"verifier_v", body["verifier_v"]}};
        // A verifier_v of 2 or more selects format 2 with its kdf and wrapped_dek; below that, or
        // when it is absent, the description holds the three basic fields.
        if (body.value("verifier_v", 1) >= 2) {
            meta["format"] = 2;
            meta["kdf"] = body.value("kdf", json());
            meta["wrapped_dek"] = body.value("wrapped_dek", json());
        }
        r->new_meta = meta;
        // Kept so that every later step can tell whether the vault was replaced after this point.
        r->old_vault_id = account.vault_id();
        r->rotation_id = "rot_" + hex_id().substr(0, 16);
        r->state = "begun";
        account.vault_rotation = {{"state", "rotating"}, {"label", r->label}, {"rotated_at", now_ms()}};
        save();
        return answer({{"rotation_id", *r->rotation_id}});
    }
    // Everything from here on needs both the rotation id and the secret; a failure of either gives
    // the same 404.
    auto* r = begun_rotation(s->account, body);
    if (!r || sha256_hex(body.value("secret", std::string())) != r->secret_hash)
        return refused(404, "rotation_not_found");
    if (op == "abort") {
        // After a commit the old values are gone from the records, so there is nothing to return
        // to. Before it, dropping the staged values is enough, because the live ones were not
        // changed.
        if (r->state == "committed") return refused(409, "vault_coverage_commit_irreversible");
        r->state = "aborted";
        r->staged.clear();
        account.vault_rotation = nullptr;
        save();
        return answer(json::object());
    }
    // A device that lost the first answer may send commit again and gets the stored one. This must
    // come before the state test, which would refuse "committed", and before the vault id test,
    // which the commit itself has made fail.
    if (r->state == "committed" && op == "commit") return answer(r->commit_answer);
    if (r->state != "begun") return refused(409, "vault_coverage_invalid_state");
    // Another rotation committed since this one began: its values were sealed for a generation that is gone.
    if (account.vault_id() != r->old_vault_id) return refused(409, "vault_generation_mismatch");
    if (op == "inventory") return answer({{"inventory", rotation_inventory(account)}});
    if (op == "fields") {
        if (!body.value("items", json()).is_array()) return refused(400, "rotation_invalid_shape");
        json results = json::array();
        // Items are judged one by one and the results keep their order, so one conflict does not
        // stop the others.
        for (const auto& item : body["items"]) {
            auto& records = account.records[item.value("store", std::string())];
            auto it = records.find(item.value("entity_id", std::string()));
            const json* current =
                it == records.end() ? nullptr : at_path(it->second, item.value("path", json::array()));
            // Compares with the live value: if the record was edited after the inventory was read,
            // old_value no longer matches and the item is a conflict. Staging the same field again
            // replaces the earlier item.
            const bool ok = current && *current == item.value("old_value", json());
            if (ok) r->staged[field_key(item).dump()] = item;
            results.push_back({{"result", ok ? "ok" : "conflict"}});
        }
        return answer({{"results", results}});
    }
    // Plays a commit answered with someone else's vault id. Nothing is installed and the state
    // stays "begun"; the flag is cleared first, so the next commit is a real one.
    if (op == "commit" && r->foreign_commit) {
        r->foreign_commit = false;
        auto foreign = r->new_meta;
        foreign["vault_id"] = "foreign-" + hex_id().substr(0, 12);
        return answer({{"vault_meta", foreign}, {"cleared", 0}});
    }
    if (op == "commit") return commit_rotation(account, *r);
    return refused(404, "rotation_operation_not_found");
}

// Expects a begun rotation whose old vault is still current; rotation_endpoint checks both before
// calling.
Response StandIn::commit_rotation(sync::Account& account, RotationRequest& r) {
    // Staged values replace what they were made from; every other sealed value cannot be opened any more.
    int cleared = 0;
    // Works from the values sealed now, not from those staged, so a value sealed after the
    // device's inventory is met here as well.
    for (const auto& leaf : rotation_inventory(account)) {
        auto key = json::array({leaf["store"], leaf["entity_id"], leaf["path"]}).dump();
        auto& record = account.records[leaf["store"].get<std::string>()][leaf["entity_id"].get<std::string>()];
        json* value = at_path(record, leaf["path"]);
        if (!value) continue;
        auto staged = r.staged.find(key);
        // old_value is compared again because the record may have changed since staging. If A was
        // staged to become B but the record now holds sealed C, the field is emptied and counted
        // as cleared.
        if (staged != r.staged.end() && *value == staged->second["old_value"]) {
            *value = staged->second["new_value"];
        } else {
            *value = "";
            ++cleared;
        }
    }
    account.forget_texts();
    // Every record gets its own new time, changed or not: with the clock at 10, three records get
    // 11, 12 and 13.
    for (auto& [store, records] : account.records)
        for (auto& [id, _] : records) account.record_mtimes[store][id] = ++account.clock;
    sync::set_vault(account, r.new_meta);
    if (account.settings) {
        auto doc = json::parse(*account.settings, nullptr, false);
        // Settings that do not parse to an object stay untouched. Unlike the reset, this adds
        // vault_meta even where the document had none.
        if (doc.is_object()) {
            doc["vault_meta"] = r.new_meta;
            account.settings = doc.dump();
        }
    }
    account.vault_rotation = {{"state", ""},
                              {"rotated_at", now_ms()},
                              {"last_transition",
                               {{"kind", "rotation"},
                                {"vault_id", r.new_meta["vault_id"]},
                                {"label", r.label},
                                {"platform", r.platform},
                                {"at", now_ms()}}}};
    r.state = "committed";
    // Stored before saving and answering, so a repeated commit returns the same count. cleared
    // counts single values here, not records.
    r.commit_answer = {{"vault_meta", r.new_meta}, {"cleared", cleared}};
    save();
    return answer(r.commit_answer);
}

// The page the approval address opens: it shows the requesting device and approves (or rejects) with one
// click, as the stand-in's sign-in page approves at once.
Response StandIn::rotation_page(const Request& req) {
    auto id = req.path().substr(kPagePath.size());
    auto it = rotation_requests_.find(id);
    if (it == rotation_requests_.end())
        return Response{404, {{"Content-Type", "text/html"}}, "<p>Unknown request.</p>"};
    auto& r = it->second;
    // Just a pending request can be decided, so posting the form twice does not replace the grant.
    if (req.method == "POST" && r.state == "pending") {
        if (req.body.find("decision=approve") != std::string::npos) {
            r.state = "approved";
            r.grant = "g_" + hex_id();
        } else if (req.body.find("decision=reject") != std::string::npos) {
            r.state = "rejected";
        }
    }
    std::string body =
        "<!doctype html><title>Vault password change</title><h1>Change the vault password?</h1><p>"
        "Requested by " +
        html_escape(r.label) + " (" + html_escape(r.platform) + ").</p>";
    // Tested after the decision was applied, so the answer to the click already shows the outcome
    // in place of the buttons.
    if (r.state == "pending")
        body +=
            "<p>Every other device will be asked for the new password.</p><form method=\"post\"><button "
            "name=\"decision\" value=\"approve\">Approve</button> <button name=\"decision\" "
            "value=\"reject\">Reject</button></form>";
    else
        body += "<p>The change is " + r.state + ". You can close this page and return to OrvTerminal.</p>";
    return Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, body};
}

Response StandIn::rotation_control(const json& body) {
    // Without a request_id the newest request is meant; before the first request there is none to
    // find, and the answer is 400.
    auto id = body.value("request_id", latest_rotation_request_);
    auto it = rotation_requests_.find(id);
    if (it == rotation_requests_.end()) return Response::json(R"({"error":"unknown rotation request"})", 400);
    auto& r = it->second;
    const auto action = body.value("action", std::string());
    // Approval needs a pending request, while reject and expire also take back an approved one. An
    // action that does not fit the state falls through to the 400 below and changes nothing.
    if (action == "approve" && r.state == "pending") {
        r.state = "approved";
        r.grant = "g_" + hex_id();
    } else if ((action == "reject" || action == "expire") && (r.state == "pending" || r.state == "approved")) {
        r.state = action == "reject" ? "rejected" : "expired";
    } else if (action == "expire" && r.state == "begun") {
        // A begun rotation left alone too long: the service drops it and its staged values, live data unchanged.
        r.state = "expired";
        // The request leaves "begun" here, so the device's next fields or commit call is refused
        // with 409.
        r.staged.clear();
        sync_[r.account].vault_rotation = nullptr;
        save();
    } else if (action == "foreign_commit" && r.state == "begun") {
        // Just arms the flag; the effect comes with the device's next commit call.
        r.foreign_commit = true;
    } else if (action != "show") {
        return Response::json(json{{"error", "cannot " + action + " a request in state " + r.state}}.dump(), 400);
    }
    // Reports the request after the action. "show" reaches this point in every state without
    // changing anything, so a test can use it to watch the number of staged values.
    return Response::json(json{
        {"request_id", r.id},
        {"state", r.state},
        {"rotation_id", r.rotation_id ? json(*r.rotation_id) : json()},
        {"staged",
         r.staged.size()}}.dump());
}

}  // namespace devservice
