// The settings a transfer handle is bound to beside its request: the test runs' transport overrides (where
// connections really go, one extra certificate authority), the address a browser must open under them, whether
// a URL lands on this machine, and the abort of every transfer at the program's exit.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/exit_steps.hpp"
#include "core/text.hpp"
#include "env/api_origin.hpp"
#include "utils/http_client.hpp"
#include "utils/http_client_detail.hpp"

namespace orv {

namespace {

std::mutex g_overrides_m;
std::optional<TransportOverrides> g_overrides;
std::string g_extra_ca_pem;  // the contents of extra_ca_file

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TransportOverrides from_env() {
    TransportOverrides o;
    if (const char* v = std::getenv("ORVTERMINAL_TEST_CONNECT_TO"); v && *v) {
        std::string_view rest(v);
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = rest.substr(0, comma);
            if (!item.empty()) o.connect_to.emplace_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (const char* v = std::getenv("ORVTERMINAL_TEST_CA_FILE"); v && *v) o.extra_ca_file = v;
    return o;
}

// Both under g_overrides_m.
const TransportOverrides& current_overrides() {
    if (!g_overrides) {
        g_overrides = from_env();
        g_extra_ca_pem = g_overrides->extra_ca_file.empty() ? std::string() : read_whole(g_overrides->extra_ca_file);
    }
    return *g_overrides;
}

}  // namespace

TransportOverrides transport_overrides() {
    std::lock_guard l(g_overrides_m);
    return current_overrides();
}

void set_transport_overrides(TransportOverrides overrides) {
    std::lock_guard l(g_overrides_m);
    g_extra_ca_pem = overrides.extra_ca_file.empty() ? std::string() : read_whole(overrides.extra_ca_file);
    g_overrides = std::move(overrides);
}

namespace {

struct ConnectTarget {
    std::string host, port, to_host, to_port;
};

// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; a host may be written in brackets (an IPv6 address).
std::optional<ConnectTarget> parse_connect_to(std::string_view entry) {
    auto field = [&entry]() -> std::optional<std::string> {
        std::size_t end = 0;
        if (entry.starts_with('[')) {
            end = entry.find(']');
            if (end == std::string_view::npos) return std::nullopt;
            ++end;
        } else {
            end = entry.find(':');
        }
        if (end == std::string_view::npos || end >= entry.size() || entry[end] != ':') return std::nullopt;
        std::string out(entry.substr(0, end));
        entry.remove_prefix(end + 1);
        return out;
    };
    auto host = field();
    auto port = host ? field() : std::nullopt;
    auto to_host = port ? field() : std::nullopt;
    if (!to_host || entry.empty() || entry.find(':') != std::string_view::npos) return std::nullopt;
    return ConnectTarget{*host, *port, *to_host, std::string(entry)};
}

}  // namespace

std::string browser_address(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return url;
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return url;
    std::string host(std::string_view(parsed->encoded_host()));
    std::string port = parsed->has_port() && !parsed->port().empty()
                           ? std::string(parsed->port())
                           : std::string(scheme == boost::urls::scheme::https ? "443" : "80");
    for (const auto& entry : transport_overrides().connect_to) {
        auto target = parse_connect_to(entry);
        if (!target || (!target->host.empty() && target->host != host) ||
            (!target->port.empty() && target->port != port))
            continue;
        auto to_host = target->to_host.empty() ? host : target->to_host;
        return api_origin::endpoint_url(url, std::string(parsed->scheme()) + "://" + to_host + ":" + target->to_port);
    }
    return url;
}

bool self_approved_sign_in() {
    const char* v = std::getenv("ORVTERMINAL_TEST_APPROVE_SIGNIN");
    return v && std::string_view(v) == "1" && !transport_overrides().connect_to.empty();
}

namespace {

// The host of an absolute URL as written, in small letters (IPv6 with its brackets); empty when there is none.
// Read by hand: the URL parser takes "127.0.0.1.example.com" for the address 127.0.0.1.
std::string written_host(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        return close == std::string_view::npos ? std::string() : text::ascii_lower(authority.substr(0, close + 1));
    }
    return text::ascii_lower(authority.substr(0, authority.find(':')));
}

// 127.a.b.c in plain dotted decimal.
bool is_loopback_v4(std::string_view host) {
    int parts = 0;
    while (!host.empty()) {
        auto dot = host.find('.');
        auto part = host.substr(0, dot);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255)
            return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
        if (host.empty()) return false;
    }
    return parts == 4;
}

}  // namespace

bool names_loopback(const std::string& url) {
    const auto host = written_host(url);
    return host == "localhost" || host == "[::1]" || is_loopback_v4(host);
}

bool reaches_loopback(const std::string& url) { return names_loopback(browser_address(url)); }

namespace {

// Adds the extra CA's certificates to the connection's store, beside the system ones.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* pem_ptr) {
    const auto* pem = static_cast<const std::string*>(pem_ptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    BIO_free(bio);
    return CURLE_OK;
}

std::atomic<bool> g_exiting{false};

int abort_when_exiting(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_exiting.load() ? 1 : 0; }

}  // namespace

void bind_exit_abort(void* curl_handle) {
    static std::once_flag added;
    std::call_once(added, [] { add_exit_step(abort_transfers_for_exit); });
    CURL* c = static_cast<CURL*>(curl_handle);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_when_exiting);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

void abort_transfers_for_exit() { g_exiting.store(true); }

Result<std::shared_ptr<TransportBinding>> bind_transport_overrides(void* curl_handle) {
    CURL* c = static_cast<CURL*>(curl_handle);
    auto binding = std::make_shared<TransportBinding>();
    TransportOverrides overrides;
    {
        std::lock_guard l(g_overrides_m);
        overrides = current_overrides();
        binding->extra_ca = g_extra_ca_pem;
    }
    for (const auto& entry : overrides.connect_to)
        if (!http_detail::append(binding->connect_to, entry)) return fail("could not build the connection settings");
    if (binding->connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, binding->connect_to.get());
    if (!binding->extra_ca.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &binding->extra_ca);
    }
    if (!binding->connect_to && binding->extra_ca.empty()) return std::shared_ptr<TransportBinding>();
    return binding;
}

}  // namespace orv
