#include "stand_in.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace devservice {

namespace {

using json = nlohmann::json;

std::string random_text(std::size_t n, std::string_view alphabet) {
    std::string out;
    std::vector<unsigned char> bytes(n);
    RAND_bytes(bytes.data(), static_cast<int>(n));
    for (auto b : bytes) out.push_back(alphabet[b % alphabet.size()]);
    return out;
}

constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string base64url(const unsigned char* data, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < n) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        out.push_back(kB64Url[(v >> 18) & 63]);
        out.push_back(kB64Url[(v >> 12) & 63]);
        if (i + 1 < n) out.push_back(kB64Url[(v >> 6) & 63]);
        if (i + 2 < n) out.push_back(kB64Url[v & 63]);
    }
    return out;
}

std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    return base64url(d, sizeof d);
}

std::string pct(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

constexpr std::string_view kCoveragePath = "/api/terminal/vault/coverage/";

Response ended() { return Response::json(R"({"status":-5,"message":"session expired"})", 401); }

Response with_cookie(Response r, const std::string& sid) {
    r.headers.emplace_back("Set-Cookie", "session_id=" + sid + "; Path=/; HttpOnly; Secure; SameSite=Lax");
    return r;
}

void run_detached(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace

StandIn::StandIn(Settings settings) : settings_(std::move(settings)) {
    accounts_["acct-1001"] = Account{"acct-1001", "dev@example.test", "Dev User", "pro", "", 250};
    accounts_["acct-2002"] = Account{"acct-2002", "second@example.test", "Second User", "free", "", 10};
    if (!settings_.region_labels.empty())
        accounts_["acct-3003"] =
            Account{"acct-3003", "regional@example.test", "Regional User", "pro", settings_.region_labels.front(), 40};
    load();
}

std::string StandIn::web_origin() const { return "https://www." + settings_.primary_domain; }

// ---- state file ----

json StandIn::account_json(const Account& a) const {
    return {{"id", a.id},         {"email", a.email},    {"name", a.name}, {"membership", a.membership},
            {"region", a.region}, {"credits", a.credits}};
}

void StandIn::save() {
    if (settings_.state_file.empty()) return;
    json doc;
    doc["default_account"] = default_account_;
    for (const auto& [id, a] : accounts_) doc["accounts"][id] = account_json(a);
    for (const auto& [sid, s] : sessions_) doc["sessions"][sid] = {{"account", s.account}, {"expired", s.expired}};
    doc["api_tokens"] = api_tokens_;
    for (const auto& [id, a] : sync_) doc["sync"][id] = sync::to_json(a);
    // The mesh broker's enrolled devices, so that a device enrolled before reconnects after a restart.
    for (const auto& [account, mesh] : mesh_accounts_)
        for (const auto& [id, d] : mesh.devices)
            doc["mesh_devices"][account][id] = {{"record", d.record},          {"ssh_public_key", d.ssh_public_key},
                                                {"counter", d.counter},        {"heartbeats", d.heartbeats},
                                                {"serving", d.serving},        {"platform_opt_out", d.platform_opt_out},
                                                {"machine_key", d.machine_key}};
    // The account's security history with its numbering, so that an event made after a restart follows the
    // ones a device has already taken in instead of taking their numbers again.
    for (const auto& [account, mesh] : mesh_accounts_)
        doc["mesh_history"][account] = {{"events", mesh.events},
                                        {"history_from", mesh.history_from},
                                        {"history_reset", mesh.history_reset},
                                        {"acks", mesh.acks}};
    doc["mesh_revoked_machines"] = mesh_revoked_machines_;
    auto tmp = settings_.state_file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << doc.dump(2);
    }
    std::filesystem::rename(tmp, settings_.state_file);
}

void StandIn::load() {
    if (settings_.state_file.empty() || !std::filesystem::exists(settings_.state_file)) return;
    std::ifstream in(settings_.state_file);
    auto doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    default_account_ = doc.value("default_account", default_account_);
    if (doc.contains("accounts"))
        for (const auto& [id, a] : doc["accounts"].items())
            accounts_[id] = Account{id,
                                    a.value("email", ""),
                                    a.value("name", ""),
                                    a.value("membership", "free"),
                                    a.value("region", ""),
                                    a.value("credits", std::int64_t{0})};
    if (doc.contains("sessions"))
        for (const auto& [sid, s] : doc["sessions"].items())
            sessions_[sid] = Session{s.value("account", ""), s.value("expired", false)};
    if (doc.contains("api_tokens")) api_tokens_ = doc["api_tokens"].get<std::map<std::string, std::string>>();
    if (doc.contains("sync"))
        for (const auto& [id, a] : doc["sync"].items()) sync_[id] = sync::from_json(a);
    if (doc.contains("mesh_revoked_machines") && doc["mesh_revoked_machines"].is_array())
        for (const auto& key : doc["mesh_revoked_machines"])
            if (key.is_string()) mesh_revoked_machines_.insert(key.get<std::string>());
    if (doc.contains("mesh_devices") && doc["mesh_devices"].is_object())
        for (const auto& [account, devices] : doc["mesh_devices"].items())
            for (const auto& [id, d] : devices.items())
                mesh_accounts_[account].devices[id] = MeshDeviceState{d.value("record", json::object()),
                                                                      d.value("ssh_public_key", std::string()),
                                                                      d.value("counter", std::uint64_t{0}),
                                                                      d.value("heartbeats", std::uint64_t{0}),
                                                                      d.value("serving", false),
                                                                      d.value("platform_opt_out", false),
                                                                      d.value("machine_key", std::string())};
    if (doc.contains("mesh_history") && doc["mesh_history"].is_object())
        for (const auto& [account, h] : doc["mesh_history"].items()) {
            if (!h.is_object()) continue;
            auto& mesh = mesh_accounts_[account];
            if (h.contains("events") && h["events"].is_array())
                for (const auto& e : h["events"])
                    if (e.is_object() && e.contains("sequence") && e["sequence"].is_number_unsigned())
                        mesh.events.push_back(e);
            if (h.contains("acks") && h["acks"].is_array()) mesh.acks = h["acks"];
            mesh.history_from = h.value("history_from", std::uint64_t{0});
            mesh.history_reset = h.value("history_reset", false);
        }
}

// ---- sessions ----

const StandIn::Session* StandIn::live_session(const Request& req) const {
    auto it = sessions_.find(req.cookie("session_id"));
    if (it == sessions_.end() || it->second.account.empty() || it->second.expired) return nullptr;
    return &it->second;
}

std::string StandIn::new_session(const std::string& account) {
    auto sid = "s_" + random_text(24, kAlnum);
    sessions_[sid] = Session{account, false};
    return sid;
}

// ---- dispatch ----

Response StandIn::handle(const Request& req) {
    std::optional<Injection> injected;
    std::optional<std::uint64_t> entry;
    {
        std::lock_guard l(m_);
        entry = log_request(req);
        injected = take_injection(req.path());
    }
    // The delay runs outside the lock, so that other requests are answered meanwhile.
    if (injected && injected->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(injected->delay_ms));
    std::lock_guard l(m_);
    auto answer = injected && injected->reply ? *injected->reply : route(req);
    note_status(entry, answer.status);
    return answer;
}

void StandIn::note_status(std::optional<std::uint64_t> entry, unsigned status) {
    // The log may have been cleared or trimmed at its front since the entry was added.
    const std::uint64_t first_kept = client_logged_ - client_log_.size();
    if (!entry || *entry < first_kept) return;
    client_log_[static_cast<std::size_t>(*entry - first_kept)]["status"] = status;
}

// What the client log keeps of a request's body: a share's password is replaced (an empty one, which hides
// nothing, stays as sent).
std::string StandIn::logged_body(const Request& req) {
    if (!is_share_path(req.path())) return req.body;
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("password") || !body["password"].is_string() ||
        body["password"].get<std::string>().empty())
        return req.body;
    body["password"] = "(hidden)";
    return body.dump();
}

std::optional<std::uint64_t> StandIn::log_request(const Request& req) {
    if (req.path().starts_with("/__dev/")) return std::nullopt;
    json headers = json::array();
    json named = json::object();
    for (const auto& [k, v] : req.headers) {
        headers.push_back({k, v});
        std::string lower;
        for (unsigned char c : k) lower.push_back(static_cast<char>(std::tolower(c)));
        named[lower] = v;
    }
    if (requests_.size() >= 5000) requests_.erase(requests_.begin());
    requests_.push_back({{"method", req.method}, {"target", req.target}, {"host", req.host()}, {"headers", headers}});
    const auto* s = live_session(req);
    if (client_log_.size() >= 5000) client_log_.erase(client_log_.begin());
    client_log_.push_back(
        {{"method", req.method},
         {"path", req.path()},
         {"headers", named},
         {"body", is_blob_request(req) ? std::to_string(req.body.size()) + " bytes" : logged_body(req)},
         {"account", s ? s->account : std::string()}});
    return client_logged_++;
}

std::optional<Response> StandIn::firewall(const Request& req) {
    auto path = req.path();
    if (!path.starts_with("/api/") || path == "/api/native-waf/pass" || path == "/api/region-directory")
        return std::nullopt;
    auto pass = req.header("x-orvantix-native-pass");
    if (!pass.empty() && !passes_.contains(pass))
        return Response::json(R"({"status":403,"message":"firewall pass rejected"})", 403);
    if (pass.empty() && waf_enforce_ && !req.cookie("session_id").empty())
        return Response::json(R"({"status":403,"message":"firewall pass required"})", 403);
    return std::nullopt;
}

Response StandIn::route(const Request& req) {
    auto path = req.path();
    if (path.starts_with("/__dev/")) return admin(req);
    if (auto blocked = firewall(req)) return *blocked;
    if (req.method == "POST" && path == "/api/native-waf/pass") return pass(req);
    if (req.method == "GET" && (path == "/api/app_login" || path == "/api/login")) return app_login(req);
    if (req.method == "GET" && path == "/app/signin") return signin_page(req);
    if (req.method == "GET" && path == "/login_sso") return login_sso_page(req);
    if (req.method == "GET" && (path == "/api/auth" || path == "/api/app_auth")) return exchange(req);
    if (req.method == "GET" && path == "/api/is_login") return is_login(req);
    if (req.method == "GET" && path == "/api/voice-realtime/benefits") return benefits(req);
    if (req.method == "GET" && path == "/api/region-directory") return region_directory(req);
    if (req.method == "GET" && path == "/api/tool_cli/me") return tool_me(req);
    if (req.method == "POST" && path == "/api/orvantix_desktop/token/create") return token_create(req);
    if (req.method == "POST" && path == "/api/terminal/sync") return sync_endpoint(req);
    if (is_reset_call(req)) return reset_endpoint(req);
    if (req.method == "POST" && path.starts_with(kCoveragePath) && path != std::string(kCoveragePath) + "status")
        return coverage_ops(req);
    if (req.method == "POST" && path.starts_with(kCoveragePath)) return coverage_endpoint(req);
    if (req.method == "POST" && path.starts_with("/api/terminal/vault/rotation/")) return rotation_endpoint(req);
    if ((req.method == "GET" || req.method == "POST") && path.starts_with("/terminal/vault/rotate/"))
        return rotation_page(req);
    if (req.method == "POST" && path == "/api/tracking/events") return tracking_events(req);
    if (path.starts_with("/api/voice-realtime/feedback/") || is_blob_request(req)) return feedback_endpoint(req);
    if (is_update_path(path)) return update_endpoint(req);
    if (is_cloud_vm_path(path)) return cloud_vm_endpoint(req);
    if (is_mesh_path(path)) {
        auto answer = mesh_endpoint(req);
        if (req.method == "POST") save();
        return answer;
    }
    if ((req.method == "GET" || req.method == "POST") && path.starts_with("/mesh/enroll/"))
        return mesh_enroll_page(req);
    if (is_share_path(path)) return share_endpoint(req);
    if (req.method == "GET" && path == "/api/regional_login")
        return Response{200, {{"Content-Type", "text/html"}}, "<p>Continue the sign-in in the app.</p>"};
    return Response::json(R"({"status":404,"message":"not found"})", 404);
}

// ---- usage events (kept in the client log, which the tests read back) ----

Response StandIn::tracking_events(const Request& req) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("events") || !body["events"].is_array())
        return Response::json(R"({"status":400,"message":"events missing"})", 400);
    return Response::json(json{{"accepted", body["events"].size()}, {"dropped", 0}}.dump());
}

// ---- the firewall pass ----

Response StandIn::pass(const Request& req) {
    if (req.cookie("session_id").empty()) return Response::json(R"({"status":401,"message":"no session"})", 401);
    auto token = random_text(10, "0123456789") + "-" + random_text(43, kB64Url);
    passes_.insert(token);
    ++pass_issued_;
    return Response::json(json{{"data", {{"token", token}, {"expires_in", 300}}}}.dump());
}

// ---- browser sign-in ----

Response StandIn::app_login(const Request& req) {
    auto provider = req.path() == "/api/login" ? std::string("azure") : req.query("provider");
    auto temp = "t_" + random_text(24, kAlnum);
    sessions_[temp] = Session{"", false};
    auto nonce = random_text(20, kAlnum);
    login_nonces_[nonce] = temp;
    json body = {{"status", 0},
                 {"message", "ok"},
                 {"redirect_url", "/app/signin?login=" + nonce + "&provider=" + pct(provider)}};
    return with_cookie(Response::json(body.dump()), temp);
}

Response StandIn::deep_link_reply(const std::string& link) {
    if (!settings_.deep_link_command.empty()) {
        auto args = settings_.deep_link_command;
        args.push_back(link);
        run_detached(std::move(args));
    }
    Response r;
    r.status = 302;
    r.headers = {{"Location", link}, {"Content-Type", "text/html"}};
    r.body = "<!doctype html><title>Signed in</title><p>Signed in. <a href=\"" + link +
             "\">Return to Orvantix Terminal</a></p>";
    return r;
}

Response StandIn::signin_page(const Request& req) {
    auto nonce = login_nonces_.find(req.query("login"));
    if (nonce == login_nonces_.end()) return Response{400, {{"Content-Type", "text/plain"}}, "unknown sign-in"};
    auto account = req.has_query("account") ? req.query("account") : default_account_;
    if (!accounts_.contains(account)) return Response{400, {{"Content-Type", "text/plain"}}, "unknown account"};
    auto code = "c_" + random_text(24, kAlnum);
    codes_[code] = Code{nonce->second, account};
    auto state = random_text(12, kAlnum);
    auto provider = req.query("provider");
    return deep_link_reply("orvantixterminal://auth/callback?code=" + code + "&state=" + state +
                           "&provider=" + pct(provider));
}

Response StandIn::login_sso_page(const Request& req) {
    auto host = req.host();
    auto pending = region_pending_.find(host);
    auto account = pending != region_pending_.end() ? pending->second : default_account_;
    auto token = "sso_" + random_text(32, kAlnum);
    sso_tokens_[token] = SsoToken{account, req.query("code_challenge"), host};
    return deep_link_reply("orvantixterminal://auth/callback?token=" + token + "&api_host=" + pct(host));
}

Response StandIn::exchange(const Request& req) {
    if (req.has_query("token")) {
        auto it = sso_tokens_.find(req.query("token"));
        if (it == sso_tokens_.end() || it->second.host != req.host())
            return Response::json(R"({"status":401,"message":"invalid token"})", 401);
        if (!it->second.challenge.empty() && s256(req.query("code_verifier")) != it->second.challenge)
            return Response::json(R"({"status":401,"message":"code verifier mismatch"})", 401);
        auto account = it->second.account;
        sso_tokens_.erase(it);
        auto sid = new_session(account);
        save();
        return with_cookie(Response::json(R"({"status":0})"), sid);
    }
    auto it = codes_.find(req.query("code"));
    if (it == codes_.end()) return Response::json(R"({"status":401,"message":"invalid code"})", 401);
    auto code = it->second;
    if (code.temp_session != req.cookie("session_id"))
        return Response::json(R"({"status":401,"message":"sign-in session mismatch"})", 401);
    codes_.erase(it);
    const auto& account = accounts_[code.account];
    if (!account.region.empty()) {
        auto host = account.region + "." + settings_.primary_domain;
        region_pending_[host] = account.id;
        json body = {{"status", "region_redirect"},
                     {"redirect_url", "https://" + host + "/api/regional_login?from=terminal"}};
        return Response::json(body.dump());
    }
    sessions_.erase(code.temp_session);
    auto sid = new_session(code.account);
    save();
    return with_cookie(Response::json(R"({"status":0,"message":"ok"})"), sid);
}

// ---- signed-in endpoints ----

Response StandIn::is_login(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return ended();
    const auto& a = accounts_.at(s->account);
    json body = {
        {"status", 0},
        {"data", {{"is_login", true}, {"tarsel_id", a.id}, {"tarsel_email", a.email}, {"tarsel_name", a.name}}}};
    return Response::json(body.dump());
}

Response StandIn::benefits(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return ended();
    const auto& a = accounts_.at(s->account);
    json body = {{"status", 0}, {"data", {{"credit", {{"balance", a.credits}}}, {"membership_type", a.membership}}}};
    return Response::json(body.dump());
}

Response StandIn::tool_me(const Request& req) {
    auto auth = req.header("authorization");
    if (!auth.starts_with("Bearer ")) return Response::json(R"({"status":401})", 401);
    auto it = api_tokens_.find(auth.substr(7));
    if (it == api_tokens_.end()) return Response::json(R"({"status":401})", 401);
    return Response::json(json{{"data", {{"tarsel_id", it->second}}}}.dump());
}

Response StandIn::token_create(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return ended();
    if (fresh_login_required_) return Response::json(R"({"detail":"fresh_browser_authentication_required"})", 403);
    auto token = "ovx_" + random_text(40, kAlnum);
    api_tokens_[token] = s->account;
    save();
    return Response::json(json{{"status", 0}, {"data", {{"ovxToken", token}}}}.dump());
}

// ---- the region directory ----

Response StandIn::region_directory(const Request& req) {
    auto host = req.host();
    std::string domain, environment;
    if (host == "www." + settings_.primary_domain) {
        domain = settings_.primary_domain;
        environment = "prod";
    } else if (host == "www." + settings_.secondary_domain) {
        domain = settings_.secondary_domain;
        environment = "dev";
    } else {
        return Response::json(R"({"status":404})", 404);
    }
    json regions = json::array();
    json tenants = json::array();
    for (const auto& label : settings_.tenant_labels) tenants.push_back(label + "." + domain);
    regions.push_back({{"code", "tenants"}, {"sso_only", false}, {"login_path", "/login_sso"}, {"hosts", tenants}});
    for (const auto& label : settings_.region_labels)
        regions.push_back({{"code", "r-" + label},
                           {"sso_only", true},
                           {"login_path", "/login_sso"},
                           {"hosts", json::array({label + "." + domain})}});
    json doc = {{"schema_version", 1},
                {"environment", environment},
                {"revision", 1},
                {"ttl_seconds", 300},
                {"canonical_origin", "https://www." + domain},
                {"regions", regions}};
    return Response::json(doc.dump());
}

// ---- registry sync ----

Response StandIn::sync_endpoint(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return ended();
    auto body = json::parse(req.body, nullptr, false);
    if (auto bad = sync::check_request(body))
        return Response::json(json{{"status", 400}, {"message", *bad}}.dump(), 400);
    auto& account = sync_[s->account];
    bool mutating = sync::is_mutating(body);
    if (!mutating && !req.header("ov-client-id").empty())
        account.readiness[req.header("ov-client-id")] = {req.header("ov-vault-ready"), req.header("ov-version")};
    if (auto refusal = sync::coverage_refusal(account, body))
        return Response::json(refusal->second.dump(), refusal->first);
    // A write under a vault key the account no longer uses is refused before anything is stored.
    auto sent = body.value("vault_id", json());
    if (mutating && sent.is_string() && !account.vault_id().empty() && sent != account.vault_id())
        return Response::json(R"({"status":-20,"message":"vault generation changed"})", 409);
    // Validation turns the whole request down, as the real service does: nothing of it is stored.
    if (auto why = sync::rejected(body["actions"], rejections_))
        return Response::json(json{{"status", 400}, {"message", *why}}.dump(), 400);
    if (mutating && empty_answers_ > 0) {
        --empty_answers_;
        return Response::json(R"({"status":0,"message":"ok","data":[]})");
    }
    // Written as text: the answer of a large account is dumped once, without a copy of its records.
    auto data = sync::apply_text(account, body["actions"], note_limit_);
    if (mutating) save();
    return Response::json(R"({"data":)" + data + R"(,"message":"ok","status":0})");
}

// The "status" operation; the migration steps are served by coverage_ops.
Response StandIn::coverage_endpoint(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return ended();
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return Response::json(R"({"status":400,"detail":"vault_coverage_invalid_shape"})", 400);
    if (req.path() != std::string(kCoveragePath) + "status")
        return Response::json(R"({"status":404,"message":"coverage_operation_not_found"})", 404);
    return Response::json(json{{"status", 0}, {"data", sync::coverage_status(sync_[s->account])}}.dump());
}

// ---- the steering paths ----

Response StandIn::admin(const Request& req) {
    auto path = req.path();
    json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Response::json(R"({"error":"invalid JSON"})", 400);
    if (path == "/__dev/stats") {
        std::size_t live = 0;
        for (const auto& [_, s] : sessions_)
            if (!s.account.empty() && !s.expired) ++live;
        return Response::json(json{
            {"pass_issued", pass_issued_},
            {"live_sessions", live},
            {"requests", requests_.size()},
            {"api_tokens",
             api_tokens_.size()}}.dump());
    }
    if (path == "/__dev/requests") return Response::json(requests_.dump());
    if (path == "/__dev/requests/clear") {
        requests_ = json::array();
        return Response::json("{}");
    }
    if (path == "/__dev/expire") {
        std::size_t n = 0;
        for (auto& [sid, s] : sessions_) {
            bool hit = body.value("all", false) || sid == body.value("session_id", std::string()) ||
                       (!s.account.empty() && s.account == body.value("account", std::string()));
            if (hit && !s.expired) {
                s.expired = true;
                ++n;
            }
        }
        save();
        return Response::json(json{{"expired", n}}.dump());
    }
    if (path == "/__dev/revoke_tokens") {
        api_tokens_.clear();
        save();
        return Response::json("{}");
    }
    if (path == "/__dev/config") {
        if (body.contains("waf_enforce")) waf_enforce_ = body["waf_enforce"].get<bool>();
        if (body.contains("fresh_login_required")) fresh_login_required_ = body["fresh_login_required"].get<bool>();
        if (body.contains("default_account")) default_account_ = body["default_account"].get<std::string>();
        if (body.contains("account")) {
            const auto& a = body["account"];
            auto id = a.value("id", std::string());
            if (id.empty()) return Response::json(R"({"error":"account needs an id"})", 400);
            auto& acc = accounts_[id];
            acc.id = id;
            acc.email = a.value("email", acc.email);
            acc.name = a.value("name", acc.name);
            acc.membership = a.value("membership", acc.membership);
            acc.region = a.value("region", acc.region);
            acc.credits = a.value("credits", acc.credits);
        }
        save();
        json accounts = json::object();
        for (const auto& [id, a] : accounts_) accounts[id] = account_json(a);
        return Response::json(json{{"default_account", default_account_},
                                   {"accounts", accounts},
                                   {"waf_enforce", waf_enforce_},
                                   {"fresh_login_required", fresh_login_required_}}
                                  .dump());
    }
    return Response::json(R"({"error":"unknown steering path"})", 404);
}

}  // namespace devservice
