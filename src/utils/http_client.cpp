#include "utils/http_client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include "utils/http_client_detail.hpp"

namespace orv {

using http_detail::append;
using http_detail::Slist;

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;

// The transfer handles between their transfers. A handle keeps its open connections, so a request takes the
// one that finished last, whose connection to the same service most likely still stands, whichever thread it
// runs on: a handle per thread would open a new connection, and shake hands again, on each thread's first
// request. A handle serves one transfer at a time; more are made while more run at once.
class EasyPool {
public:
    Easy take() {
        {
            std::lock_guard l(m_);
            if (!idle_.empty()) {
                Easy easy = std::move(idle_.back());
                idle_.pop_back();
                return easy;
            }
        }
        curl_library_init();
        return Easy(curl_easy_init());
    }

    void give(Easy easy) {
        if (!easy) return;
        std::lock_guard l(m_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(easy));
    }

private:
    // Beyond this many idle handles (and their connections), one handed back is closed.
    static constexpr std::size_t kMaxIdle = 8;
    std::mutex m_;
    std::vector<Easy> idle_;
};

// Never destroyed: a transfer still running on another thread at exit hands its handle back to it.
EasyPool& easy_pool() {
    static auto* pool = new EasyPool;
    return *pool;
}

// A handle taken from the pool for one transfer, handed back when it ends.
class PooledEasy {
public:
    PooledEasy() : easy_(easy_pool().take()) {}
    PooledEasy(const PooledEasy&) = delete;
    PooledEasy& operator=(const PooledEasy&) = delete;
    // Handed back without the options of its transfer, which point at that transfer's own buffers.
    ~PooledEasy() {
        if (easy_) curl_easy_reset(easy_.get());
        easy_pool().give(std::move(easy_));
    }
    CURL* get() const { return easy_.get(); }

private:
    Easy easy_;
};

// The trusted certificates of the client's transfers: the bundle and directory libcurl would read by default,
// with the extra CA's certificates when one is set, read once for the process. libcurl keeps a parsed bundle
// per transfer handle, and so per thread here: each thread's first HTTPS request would read the whole bundle
// again, which takes tens of milliseconds.
class CaStores {
public:
    // The store for `extra_pem` (empty: the system's certificates alone), or null when the system's cannot be
    // read (libcurl then reads them itself and reports what fails).
    X509_STORE* get(CURL* c, const std::string& extra_pem) {
        std::lock_guard l(m_);
        auto it = stores_.find(extra_pem);
        if (it != stores_.end()) return it->second;
        X509_STORE* store = build(c, extra_pem);
        if (store) stores_.emplace(extra_pem, store);
        return store;
    }

private:
    static X509_STORE* build(CURL* c, const std::string& extra_pem) {
        char* file = nullptr;
        char* dir = nullptr;
        curl_easy_getinfo(c, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(c, CURLINFO_CAPATH, &dir);
        if (!file && !dir) return nullptr;
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        const bool loaded =
            (!file || X509_STORE_load_file(store, file) == 1) && (!dir || X509_STORE_load_path(store, dir) == 1);
        // What libcurl sets on a store it fills itself.
        if (!loaded || X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
        BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
        if (!bio) {
            X509_STORE_free(store);
            return nullptr;
        }
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        BIO_free(bio);
        return store;
    }

    std::mutex m_;
    // Kept for the life of the process, as libcurl's own would be for the life of its handles.
    std::map<std::string, X509_STORE*> stores_;
};

// Never destroyed: a transfer still running when the process ends holds a store in its TLS context.
CaStores& ca_stores() {
    static auto* stores = new CaStores;
    return *stores;
}

CURLcode use_ca_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct Transfer {
    http::Reply reply;
    bool head_done = false;
    bool too_large = false;
    std::size_t max_body = 0;
    bool keep_body = true;
    std::uint64_t received = 0;
    const std::function<void(std::uint16_t, const http::Headers&, std::string_view)>* on_piece = nullptr;
};

// Whether the reply's head declares a body longer than `limit`.
bool declares_more_than(const http::Headers& head, std::size_t limit) {
    auto v = http::header(head, "Content-Length");
    if (!v || v->empty()) return false;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    return ec == std::errc::result_out_of_range || (ec == std::errc() && n > limit);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim reply's head, or the final one.
        t->reply.headers.clear();
        t->reply.status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            unsigned status = 0;
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
            t->reply.status = static_cast<std::uint16_t>(status);
        }
        return len;
    }
    if (line.empty()) {
        if (t->reply.status >= 200 || t->reply.status < 100) t->head_done = true;
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->reply.headers.emplace_back(std::string(name), std::string(value));
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (t->max_body != 0 &&
        (t->received + len > t->max_body || (t->received == 0 && declares_more_than(t->reply.headers, t->max_body)))) {
        t->too_large = true;
        return 0;
    }
    t->received += len;
    if (t->keep_body) t->reply.body.append(data, len);
    if (t->on_piece && *t->on_piece) (*t->on_piece)(t->reply.status, t->reply.headers, std::string_view(data, len));
    return len;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location value points to from `base`; empty when either does not parse.
std::string resolve_location(const std::string& base, const std::string& location) {
    auto b = boost::urls::parse_uri(base);
    auto r = boost::urls::parse_uri_reference(location);
    if (!b || !r) return {};
    boost::urls::url dest;
    auto ok = boost::urls::resolve(*b, *r, dest);
    if (!ok) return {};
    return std::string(dest.buffer());
}

}  // namespace

struct HttpClient::Share {
    CURLSH* sh = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ~Share() {
        if (sh) curl_share_cleanup(sh);
    }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    (*locks)[static_cast<std::size_t>(data) % locks->size()].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    (*locks)[static_cast<std::size_t>(data) % locks->size()].unlock();
}

}  // namespace

void curl_library_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::build(Options options) {
    if (!http::is_valid_header_value(options.user_agent)) return fail("invalid user agent");
    auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
    if (client->options_.cookie_store) {
        curl_library_init();
        client->share_ = std::make_unique<Share>();
        client->share_->sh = curl_share_init();
        if (!client->share_->sh) return fail("could not create a cookie store");
        auto* locks = &client->share_->locks;
        if (curl_share_setopt(client->share_->sh, CURLSHOPT_LOCKFUNC, share_lock) != CURLSHE_OK ||
            curl_share_setopt(client->share_->sh, CURLSHOPT_UNLOCKFUNC, share_unlock) != CURLSHE_OK ||
            curl_share_setopt(client->share_->sh, CURLSHOPT_USERDATA, locks) != CURLSHE_OK ||
            curl_share_setopt(client->share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
            return fail("could not set up the cookie store");
    }
    return client;
}

namespace {

struct Hop {
    std::string method;
    std::string url;
    http::Headers headers;
    std::optional<std::string> body;
};

Result<http::Reply> perform_hop(const HttpClient::Options& options, CURLSH* share, const Hop& hop,
                                std::optional<std::chrono::milliseconds> limit, const http::Request& request) {
    // A reused transfer handle keeps its connections.
    PooledEasy easy;
    CURL* c = easy.get();
    if (c == nullptr) return fail("could not create a transfer handle");
    curl_easy_reset(c);
    Transfer t;
    t.max_body = request.max_body;
    t.keep_body = request.keep_body;
    t.on_piece = &request.on_body_piece;
    char errbuf[CURL_ERROR_SIZE] = {0};

    Slist headers;
    for (const auto& [k, v] : hop.headers)
        if (!append(headers, v.empty() ? k + ";" : k + ": " + v)) return fail("could not build the request headers");
    // libcurl adds "Expect: 100-continue" to larger bodies; the service never asks for it.
    if (hop.body && !http::header(hop.headers, "Expect") && !append(headers, "Expect:"))
        return fail("could not build the request headers");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.identity_encoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    auto transport = bind_transport_overrides(c);
    if (!transport) return fail(transport.error());
    static const std::string no_extra_ca;
    if (X509_STORE* store = ca_stores().get(c, *transport ? (*transport)->extra_ca : no_extra_ca)) {
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        // libcurl's own cache would put the first store it met back into every later connection of the handle.
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_ca_store);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store);
    }
    bind_exit_abort(c);
    if (share) {
        curl_easy_setopt(c, CURLOPT_SHARE, share);
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    }
    if (limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit->count())));

    if (hop.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
    } else if (hop.method == "POST" || hop.method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    // The handle outlives this client's cookie store: let go of it now.
    if (share) curl_easy_setopt(c, CURLOPT_SHARE, nullptr);
    std::string error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!t.head_done) {
        if (rc == CURLE_OK) error = "the reply ended before its head was complete";
        return fail(error);
    }
    t.reply.url = hop.url;
    if (t.too_large)
        t.reply.body_error = "body too large";
    else if (rc != CURLE_OK)
        t.reply.body_error = error;
    return std::move(t.reply);
}

}  // namespace

Result<http::Reply> HttpClient::send_blocking(const http::Request& request) const {
    using clock = std::chrono::steady_clock;
    auto limit = request.timeout ? request.timeout : options_.timeout;
    auto deadline = limit ? std::optional(clock::now() + *limit) : std::nullopt;
    std::vector<std::string> chain{request.url};
    Hop hop{request.method, request.url, request.headers, request.body};
    CURLSH* share = share_ ? share_->sh : nullptr;
    for (;;) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (left->count() <= 0) return fail("operation timed out");
        }
        auto reply = perform_hop(options_, share, hop, left, request);
        if (!reply) return reply;
        if (!is_redirect(reply->status)) return reply;
        auto location = http::header(reply->headers, "Location");
        if (!location) return reply;
        std::string target = resolve_location(hop.url, *location);
        if (target.empty()) return reply;
        if (options_.redirects) {
            auto decision = options_.redirects(chain, target);
            if (decision.action == http::RedirectAction::Fail) return fail(decision.error);
            if (decision.action == http::RedirectAction::Stop) return reply;
        } else if (chain.size() >= 10) {
            return fail("too many redirects");
        }
        // The next hop: 303 (and 301/302 after a POST) becomes a GET without a body.
        if (reply->status == 303 || ((reply->status == 301 || reply->status == 302) && hop.method == "POST")) {
            if (hop.method != "HEAD") hop.method = "GET";
            hop.body.reset();
            http::remove_header(hop.headers, "Content-Type");
            http::remove_header(hop.headers, "Content-Length");
        }
        // Credentials never follow a redirect to another origin.
        if (http::origin_of(target) != http::origin_of(hop.url)) {
            for (auto name : {"Cookie", "Authorization", "Proxy-Authorization", "x-orvantix-native-pass"})
                http::remove_header(hop.headers, name);
        }
        hop.url = target;
        chain.push_back(target);
    }
}

namespace {

rt::Task<Result<http::Reply>> send_task(std::shared_ptr<const HttpClient> self, http::Request request) {
    auto work = [self, request = std::move(request)] { return self->send_blocking(request); };
    auto reply = co_await rt::spawn_blocking(std::move(work));
    co_return reply;
}

}  // namespace

rt::Task<Result<http::Reply>> HttpClient::send(http::Request request) const {
    return send_task(shared_from_this(), std::move(request));
}

}  // namespace orv
