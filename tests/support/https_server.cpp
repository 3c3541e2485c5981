/*
 * Answers HTTPS requests on a loopback port with one coroutine per connection, all run by two
 * threads on one io_context. The constructor prepares the certificate and the listening socket
 * before it starts the threads; an accepted socket then goes through handshake, read, record,
 * handler and reply, repeating while the connection is kept alive. The test's thread and the I/O
 * threads share the handler, the recorded requests and the reply count under one mutex. Stopping
 * ends the context and joins the threads.
 */
#include "support/https_server.hpp"

#include "certs.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace

// ---- requests and replies ----

std::string HttpRequest::header(std::string_view name) const {
    auto want = orv::text::ascii_lower(name);
    // The first match wins when a header was sent more than once.
    for (const auto& [k, v] : headers)
        if (orv::text::ascii_lower(k) == want) return v;
    return {};
}

std::string HttpRequest::host() const {
    auto h = header("host");
    // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:8443" gives
    // "[::1]", while "localhost:8443" is cut at its colon below. Without a colon, find gives npos
    // and the whole value is kept.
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
    std::string ca_pem;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    // Guards handler, seen, replies and stopped; the port and the CA fields are set before the
    // threads start and only read afterwards.
    mutable std::mutex m;
    HttpHandler handler;
    std::vector<HttpRequest> seen;
    std::size_t replies = 0;
    mutable std::condition_variable replied;
    bool stopped = false;

    void count_reply() {
        {
            std::lock_guard l(m);
            ++replies;
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        replied.notify_all();
    }

    // Returns a copy so that the handler runs without the mutex held: it may call requests() or
    // set_handler() without deadlock, and a replacement takes effect from the next request.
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
        // Locked only once the copy is complete, which keeps the other connection's thread from
        // waiting on it.
        std::lock_guard l(m);
        seen.push_back(r);
        return r;
    }

    static http::response<http::string_body> build(const HttpResponse& out, unsigned version, bool keep_alive) {
        http::response<http::string_body> res{static_cast<http::status>(out.status), version};
        // set() replaces a field of the same name, so of two equal names in the reply the later
        // value is sent.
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
        // The head has already announced the full length: with a 10-byte body and n = 4 the client
        // is promised 10 bytes and gets 4. The min keeps an n beyond the body from reading past
        // its end.
        co_await asio::async_write(stream, asio::buffer(body.data(), std::min(n, body.size())), asio::use_awaitable);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            ssl::stream<tcp::socket> stream(std::move(socket), tls);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            // Lives across the loop because a read may take in bytes of the next request; the
            // parser, in contrast, serves one message and is made anew.
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request_parser<http::string_body> parser;
                // A body over 64 MiB makes the read throw, which ends the connection without a
                // reply.
                parser.body_limit(64 * 1024 * 1024);
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                auto req = parser.release();
                auto request = record(req);
                auto handle = current_handler();
                // Runs on an I/O thread, and two connections can be here at the same time, so
                // state a handler shares needs its own locking. With no handler set the reply is a
                // 404.
                HttpResponse out = handle ? handle(request) : HttpResponse{.status = 404};
                if (out.delay.count() > 0) {
                    // The timer suspends this coroutine only, leaving the thread free for other
                    // connections.
                    asio::steady_timer timer(stream.get_executor(), out.delay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                auto res = build(out, req.version(), req.keep_alive());
                if (out.cut_body_at) {
                    co_await send_cut(stream, res, *out.cut_body_at);
                    // Leaves before count_reply(), so a cut reply never counts for
                    // wait_for_replies().
                    break;
                }
                co_await http::async_write(stream, res, asio::use_awaitable);
                count_reply();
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
            // as_tuple hands an error back as a value instead of throwing; an error ends the loop
            // and no more connections are accepted.
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpsServer::HttpsServer(HttpHandler handler, std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.handler = std::move(handler);
    // A throwaway CA in the test's own folder and a server certificate for the given names, made the way
    // the stand-in service makes its own.
    auto identity =
        devservice::make_identity(s.dir.path(), names.empty() ? std::vector<std::string>{"localhost"} : names);
    s.ca_path = identity.ca_file;
    s.ca_pem = read_file(s.ca_path);
    s.tls.use_certificate_chain(asio::buffer(identity.cert_pem));
    s.tls.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);

    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen();
    // Binding to port 0 let the system choose, so the real number is known only now.
    s.port = s.acceptor.local_endpoint().port();
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    // Started last: everything the coroutines use is in place, and the pending accept keeps run()
    // from returning for lack of work.
    for (int i = 0; i < 2; ++i) s.threads.emplace_back([&s] { s.io.run(); });
}

HttpsServer::~HttpsServer() { stop(); }

// Must not be called from a handler, since an I/O thread would then join itself. The stopped flag
// makes the destructor's call after an explicit stop do nothing.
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
    // Makes run() return without waiting for pending work, so a delayed reply is dropped; a
    // handler already running finishes before its thread can be joined.
    s.io.stop();
    for (auto& t : s.threads)
        if (t.joinable()) t.join();
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::origin(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(impl_->port);
}

const std::string& HttpsServer::ca_pem() const { return impl_->ca_pem; }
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

bool HttpsServer::wait_for_replies(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(impl_->m);
    // The count runs from the server's start and clear_requests() leaves it alone: after three
    // replies and a clear, waiting for one returns true at once.
    return impl_->replied.wait_for(l, limit, [&] { return impl_->replies >= n; });
}

void HttpsServer::clear_requests() {
    std::lock_guard l(impl_->m);
    impl_->seen.clear();
}

}  // namespace orv::testing
