#include "utils/firewall_pass.hpp"

#include <openssl/sha.h>
#include <boost/url/parse.hpp>

#include <cstdlib>

#include "core/json.hpp"
#include "env/api_origin.hpp"
#include "utils/web_service_request.hpp"

namespace orv::native_waf {

namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
    bool explicit_port = false;
    bool default_port = true;
    bool userinfo = false;
    std::string path;
};

std::optional<UrlParts> parts_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    UrlParts p;
    p.scheme = std::string(parsed->scheme());
    p.host = std::string(std::string_view(parsed->encoded_host()));
    p.userinfo = parsed->has_userinfo();
    p.path = std::string(std::string_view(parsed->encoded_path()));
    if (parsed->has_port() && !parsed->port().empty()) {
        p.explicit_port = true;
        unsigned def = p.scheme == "https" ? 443 : (p.scheme == "http" ? 80 : 0);
        p.default_port = parsed->port_number() == def;
    }
    return p;
}

bool credentialed(const http::Headers& headers) {
    if (http::header(headers, "Authorization")) return true;
    for (const auto& cookie : http::header_values(headers, "Cookie"))
        if (http::is_visible_ascii(cookie) && cookie.find("session_id=") != std::string::npos) return true;
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A cookie header qualifies for a pass when one of its pieces begins with "session_id=".
bool has_session_piece(std::string_view cookie) {
    while (true) {
        auto semi = cookie.find(';');
        auto piece = trim(cookie.substr(0, semi));
        if (piece.size() >= 11 && piece.starts_with("session_id=")) return true;
        if (semi == std::string_view::npos) return false;
        cookie.remove_prefix(semi + 1);
    }
}

// The regional gate: a regional-pattern host only over https on the default port, without user or password,
// and only while the directory vouches for it.
bool regional_gate_passes(const UrlParts& p) {
    bool regional = false;
    for (auto env : {ServiceEnvironment::primary, ServiceEnvironment::secondary}) {
        if (!is_regional_host(p.host, env)) continue;
        regional = true;
        if (p.scheme == "https" && p.default_port && !p.userinfo && auth_service::canonical_origin(p.host, env))
            return true;
    }
    return !regional;
}

std::string paused_error(const std::string& host) {
    return std::string(kRegionalPaused) + " host " + host + " is not a trusted regional origin";
}

// Asks the service for a pass for this origin and cookie; none when anything about the reply is off.
rt::Task<std::optional<std::string>> fetch_pass(std::shared_ptr<const HttpClient> client, std::string origin,
                                                std::string cookie) {
    http::Request req;
    req.method = "POST";
    req.url = origin + std::string(kPassPath);
    req.headers = {{"User-Agent", qj_http_client::user_agent()}, {"Cookie", cookie}};
    req.timeout = kPassFetchLimit;
    req.max_body = kMaxPassBody;
    auto reply = co_await client->send(std::move(req));
    if (!reply || reply->status < 200 || reply->status > 299 || reply->body_error) co_return std::nullopt;
    if (auto len = http::header(reply->headers, "Content-Length")) {
        std::size_t n = 0;
        for (char c : *len) {
            if (c < '0' || c > '9' || n > kMaxPassBody) break;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (n > kMaxPassBody) co_return std::nullopt;
    }
    auto body = json::parse_strict(reply->body);
    if (!body || !body->is_object()) co_return std::nullopt;
    auto data = body->find("data");
    if (data == body->end() || !data->is_object()) co_return std::nullopt;
    auto token = data->find("token");
    if (token == data->end() || !token->is_string()) co_return std::nullopt;
    auto text = token->get<std::string>();
    if (!is_pass_token(text)) co_return std::nullopt;
    co_return text;
}

}  // namespace

bool switch_on() {
    const char* v = std::getenv("ORVTERMINAL_NATIVE_WAF");
    return !(v && std::string_view(v) == "0");
}

bool pass_eligible(std::string_view url) {
    auto p = parts_of(url);
    if (!p || p->scheme != "https" || !p->default_port || p->userinfo) return false;
    if (!p->path.starts_with("/api/")) return false;
    return is_service_host(p->host);
}

http::RedirectDecision redirect_policy(bool on, const std::vector<std::string>& chain, const std::string& target) {
    if (chain.size() >= kMaxRedirectChain) return {http::RedirectAction::Fail, "too many redirects"};
    const std::string& first = chain.empty() ? target : chain.front();
    auto first_parts = parts_of(first);
    auto target_parts = parts_of(target);
    // Web-service traffic keeps to its first origin: for credentialed API calls (the pass and the session must
    // not leak to another host) and for regional hosts (which only the directory vouches for).
    bool same_origin_only = (on && pass_eligible(first)) || (on && pass_eligible(target)) ||
                            (first_parts && is_regional_pattern_host(first_parts->host)) ||
                            (target_parts && is_regional_pattern_host(target_parts->host));
    if (!same_origin_only) return {http::RedirectAction::Follow, {}};
    auto a = http::origin_of(first);
    if (!a.empty() && a == http::origin_of(target)) return {http::RedirectAction::Follow, {}};
    return {http::RedirectAction::Stop, {}};
}

http::RedirectPolicy enabled_from_env() {
    bool on = switch_on();
    return [on](const std::vector<std::string>& chain, const std::string& target) {
        return redirect_policy(on, chain, target);
    };
}

bool is_base64url(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_pass_token(std::string_view text) {
    if (text.size() != 54 || text[10] != '-') return false;
    for (std::size_t i = 0; i < 10; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return is_base64url(text.substr(11));
}

PassKey pass_key(std::string_view origin, std::string_view cookie) {
    std::string material(origin);
    material += '\n';
    material += cookie;
    PassKey key{};
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
    return key;
}

// ---- the cache ----

PassCache::PassCache(Lifetimes lifetimes, Clock clock) : lifetimes_(lifetimes), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point PassCache::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

PassCache::Lookup PassCache::cached_pass(const PassKey& key) const {
    std::lock_guard l(m_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now() >= it->second.expires_at) return {};
    return {true, it->second.token};
}

std::optional<std::string> PassCache::store_pass(const PassKey& key, std::optional<std::string> token) {
    std::lock_guard l(m_);
    auto t = now();
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at <= t; });
    auto it = entries_.find(key);
    // A failed refetch never replaces a good token: the request still gets the good one.
    if (!token && it != entries_.end() && it->second.token) return it->second.token;
    if (entries_.size() >= lifetimes_.max_entries && it == entries_.end()) entries_.clear();
    auto life = token ? lifetimes_.token : lifetimes_.failure;
    entries_[key] = Entry{token, t + life};
    return token;
}

std::size_t PassCache::size() const {
    std::lock_guard l(m_);
    return entries_.size();
}

void PassCache::clear() {
    std::lock_guard l(m_);
    entries_.clear();
}

PassCache& pass_cache() {
    static PassCache cache;
    return cache;
}

// ---- URLs and cookies ----

std::string regional_session_error(const ApiContext& ctx, std::string_view url) {
    if (!ctx.api_origin) return std::string(url);
    const auto& origin = *ctx.api_origin;
    if (auth_service::is_trusted_api_origin(origin, ServiceEnvironment::primary) ||
        auth_service::is_trusted_api_origin(origin, ServiceEnvironment::secondary))
        return api_origin::endpoint_url(url, origin);
    return std::string(kRegionalPaused);
}

std::optional<std::string> session_id_from_cookie(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    constexpr std::string_view name = "session_id=";
    auto stop = [](char c) {
        return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t from = 0;
    while (true) {
        auto at = text->find(name, from);
        if (at == std::string_view::npos) return std::nullopt;
        auto begin = at + name.size();
        auto end = begin;
        while (end < text->size() && !stop((*text)[end])) ++end;
        if (end > begin) return std::string(text->substr(begin, end - begin));
        from = at + 1;
    }
}

// ---- the layer ----

namespace {

rt::Task<Result<http::Reply>> pass_task(std::shared_ptr<const HttpClient> client, http::Request req) {
    bool on = switch_on();
    auto parts = parts_of(req.url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        co_return fail("builder error: invalid request URL: " + req.url);
    bool with_credentials = credentialed(req.headers);
    if (with_credentials && !regional_gate_passes(*parts)) co_return fail(paused_error(parts->host));
    http::remove_header(req.headers, kPassHeader);

    if (on && pass_eligible(req.url) && parts->path != kPassPath) {
        auto cookie = http::header(req.headers, "Cookie");
        if (cookie && http::is_visible_ascii(*cookie) && has_session_piece(*cookie)) {
            auto origin = http::origin_of(req.url);
            auto key = pass_key(origin, *cookie);
            auto found = pass_cache().cached_pass(key);
            std::optional<std::string> token = found.token;
            if (!found.cached) {
                auto fetched = co_await fetch_pass(client, origin, *cookie);
                token = pass_cache().store_pass(key, std::move(fetched));
            }
            if (token && http::is_valid_header_value(*token))
                req.headers.emplace_back(std::string(kPassHeader), *token);
            if (!regional_gate_passes(*parts)) co_return fail(paused_error(parts->host));
        }
    }
    auto reply = co_await client->send(std::move(req));
    co_return reply;
}

}  // namespace

rt::Task<Result<http::Reply>> native_waf_pass(std::shared_ptr<const HttpClient> client, http::Request request) {
    return pass_task(std::move(client), std::move(request));
}

}  // namespace orv::native_waf
