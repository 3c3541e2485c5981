#include "support/https_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- throwaway certificates ----

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
    Cert x(X509_new());
    check(x != nullptr, "allocation");
    X509_set_version(x.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 24 * 3600);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : x.get();
    add_ext(x.get(), iss, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(x.get(), iss, NID_authority_key_identifier, "keyid:always");
    return x;
}

std::string pem_of(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string san_of(const std::vector<std::string>& names) {
    std::string san;
    for (const auto& n : names) {
        boost::system::error_code ec;
        asio::ip::make_address(n, ec);
        if (!san.empty()) san += ",";
        san += (ec ? "DNS:" : "IP:") + n;
    }
    return san;
}

struct Certificates {
    Key ca_key, leaf_key;
    Cert ca, leaf;
    std::string ca_pem;
};

Certificates make_certificates(const std::vector<std::string>& names) {
    Certificates c;
    c.ca_key = make_key();
    c.ca = make_cert(c.ca_key.get(), "Orv Test CA", nullptr);
    add_ext(c.ca.get(), c.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.ca.get(), c.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    check(X509_sign(c.ca.get(), c.ca_key.get(), EVP_sha256()) > 0, "CA signature");

    c.leaf_key = make_key();
    c.leaf = make_cert(c.leaf_key.get(), names.empty() ? "localhost" : names.front(), c.ca.get());
    add_ext(c.leaf.get(), c.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.leaf.get(), c.ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(c.leaf.get(), c.ca.get(), NID_ext_key_usage, "serverAuth");
    if (!names.empty()) add_ext(c.leaf.get(), c.ca.get(), NID_subject_alt_name, san_of(names));
    check(X509_sign(c.leaf.get(), c.ca_key.get(), EVP_sha256()) > 0, "server signature");
    c.ca_pem = pem_of(c.ca.get());
    return c;
}

}  // namespace

// ---- requests and replies ----

std::string HttpRequest::header(std::string_view name) const {
    auto want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return {};
}

std::string HttpRequest::host() const {
    auto h = header("host");
    if (!h.empty() && h.front() == '[') return h.substr(0, h.find(']') + 1);
    return h.substr(0, h.find(':'));
}

HttpResponse HttpResponse::json(std::string body, unsigned status) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// ---- server ----

struct HttpsServer::Impl {
    TempDir dir;
    std::filesystem::path ca_path;
    Certificates certs;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    mutable std::mutex m;
    HttpHandler handler;
    std::vector<HttpRequest> seen;
    bool stopped = false;

    HttpHandler current_handler() const {
        std::lock_guard l(m);
        return handler;
    }

    HttpRequest record(const http::request<http::string_body>& req) {
        HttpRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = req.body();
        std::lock_guard l(m);
        seen.push_back(r);
        return r;
    }

    static http::response<http::string_body> build(const HttpResponse& out, unsigned version, bool keep_alive) {
        http::response<http::string_body> res{static_cast<http::status>(out.status), version};
        for (const auto& [k, v] : out.headers) res.set(k, v);
        res.body() = out.body;
        res.keep_alive(keep_alive);
        if (out.chunked)
            res.chunked(true);
        else
            res.prepare_payload();
        return res;
    }

    // The head, then only the first `n` bytes of the body.
    static asio::awaitable<void> send_cut(ssl::stream<tcp::socket>& stream, http::response<http::string_body>& res,
                                          std::size_t n) {
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(stream, sr, asio::use_awaitable);
        std::string_view body = res.body();
        co_await asio::async_write(stream, asio::buffer(body.data(), std::min(n, body.size())),
                                   asio::use_awaitable);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            ssl::stream<tcp::socket> stream(std::move(socket), tls);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(64 * 1024 * 1024);
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                auto req = parser.release();
                auto request = record(req);
                auto handle = current_handler();
                HttpResponse out = handle ? handle(request) : HttpResponse{.status = 404};
                if (out.delay.count() > 0) {
                    asio::steady_timer timer(stream.get_executor(), out.delay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                auto res = build(out, req.version(), req.keep_alive());
                if (out.cut_body_at) {
                    co_await send_cut(stream, res, *out.cut_body_at);
                    break;
                }
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!req.keep_alive()) break;
            }
            boost::system::error_code ec;
            stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        } catch (const std::exception&) {
            // The client went away or spoke nonsense; the connection simply ends.
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpsServer::HttpsServer(HttpHandler handler, std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.handler = std::move(handler);
    s.certs = make_certificates(names);
    s.ca_path = s.dir / "ca.pem";
    write_file(s.ca_path, s.certs.ca_pem);

    check(SSL_CTX_use_certificate(s.tls.native_handle(), s.certs.leaf.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(s.tls.native_handle(), s.certs.leaf_key.get()) == 1, "server key");

    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen();
    s.port = s.acceptor.local_endpoint().port();
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) s.threads.emplace_back([&s] { s.io.run(); });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
    auto& s = *impl_;
    {
        std::lock_guard l(s.m);
        if (s.stopped) return;
        s.stopped = true;
    }
    asio::post(s.io, [&s] {
        boost::system::error_code ec;
        s.acceptor.close(ec);
    });
    s.io.stop();
    for (auto& t : s.threads)
        if (t.joinable()) t.join();
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::origin(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(impl_->port);
}

const std::string& HttpsServer::ca_pem() const { return impl_->certs.ca_pem; }
const std::filesystem::path& HttpsServer::ca_file() const { return impl_->ca_path; }

void HttpsServer::set_handler(HttpHandler handler) {
    std::lock_guard l(impl_->m);
    impl_->handler = std::move(handler);
}

std::vector<HttpRequest> HttpsServer::requests() const {
    std::lock_guard l(impl_->m);
    return impl_->seen;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard l(impl_->m);
    return impl_->seen.size();
}

void HttpsServer::clear_requests() {
    std::lock_guard l(impl_->m);
    impl_->seen.clear();
}

}  // namespace orv::testing
