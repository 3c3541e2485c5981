// The stand-in's share broker: links that share a terminal, per account, with a quota of active shares. What a
// viewer sees is the relay's (share_relay.hpp): the links point at its origin and it answers whether a publisher
// is connected.
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "share_relay.hpp"
#include "stand_in.hpp"

namespace devservice {
namespace {

using json = nlohmann::json;

// share_endpoint cuts this prefix off to get the operation, so "/api/terminal/share/create" yields
// "create".
constexpr std::string_view kSharePath = "/api/terminal/share/";

// The 0 is a status inside the body, next to the HTTP status; a null message marks success.
Response answer(json data) {
    return Response::json(json{{"status", 0}, {"message", nullptr}, {"data", std::move(data)}}.dump());
}
// The body goes out bare, without the envelope answer() adds, and the HTTP status carries the
// refusal.
Response refused(unsigned status, json body) { return Response::json(body.dump(), status); }

// Two lower-case hex digits per random byte: 20 bytes give 40 characters, which need no escaping
// in a URL path.
std::string token_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    std::string out;
    // Two digits and the terminating NUL that snprintf writes.
    char buf[3];
    // Taken as unsigned char, byte 0x80 prints as "80"; a signed char would widen to ffffff80 and
    // be cut to "ff" by the buffer.
    for (unsigned char c : raw) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The key is tested first because indexing a const json with a missing key is undefined.
bool is_text(const json& b, const char* k) { return b.contains(k) && b[k].is_string(); }
// An empty list passes.
bool is_texts(const json& b, const char* k) {
    if (!b.contains(k) || !b[k].is_array()) return false;
    for (const auto& v : b[k])
        if (!v.is_string()) return false;
    return true;
}

}  // namespace

bool StandIn::is_share_path(const std::string& path) { return path.starts_with(kSharePath); }

void StandIn::attach_share_relay(ShareRelay* relay) {
    std::lock_guard l(m_);
    share_relay_ = relay;
}

// The path must start with kSharePath, as is_share_path tests. The session comes first, so an
// expired one gets 401 whatever the operation or body.
Response StandIn::share_endpoint(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return Response::json(R"({"status":-5,"message":"session expired"})", 401);
    const std::string op = req.path().substr(kSharePath.size());
    // Parsing does not throw: broken text becomes a discarded value, which is no object, so create
    // and revoke answer 400. An empty body counts as {}; list ignores the body.
    auto body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (req.method == "POST" && op == "create") {
        // Exactly eight members, each of them checked by name, so an extra or misspelt key is
        // refused too. Negative or fractional cols and rows fail the unsigned test.
        if (!body.is_object() || body.size() != 8 || !is_text(body, "session_label") || !is_text(body, "host_label") ||
            !is_text(body, "password") || !is_texts(body, "allowed_emails") ||
            !is_texts(body, "allowed_email_suffixes") || !body.contains("allow_input") ||
            !body["allow_input"].is_boolean() || !body.contains("cols") || !body["cols"].is_number_unsigned() ||
            !body.contains("rows") || !body["rows"].is_number_unsigned())
            return refused(400, {{"error", "malformed"}});
        std::size_t active = 0;
        for (const auto& [_, link] : shares_) active += link.account == s->account;
        // With a quota of 3, the third share is made while two are active and the fourth gets 409.
        if (active >= share_quota_) return refused(409, {{"error", "share_quota_exceeded"}, {"limit", share_quota_}});
        // This token is part of the links. The publisher's own token is separate: create returns
        // it once, and the summary that list shows leaves it out.
        const auto token = token_text(20);
        const auto publisher_token = token_text(16);
        const auto created =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string share_url = web_origin() + "/share/" + token;
        std::string ws_url = "wss://" + req.host() + "/ws/share/" + token;
        // The relay learns both tokens and the password before the client gets the links that lead
        // to it. The password is not kept in shares_.
        if (share_relay_) {
            share_relay_->add({token, publisher_token, body["password"].get<std::string>(),
                               body["allow_input"].get<bool>(), body["cols"].get<unsigned>(),
                               body["rows"].get<unsigned>()});
            share_url = share_relay_->origin() + "/share/" + token;
            ws_url = share_relay_->ws_origin() + "/ws/share/" + token;
        }
        shares_[token] = ShareLink{s->account,
                                   {{"share_token", token},
                                    {"share_url", share_url},
                                    {"session_label", body["session_label"]},
                                    {"host_label", body["host_label"]},
                                    {"allow_input", body["allow_input"]},
                                    {"created_at", created},
                                    {"publisher_online", false}}};
        return answer({{"share_token", token},
                       {"share_url", share_url},
                       {"publisher_token", publisher_token},
                       {"ws_url", ws_url}});
    }
    if (req.method == "GET" && op == "list") {
        json list = json::array();
        for (const auto& [token, link] : shares_) {
            if (link.account != s->account) continue;
            // A copy, so the relay's momentary answer is not written back into the stored summary.
            auto summary = link.summary;
            summary["publisher_online"] = share_relay_ && share_relay_->online(token);
            list.push_back(std::move(summary));
        }
        return answer({{"shares", list}});
    }
    if (req.method == "POST" && op == "revoke") {
        if (!body.is_object() || !is_text(body, "share_token")) return refused(400, {{"error", "malformed"}});
        auto it = shares_.find(body["share_token"].get<std::string>());
        // Another account's token gets the same answer as an unknown one, so the reply does not
        // tell that it exists.
        if (it == shares_.end() || it->second.account != s->account) return refused(404, {{"error", "not_found"}});
        // The token is read through the iterator here and for the relay, so the erase has to come
        // last.
        shares_revoked_.push_back(it->first);
        if (share_relay_) share_relay_->remove(it->first);
        shares_.erase(it);
        return answer({{"revoked", true}});
    }
    // A known operation with the wrong method ends here as well.
    return refused(404, {{"error", "not_found"}});
}

// GET /share/state: the live shares (token -> account), the tokens revoked so far, in order, and what the relay
// holds of each live share (online, viewers, output bytes kept, publishers accepted).
// POST /share/config {quota}: the number of active shares each account may hold.
Response StandIn::share_control(const Request& req, const json& body) {
    if (req.method == "GET" && req.path() == "/share/state") {
        json live = json::object();
        // Started as an object, so having no shares prints {} and not null.
        for (const auto& [token, link] : shares_) live[token] = link.account;
        return Response::json(json{{"shares", live},
                                   {"revoked", shares_revoked_},
                                   {"relay", share_relay_ ? share_relay_->state() : json::object()}}
                                  .dump());
    }
    if (req.path() == "/share/config" && body.contains("quota") && body["quota"].is_number_unsigned()) {
        // A lower quota only stops new shares; those already active stay until revoked.
        share_quota_ = body["quota"].get<std::size_t>();
        return Response::json("{}");
    }
    return Response::json(R"({"error":"unknown control path"})", 404);
}

}  // namespace devservice
