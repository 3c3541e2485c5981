/*
 * Serves HTTP/1 with optional TLS, and WebSockets on plain connections, using Asio coroutines on a
 * small thread pool. The accept loop gives each connection its own strand and starts serve, which
 * runs exchange: read a request, copy it into a Request, call the handler and write the Response,
 * until keep-alive ends. An answer that asks for it is sent slowly by trickle, and an upgrade
 * request moves the socket into a WsConnection that stays in its read loop until the end. Handlers
 * may run on several threads at once for different connections, so state they share needs its own
 * locking. The upgrade handler has to be set before run, since connections read it without a lock.
 */
#include "http_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

namespace devservice {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter because tolower is undefined for negative char values, which bytes above
    // 127 can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns the digit's value, or -1 for anything else, which url_decode uses to recognise a
// malformed escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies everything, so the handler's view stays valid after the parsed request is moved into the
// WebSocket handshake. A repeated header stays as separate entries.
Request to_request(const http::request<http::string_body>& req) {
    Request in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.body = req.body();
    return in;
}

// A WebSocket over a plain socket whose executor is a strand: the read loop, the writes and every call that
// arrives from another thread run on that strand.
class WsConnection : public WebSocket, public std::enable_shared_from_this<WsConnection> {
public:
    // The timer takes its executor from ws_, so ws_ has to remain declared before it; its
    // callbacks then run on the connection's strand.
    explicit WsConnection(tcp::socket socket) : ws_(std::move(socket)), first_timer_(ws_.get_executor()) {
        ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
        ws_.read_message_max(kMaxMessage);
    }

    // May be called from any thread. The bytes are counted at once, before the post, so
    // queued_bytes also shows the caller data the strand hasn't picked up yet.
    void send(std::string data, bool binary) override {
        queued_ += data.size();
        asio::post(ws_.get_executor(), [self = shared_from_this(), data = std::move(data), binary]() mutable {
            // Data that arrives after the close was requested is discarded, and its size is taken
            // back so the count returns to zero.
            if (self->ended_ || self->closing_) {
                self->queued_ -= data.size();
                return;
            }
            self->out_.push_back({std::move(data), binary});
            // If a write is running, its completion handler picks this frame up; starting another
            // here would overlap two writes, which Beast forbids.
            if (!self->writing_) self->write_next();
        });
    }

    void close(std::uint16_t code, std::string reason) override {
        asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
            // Only the first close counts; later codes and reasons are ignored.
            if (self->ended_ || self->closing_) return;
            self->closing_ = true;
            self->close_reason_.code = code;
            self->close_reason_.reason = reason;
            // Frames queued before the close still go out first, since write_next sends the close
            // only once the queue is empty.
            if (!self->writing_) self->write_next();
        });
    }

    std::size_t queued_bytes() const override { return queued_; }

    tcp::socket& socket() { return ws_.next_layer(); }

    // Completes the handshake for `req`, then reads until the peer or `close` ends the connection.
    asio::awaitable<void> run(http::request<http::string_body> req, WebSocketCallbacks callbacks) {
        // Keeps the object alive while this coroutine runs, even if the handler has dropped its
        // pointer.
        auto self = shared_from_this();
        boost::system::error_code ec;
        co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            // Frames given before the handshake was done go out now.
            open_ = true;
            if (!writing_) write_next();
            if (callbacks.first_message_within.count() > 0) wait_for_first(callbacks.first_message_within);
            for (;;) {
                // A fresh buffer for each message, so one message's bytes never run into the next.
                boost::beast::flat_buffer buffer;
                co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
                // Any read error ends the loop: the peer's close, a lost connection, a timeout or
                // a message over the size limit.
                if (ec) break;
                // Any message counts as the first one; cancelling again on later messages does
                // nothing.
                first_timer_.cancel();
                if (callbacks.message)
                    callbacks.message(boost::beast::buffers_to_string(buffer.data()), ws_.got_binary());
            }
        }
        // Also reached when the handshake fails, so the closed callback runs then too. Setting
        // ended_ first makes later sends and closes do nothing.
        ended_ = true;
        first_timer_.cancel();
        // A write still in flight keeps its frame (and the connection) until it completes.
        if (!writing_) drop_queue();
        if (callbacks.closed) callbacks.closed();
    }

private:
    // The limit for one incoming message: 1,048,576 bytes.
    static constexpr std::size_t kMaxMessage = 1 << 20;
    static constexpr std::uint16_t kSilent = 4400;

    struct Frame {
        std::string data;
        bool binary = false;
    };

    void wait_for_first(std::chrono::milliseconds limit) {
        first_timer_.expires_after(limit);
        first_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // Cancelling the timer also calls this handler, but with an error, so only a real
            // expiry closes the connection.
            if (!ec) self->close(kSilent, "nothing said in time");
        });
    }

    void drop_queue() {
        for (const auto& f : out_) queued_ -= f.data.size();
        out_.clear();
    }

    // Starts the next write, or the close frame once the queue is empty. Callers on the strand
    // must have seen writing_ false, as it doesn't check that itself. Before the handshake it does
    // nothing, and run calls it again once the connection is open.
    void write_next() {
        if (ended_ || !open_) return;
        if (out_.empty()) {
            if (!closing_ || close_sent_) return;
            close_sent_ = true;
            writing_ = true;
            ws_.async_close(close_reason_,
                            [self = shared_from_this()](boost::system::error_code) { self->writing_ = false; });
            return;
        }
        writing_ = true;
        ws_.binary(out_.front().binary);
        // The buffer points into the front frame, which must stay in the queue until the
        // completion handler removes it.
        ws_.async_write(asio::buffer(out_.front().data),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->writing_ = false;
                            // The connection ended while this write was in flight and run left the
                            // queue alone, so it is emptied here.
                            if (self->ended_) return self->drop_queue();
                            self->queued_ -= self->out_.front().data.size();
                            self->out_.pop_front();
                            if (!ec) self->write_next();
                        });
    }

    websocket::stream<tcp::socket> ws_;
    asio::steady_timer first_timer_;
    // A deque because push_back leaves references to its elements valid; the frame being written
    // must not move when another is queued.
    std::deque<Frame> out_;
    // Atomic because send adds to it and queued_bytes reads it on the caller's thread, while the
    // strand subtracts. The flags below are touched only on the strand.
    std::atomic<std::size_t> queued_{0};
    websocket::close_reason close_reason_;
    bool open_ = false, writing_ = false, closing_ = false, close_sent_ = false, ended_ = false;
};

}  // namespace

// Decodes form style: "a%20b+c" gives "a b c", and "%41" is 4 * 16 + 1 = 65, the letter A. An
// incomplete or invalid escape such as "100%" or "%zz" is kept as it stands.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            out.push_back(' ');
        else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The name matches without regard to case and the first match wins. A missing header and an empty
// one both give an empty string.
std::string Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

// Drops the port: "dev.test:8443" gives "dev.test". Without a colon, find returns npos and the
// whole value is kept.
std::string Request::host() const {
    auto h = header("host");
    return h.substr(0, h.find(':'));
}

std::string Request::path() const { return target.substr(0, target.find('?')); }

// Tells a key without a value from an absent one, which query can't: for "/x?debug", query gives
// an empty string and this gives true.
bool Request::has_query(std::string_view key) const {
    auto q = target.find('?');
    if (q == std::string::npos) return false;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        if (url_decode(pair.substr(0, pair.find('='))) == key) return true;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return false;
}

// Returns the decoded value of the first matching key: for "/x?a=1&b=x%20y", "b" gives "x y".
// Pairs are split before decoding, so an encoded "&" or "=" inside a value doesn't cut it.
std::string Request::query(std::string_view key) const {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (url_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

std::string Request::cookie(std::string_view name) const {
    // Including the "=" keeps "sid" from matching a cookie named "sid2". Cookie names compare with
    // case, and the value is returned undecoded.
    std::string want = std::string(name) + "=";
    for (const auto& [k, v] : headers) {
        if (!iequals(k, "cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            auto piece = rest.substr(0, semi);
            while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            if (piece.starts_with(want)) return std::string(piece.substr(want.size()));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return {};
}

Response Response::json(std::string body, unsigned status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// Everything the connection coroutines use lives here, so it has to outlive run.
struct HttpServer::Impl {
    asio::io_context io;
    std::optional<ssl::context> tls;  // none: plain HTTP
    tcp::acceptor acceptor{io};
    Handler handler;
    UpgradeHandler upgrade;
    int threads = 4;
    std::uint16_t port = 0;

    // Sends the head, then the body piece by piece with a pause after each; the connection closes afterwards.
    template <typename Stream>
    asio::awaitable<void> trickle(Stream& stream, const Response& out, unsigned version) {
        http::response<http::empty_body> head{static_cast<http::status>(out.status), version};
        // insert keeps repeated names, so an answer can carry several Set-Cookie headers; set
        // would keep just the last.
        for (const auto& [k, v] : out.headers) head.insert(k, v);
        // An endless body has no length to announce; the client learns of its end when the
        // connection closes.
        if (!out.endless) head.content_length(out.body.size());
        head.keep_alive(false);
        http::response_serializer<http::empty_body> sr{head};
        co_await http::async_write_header(stream, sr, asio::use_awaitable);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Repeats the body until a write fails, which throws out of the coroutine when the peer
        // goes away. An empty body skips the loop, so it can't spin without sending.
        while (out.endless && !out.body.empty()) {
            co_await asio::async_write(stream, asio::buffer(out.body), asio::use_awaitable);
            if (out.trickle_delay_ms > 0) {
                pause.expires_after(std::chrono::milliseconds(out.trickle_delay_ms));
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        // A 10-byte body in pieces of 4 goes out as 4, 4 and 2. The step can't be zero here:
        // exchange lets a zero size through only for endless answers, which don't reach this loop
        // with a body.
        for (std::size_t off = 0; off < out.body.size(); off += out.trickle_bytes) {
            auto n = std::min(out.trickle_bytes, out.body.size() - off);
            co_await asio::async_write(stream, asio::buffer(out.body.data() + off, n), asio::use_awaitable);
            pause.expires_after(std::chrono::milliseconds(out.trickle_delay_ms));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    // Answers requests on one connection until the peer stops keeping it alive.
    template <typename Stream>
    asio::awaitable<void> exchange(Stream& stream) {
        // Outlives the single request because a read may already have taken in the start of the
        // next one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser handles one message, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            // A body over 8 MiB makes the read throw, which ends the connection without calling
            // the handler.
            parser.body_limit(8 * 1024 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto req = parser.release();
            Request in = to_request(req);
            boost::system::error_code peer_ec;
            auto peer = boost::beast::get_lowest_layer(stream).remote_endpoint(peer_ec);
            // If the peer has already gone the lookup fails and client_address keeps its default.
            if (!peer_ec) in.client_address = peer.address().to_string();
            // Upgrades exist only on plain connections: WsConnection wraps a tcp::socket, and this
            // branch wouldn't compile for a TLS stream.
            if constexpr (std::is_same_v<Stream, tcp::socket>) {
                if (upgrade && websocket::is_upgrade(req)) {
                    co_await take_upgrade(stream, std::move(req), in);
                    co_return;
                }
            }
            Response out;
            // An exception costs only this request: the client gets a fixed 500 body without the
            // exception's text, and the connection can go on.
            try {
                out = handler(in);
            } catch (const std::exception& e) {
                out = Response::json(std::string("{\"status\":500,\"message\":\"") + "internal error" + "\"}", 500);
            }
            if ((out.trickle_bytes > 0 && out.trickle_delay_ms > 0) || out.endless) {
                co_await trickle(stream, out, req.version());
                break;
            }
            http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
            for (const auto& [k, v] : out.headers) res.insert(k, v);
            res.body() = out.body;
            res.keep_alive(req.keep_alive());
            // Sets the length headers from the body, so it has to follow the assignment of the
            // body.
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!req.keep_alive()) break;
        }
    }

    // Hands the connection to a WebSocket when the handler takes it, else answers with its refusal and closes.
    asio::awaitable<void> take_upgrade(tcp::socket& socket, http::request<http::string_body> req, const Request& in) {
        // The socket moves in before the handler is asked, because the handler receives the
        // connection and may already send on it. Such frames wait in the queue until the handshake
        // is done.
        auto ws = std::make_shared<WsConnection>(std::move(socket));
        std::variant<WebSocketCallbacks, Response> decision;
        try {
            decision = upgrade(in, ws);
        } catch (const std::exception&) {
            decision = Response::json(R"({"status":500,"message":"internal error"})", 500);
        }
        if (auto* callbacks = std::get_if<WebSocketCallbacks>(&decision)) {
            co_await ws->run(std::move(req), std::move(*callbacks));
            co_return;
        }
        // Refused: a plain answer on the connection's socket, which then closes.
        const auto& out = std::get<Response>(decision);
        http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
        for (const auto& [k, v] : out.headers) res.insert(k, v);
        res.body() = out.body;
        res.keep_alive(false);
        res.prepare_payload();
        boost::system::error_code ec;
        co_await http::async_write(ws->socket(), res, asio::redirect_error(asio::use_awaitable, ec));
        ws->socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // Reads and writes report errors by throwing, so a peer that simply disconnects ends up in
        // the catch below, and the socket's destructor closes the connection.
        try {
            if (!tls) {
                co_await exchange(socket);
                // After an upgrade the socket has been moved away and this shutdown fails; the
                // error code keeps that from throwing.
                boost::system::error_code ec;
                socket.shutdown(tcp::socket::shutdown_both, ec);
                co_return;
            }
            ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            co_await exchange(stream);
            boost::system::error_code ec;
            stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        } catch (const std::exception&) {}
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Each connection on a strand of its own: a WebSocket's writes from other threads meet its reads there.
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each write goes out at once, as a web server's do: held back until the peer acknowledges the
            // previous one (which it may delay by 40 ms), the last piece of an answer would wait for nothing.
            boost::system::error_code nodelay_ec;
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            // Fetched before the socket is moved, since the order in which the call's arguments
            // are evaluated isn't fixed.
            auto strand = socket.get_executor();
            asio::co_spawn(strand, serve(tcp::socket(std::move(socket))), asio::detached);
        }
    }
};

HttpServer::HttpServer(ServerIdentity identity, std::string address, std::uint16_t port, Handler handler, int threads)
    : HttpServer(std::move(address), port, std::move(handler), threads) {
    // The delegated constructor has already queued the accept loop, but nothing runs before run,
    // so TLS is in place before the first connection.
    auto& tls = impl_->tls.emplace(ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(identity.cert_pem));
    tls.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
}

HttpServer::HttpServer(std::string address, std::uint16_t port, Handler handler, int threads)
    : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.handler = std::move(handler);
    s.threads = threads;
    // Needs a numeric address. A bad one, or a port that can't be bound, throws from the
    // constructor.
    tcp::endpoint ep(asio::ip::make_address(address), port);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen();
    // Read back from the socket because port 0 lets the system choose a free one.
    s.port = s.acceptor.local_endpoint().port();
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::on_upgrade(UpgradeHandler handler) { impl_->upgrade = std::move(handler); }

// Blocks until stop. The calling thread is one of the workers, so 4 threads means 3 in the pool,
// and 1 or less leaves just the caller.
void HttpServer::run() {
    std::vector<std::thread> pool;
    for (int i = 1; i < impl_->threads; ++i) pool.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
    for (auto& t : pool) t.join();
}

// Only signals the workers and doesn't wait for them, so a run on another thread must have
// returned before the server is destroyed. The context isn't restarted, so a later run returns at
// once.
void HttpServer::stop() { impl_->io.stop(); }

}  // namespace devservice
