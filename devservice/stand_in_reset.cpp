// The browser-approved vault reset of the stand-in. A device registers a reset request on the rotation
// endpoint ("requests" with kind "reset") and gets an approval page and a pairing code; a test plays the
// browser through the control listener (approve, reject, expire); the reset call, proven by the request's
// secret and grant, replaces the account's vault and clears every sealed value the account held, answering
// what it cleared per store.
//
// The approval page (GET origin + "/terminal/vault/rotate/" + id) shows the device and the pairing code and
// approves or rejects with one click, as the stand-in's sign-in page approves at once.
//
// Control listener: POST /reset/decide {"request_id", "state": "approved"|"rejected"|"expired"};
// POST /reset/legacy {"on": bool} plays a service that does not know browser-approved resets (the request
// is answered HTTP 422 and the reset call needs no proof); GET /reset/requests lists the requests.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>

#include "stand_in.hpp"

namespace devservice {

namespace {

using json = nlohmann::json;

// Carries a vault reset from the device's request to the cleared account. is_reset_call picks
// reset traffic out, and reset_endpoint sends it to the approval page, to the request calls or to
// the final reset. All of them, and the control listener, work on the same entries of
// reset_requests_, keyed by request id. Approval gives an entry its grant; reset_complete spends
// it, clears the sealed data, installs the new vault description and saves. is_reset_call has to
// accept a request first, because the later steps look its id up without testing for it.
constexpr std::string_view kRequestsPath = "/api/terminal/vault/rotation/requests";
constexpr std::string_view kResetPath = "/api/terminal/vault/reset";
constexpr std::string_view kApprovalPage = "/terminal/vault/rotate/";

// Success is status 0 in the body beside the data. Refusals set an HTTP status, and the status in
// their body may differ from it, as with 403 and -27.
Response envelope(json data) { return Response::json(json{{"status", 0}, {"data", std::move(data)}}.dump()); }
Response refused(unsigned http, json body) { return Response::json(body.dump(), http); }
Response bad(const std::string& why) { return Response::json(json{{"error", why}}.dump(), 400); }

// Writes the high four bits first: 0x3f gives 3, then f. A byte below 16 keeps its leading zero,
// so the result has exactly 2 * n characters.
std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// The argument counts bytes, not characters: random_hex(16) yields 32 digits.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return hex(b.data(), b.size());
}

// Each random byte becomes one decimal digit by its remainder, so 137 gives 7. The code is kept as
// text, which preserves leading zeros.
std::string pairing_code() {
    unsigned char b[6];
    RAND_bytes(b, sizeof b);
    std::string out;
    for (auto c : b) out.push_back(static_cast<char>('0' + c % 10));
    return out;
}

// Secrets are checked by comparing this lower-case text with the stored secret_hash, so a hash in
// capitals could not match; lower_hex turns such a hash away when the request is created.
std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return hex(d, sizeof d);
}

// Accepts json of whatever type, so a caller can pass an absent field as null. The type test comes
// first because get<std::string>() throws on anything but a string.
bool lower_hex(const json& v, std::size_t size) {
    if (!v.is_string() || v.get<std::string>().size() != size) return false;
    for (char c : v.get<std::string>())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Response page(const std::string& body) {
    return Response{
        200, {{"Content-Type", "text/html; charset=utf-8"}}, "<!doctype html><title>Vault reset</title>" + body};
}

std::int64_t now_ms() {
    using namespace std::chrono;
    // Wall-clock time, which can step back when the system clock is set; clear_sealed allows for
    // that by comparing it with account.clock.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Replaces every sealed text inside the record by null; whether there was one.
bool strip_sealed(json& v) {
    bool found = false;
    // A record may itself be a sealed string, so the value is tested before its children. In an
    // object the member values are examined, not the keys.
    if (v.is_string() && v.get<std::string>().starts_with("vault:")) {
        v = nullptr;
        return true;
    }
    // The recursive call must stand left of the ||. With found first, the loop would stop
    // descending after the first hit and leave later sealed values in place.
    if (v.is_object() || v.is_array())
        for (auto& child : v) found = strip_sealed(child) || found;
    return found;
}

// The account's sealed data is given up: sealed values leave the records (which stay), sealed notes go.
json clear_sealed(sync::Account& account) {
    // Maps each store to the number of records changed, not of values: a record with two sealed
    // fields counts once. A store with nothing sealed is listed with 0.
    json cleared = json::object();
    // Stays ahead of the account's clock even when system time lags: with clock 5000 and now 4000
    // the stamp is 5001. Everything changed by one reset shares this stamp.
    const auto stamp = std::max(now_ms(), account.clock + 1);
    for (auto& [store, records] : account.records) {
        std::int64_t n = 0;
        for (auto& [id, record] : records)
            if (strip_sealed(record)) {
                ++n;
                account.record_mtimes[store][id] = stamp;
            }
        // A store without sealed values keeps its modification time.
        if (n > 0) {
            account.store_mtimes[store] = stamp;
            account.forget_texts(store);
        }
        cleared[store] = n;
    }
    std::int64_t notes = 0;
    for (auto it = account.notes.begin(); it != account.notes.end();) {
        // strip_sealed edits what it is given, so the test runs on a copy and a note without
        // sealed text stays as it was.
        json copy = it->second;
        if (strip_sealed(copy)) {
            // erase returns the iterator after the removed note, so stepping forward belongs in
            // the other branch alone; doing both would skip a note.
            it = account.notes.erase(it);
            ++notes;
        } else {
            ++it;
        }
    }
    if (notes > 0) account.store_mtimes["command_notes"] = stamp;
    cleared["command_notes"] = notes;
    // Raising the clock to the stamp makes the next reset's stamp greater, even within the same
    // millisecond.
    account.clock = stamp;
    return cleared;
}

// The fresh generation as the reset body describes it.
json fresh_meta(const json& body) {
    // These three fields must be present, since operator[] on a const json cannot add a missing
    // key. reset_complete checks them before calling here.
    json meta = {{"vault_id", body["vault_id"]}, {"verifier", body["verifier"]}, {"verifier_v", body["verifier_v"]}};
    // A kdf that is not null selects format 2, and wrapped_dek is then carried along, as null if
    // the body has none. Otherwise the result has no format field at all.
    if (body.contains("kdf") && !body["kdf"].is_null()) {
        meta["format"] = 2;
        meta["kdf"] = body["kdf"];
        meta["wrapped_dek"] = body.value("wrapped_dek", json());
    }
    return meta;
}

}  // namespace

// Stands outside the unnamed namespace because the password change page uses it too. Input is read
// one character at a time, so the ampersands it inserts are not escaped again.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The password change uses the same requests path and page path, so the path alone cannot decide.
// Creation is recognised by the kind in the body, later calls by whether reset_requests_ holds the
// id.
bool StandIn::is_reset_call(const Request& req) const {
    const auto path = req.path();
    if (path.starts_with(kApprovalPage)) return reset_requests_.contains(path.substr(kApprovalPage.size()));
    if (req.method != "POST") return false;
    if (path == kResetPath) return true;
    if (path == kRequestsPath) {
        // With exceptions turned off, malformed text parses to a discarded value, for which
        // is_object() is false, so the call is not claimed as a reset.
        auto body = json::parse(req.body, nullptr, false);
        return body.is_object() && body.value("kind", json()) == "reset";
    }
    if (!path.starts_with(std::string(kRequestsPath) + "/")) return false;
    auto rest = path.substr(kRequestsPath.size() + 1);
    // For "abc/status" this looks up "abc". Without a slash, find gives npos and the whole rest is
    // taken as the id; reset_endpoint then answers 404.
    return reset_requests_.contains(rest.substr(0, rest.find('/')));
}

Response StandIn::reset_endpoint(const Request& req) {
    // Served before the session check, so the browser that opens the approval address needs no
    // device session.
    if (req.path().starts_with(kApprovalPage)) return reset_approval_page(req, req.path().substr(kApprovalPage.size()));
    const auto* s = live_session(req);
    if (!s) return Response::json(R"({"status":-5,"message":"session expired"})", 401);
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return refused(400, {{"status", 400}, {"message", "body must be a JSON object"}});
    const auto path = req.path();
    if (path == kResetPath) return reset_complete(s->account, body);
    if (path == kRequestsPath) return reset_request_create(req, s->account, body);
    // Just one shape is left here, the requests path followed by a slash, so skipping size() + 1
    // characters reaches the id.
    auto rest = path.substr(kRequestsPath.size() + 1);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return refused(404, {{"status", 404}, {"message", "not found"}});
    return reset_request_call(s->account, rest.substr(0, slash), rest.substr(slash + 1), body);
}

Response StandIn::reset_request_create(const Request& req, const std::string& account, const json& body) {
    // Legacy mode answers before validation, so even an ill-formed request gets the 422.
    if (resets_unknown_) return refused(422, {{"status", 422}, {"message", "unknown request kind"}});
    const auto format = body.value("new_format", json());
    // Reading with a json default turns a missing field into null instead of throwing, so absent
    // and wrongly typed fields end in the same 400.
    if (!lower_hex(body.value("secret_hash", json()), 64) || !body.value("label", json()).is_string() ||
        !body.value("platform", json()).is_string() || !(format == 1 || format == 2))
        return refused(400, {{"status", 400}, {"message", "invalid reset request"}});
    ResetRequest r;
    r.account = account;
    r.secret_hash = body["secret_hash"].get<std::string>();
    r.pairing_code = pairing_code();
    r.label = body["label"].get<std::string>();
    r.platform = body["platform"].get<std::string>();
    r.new_format = format.get<std::int64_t>();
    auto id = random_hex(16);
    reset_requests_[id] = r;
    return envelope({{"request_id", id},
                     {"approval_url", "https://" + req.host() + "/terminal/vault/rotate/" + id},
                     {"pairing_code", r.pairing_code}});
}

Response StandIn::reset_request_call(const std::string& account, const std::string& id, const std::string& op,
                                     const json& body) {
    // at() throws on an unknown id; is_reset_call has already found this one in the map.
    auto& r = reset_requests_.at(id);
    const auto secret = body.value("secret", json());
    // A wrong account and a wrong secret get the same refusal, so the answer does not tell which
    // of them failed.
    if (r.account != account || !secret.is_string() || sha256_hex(secret.get<std::string>()) != r.secret_hash)
        return refused(403, {{"status", 403}, {"detail", "rotation_request_forbidden"}});
    if (op == "cancel") {
        // In other states a cancel changes nothing and reports the state as it is: a completed
        // request answers "completed".
        if (r.state == "pending" || r.state == "approved") r.state = "cancelled";
        return envelope({{"state", r.state}});
    }
    if (op != "status") return refused(404, {{"status", 404}, {"message", "not found"}});
    json data = {{"state", r.state}};
    // The device learns the grant from this poll, and just while the request is approved;
    // reset_complete wants it back together with the secret.
    if (r.state == "approved") data["grant"] = r.grant;
    return envelope(data);
}

Response StandIn::reset_complete(const std::string& account, const json& body) {
    // Checked before the request is touched, so a malformed body does not use up the approval.
    if (!body.value("vault_id", json()).is_string() || !body.value("verifier", json()).is_string() ||
        !body.value("verifier_v", json()).is_number_integer())
        return refused(400, {{"status", 400}, {"message", "invalid reset body"}});
    std::string platform = body.value("platform", std::string());
    std::string label = body.value("label", std::string());
    if (!resets_unknown_) {
        auto id = body.value("request_id", json());
        // A missing or non-string request_id takes the end iterator and so meets the same -27
        // refusal as an unknown id.
        auto it = id.is_string() ? reset_requests_.find(id.get<std::string>()) : reset_requests_.end();
        if (it == reset_requests_.end() || it->second.account != account)
            return refused(403, {{"status", -27}, {"message", "this reset needs approval in the browser"}});
        auto& r = it->second;
        const auto secret = body.value("secret", json());
        if (!secret.is_string() || sha256_hex(secret.get<std::string>()) != r.secret_hash ||
            body.value("grant", json()) != r.grant)
            return refused(403, {{"status", 403}, {"detail", "rotation_request_forbidden"}});
        // The state is tested after secret and grant, so a caller without them does not learn that
        // the request expired.
        if (r.state == "expired") return refused(409, {{"status", 409}, {"detail", "rotation_request_expired"}});
        if (r.state != "approved") return refused(403, {{"status", -27}, {"message", "the reset is not approved"}});
        // Spends the approval: a second reset with the same proof finds "completed" and is refused
        // with -27.
        r.state = "completed";
    }
    auto& a = sync_[account];
    auto cleared = clear_sealed(a);
    auto meta = fresh_meta(body);
    sync::set_vault(a, meta);
    // The settings document names the vault devices unlock with: it follows the reset.
    if (a.settings) {
        auto doc = json::parse(*a.settings, nullptr, false);
        // Settings that do not parse, or that hold no vault_meta, are left exactly as they were.
        if (doc.is_object() && doc.contains("vault_meta")) {
            doc["vault_meta"] = meta;
            a.settings = doc.dump();
        }
    }
    // Label and platform are those sent with this call, not those stored with the request; legacy
    // mode has no request to take them from.
    a.vault_rotation = {{"state", "idle"},
                        {"last_transition",
                         {{"kind", "reset"},
                          {"vault_id", meta["vault_id"]},
                          {"label", label},
                          {"platform", platform},
                          {"at", now_ms()}}}};
    save();
    return envelope({{"cleared", cleared}});
}

Response StandIn::reset_approval_page(const Request& req, const std::string& id) {
    auto& r = reset_requests_.at(id);
    // Just a pending request can be decided here. Posting the form again shows the outcome and
    // neither changes the state nor makes a new grant.
    if (req.method == "POST" && r.state == "pending") {
        if (req.body.find("decision=approve") != std::string::npos) {
            r.state = "approved";
            r.grant = "g_" + random_hex(16);
        } else if (req.body.find("decision=reject") != std::string::npos) {
            r.state = "rejected";
        }
    }
    if (r.state != "pending")
        return page("<p>The vault reset is " + r.state + ". You can close this page and return to OrvTerminal.</p>");
    return page("<h1>Reset the vault?</h1><p>Requested by " + html_escape(r.label) + " (" + html_escape(r.platform) +
                ").</p><p>Pairing code: <b id=\"pairing-code\">" + r.pairing_code +
                "</b></p><p>Approve only if OrvTerminal shows the same code. Everything sealed with the old vault "
                "password is deleted.</p><form method=\"post\"><button name=\"decision\" value=\"approve\">Approve"
                "</button> <button name=\"decision\" value=\"reject\">Reject</button></form>");
}

Response StandIn::reset_control(const Request& req, const json& body) {
    const auto path = req.path();
    if (req.method == "GET" && path == "/reset/requests") {
        json list = json::object();
        for (const auto& [id, r] : reset_requests_)
            list[id] = {{"account", r.account},   {"state", r.state},           {"label", r.label},
                        {"platform", r.platform}, {"new_format", r.new_format}, {"pairing_code", r.pairing_code}};
        return Response::json(list.dump());
    }
    if (path == "/reset/legacy") {
        if (!body.value("on", json()).is_boolean()) return bad("legacy needs on: true or false");
        resets_unknown_ = body["on"].get<bool>();
        return Response::json(json{{"legacy", resets_unknown_}}.dump());
    }
    if (path == "/reset/decide") {
        auto id = body.value("request_id", json());
        auto it = id.is_string() ? reset_requests_.find(id.get<std::string>()) : reset_requests_.end();
        if (it == reset_requests_.end()) return bad("decide needs a known request_id");
        // A missing state means approved, so a bare request_id is enough to approve.
        auto state = body.value("state", std::string("approved"));
        if (state != "approved" && state != "rejected" && state != "expired")
            return bad("state must be approved, rejected or expired");
        // Unlike the page, this does not ask for a pending request, so a test can expire one that
        // is already approved.
        it->second.state = state;
        // A second approval replaces the grant, so a device holding the earlier one has to poll
        // the status again.
        if (state == "approved") it->second.grant = "g_" + random_hex(16);
        return Response::json(json{{"state", state}}.dump());
    }
    return Response::json(R"({"error":"unknown control path"})", 404);
}

}  // namespace devservice
