#include "share_relay.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

#include "stand_in.hpp"

namespace devservice {

namespace {

using json = nlohmann::json;

constexpr std::string_view kPagePrefix = "/share/";
constexpr std::string_view kPublisherPrefix = "/ws/share/";
constexpr std::string_view kLiveSuffix = "/live";
constexpr int kPasswordRounds = 20000;
constexpr std::size_t kMaxInput = 64 * 1024;

// Close codes of the relay's WebSockets.
constexpr std::uint16_t kRefused = 4401;
constexpr std::uint16_t kEnded = 4404;
constexpr std::uint16_t kTooSlow = 4408;
constexpr std::uint16_t kReplaced = 4409;

ShareRelay::Digest sha256(std::string_view text) {
    ShareRelay::Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    return d;
}

ShareRelay::Digest password_digest(std::string_view password, const std::array<unsigned char, 16>& salt) {
    ShareRelay::Digest d{};
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                      kPasswordRounds, EVP_sha256(), static_cast<int>(d.size()), d.data());
    return d;
}

bool same(const ShareRelay::Digest& a, const ShareRelay::Digest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(const unsigned char* data, std::size_t n) {
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Share tokens are lower-case hex; anything else names no share (and never reaches a page unescaped).
bool is_token(std::string_view t) {
    if (t.empty() || t.size() > 128) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The value of one field of a form body (application/x-www-form-urlencoded), or none.
std::optional<std::string> form_field(std::string_view body, std::string_view key) {
    while (!body.empty()) {
        auto amp = body.find('&');
        auto pair = body.substr(0, amp);
        auto eq = pair.find('=');
        if (url_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Drops whole UTF-8 characters from the front until at most `cap` bytes are left.
void keep_newest(std::string& kept, std::size_t cap) {
    if (kept.size() <= cap) return;
    std::size_t cut = kept.size() - cap;
    while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
    kept.erase(0, cut);
}

Response html(unsigned status, std::string body, const std::string& csp) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", csp},
                 {"X-Frame-Options", "DENY"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-store"}};
    r.body = std::move(body);
    return r;
}

std::string page_shell(const std::string& title, const std::string& inner) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title><style>body{font-family:sans-serif;background:#14161a;color:#d8dee9;margin:2em}"
           "input,button{font-size:1em;padding:.3em}.note{color:#e06c75}"
           "pre{background:#000;color:#d8dee9;padding:.5em;min-height:24em;white-space:pre;overflow-x:auto;"
           "max-width:calc(100% - 1em);font-family:monospace}</style></head><body>" +
           inner + "</body></html>";
}

}  // namespace

void ShareRelay::set_origin(std::string origin) {
    std::lock_guard l(m_);
    origin_ = std::move(origin);
}

std::string ShareRelay::origin() const {
    std::lock_guard l(m_);
    return origin_;
}

std::string ShareRelay::ws_origin() const {
    std::lock_guard l(m_);
    return ws_origin_locked();
}

std::string ShareRelay::ws_origin_locked() const {
    if (origin_.starts_with("https://")) return "wss://" + origin_.substr(8);
    if (origin_.starts_with("http://")) return "ws://" + origin_.substr(7);
    return origin_;
}

void ShareRelay::set_hello_time(std::chrono::milliseconds limit) {
    std::lock_guard l(m_);
    hello_time_ = limit;
}

void ShareRelay::add(const NewShare& in) {
    Share s;
    s.publisher_hash = sha256(in.publisher_token);
    RAND_bytes(s.salt.data(), static_cast<int>(s.salt.size()));
    s.password_hash = password_digest(in.password, s.salt);
    s.allow_input = in.allow_input;
    s.cols = in.cols;
    s.rows = in.rows;
    std::lock_guard l(m_);
    shares_[in.token] = std::move(s);
}

void ShareRelay::remove(const std::string& token) {
    std::lock_guard l(m_);
    auto it = shares_.find(token);
    if (it == shares_.end()) return;
    if (it->second.publisher) it->second.publisher->close(kEnded, "share revoked");
    for (auto& [_, v] : it->second.viewers) {
        v->send(json{{"type", "status"}, {"online", false}, {"ended", true}}.dump(), false);
        v->close(kEnded, "share revoked");
    }
    shares_.erase(it);
}

void ShareRelay::drop_all() {
    std::lock_guard l(m_);
    shares_.clear();
}

bool ShareRelay::online(const std::string& token) const {
    std::lock_guard l(m_);
    auto it = shares_.find(token);
    return it != shares_.end() && it->second.publisher != nullptr;
}

json ShareRelay::state() const {
    std::lock_guard l(m_);
    json out = json::object();
    for (const auto& [token, s] : shares_)
        out[token] = {{"online", s.publisher != nullptr},
                      {"viewers", s.viewers.size()},
                      {"kept_bytes", s.kept.size()},
                      {"publishers", s.publishers},
                      {"cols", s.cols},
                      {"rows", s.rows}};
    return out;
}

json ShareRelay::status_of(const Share& s) const {
    return {{"type", "status"},
            {"online", s.publisher != nullptr},
            {"cols", s.cols},
            {"rows", s.rows},
            {"allow_input", s.allow_input}};
}

// ---- wrong passwords ----

bool ShareRelay::Tries::locked(const std::string& address, Clock::time_point now) const {
    auto it = by_address.find(address);
    return it != by_address.end() && now < it->second.locked_until;
}

bool ShareRelay::Tries::guesses(const std::string& address, Clock::time_point now) {
    auto it = by_address.find(address);
    if (it == by_address.end()) return !room(now);
    return now - it->second.last_wrong < kTryMemory;
}

ShareRelay::Clock::duration ShareRelay::Tries::pace_wait(Clock::time_point now) const {
    // One wrong try is left while the pace is at most one short of full.
    const auto wait = pace_full_at - now - (kWrongTriesAtOnce - 1) * kWrongTryEvery;
    return std::max(wait, Clock::duration::zero());
}

void ShareRelay::Tries::wrong(const std::string& address, Clock::time_point now) {
    // The pace runs no debt: once the flood ends, a try is heard again within kWrongTryEvery.
    pace_full_at = std::min(std::max(pace_full_at, now) + kWrongTryEvery, now + kWrongTriesAtOnce * kWrongTryEvery);
    auto it = by_address.find(address);
    if (it == by_address.end()) {
        if (!room(now)) return;
        it = by_address.emplace(address, ViewerTries{}).first;
    }
    auto& mine = it->second;
    mine.last_wrong = now;
    if (++mine.failed >= kTriesBeforeLock) {
        mine.failed = 0;
        mine.locked_until = now + kLockTime;
    }
}

bool ShareRelay::Tries::room(Clock::time_point now) {
    if (by_address.size() < kTriesKept) return true;
    if (now < none_to_forget_until) return false;
    auto soonest = Clock::time_point::max();
    std::erase_if(by_address, [&](const auto& entry) {
        const auto until = std::max(entry.second.locked_until, entry.second.last_wrong + kTryMemory);
        if (until <= now) return true;
        soonest = std::min(soonest, until);
        return false;
    });
    none_to_forget_until = by_address.size() < kTriesKept ? Clock::time_point{} : soonest;
    return by_address.size() < kTriesKept;
}

// ---- pages ----

Response ShareRelay::password_page(const std::string& token, unsigned status, const std::string& note) const {
    std::string inner = "<h1>A shared terminal</h1><p>Give the password of this share to watch it.</p>";
    if (!note.empty()) inner += "<p class=\"note\" data-testid=\"share-note\">" + html_escape(note) + "</p>";
    inner +=
        "<form method=\"post\" action=\"/share/" + token +
        "\"><input type=\"password\" name=\"password\" autocomplete=\"off\" autofocus "
        "data-testid=\"share-password\"> <button type=\"submit\" data-testid=\"share-enter\">Watch</button></form>";
    return html(status, page_shell("Shared terminal", inner),
                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
}

Response ShareRelay::view_page(const std::string& token) const {
    std::string inner =
        "<h1>A shared terminal</h1><p data-testid=\"share-status\" id=\"status\">Connecting…</p>"
        "<pre id=\"screen\" data-testid=\"share-screen\" tabindex=\"0\"></pre>"
        "<script src=\"/share/" +
        token + "/viewer.js\"></script>";
    return html(200, page_shell("Shared terminal", inner),
                "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src " + ws_origin_locked() +
                    "; frame-ancestors 'none'");
}

bool ShareRelay::viewer_admitted(const Share& s, const Request& req) const {
    auto key = req.cookie("share_view");
    if (key.empty()) return false;
    auto d = sha256(key);
    return s.viewer_keys.contains(hex(d.data(), d.size()));
}

Response ShareRelay::pace_page(const std::string& token, Clock::duration wait) const {
    auto r = password_page(token, 429,
                           "Many wrong passwords were given for this share just now. Try again in a few seconds.");
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    r.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, seconds)));
    return r;
}

Response ShareRelay::try_password(const std::string& token, Share& s, const Request& req) {
    const auto now = Clock::now();
    const auto& address = req.client_address;
    if (s.tries.locked(address, now))
        return password_page(token, 429, "Too many wrong passwords. Wait a moment and try again.");
    // Past the share's pace only addresses that gave no wrong password lately are heard: the owner's viewers get
    // in during a flood of guesses, and a guesser's new addresses each give one try at most.
    if (s.tries.guesses(address, now))
        if (const auto wait = s.tries.pace_wait(now); wait > Clock::duration::zero()) return pace_page(token, wait);
    auto given = form_field(req.body, "password");
    if (!given || !same(password_digest(*given, s.salt), s.password_hash)) {
        s.tries.wrong(address, now);
        return password_page(token, 403, "That is not the password of this share.");
    }
    s.tries.right(address);
    const auto key = random_hex(32);
    const auto d = sha256(key);
    s.viewer_keys.insert(hex(d.data(), d.size()));
    Response r;
    r.status = 303;
    r.headers = {{"Location", "/share/" + token},
                 {"Set-Cookie", "share_view=" + key + "; Path=/share/" + token + "; HttpOnly; SameSite=Strict"},
                 {"Cache-Control", "no-store"}};
    return r;
}

Response ShareRelay::page(const Request& req) {
    auto path = req.path();
    if (!path.starts_with(kPagePrefix))
        return html(404, page_shell("Not found", "<p>Nothing here.</p>"), "default-src 'none'");
    auto rest = path.substr(kPagePrefix.size());
    const bool script = rest.ends_with("/viewer.js");
    auto token = script ? rest.substr(0, rest.size() - std::string_view("/viewer.js").size()) : rest;
    std::lock_guard l(m_);
    auto it = is_token(token) ? shares_.find(token) : shares_.end();
    if (it == shares_.end())
        return html(
            404, page_shell("Share ended", "<p data-testid=\"share-note\">This share has ended or never existed.</p>"),
            "default-src 'none'; style-src 'unsafe-inline'");
    if (script && req.method == "GET") {
        Response r;
        r.headers = {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
        r.body = viewer_script();
        return r;
    }
    if (req.method == "POST" && !script) return try_password(token, it->second, req);
    if (req.method != "GET") return html(405, page_shell("Not allowed", "<p>Not allowed.</p>"), "default-src 'none'");
    if (!viewer_admitted(it->second, req)) return password_page(token, 200, "");
    return view_page(token);
}

// ---- WebSockets ----

std::variant<WebSocketCallbacks, Response> ShareRelay::upgrade(const Request& req, std::shared_ptr<WebSocket> ws) {
    auto path = req.path();
    std::lock_guard l(m_);
    if (path.starts_with(kPublisherPrefix)) {
        auto token = path.substr(kPublisherPrefix.size());
        if (!is_token(token) || !shares_.contains(token)) return Response::json(R"({"error":"not_found"})", 404);
        return publisher_session(token, ++next_id_, std::move(ws));
    }
    if (path.starts_with(kPagePrefix) && path.ends_with(kLiveSuffix)) {
        auto token = path.substr(kPagePrefix.size(), path.size() - kPagePrefix.size() - kLiveSuffix.size());
        auto it = is_token(token) ? shares_.find(token) : shares_.end();
        if (it == shares_.end()) return Response::json(R"({"error":"not_found"})", 404);
        // Only the share's own page may open its view: a page elsewhere would ride on the viewer's cookie.
        if (req.header("origin") != origin_) return Response::json(R"({"error":"origin"})", 403);
        if (!viewer_admitted(it->second, req)) return Response::json(R"({"error":"password required"})", 401);
        if (it->second.viewers.size() >= kViewersPerShare)
            return Response::json(R"({"error":"too many viewers"})", 503);
        const auto id = ++next_id_;
        it->second.viewers[id] = ws;
        ws->send(status_of(it->second).dump(), false);
        if (!it->second.kept.empty()) ws->send(it->second.kept, true);
        return viewer_session(token, id);
    }
    return Response::json(R"({"error":"not_found"})", 404);
}

WebSocketCallbacks ShareRelay::publisher_session(const std::string& token, std::uint64_t id,
                                                 std::shared_ptr<WebSocket> ws) {
    // The callbacks hold the connection weakly: the share holds it once the hello is accepted.
    std::weak_ptr<WebSocket> weak = ws;
    WebSocketCallbacks callbacks{[this, token, id, weak](std::string data, bool binary) {
                                     if (auto ws = weak.lock())
                                         publisher_message(token, id, ws, std::move(data), binary);
                                 },
                                 [this, token, id] {
                                     std::lock_guard l(m_);
                                     auto it = shares_.find(token);
                                     if (it == shares_.end() || it->second.publisher_id != id || !it->second.publisher)
                                         return;
                                     it->second.publisher.reset();
                                     to_viewers(it->second, status_of(it->second).dump(), false);
                                 },
                                 hello_time_};
    return callbacks;
}

void ShareRelay::publisher_message(const std::string& token, std::uint64_t id, const std::shared_ptr<WebSocket>& ws,
                                   std::string data, bool binary) {
    std::lock_guard l(m_);
    auto it = shares_.find(token);
    if (it == shares_.end()) return ws->close(kEnded, "share revoked");
    auto& s = it->second;
    const bool current = s.publisher && s.publisher_id == id;
    if (!current) {
        // Only a hello with the share's publisher token makes a connection the share's publisher.
        auto hello = binary ? json() : json::parse(data, nullptr, false);
        if (!hello.is_object() || hello.value("type", "") != "hello" || !hello.contains("publisher_token") ||
            !hello["publisher_token"].is_string() ||
            !same(sha256(hello["publisher_token"].get<std::string>()), s.publisher_hash))
            return ws->close(kRefused, "publisher token refused");
        if (s.publisher) s.publisher->close(kReplaced, "another publisher took over");
        s.publisher = ws;
        s.publisher_id = id;
        ++s.publishers;
        if (hello.contains("cols") && hello["cols"].is_number_unsigned()) s.cols = hello["cols"].get<unsigned>();
        if (hello.contains("rows") && hello["rows"].is_number_unsigned()) s.rows = hello["rows"].get<unsigned>();
        s.kept.clear();
        ws->send(json{{"type", "ready"}, {"allow_input", s.allow_input}}.dump(), false);
        to_viewers(s, json{{"type", "reset"}}.dump(), false);
        to_viewers(s, status_of(s).dump(), false);
        return;
    }
    if (binary) {
        s.kept += data;
        keep_newest(s.kept, kKeptOutput);
        to_viewers(s, data, true);
        return;
    }
    auto msg = json::parse(data, nullptr, false);
    if (msg.is_object() && msg.value("type", "") == "resize" && msg.contains("cols") &&
        msg["cols"].is_number_unsigned() && msg.contains("rows") && msg["rows"].is_number_unsigned()) {
        s.cols = msg["cols"].get<unsigned>();
        s.rows = msg["rows"].get<unsigned>();
        to_viewers(s, status_of(s).dump(), false);
    }
}

WebSocketCallbacks ShareRelay::viewer_session(const std::string& token, std::uint64_t id) {
    return {[this, token](std::string data, bool binary) { viewer_message(token, std::move(data), binary); },
            [this, token, id] {
                std::lock_guard l(m_);
                if (auto it = shares_.find(token); it != shares_.end()) it->second.viewers.erase(id);
            }};
}

void ShareRelay::viewer_message(const std::string& token, std::string data, bool binary) {
    if (binary || data.size() > kMaxInput) return;
    auto msg = json::parse(data, nullptr, false);
    if (!msg.is_object() || msg.value("type", "") != "input" || !msg.contains("data") || !msg["data"].is_string())
        return;
    std::lock_guard l(m_);
    auto it = shares_.find(token);
    // Typing reaches the terminal only for a share made with input allowed.
    if (it == shares_.end() || !it->second.allow_input || !it->second.publisher) return;
    it->second.publisher->send(json{{"type", "input"}, {"data", msg["data"]}}.dump(), false);
}

void ShareRelay::to_viewers(Share& s, const std::string& data, bool binary) {
    for (auto it = s.viewers.begin(); it != s.viewers.end();) {
        // A viewer that falls this far behind is let go rather than held in memory without end.
        if (it->second->queued_bytes() > kViewerBacklog) {
            it->second->close(kTooSlow, "viewer too slow");
            it = s.viewers.erase(it);
            continue;
        }
        it->second->send(data, binary);
        ++it;
    }
}

}  // namespace devservice
