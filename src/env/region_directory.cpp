#include "env/region_directory.hpp"
#include "env/env.hpp"
#include "utils/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/json.hpp"

namespace orv::region_directory {
namespace {

constexpr std::string_view kProductToken = "OrvantixConnect";
constexpr std::string_view kFrameworkToken = "OrvShell/2.0";

// ---- document ----

struct Region {
    std::string code;
    std::string login_path;
    std::vector<std::string> hosts;
};

struct Document {
    std::uint64_t schema_version = 0;
    std::string environment;
    std::uint64_t revision = 0;
    std::uint64_t ttl_seconds = 0;
    std::string canonical_origin;
    std::vector<Region> regions;
};

// Every listed key present and no other (the strict reader already refuses a key given twice).
bool has_exactly(const json::Value& v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object() || v.size() != keys.size()) return false;
    return std::ranges::all_of(keys, [&](std::string_view k) { return v.contains(k); });
}

// An unsigned 64-bit integer (the whole range; fractions, negatives and other types refused).
std::optional<std::uint64_t> read_u64(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.type() == json::Value::value_t::number_integer && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<Region> parse_region(const json::Value& v) {
    if (!has_exactly(v, {"code", "sso_only", "login_path", "hosts"})) return std::nullopt;
    auto code = json::decode<std::string>(v["code"]);
    auto sso_only = json::decode<bool>(v["sso_only"]);
    auto login_path = json::decode<std::string>(v["login_path"]);
    auto hosts = json::decode<std::vector<std::string>>(v["hosts"]);
    if (!code || !sso_only || !login_path || !hosts) return std::nullopt;
    return Region{std::move(*code), std::move(*login_path), std::move(*hosts)};
}

std::optional<Document> parse_document(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::nullopt;
    const auto& v = *parsed;
    if (!has_exactly(v, {"schema_version", "environment", "revision", "ttl_seconds", "canonical_origin", "regions"}))
        return std::nullopt;
    auto schema = read_u64(v["schema_version"]);
    auto environment = json::decode<std::string>(v["environment"]);
    auto revision = read_u64(v["revision"]);
    auto ttl = read_u64(v["ttl_seconds"]);
    auto origin = json::decode<std::string>(v["canonical_origin"]);
    const auto& regions = v["regions"];
    if (!schema || !environment || !revision || !ttl || !origin || !regions.is_array()) return std::nullopt;
    Document doc{*schema, std::move(*environment), *revision, *ttl, std::move(*origin), {}};
    for (const auto& r : regions) {
        auto region = parse_region(r);
        if (!region) return std::nullopt;
        doc.regions.push_back(std::move(*region));
    }
    return doc;
}

bool envelope_ok(const Document& doc, ServiceEnvironment env, const ServiceSettings& s) {
    return doc.schema_version == 1 && doc.revision != 0 && doc.ttl_seconds >= 1 && doc.ttl_seconds <= kMaxTtlSeconds &&
           doc.regions.size() <= kMaxRegions && doc.environment == directory_environment(env) &&
           doc.canonical_origin == default_web_origin(s, env);
}

bool code_ok(std::string_view code) {
    if (code.empty() || code.front() < 'a' || code.front() > 'z') return false;
    return std::ranges::all_of(
        code, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// The document's host set, after the region and host rules.
Result<std::unordered_set<std::string>> check_regions(const Document& doc, ServiceEnvironment env,
                                                      const ServiceSettings& s) {
    std::unordered_set<std::string> codes;
    std::unordered_set<std::string> hosts;
    for (const auto& region : doc.regions) {
        if (!code_ok(region.code) || !codes.insert(region.code).second || region.login_path != "/login_sso" ||
            region.hosts.empty())
            return fail("invalid directory region");
        for (const auto& host : region.hosts) {
            if (!native_waf::is_regional_host(host, env, s) || !hosts.insert(host).second)
                return fail("invalid directory host");
        }
    }
    return hosts;
}

bool membership_ok(const std::unordered_set<std::string>& hosts, const std::vector<std::string>& tenants) {
    if (hosts.size() > kMaxHosts) return false;
    return std::ranges::all_of(tenants, [&](const std::string& t) { return hosts.contains(t); });
}

// ---- HTTP ----

struct Transfer {
    enum class Stop { none, response, too_large };
    long status = 0;
    long long content_length = -1;
    bool headers_done = false;
    Stop stop = Stop::none;
    std::string body;
};

long long parse_length(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
    if (ec != std::errc{} || end != v.data() + v.size()) return -1;
    return n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(n);
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Judges the reply as soon as its head is complete, so that a refused reply is never read further.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        long status = 0;
        if (sp != std::string_view::npos) std::from_chars(line.data() + sp + 1, line.data() + len, status);
        t->status = status;
        t->content_length = -1;
        t->headers_done = false;
    } else if (starts_with_nocase(line, "content-length:")) {
        t->content_length = parse_length(line.substr(15));
    } else if (line == "\r\n" || line == "\n") {
        if (t->status >= 100 && t->status < 200) return len;  // an interim reply; the final one follows
        if (t->status != 200 || t->content_length > static_cast<long long>(kMaxBody)) {
            t->stop = Transfer::Stop::response;
            return 0;
        }
        t->headers_done = true;
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (t->body.size() + len > kMaxBody) {
        t->stop = Transfer::Stop::too_large;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

}  // namespace

std::string user_agent() {
    return std::string(kProductToken) + "/" + ORV_VERSION + " " + std::string(kFrameworkToken) + " linux/" +
           std::string(env::kArch);
}

struct Client::Impl {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    std::shared_ptr<TransportBinding> transport;  // the test transport settings, when given
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<std::string> Client::get(const std::string& url) {
    CURL* c = impl_->curl;
    Transfer t;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(c);
    if (t.stop == Transfer::Stop::response) return fail("directory response");
    if (t.stop == Transfer::Stop::too_large) return fail("directory too large");
    if (!t.headers_done) return fail("directory transport");
    if (rc != CURLE_OK) return fail("directory body");
    return std::move(t.body);
}

Result<Client> build_client(const ServiceSettings& settings, std::chrono::milliseconds request_limit) {
    curl_library_init();
    auto impl = std::make_unique<Client::Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl) return fail("Directory client: could not create a transfer handle");
    CURL* c = impl->curl;
    const std::string agent = user_agent();
    impl->headers = curl_slist_append(nullptr, "Accept: application/json");
    for (const auto& entry : settings.resolve) impl->resolve = curl_slist_append(impl->resolve, entry.c_str());

    CURLcode rc = CURLE_OK;
    auto set = [&](auto option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_limit.count()));
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_HTTPHEADER, impl->headers);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
    if (impl->resolve) set(CURLOPT_RESOLVE, impl->resolve);
    if (rc == CURLE_OK) {
        auto transport = bind_transport_overrides(c);
        if (!transport) return fail("Directory client: " + transport.error());
        bind_exit_abort(c);
        impl->transport = std::move(*transport);
    }
    if (rc != CURLE_OK) return fail(std::string("Directory client: ") + curl_easy_strerror(rc));
    return Client(std::move(impl));
}

// ---- cache ----

namespace {

// Gives a refresh gate's permit back however the refresh ends.
struct Permit {
    rt::Semaphore* gate;
    ~Permit() { gate->release(); }
};

struct Request {
    Client client;
    std::string url;
};

// rt::spawn_blocking with its initiation named before the co_await: GCC 12 destroys a capturing lambda
// made inside a co_await expression twice.
template <typename F, typename R = std::invoke_result_t<F>>
rt::Task<R> run_blocking(F f) {
    auto& pool = rt::Runtime::global().blocking_pool();
    auto slot = std::make_shared<std::optional<R>>();
    auto init = [&pool, slot, f = std::move(f)](auto handler) mutable {
        rt::asio::post(pool, [slot, f = std::move(f), handler = std::move(handler)]() mutable {
            slot->emplace(f());
            auto ex = rt::asio::get_associated_executor(handler);
            rt::asio::post(ex, std::move(handler));
        });
    };
    co_await rt::asio::async_initiate<decltype(rt::asio::use_awaitable), void()>(std::move(init),
                                                                                 rt::asio::use_awaitable);
    co_return std::move(**slot);
}

rt::Task<Status> fetch_task(std::shared_ptr<Cache> self, ServiceEnvironment env) {
    auto origin = default_web_origin(self->settings(), env);
    if (origin.empty()) co_return fail("directory transport");
    auto client = self->build_client();
    if (!client) co_return fail(client.error());
    auto request = std::make_shared<Request>(std::move(*client), std::string(origin) + std::string(kPath));
    auto job = [request] { return request->client.get(request->url); };
    auto body = co_await run_blocking(std::move(job));
    // A refresh that ran out of time is abandoned: what arrives later is not stored.
    auto state = co_await rt::asio::this_coro::cancellation_state;
    if (state.cancelled() != rt::asio::cancellation_type::none) co_return fail("directory transport");
    if (!body) co_return fail(body.error());
    co_return self->validate_region_directory(*body, env);
}

rt::Task<bool> refresh_task(std::shared_ptr<Cache> self, rt::Semaphore* gate, ServiceEnvironment env) {
    if (!gate->try_acquire()) {
        // Another refresh of this environment runs: wait for it, then read what it stored.
        bool got = co_await gate->acquire();
        if (got) gate->release();
        co_return false;
    }
    Permit permit{gate};
    auto limit = self->limits().refresh;
    auto result = co_await rt::with_timeout(limit, fetch_task(self, env));
    co_return result.has_value() && result->has_value();
}

rt::Task<std::optional<std::string>> resolve_task(std::shared_ptr<Cache> self, std::string host,
                                                  ServiceEnvironment env) {
    auto known = self->trusted_regional_origin(host, env);
    if (known) co_return known;
    if (!native_waf::is_regional_host(host, env, self->settings())) co_return std::nullopt;
    bool refreshed = co_await self->fetch_with_timeout(env);
    (void)refreshed;
    co_return self->trusted_regional_origin(host, env);
}

}  // namespace

Cache::Cache(ServiceSettings settings, Limits limits)
    : settings_(std::move(settings)),
      limits_(limits),
      primary_tenants_(tenant_hosts(settings_, ServiceEnvironment::primary)),
      secondary_tenants_(tenant_hosts(settings_, ServiceEnvironment::secondary)) {}

std::shared_ptr<Cache> Cache::create(ServiceSettings settings, Limits limits) {
    return std::shared_ptr<Cache>(new Cache(std::move(settings), limits));
}

Cache& Cache::global() {
    static const std::shared_ptr<Cache> cache = create(default_service_settings());
    return *cache;
}

std::optional<DirectorySlot>* Cache::slot_of(ServiceEnvironment env) {
    switch (env) {
        case ServiceEnvironment::primary:
            return &primary_;
        case ServiceEnvironment::secondary:
            return &secondary_;
        case ServiceEnvironment::none:
            break;
    }
    return nullptr;
}

const std::optional<DirectorySlot>* Cache::slot_of(ServiceEnvironment env) const {
    return const_cast<Cache*>(this)->slot_of(env);
}

rt::Semaphore* Cache::gate_of(ServiceEnvironment env) {
    switch (env) {
        case ServiceEnvironment::primary:
            return &primary_gate_;
        case ServiceEnvironment::secondary:
            return &secondary_gate_;
        case ServiceEnvironment::none:
            break;
    }
    return nullptr;
}

std::optional<std::string> Cache::trusted_regional_origin(std::string_view host, ServiceEnvironment env) const {
    if (env == ServiceEnvironment::none) return std::nullopt;
    const auto& tenants = env == ServiceEnvironment::primary ? primary_tenants_ : secondary_tenants_;
    if (std::ranges::find(tenants, host) != tenants.end() || contains_host(host, env))
        return "https://" + std::string(host);
    return std::nullopt;
}

bool Cache::contains_host(std::string_view host, ServiceEnvironment env) const {
    const auto* slot = slot_of(env);
    if (!slot) return false;
    std::shared_lock lock(lock_, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return false;
    }
    if (!*slot || std::chrono::steady_clock::now() >= (*slot)->expires_at || (*slot)->hosts.empty()) return false;
    return (*slot)->hosts.contains(std::string(host));
}

std::optional<DirectorySlot> Cache::slot(ServiceEnvironment env) const {
    const auto* s = slot_of(env);
    if (!s) return std::nullopt;
    std::shared_lock lock(lock_);
    return *s;
}

rt::Task<std::optional<std::string>> Cache::resolve_origin(std::string host, ServiceEnvironment env) {
    return resolve_task(shared_from_this(), std::move(host), env);
}

rt::Task<bool> Cache::fetch_with_timeout(ServiceEnvironment env) {
    auto* gate = gate_of(env);
    if (!gate) return []() -> rt::Task<bool> { co_return false; }();
    return refresh_task(shared_from_this(), gate, env);
}

rt::Task<Status> Cache::fetch_directory(ServiceEnvironment env) { return fetch_task(shared_from_this(), env); }

Result<Client> Cache::build_client() const { return region_directory::build_client(settings_, limits_.request); }

Status Cache::validate_region_directory(std::string_view body, ServiceEnvironment env) {
    auto* slot = slot_of(env);
    auto doc = parse_document(body);
    if (!doc) return fail("invalid directory");
    if (!slot || !envelope_ok(*doc, env, settings_)) return fail("invalid directory envelope");
    auto hosts = check_regions(*doc, env, settings_);
    if (!hosts) return fail(hosts.error());
    const auto& tenants = env == ServiceEnvironment::primary ? primary_tenants_ : secondary_tenants_;
    if (!membership_ok(*hosts, tenants)) return fail("invalid directory membership");

    std::unique_lock lock(lock_, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return fail("directory lock");
    }
    if (*slot && (*slot)->revision > doc->revision) return fail("directory revision rollback");
    auto expires = std::chrono::steady_clock::now() + std::chrono::seconds(doc->ttl_seconds);
    *slot = DirectorySlot{std::move(*hosts), doc->revision, expires};
    return {};
}

// ---- process-wide cache ----

rt::Task<bool> fetch_with_timeout(ServiceEnvironment env) { return Cache::global().fetch_with_timeout(env); }

rt::Task<std::optional<std::string>> resolve_origin(std::string host, ServiceEnvironment env) {
    return Cache::global().resolve_origin(std::move(host), env);
}

rt::Task<Status> fetch_directory(ServiceEnvironment env) { return Cache::global().fetch_directory(env); }

Status validate_region_directory(std::string_view body, ServiceEnvironment env) {
    return Cache::global().validate_region_directory(body, env);
}

Result<Client> build_client() { return Cache::global().build_client(); }

bool contains_host(std::string_view host, ServiceEnvironment env) { return Cache::global().contains_host(host, env); }

}  // namespace orv::region_directory
