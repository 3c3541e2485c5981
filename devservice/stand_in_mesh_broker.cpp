// The stand-in's mesh broker: the account's devices with their public keys, the signed heartbeat (the
// signature checked with the device's key, the counter required to rise), enrolment requests and their
// binding proof (the network proof recomputed from the broker's own X25519 challenge key, the signature
// checked with the request's key), security events after a cursor, their acknowledgement, and enrolment
// cancellations (which carry no session). Refusing, delaying or corrupting an answer goes through /inject.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stand_in.hpp"

namespace devservice {
namespace {

using json = nlohmann::json;

// mesh_endpoint cuts this prefix off without testing for it, so a request must have passed
// is_mesh_path first. Its handlers then see short names such as "devices" or
// "enrollment/heartbeat".
constexpr std::string_view kMeshPath = "/api/terminal/mesh/";
// The first lines of the signed messages, as the program writes them.
constexpr std::string_view kDeviceLabel = "orvantix-mesh-device-v1";
// Each kind of signed message opens with its own label, so a signature made for one kind does not
// verify as another, even where the lines after it are alike.
constexpr std::string_view kBindingLabel = "orvantix-mesh-binding-v1";
constexpr std::string_view kRedeemLabel = "orvantix-mesh-redeem-v1";
constexpr std::string_view kCancelLabel = "orvantix-mesh-cancel-v1";
constexpr std::string_view kValidationLabel = "orvantix-mesh-validate-v1";
// Used to build approval_url and again to cut the request id out of the page's path, so both
// change together.
constexpr std::string_view kEnrollPage = "/mesh/enroll/";
// A device the broker has not heard from for this long is offline, whatever its daemon said last (a daemon
// that was killed says nothing); heartbeats come every 30 s while a device's mesh runs.
constexpr std::int64_t kOnlineWithinSeconds = 90;

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The envelope for successful answers: status 0, no message, and the payload under "data".
// Refusals send their body bare, without it.
Response answer(json data) {
    return Response::json(json{{"status", 0}, {"message", nullptr}, {"data", std::move(data)}}.dump());
}
Response refused(unsigned status, json body) { return Response::json(body.dump(), status); }
Response bad(const std::string& why) { return Response::json(json{{"error", why}}.dump(), 400); }

// Writes lower-case digits. The network proof is compared as text with this output, so the case
// matters to clients.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

// An odd number of digits gives nullopt, while an empty text gives an empty vector, so a caller
// that needs a fixed length must check it, as x25519_shared does.
std::optional<std::vector<unsigned char>> unhex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(std::string(s.substr(i, 2)).c_str(), "%2x", &v) != 1) return std::nullopt;
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return hex(d, sizeof d);
}

// Takes padded base64 in whole groups of four and gives nullopt for empty or malformed text.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so these are cut off again. A 64-byte
    // signature is 88 characters ending in "==": the call returns 66, and 66 - 2 = 64.
    std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// The raw 32-byte key of an "ssh-ed25519 <base64>" line.
std::optional<std::string> ed25519_raw(std::string_view line) {
    // Everything up to the first space must be the key type, so a line with leading options or
    // another key type is refused.
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || line.substr(0, sp) != "ssh-ed25519") return std::nullopt;
    auto rest = line.substr(sp + 1);
    // Drops a trailing comment after the key; without one, find gives npos and the whole rest is
    // kept.
    rest = rest.substr(0, rest.find(' '));
    auto blob = base64_decode(rest);
    // string "ssh-ed25519" then string key, each behind a 4-byte length.
    if (!blob || blob->size() != 4 + 11 + 4 + 32 || blob->substr(4, 11) != "ssh-ed25519") return std::nullopt;
    // Skips 4 + 11 + 4 = 19 bytes of lengths and type name, leaving the last 32 of the 51.
    return blob->substr(19);
}

// Returns false for a malformed key or signature as well as for a wrong one, so callers need no
// separate format check.
bool ed25519_verify(std::string_view public_line, std::string_view message, std::string_view signature_b64) {
    auto raw = ed25519_raw(public_line);
    auto sig = base64_decode(signature_b64);
    // The lengths must be settled here, since the OpenSSL calls below are given 32 and 64 as fixed
    // sizes.
    if (!raw || !sig || sig->size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL takes the message in one
    // EVP_DigestVerify call rather than in pieces.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), 64,
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// A fresh X25519 key pair: (private hex, public hex).
std::pair<std::string, std::string> x25519_pair() {
    unsigned char priv[32], pub[32];
    RAND_bytes(priv, sizeof priv);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv), EVP_PKEY_free);
    std::size_t len = sizeof pub;
    // OpenSSL works the public half out from the private bytes; len goes in as the buffer's size
    // and comes back as the bytes written.
    EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
    return {hex(priv, sizeof priv), hex(pub, sizeof pub)};
}

// Does one side of the X25519 exchange. The other side reaches the same 32 bytes from its own
// private key and the public key of this pair.
std::optional<std::string> x25519_shared(const std::string& private_hex, const std::string& peer_public_hex) {
    auto priv = unhex(private_hex);
    auto peer = unhex(peer_public_hex);
    // The size check is needed because the raw-key calls below read 32 bytes from each buffer.
    if (!priv || !peer || priv->size() != 32 || peer->size() != 32) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv->data(), 32), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer->data(), 32), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::string out(32, '\0');
    std::size_t len = out.size();
    // The steps depend on this order: derivation is set up, then given the peer's key, then run; a
    // failure at one of them gives nullopt.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
        return std::nullopt;
    return out;
}

// The text is twice as long as the byte count: 16 bytes give an id of 32 digits.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(bytes));
    return hex(b.data(), b.size());
}

// The three tests run in this order so that the member is read only from an object that has it. A
// body that failed to parse is no object and gives false, so handlers can pass parse results
// straight in.
bool text_of(const json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string();
}

}  // namespace

bool StandIn::is_mesh_path(const std::string& path) { return path.starts_with(kMeshPath); }

// Works on a copy: "online" is computed anew for each answer, and the stored record stays as it
// was. With last_seen 90 seconds ago a connected device is online, at 91 it is not.
json StandIn::mesh_device_row(const MeshDeviceState& d) const {
    json row = d.record;
    const auto seen = row.value("last_seen", std::int64_t{0});
    // A device made through the control port without a time is as online as it was made.
    row["online"] = d.connected && (seen == 0 || now_seconds() - seen <= kOnlineWithinSeconds);
    return row;
}

// Forgets the device and notes its machine key, which GET /mesh/nodes then lists as revoked. A
// device made through the control port may have no machine key, and then nothing is noted.
void StandIn::drop_mesh_device(std::map<std::string, MeshDeviceState>& devices,
                               std::map<std::string, MeshDeviceState>::iterator it) {
    if (!it->second.machine_key.empty()) mesh_revoked_machines_.insert(it->second.machine_key);
    // Must be the last step: it destroys the entry the key was read from and makes the caller's
    // iterator invalid, so callers must not go on iterating with it.
    devices.erase(it);
}

// Looks across all accounts and at the addresses daemons reported at login, because the address
// range is shared between accounts.
std::string StandIn::free_mesh_address() const {
    std::set<std::string> taken;
    for (const auto& [_, mesh] : mesh_accounts_)
        for (const auto& [id, d] : mesh.devices) taken.insert(d.record.value("tailnet_ip", std::string()));
    for (const auto& [_, ip] : mesh_login_ips_) taken.insert(ip);
    // Walks 64 blocks of 254 addresses. The last part runs from 1 to 254, so 0 and 255 are left
    // out: n = 253 gives the parts 0 and 254, n = 254 gives 1 and 1.
    for (int n = 0; n < 64 * 254; ++n) {
        auto ip = "100.64." + std::to_string(n / 254) + "." + std::to_string(n % 254 + 1);
        if (!taken.contains(ip)) return ip;
    }
    // Reached only when all 16256 addresses are taken; the first one is then given out again.
    return "100.64.0.1";
}

Response StandIn::mesh_endpoint(const Request& req) {
    // The cancel route below takes its id by length: 20 characters in front and 7 behind.
    // "enrollment/requests/ab12/cancel" has 31 characters, so 31 - 20 - 7 = 4 are left, "ab12".
    // The constants must change with the route's text.
    const std::string rest = req.path().substr(kMeshPath.size());
    // A cancellation proves itself by its signature; it carries no session.
    if (req.method == "POST" && rest.starts_with("enrollment/requests/") && rest.ends_with("/cancel"))
        return mesh_cancel(rest.substr(20, rest.size() - 20 - 7), json::parse(req.body, nullptr, false),
                           req.header("Cookie"));
    const auto* s = live_session(req);
    if (!s) return Response::json(R"({"status":-5,"message":"session expired"})", 401);
    // Creates the account's mesh state on its first call, so a new account starts with an empty
    // mesh rather than an error.
    auto& mesh = mesh_accounts_[s->account];
    // Stands before the feature check so that a client can still read feature_enabled when the
    // feature is off.
    if (req.method == "GET" && rest == "status")
        return answer({{"healthy", true},
                       {"login_server", web_origin()},
                       {"feature_enabled", mesh.feature_enabled},
                       {"headscale_error", nullptr}});
    // From here on a switched-off feature refuses the whole mesh API. Cancellations were handled
    // above and still go through.
    if (!mesh.feature_enabled) return refused(403, {{"error", "feature_disabled"}});
    if (req.method == "GET" && rest == "devices") {
        json devices = json::array();
        for (const auto& [_, d] : mesh.devices) devices.push_back(mesh_device_row(d));
        return answer({{"devices", devices}});
    }
    if (req.method == "POST" && rest.starts_with("devices/") && rest.ends_with("/revoke")) {
        // Cuts "devices/" (8) and "/revoke" (7) away. The id is then compared with the record's
        // "id" member, not with the map's key.
        auto id = url_decode(rest.substr(8, rest.size() - 8 - 7));
        for (auto it = mesh.devices.begin(); it != mesh.devices.end(); ++it)
            if (it->second.record.value("id", std::string()) == id) {
                // The loop must end here, since the call erases the entry that the iterator points
                // to.
                drop_mesh_device(mesh.devices, it);
                return answer({{"revoked", id}});
            }
        return refused(404, {{"error", "not_found"}});
    }
    if (req.method == "GET" && rest == "pubkeys") {
        json keys = json::array();
        // Lists the keys of offline devices too; a key leaves this list when its device is
        // dropped.
        for (const auto& [_, d] : mesh.devices) keys.push_back({{"mesh_pubkey", d.ssh_public_key}});
        return answer({{"pubkeys", keys}, {"platform_pubkeys", mesh.platform_pubkeys}});
    }
    if (req.method == "GET" && rest == "enrollment/configuration")
        return answer({{"login_server", web_origin()}, {"account", s->account}});
    // Has to stand before the general "enrollment/" route at the end, which would answer 404 for
    // it. The id lies between 19 characters in front and 9 behind.
    if (req.method == "POST" && rest.starts_with("enrollment/devices/") && rest.ends_with("/validate"))
        return mesh_validate(s->account, rest.substr(19, rest.size() - 19 - 9), json::parse(req.body, nullptr, false));
    if (req.method == "POST" && rest == "enrollment/heartbeat")
        return mesh_heartbeat(s->account, json::parse(req.body, nullptr, false));
    if (req.method == "GET" && rest == "enrollment/security-events") {
        // The caller names the account it believes it is signed in to, so a session of another
        // account gives 409 instead of that account's events.
        if (req.query("expected_account") != s->account) return refused(409, {{"error", "account_mismatch"}});
        // A missing or non-numeric cursor becomes 0, which asks for the history from its start, as
        // numbering begins at 1.
        std::uint64_t cursor = std::strtoull(req.query("cursor").c_str(), nullptr, 10);
        json events = json::array();
        // The broker's own position: below the caller's cursor once the history was started anew.
        std::uint64_t last = mesh.history_reset ? 0 : cursor;
        // With cursor 5 and events 4 to 7, this sends 6 and 7 and answers cursor 7. After a reset
        // with new events 1 and 2, the same caller gets no events and cursor 2, which shows that
        // the numbering went back.
        for (const auto& e : mesh.events) {
            auto seq = e["sequence"].get<std::uint64_t>();
            if (seq > cursor) events.push_back(e);
            last = std::max(last, seq);
        }
        // A caller whose cursor lies below history_from is told that events are gone: with
        // history_from 10, cursor 5 is truncated and cursor 10 is not.
        return answer({{"cursor", last}, {"events", events}, {"history_truncated", cursor < mesh.history_from}});
    }
    if (req.method == "POST" && rest == "enrollment/security-events/ack") {
        auto body = json::parse(req.body, nullptr, false);
        // text_of comes first because it also proves that the body is an object. A negative or
        // fractional cursor is not an unsigned number and is refused.
        if (!text_of(body, "account") || body["account"] != s->account || !body.contains("cursor") ||
            !body["cursor"].is_number_unsigned() || !text_of(body, "receiver"))
            return bad("account, cursor and receiver needed");
        // An acknowledgement is only noted, for GET /mesh/state to show; it removes no event and
        // moves no cursor.
        mesh.acks.push_back(body);
        return answer(json::object());
    }
    // Takes the 11 characters of "enrollment/" off, leaving "requests" or
    // "requests/<id>/<operation>".
    if (rest.starts_with("enrollment/")) return mesh_enrollment(req, s->account, rest.substr(11));
    return refused(404, {{"error", "not_found"}});
}

// The checks run from form to device to signature to counter, and the device is changed only after
// the last one, so a refused heartbeat leaves it as it was.
Response StandIn::mesh_heartbeat(const std::string& account, const json& body) {
    // Notes the reason for GET /mesh/state before refusing; the note can say more than the answer
    // sent to the client.
    auto refuse = [&](unsigned status, const char* why, json answer_body) {
        mesh_refusals_.push_back({{"kind", "heartbeat"}, {"why", why}});
        return refused(status, std::move(answer_body));
    };
    if (!body.is_object() || !text_of(body, "device_id") || !text_of(body, "signature") || !body.contains("counter") ||
        !body["counter"].is_number_unsigned() || !body.contains("serving") || !body["serving"].is_boolean() ||
        !body.contains("platform_opt_out") || !body["platform_opt_out"].is_boolean())
        return refuse(400, "malformed", {{"error", "malformed"}});
    auto& mesh = mesh_accounts_[account];
    // Looks only in the caller's own account, so a device of another account is answered like one
    // that was dropped.
    auto it = mesh.devices.find(body["device_id"].get<std::string>());
    if (it == mesh.devices.end()) return refuse(403, "unknown device", {{"detail", "device_revoked"}});
    auto& device = it->second;
    const auto counter = body["counter"].get<std::uint64_t>();
    const bool serving = body["serving"].get<bool>(), opt_out = body["platform_opt_out"].get<bool>();
    // Built by hand because the device signs a hash of exactly these bytes: names in alphabetical
    // order and no spaces, as in {"platform_opt_out":false,"serving":true}. Another order or a
    // space would make good signatures fail.
    const auto payload = std::string(R"({"platform_opt_out":)") + (opt_out ? "true" : "false") + R"(,"serving":)" +
                         (serving ? "true" : "false") + "}";
    // The counter is part of the signed text, so a signature fits one counter value and cannot be
    // sent again with a higher one.
    const auto message = std::string(kDeviceLabel) + "\n" + account + "\n" + it->first + "\n" +
                         std::to_string(counter) + "\nheartbeat:" + sha256_hex(payload);
    if (!ed25519_verify(device.ssh_public_key, message, body["signature"].get<std::string>()))
        return refuse(403, "bad signature", {{"error", "invalid_signature"}});
    // An equal counter is refused too: after 7, another 7 gets 409, while 8 or 20 is taken, as
    // gaps are allowed.
    if (counter <= device.counter) return refuse(409, "counter did not rise", {{"error", "stale_counter"}});
    device.counter = counter;
    ++device.heartbeats;
    device.serving = serving;
    device.platform_opt_out = opt_out;
    // Together with last_seen this makes mesh_device_row report the device as online for the next
    // 90 seconds.
    device.connected = true;
    device.record["last_seen"] = now_seconds();
    return answer(json::object());
}

// Takes a request through its life: "requests" creates it, "proof" binds the device's keys to it,
// "status" reports on it and "redeem" turns it into a device. Approval comes from outside, through
// the enrolment page or the control port.
Response StandIn::mesh_enrollment(const Request& req, const std::string& account, const std::string& rest) {
    auto body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (req.method == "POST" && rest == "requests") {
        if (!text_of(body, "auth_id") || !text_of(body, "ssh_public_key") || !text_of(body, "host_id"))
            return bad("auth_id, host_id and ssh_public_key needed");
        // The daemon's login must have been announced through /mesh/machine_key first. The machine
        // key comes from there and not from the body, so the client cannot choose it.
        auto machine = mesh_machine_keys_.find(body["auth_id"].get<std::string>());
        if (machine == mesh_machine_keys_.end()) return refused(409, {{"error", "unknown_auth_id"}});
        MeshEnrollment e;
        e.account = account;
        e.ssh_public_key = body["ssh_public_key"].get<std::string>();
        e.challenge = random_hex(16);
        e.auth_id = body["auth_id"].get<std::string>();
        e.machine_key = machine->second;
        // The address is optional; if it stays empty, mesh_redeem picks a free one.
        if (auto ip = mesh_login_ips_.find(e.auth_id); ip != mesh_login_ips_.end()) e.tailnet_ip = ip->second;
        e.label = body.value("label", std::string());
        e.host_id = body["host_id"].get<std::string>();
        e.platform = body.value("platform", std::string());
        // This node key is made up here and sent to the client, which has to sign it back in the
        // binding message.
        e.node_key = "nodekey:" + random_hex(32);
        // The private half stays in the request for checking the proof later; the public half goes
        // out as network_challenge.
        std::tie(e.network_private_hex, e.network_challenge) = x25519_pair();
        const auto id = random_hex(16);
        json pending{{"id", id},
                     {"account", account},
                     {"challenge", e.challenge},
                     {"pairing_code", id.substr(0, 6)},
                     {"fingerprint", sha256_hex(e.ssh_public_key)},
                     {"approval_url", web_origin() + std::string(kEnrollPage) + id},
                     {"network", {{"machineKey", e.machine_key}, {"nodeKey", e.node_key}}},
                     {"network_challenge", e.network_challenge},
                     {"auth_id", e.auth_id}};
        // Moves the request away, so it must come after the answer has been built from its fields.
        mesh_enrollments_[id] = std::move(e);
        return answer(pending);
    }
    constexpr std::string_view kRequests = "requests/";
    if (req.method != "POST" || !rest.starts_with(kRequests)) return refused(404, {{"error", "not_found"}});
    // For "requests/ab12/proof" the search starts at 9 and finds the slash at 13, which gives the
    // id "ab12" and the operation "proof".
    const auto slash = rest.find('/', kRequests.size());
    if (slash == std::string::npos) return refused(404, {{"error", "not_found"}});
    auto it = mesh_enrollments_.find(rest.substr(kRequests.size(), slash - kRequests.size()));
    // A request of another account is answered as if it did not exist.
    if (it == mesh_enrollments_.end() || it->second.account != account) return refused(404, {{"error", "not_found"}});
    auto& e = it->second;
    const auto op = rest.substr(slash + 1);
    if (op == "proof") {
        // The client gets the same invalid_proof for each cause; the exact one goes to the list
        // that the control port shows.
        auto refuse = [&](const char* why) {
            mesh_refusals_.push_back({{"kind", "proof"}, {"why", why}});
            return refused(403, {{"error", "invalid_proof"}});
        };
        if (!text_of(body, "network_proof") || !text_of(body, "signature")) return refuse("malformed");
        // Seven lines that the client must build in the same order, with no newline at the end.
        // The network proof is an HMAC over this text, and the signature covers it too.
        const auto message = std::string(kBindingLabel) + "\n" + e.account + "\n" + it->first + "\n" + e.challenge +
                             "\n" + e.auth_id + "\n" + e.machine_key + "\n" + e.node_key;
        // The first five characters of the machine key are skipped as a prefix; the rest must be
        // the 64 hex digits of an X25519 public key. Whoever holds its private half can reach the
        // same secret from network_challenge.
        auto shared = x25519_shared(e.network_private_hex, e.machine_key.substr(5));
        if (!shared) return refuse("no shared secret");
        unsigned char mac[32];
        unsigned len = sizeof mac;
        HMAC(EVP_sha256(), shared->data(), 32, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             mac, &len);
        const auto proof = body["network_proof"].get<std::string>();
        // A text comparison with lower-case digits, so the same proof in upper case would not
        // match.
        if (proof != hex(mac, len)) return refuse("network proof does not match");
        // The signed text ends with the proof, which ties the SSH key to this one exchange and
        // thereby to the daemon's machine key.
        if (!ed25519_verify(e.ssh_public_key, message + "\n" + proof, body["signature"].get<std::string>()))
            return refuse("bad signature");
        // Proof and approval are independent and may come in either order, so the state is not
        // touched here; redeeming asks for both.
        e.proven = true;
        return answer({{"state", e.state}});
    }
    // Status and redeem carry the redeem proof over the request's challenge.
    const auto proof = std::string(kRedeemLabel) + "\n" + e.account + "\n" + it->first + "\n" + e.challenge;
    // Both operations use one signed text, so a client can poll the status and then redeem with
    // the same signature. An unknown operation skips this check and ends in the 404 below.
    if ((op == "status" || op == "redeem") &&
        (!text_of(body, "signature") ||
         !ed25519_verify(e.ssh_public_key, proof, body["signature"].get<std::string>()))) {
        mesh_refusals_.push_back({{"kind", op}, {"why", "bad signature"}});
        return refused(403, {{"error", "invalid_signature"}});
    }
    if (op == "status") return answer({{"state", e.state}});
    if (op == "redeem") return mesh_redeem(it->first, e, body);
    return refused(404, {{"error", "not_found"}});
}

// The caller has checked the signature already; this checks that the request is both proven and
// approved, then makes the device.
Response StandIn::mesh_redeem(const std::string& id, MeshEnrollment& e, const json&) {
    if (!e.proven) return refused(409, {{"error", "not_proven"}});
    if (e.state != "approved") return refused(409, {{"error", "not_approved"}, {"state", e.state}});
    // Makes redeeming a one-time step: a second call finds "redeemed" instead of "approved" and
    // gets 409 with that state.
    e.state = "redeemed";
    // The address the device's daemon holds; one of its own when the daemon named none.
    const auto address = e.tailnet_ip.empty() ? free_mesh_address() : e.tailnet_ip;
    // The request's id becomes the device's id, which mesh_cancel relies on to find the device
    // again. The entry is made after the address was chosen, so free_mesh_address does not meet a
    // half-filled one.
    auto& d = mesh_accounts_[e.account].devices[id];
    d.ssh_public_key = e.ssh_public_key;
    d.machine_key = e.machine_key;
    d.connected = true;
    // last_seen starts at the present, so the device counts as online for 90 seconds before its
    // first heartbeat is due.
    d.record = {{"id", id},
                {"name", e.label},
                {"tailnet_ip", address},
                {"platform", e.platform},
                {"online", true},
                {"registered_at", now_seconds()},
                {"last_seen", now_seconds()},
                {"pubkey_sha256", sha256_hex(e.ssh_public_key)}};
    // The account's other devices learn of it through the security events.
    append_mesh_event(e.account, id, e.label, e.platform);
    return answer({{"device_id", id}});
}

// The account's next security event: a device joined its mesh.
nlohmann::json StandIn::append_mesh_event(const std::string& account, const std::string& device_id,
                                          const std::string& label, const std::string& platform) {
    auto& mesh = mesh_accounts_[account];
    // Numbered on from the last event kept (the history is kept in the state file across a restart).
    const std::uint64_t next = mesh.events.empty() ? 1 : mesh.events.back()["sequence"].get<std::uint64_t>() + 1;
    // After an event numbered 7 this one is 8; in an empty history it is 1, which is also where a
    // reset starts again.
    json e{{"sequence", next}, {"device_id", device_id}, {"label", label}, {"platform", platform}};
    mesh.events.push_back(e);
    return e;
}

// A cancelled request ends; a redeemed one takes its device away again (the enrolment was rolled back).
Response StandIn::mesh_cancel(const std::string& id, const json& body, const std::string& cookie) {
    if (!text_of(body, "account") || !text_of(body, "signature")) return bad("account and signature needed");
    // Noted before the checks, so cancellations for unknown ids or with bad signatures show up
    // too. The cookie is kept so that a test can see whether the client sent one.
    mesh_cancellations_.push_back(
        {{"id", id}, {"account", body["account"]}, {"signature", body["signature"]}, {"cookie", cookie}});
    auto it = mesh_enrollments_.find(id);
    // Cancelling an unknown request succeeds, since there is nothing left to end.
    if (it == mesh_enrollments_.end()) return answer(json::object());
    auto& e = it->second;
    // Built from the stored account and challenge, not from the body, so only the holder of the
    // request's key can sign it.
    const auto message = std::string(kCancelLabel) + "\n" + e.account + "\n" + id + "\n" + e.challenge;
    if (body["account"] != e.account ||
        !ed25519_verify(e.ssh_public_key, message, body["signature"].get<std::string>())) {
        mesh_refusals_.push_back({{"kind", "cancel"}, {"why", "bad signature"}});
        return refused(403, {{"error", "invalid_signature"}});
    }
    // The device may have been revoked in the meantime, so it is looked for first; dropping it
    // also lists its machine key as revoked.
    if (auto& devices = mesh_accounts_[e.account].devices; e.state == "redeemed" && devices.contains(id))
        drop_mesh_device(devices, devices.find(id));
    // Overwrites whatever state there was, a denied one included. Afterwards the request can be
    // neither settled nor redeemed.
    e.state = "cancelled";
    return answer(json::object());
}

// Tells a device whether the account still has it. The call changes nothing on the device: no
// counter, and no last_seen.
Response StandIn::mesh_validate(const std::string& account, const std::string& id, const json& body) {
    auto& mesh = mesh_accounts_[account];
    auto it = mesh.devices.find(id);
    if (it == mesh.devices.end()) return refused(403, {{"detail", "device_revoked"}});
    const auto message = std::string(kValidationLabel) + "\n" + account + "\n" + id;
    if (!text_of(body, "signature") ||
        !ed25519_verify(it->second.ssh_public_key, message, body["signature"].get<std::string>())) {
        mesh_refusals_.push_back({{"kind", "validate"}, {"why", "bad signature"}});
        return refused(403, {{"error", "invalid_signature"}});
    }
    return answer({{"valid", true}});
}

// Returns false and leaves the request alone when its state is final or the decision is unknown.
// An approved request can still be denied or expire until it is redeemed.
bool StandIn::settle_mesh_enrollment(MeshEnrollment& e, const std::string& decision) {
    if (e.state != "pending" && e.state != "approved") return false;
    if (decision == "approved" || decision == "denied")
        e.state = decision;
    else if (decision == "expired")
        e.state = "revoked";  // an expired request is withdrawn, as the broker does with one left alone
    else
        return false;
    return true;
}

Response StandIn::mesh_enroll_page(const Request& req) {
    auto it = mesh_enrollments_.find(req.path().substr(kEnrollPage.size()));
    if (it == mesh_enrollments_.end())
        return Response{404, {{"Content-Type", "text/html"}}, "<p>Unknown enrolment request.</p>"};
    auto& e = it->second;
    if (req.method == "POST") {
        // The buttons send "approve" and "refuse", which become the states "approved" and
        // "denied". The result is not needed: if the request was settled before, the page below
        // shows the state it has.
        if (req.body.find("decision=approve") != std::string::npos) settle_mesh_enrollment(e, "approved");
        if (req.body.find("decision=refuse") != std::string::npos) settle_mesh_enrollment(e, "denied");
    }
    // The label was sent by the device that asks, so it is escaped before it goes into the HTML.
    std::string page = "<!doctype html><title>Add a device to your mesh</title><h1>Add " + html_escape(e.label) +
                       " to your mesh?</h1><p>Pairing code <b>" + html_escape(it->first.substr(0, 6)) +
                       "</b>, key fingerprint " + html_escape(sha256_hex(e.ssh_public_key)) + ".</p>";
    // Reads the state after a decision was applied, so the answer to the POST already shows the
    // outcome instead of the buttons.
    if (e.state == "pending")
        page +=
            "<form method=\"post\"><button name=\"decision\" value=\"approve\">Approve</button> <button "
            "name=\"decision\" value=\"refuse\">Refuse</button></form>";
    else
        page +=
            "<p>The request is " + html_escape(e.state) + ". You can close this page and return to OrvTerminal.</p>";
    return Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
}

// GET /mesh/state?account=A: the account's devices (with counters and heartbeats), events, acks, plus the
// cancellations and refusals seen. POST /mesh/device {account, id, name, tailnet_ip, platform, ssh_public_key,
// ...record members}: adds or replaces a device. POST /mesh/event {account, device_id, label, platform}: appends
// an event. POST /mesh/reset_history {account}: starts the account's event history anew (no events, numbered
// from 1 again, the broker's cursor back at 0). POST /mesh/config {account, feature_enabled?, history_from?,
// platform_pubkeys?}. POST
// /mesh/machine_key {auth_id, machine_key, tailnet_ip?}: the daemon's machine key the control server knows for a
// login, and the address that daemon holds. POST /mesh/node {machine_key, online}: the daemon's state.
// POST /mesh/approve {request_id, state}: settles an enrolment request. POST /mesh/session {account}: a new
// signed-in session. A redeemed enrolment appends an event too.
Response StandIn::mesh_control(const Request& req, const json& body) {
    const auto path = req.path();
    // GET /mesh/auth?auth_id=X: how the control server sees a daemon's login (the stand-in daemon asks).
    if (req.method == "GET" && path == "/mesh/auth") {
        // Stays "unknown" when no enrolment request carries this auth_id.
        std::string state = "unknown";
        for (const auto& [id, e] : mesh_enrollments_)
            if (e.auth_id == req.query("auth_id")) state = e.state;
        return Response::json(json{{"state", state}}.dump());
    }
    // GET /mesh/nodes: the machine keys of devices taken off the mesh, whose nodes daemons no longer list.
    if (req.method == "GET" && path == "/mesh/nodes")
        return Response::json(json{{"revoked", mesh_revoked_machines_}}.dump());
    if (req.method == "GET" && path == "/mesh/state") {
        // An account not seen before gets an empty mesh here, so the answer has empty lists rather
        // than an error.
        const auto& mesh = mesh_accounts_[req.query("account")];
        json devices = json::object();
        for (const auto& [id, d] : mesh.devices)
            devices[id] = {{"record", mesh_device_row(d)},
                           {"counter", d.counter},
                           {"heartbeats", d.heartbeats},
                           {"serving", d.serving},
                           {"platform_opt_out", d.platform_opt_out}};
        json proven = json::object();
        json enrollments = json::object();
        // Requests of all accounts are listed, each with its account; the cancellations and
        // refusals are not filtered by account either.
        for (const auto& [id, e] : mesh_enrollments_) {
            proven[id] = e.proven;
            enrollments[id] = {{"state", e.state}, {"auth_id", e.auth_id}, {"label", e.label}, {"account", e.account}};
        }
        return Response::json(json{
            {"devices", devices},
            {"events", mesh.events},
            {"acks", mesh.acks},
            {"cancellations", mesh_cancellations_},
            {"refusals", mesh_refusals_},
            {"enrollments_proven", proven},
            {"enrollments",
             enrollments}}.dump());
    }
    // POST /mesh/node {machine_key, online}: a daemon tells its control server whether it is on the mesh.
    if (path == "/mesh/node") {
        // This path is handled before the account check below, because a daemon knows its machine
        // key but names no account.
        if (!text_of(body, "machine_key") || !body.contains("online") || !body["online"].is_boolean())
            return bad("machine_key and online needed");
        int known = 0;
        // Goes through every account, since the same machine may be enrolled in more than one. The
        // answer counts the devices changed, 0 for an unknown key.
        for (auto& [_, mesh] : mesh_accounts_)
            for (auto& [id, d] : mesh.devices)
                if (!d.machine_key.empty() && d.machine_key == body["machine_key"]) {
                    d.connected = body["online"].get<bool>();
                    d.record["last_seen"] = now_seconds();
                    ++known;
                }
        return Response::json(json{{"devices", known}}.dump());
    }
    // The two paths named here find their target by auth_id or request id. For the others,
    // body["account"] can be read as a text after this check.
    if (!text_of(body, "account") && path != "/mesh/machine_key" && path != "/mesh/approve")
        return bad("an account is needed");
    // A signed-in session of the account, for a client run inside a test.
    if (path == "/mesh/session")
        return Response::json(json{{"session_id", new_session(body["account"].get<std::string>())}}.dump());
    if (path == "/mesh/device") {
        // The key is parsed here so that a device cannot be stored with one that would fail each
        // later signature check.
        if (!text_of(body, "id") || !text_of(body, "ssh_public_key") ||
            !ed25519_raw(body["ssh_public_key"].get<std::string>()))
            return bad("a device needs an id and an ssh-ed25519 key");
        // For an id that exists, the key, the connection and the record are replaced, but the
        // counter stays, so the next heartbeat must still rise above the old one.
        auto& d = mesh_accounts_[body["account"].get<std::string>()].devices[body["id"].get<std::string>()];
        d.ssh_public_key = body["ssh_public_key"].get<std::string>();
        // Without "online" the device starts offline. With "online" and no last_seen,
        // mesh_device_row skips the 90-second limit.
        d.connected = body.value("online", false);
        d.record = {{"id", body["id"]},
                    {"name", body.value("name", std::string("device"))},
                    {"tailnet_ip", body.value("tailnet_ip", std::string("100.64.0.1"))},
                    {"platform", body.value("platform", std::string("linux-x64"))},
                    {"online", body.value("online", false)},
                    {"last_seen", body.value("last_seen", 0)},
                    {"pubkey_sha256", sha256_hex(d.ssh_public_key)}};
        return Response::json(d.record.dump());
    }
    // The event does not need a device behind it, so a test can announce one that the account does
    // not have.
    if (path == "/mesh/event")
        return Response::json(
            append_mesh_event(body["account"].get<std::string>(), body.value("device_id", std::string()),
                              body.value("label", std::string()), body.value("platform", std::string("linux-x64")))
                .dump());
    if (path == "/mesh/reset_history") {
        auto& mesh = mesh_accounts_[body["account"].get<std::string>()];
        mesh.events = json::array();
        mesh.history_from = 0;
        // Lets the event query answer a cursor below the caller's, which is how a client can
        // notice the new numbering.
        mesh.history_reset = true;
        return Response::json("{}");
    }
    if (path == "/mesh/config") {
        auto& mesh = mesh_accounts_[body["account"].get<std::string>()];
        // Members left out of the body keep their present value.
        if (body.contains("feature_enabled")) mesh.feature_enabled = body["feature_enabled"].get<bool>();
        if (body.contains("history_from")) mesh.history_from = body["history_from"].get<std::uint64_t>();
        if (body.contains("platform_pubkeys")) mesh.platform_pubkeys = body["platform_pubkeys"];
        return Response::json("{}");
    }
    // Has to be called before the enrolment request for the same auth_id, which is refused with
    // 409 otherwise. If a field is missing, the call falls through to the 404 at the end.
    if (path == "/mesh/machine_key" && text_of(body, "auth_id") && text_of(body, "machine_key")) {
        mesh_machine_keys_[body["auth_id"].get<std::string>()] = body["machine_key"].get<std::string>();
        if (text_of(body, "tailnet_ip"))
            mesh_login_ips_[body["auth_id"].get<std::string>()] = body["tailnet_ip"].get<std::string>();
        return Response::json("{}");
    }
    // The latest request when none is named; {"state": "approved" | "denied" | "expired"}.
    if (path == "/mesh/approve") {
        auto it = text_of(body, "request_id") ? mesh_enrollments_.find(body["request_id"].get<std::string>())
                                              : mesh_enrollments_.end();
        // The fallback runs only when no id was given; a named id that does not exist is an error
        // and does not settle some other request.
        if (!text_of(body, "request_id"))
            for (auto c = mesh_enrollments_.begin(); c != mesh_enrollments_.end(); ++c)
                if (c->second.state == "pending") it = c;
        if (it == mesh_enrollments_.end()) return bad("unknown request");
        // Approves when no state is given. For "expired" the answer shows "revoked", because it
        // reports the stored state and not the word that was sent.
        if (!settle_mesh_enrollment(it->second, body.value("state", std::string("approved"))))
            return bad("cannot settle a request in state " + it->second.state);
        return Response::json(json{{"request_id", it->first}, {"state", it->second.state}}.dump());
    }
    return Response::json(R"({"error":"unknown control path"})", 404);
}

}  // namespace devservice
