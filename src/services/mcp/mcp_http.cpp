// The streamable-HTTP transport on Beast: the accept loop, the bearer check, the host test, and the POST, GET,
// DELETE and other roads of the endpoint "/mcp".
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "filelog/log.hpp"
#include "filelog/log_repeats.hpp"
#include "services/mcp/opencode_mcp_server.hpp"

namespace orv::opencode_mcp_server {

namespace {

namespace asio = rt::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void close_socket(tcp::socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
}

// The connections that have not passed the bearer check and wait for a request head (or linger after a
// refusal). At most `cap` are held: a newcomer beyond that closes the one that has waited longest, so a flood
// of silent connections holds a bounded number of descriptors, and a real client, whose head follows its
// connect at once, still gets through.
class HeadWaits {
public:
    explicit HeadWaits(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

    std::uint64_t enter(const std::shared_ptr<tcp::socket>& s) {
        std::vector<std::weak_ptr<tcp::socket>> pushed_out;
        std::uint64_t ticket = 0;
        std::uint64_t dropped = 0;
        {
            std::lock_guard l(m_);
            ticket = next_++;
            waiting_.emplace(ticket, s);
            while (waiting_.size() > cap_) {
                pushed_out.push_back(std::move(waiting_.begin()->second));
                waiting_.erase(waiting_.begin());
            }
            dropped_ += pushed_out.size();
            dropped = dropped_;
        }
        for (auto& w : pushed_out) close_on_its_strand(w);
        if (!pushed_out.empty())
            dropped_log_.write(
                "[OpencodeMcp] more than {} connections without a request head: closed the longest waiting "
                "(dropped so far:{})",
                cap_, dropped);
        return ticket;
    }

    void leave(std::uint64_t ticket) {
        std::lock_guard l(m_);
        waiting_.erase(ticket);
    }

private:
    static void close_on_its_strand(const std::weak_ptr<tcp::socket>& w) {
        auto s = w.lock();
        if (!s) return;
        asio::post(s->get_executor(), [w] {
            if (auto s = w.lock()) close_socket(*s);
        });
    }

    const std::size_t cap_;
    std::mutex m_;
    std::map<std::uint64_t, std::weak_ptr<tcp::socket>> waiting_;
    std::uint64_t next_ = 0;
    std::uint64_t dropped_ = 0;
    log::RepeatedLine dropped_log_{log::Level::Warn, kTarget};
};

// One place in the head waits, given back when the guard goes.
class HeadWait {
public:
    HeadWait(HeadWaits& waits, std::uint64_t ticket) : waits_(&waits), ticket_(ticket) {}
    HeadWait(const HeadWait&) = delete;
    HeadWait& operator=(const HeadWait&) = delete;
    ~HeadWait() { waits_->leave(ticket_); }

private:
    HeadWaits* waits_;
    std::uint64_t ticket_;
};

// Closes the socket when `after` passes before the guard goes (which must happen on the socket's strand). A
// wait that has already fired but not yet run when the guard goes closes nothing.
class Deadline {
public:
    Deadline(const std::shared_ptr<tcp::socket>& s, rt::Duration after) : timer_(s->get_executor()) {
        timer_.expires_after(after);
        timer_.async_wait([w = std::weak_ptr<tcp::socket>(s), armed = armed_](boost::system::error_code ec) {
            if (ec || !*armed) return;
            if (auto s = w.lock()) close_socket(*s);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        *armed_ = false;
        timer_.cancel();
    }

private:
    std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
    asio::steady_timer timer_;
};

struct Server {
    Server(std::string expected_header, std::shared_ptr<McpSessionManager> s, McpServerConfig c)
        : expected(std::move(expected_header)), sessions(std::move(s)), config(c), waits(c.head_waits) {}
    std::string expected;  // "Bearer " + token
    std::shared_ptr<McpSessionManager> sessions;
    McpServerConfig config;
    HeadWaits waits;
};

// A header value counts only when every byte is visible ASCII or a tab.
bool readable(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::string_view> header(const Request& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> readable_header(const Request& req, std::string_view name) {
    auto v = header(req, name);
    if (!v || !readable(*v)) return std::nullopt;
    return v;
}

struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply plain(http::status s, std::string body = {}) { return Reply{s, std::move(body), {}}; }
Reply text_plain(http::status s, std::string body) {
    return Reply{s, std::move(body), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

// ---- Host test

bool valid_port(std::string_view p) {
    for (char c : p)
        if (c < '0' || c > '9') return false;
    return true;
}

bool reg_name_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of an authority (brackets of an IPv6 address taken off), or none when it is not one.
std::optional<std::string> authority_host(std::string_view a) {
    if (a.empty()) return std::nullopt;
    if (a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto inner = a.substr(1, close - 1);
        auto rest = a.substr(close + 1);
        if (inner.empty() || (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))))
            return std::nullopt;
        for (unsigned char c : inner)
            if (!std::isxdigit(c) && c != ':' && c != '.') return std::nullopt;
        return std::string(inner);
    }
    auto colon = a.rfind(':');
    auto host = colon == std::string_view::npos ? a : a.substr(0, colon);
    if (colon != std::string_view::npos && !valid_port(a.substr(colon + 1))) return std::nullopt;
    if (host.empty()) return std::nullopt;
    for (unsigned char c : host)
        if (!reg_name_char(c)) return std::nullopt;
    return std::string(host);
}

std::optional<std::string_view> target_authority(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"})
        if (target.starts_with(scheme)) {
            auto rest = target.substr(scheme.size());
            return rest.substr(0, rest.find_first_of("/?#"));
        }
    return std::nullopt;
}

std::string_view target_path(std::string_view target) {
    if (auto a = target_authority(target)) {
        auto start = target.find(*a) + a->size();
        target = target.substr(start);
        if (target.empty()) return "/";
    }
    return target.substr(0, target.find_first_of("?#"));
}

std::optional<Reply> host_refusal(const Request& req) {
    auto h = header(req, "Host");
    std::optional<std::string_view> value = h ? h : target_authority(req.target());
    auto warn = [](std::string_view what) { log::at(log::Level::Warn, kTarget, "[OpencodeMcp] {}", what); };
    if (!value) {
        warn("rejected request with missing Host header and no :authority");
        return text_plain(http::status::bad_request, "Bad Request: missing Host header");
    }
    if (!readable(*value)) {
        warn("rejected request with non-UTF-8 Host header");
        return text_plain(http::status::bad_request, "Bad Request: Invalid Host header encoding");
    }
    auto host = authority_host(*value);
    if (!host) {
        warn("rejected request with malformed Host header");
        return text_plain(http::status::bad_request, "Bad Request: Invalid Host header");
    }
    std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return std::tolower(c); });
    if (*host != "localhost" && *host != "127.0.0.1" && *host != "::1") {
        warn("rejected request with disallowed Host header (possible DNS rebinding attempt)");
        return plain(http::status::forbidden, "Forbidden: Host header is not allowed");
    }
    return std::nullopt;
}

std::optional<Reply> protocol_refusal(const Request& req) {
    auto v = header(req, "MCP-Protocol-Version");
    if (!v) return std::nullopt;
    if (!readable(*v))
        return plain(http::status::bad_request, "Bad Request: Invalid MCP-Protocol-Version header encoding");
    if (!is_supported_protocol(*v))
        return plain(http::status::bad_request, fmt::format("Bad Request: Unsupported MCP-Protocol-Version: {}", *v));
    return std::nullopt;
}

// ---- Writing

rt::Task<bool> write_reply(tcp::socket& sock, const Request& req, Reply r, bool keep_alive) {
    http::response<http::string_body> res{r.status, req.version()};
    for (auto& [k, v] : r.headers) res.set(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(sock, res, kAwait);
    co_return !ec && keep_alive;
}

void append_chunk(std::string& out, std::string_view data) {
    out += fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
}

// Writes an event-stream reply from `stream` until it ends, each event as soon as it is there (events queued
// together go out in one write); true when the connection can serve another request.
rt::Task<bool> write_stream(const std::shared_ptr<tcp::socket>& sp, const Request& req,
                            const std::shared_ptr<EventStream>& stream, std::optional<std::string> session_id,
                            rt::Duration keep_alive, bool watch_client) {
    auto& sock = *sp;
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    if (session_id) res.set("Mcp-Session-Id", *session_id);
    res.chunked(true);
    res.keep_alive(req.keep_alive() && !watch_client);
    std::ostringstream head;
    head << res.base();
    std::string out = head.str();
    if (watch_client) {
        // A long-lived stream: a read that ends tells that the client went away.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](std::shared_ptr<tcp::socket> s, std::shared_ptr<EventStream> st) -> rt::Task<void> {
                std::array<char, 512> buf{};
                co_await s->async_read_some(asio::buffer(buf), kAwait);
                st->client_gone();
            }(sp, stream),
            asio::detached);
    }
    for (bool done = false; !done;) {
        if (auto frame = co_await stream->next(keep_alive)) {
            std::string events = frame->empty() ? std::string(kSseKeepAlive) : std::move(*frame);
            if (!watch_client && !frame->empty() && !stream->drained()) {
                // Let a request's handler, queued on this strand, run first: a quick answer then leaves in the
                // same write as the head and the priming event.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            while (auto more = stream->try_next()) events += *more;
            append_chunk(out, events);
        } else if (stream->is_client_gone()) {
            co_return false;
        }
        if (stream->drained()) {
            out += "0\r\n\r\n";
            done = true;
        }
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), kAwait);
        if (ec) {
            stream->client_gone();
            co_return false;
        }
        out.clear();
    }
    co_return res.keep_alive();
}

// ---- The roads

struct Outcome {
    std::optional<Reply> reply;
    std::shared_ptr<EventStream> stream;
    std::optional<std::string> session_id;
    bool long_lived = false;
};

std::optional<json::Value> parse_message(const std::string& body, std::string& error) {
    auto v = json::parse_strict(body);
    if (!v) {
        error = v.error();
        return std::nullopt;
    }
    if (!v->is_object()) {
        error = v->is_array() ? "batch messages are not supported" : "expected a JSON-RPC message object";
        return std::nullopt;
    }
    if (!v->contains("jsonrpc") || (*v)["jsonrpc"] != "2.0") {
        error = "missing or invalid field `jsonrpc`, expected \"2.0\"";
        return std::nullopt;
    }
    bool has_id = v->contains("id") && ((*v)["id"].is_string() || (*v)["id"].is_number_integer());
    bool has_method = v->contains("method") && (*v)["method"].is_string();
    if (!(has_id && has_method) && !(has_id && v->contains("result")) && !(has_method && !v->contains("id")) &&
        !(has_id && v->contains("error"))) {
        error = "data did not match any variant of JSON-RPC message";
        return std::nullopt;
    }
    return std::move(*v);
}

bool is_request(const json::Value& m) { return m.contains("method") && m.contains("id"); }

rt::Task<Outcome> post(Server& srv, const Request& req, rt::Executor ex) {
    auto accept = readable_header(req, "Accept");
    if (!accept || accept->find("application/json") == std::string_view::npos ||
        accept->find("text/event-stream") == std::string_view::npos)
        co_return Outcome{plain(http::status::not_acceptable,
                                "Not Acceptable: Client must accept both application/json and text/event-stream")};
    auto ctype = readable_header(req, "Content-Type");
    if (!ctype || ctype->size() < 16 || !ctype->starts_with("application/json"))
        co_return Outcome{plain(http::status::unsupported_media_type,
                                "Unsupported Media Type: Content-Type must be application/json")};
    std::string error;
    auto msg = parse_message(req.body(), error);
    if (!msg)
        co_return Outcome{
            plain(http::status::unsupported_media_type, fmt::format("fail to deserialize request body {}", error))};
    if (auto sid = readable_header(req, "Mcp-Session-Id")) {
        auto session = srv.sessions->find(std::string(*sid));
        if (!session) co_return Outcome{plain(http::status::not_found, "Not Found: Session not found")};
        if (auto refusal = protocol_refusal(req)) co_return Outcome{std::move(refusal)};
        if (!is_request(*msg)) co_return Outcome{plain(http::status::accepted)};
        auto rs = session->open_request_stream();
        if (!rs) {
            auto e = fmt::format("Session not found: {}", *sid);
            log::at(log::Level::Error, kTarget, "[OpencodeMcp] Internal server error when get session: {}", e);
            co_return Outcome{
                plain(http::status::internal_server_error, fmt::format("Encounter an error when get session: {}", e))};
        }
        auto stream = std::make_shared<EventStream>(ex);
        stream->push(sse_frame("", fmt::format("0/{}", rs->number()), srv.sessions->settings().retry_ms));
        rs->follow_from(0, stream);
        // The request is served on its connection's strand, which only waits for the answer meanwhile: the
        // answer reaches the writer without waking another thread.
        rt::spawn(
            [](std::shared_ptr<McpSession> s, std::shared_ptr<RequestStream> r, json::Value m) -> rt::Task<void> {
                auto answer = co_await s->handler()->handle(std::move(m));
                r->add_message(json::compact(answer));
                s->finish_request(r);
            }(session, rs, std::move(*msg)),
            ex);
        co_return Outcome{std::nullopt, stream};
    }
    if (!is_request(*msg) || (*msg)["method"] != "initialize")
        co_return Outcome{plain(http::status::unprocessable_entity, "Unexpected message, expect initialize request")};
    auto session = srv.sessions->create_session();
    auto answer = co_await srv.sessions->initialize_session(session, std::move(*msg));
    auto stream = std::make_shared<EventStream>(ex);
    stream->push(sse_frame("", "0", srv.sessions->settings().retry_ms));
    stream->push(sse_frame(json::compact(answer)));
    stream->end();
    co_return Outcome{std::nullopt, stream, session->id()};
}

Outcome get(Server& srv, const Request& req, rt::Executor ex) {
    auto accept = readable_header(req, "Accept");
    if (!accept || accept->find("text/event-stream") == std::string_view::npos)
        return {plain(http::status::not_acceptable, "Not Acceptable: Client must accept text/event-stream")};
    auto sid = readable_header(req, "Mcp-Session-Id");
    if (!sid) return {plain(http::status::bad_request, "Bad Request: Session ID is required")};
    auto session = srv.sessions->find(std::string(*sid));
    if (!session) return {plain(http::status::not_found, "Not Found: Session not found")};
    if (auto refusal = protocol_refusal(req)) return {std::move(refusal)};
    auto stream = std::make_shared<EventStream>(ex);
    if (auto last = readable_header(req, "Last-Event-Id")) {
        if (auto ok = session->resume(std::string(*last), stream); !ok) {
            log::at(log::Level::Info, kTarget, "[OpencodeMcp] Resume failed ({}), returning empty stream", ok.error());
            stream->end();
            return {std::nullopt, stream, std::nullopt, false};
        }
        return {std::nullopt, stream, std::nullopt, true};
    }
    stream->push(sse_frame("", "0", srv.sessions->settings().retry_ms));
    if (!session->add_standalone(stream)) {
        auto e = fmt::format("Session not found: {}", *sid);
        log::at(log::Level::Error, kTarget, "[OpencodeMcp] Internal server error when create standalone stream: {}", e);
        return {plain(http::status::internal_server_error,
                      fmt::format("Encounter an error when create standalone stream: {}", e))};
    }
    return {std::nullopt, stream, std::nullopt, true};
}

Outcome del(Server& srv, const Request& req) {
    auto sid = readable_header(req, "Mcp-Session-Id");
    if (!sid) return {plain(http::status::bad_request, "Bad Request: Session ID is required")};
    if (auto refusal = protocol_refusal(req)) return {std::move(refusal)};
    srv.sessions->close_session(std::string(*sid));
    return {plain(http::status::accepted)};
}

rt::Task<Outcome> route(Server& srv, const Request& req, rt::Executor ex) {
    if (auto refusal = host_refusal(req)) co_return Outcome{std::move(refusal)};
    switch (req.method()) {
        case http::verb::post:
            co_return co_await post(srv, req, ex);
        case http::verb::get:
            co_return get(srv, req, ex);
        case http::verb::delete_:
            co_return del(srv, req);
        default: {
            Reply r = plain(http::status::method_not_allowed, "Method Not Allowed");
            r.headers.emplace_back("Allow", "GET, POST, DELETE");
            co_return Outcome{std::move(r)};
        }
    }
}

bool under_mcp(std::string_view path) { return path == "/mcp" || path.starts_with("/mcp/"); }

// A refusal before the body was read: the connection is kept only when no body follows.
bool no_body_follows(const http::request_parser<http::string_body>& p) {
    return !p.chunked() && p.content_length().value_or(0) == 0;
}

// Ends a connection whose request body was left unread. Closing with unread bytes would reset the
// connection, and a peer still sending its body would lose the reply: so the write side is shut (the reply
// goes out whole, then the end), and what the peer still sends is read and dropped until it closes or the
// linger time passes. A peer that has not passed the bearer check lingers among the head waits.
rt::Task<void> linger_close(Server& srv, const std::shared_ptr<tcp::socket>& sp, bool trusted) {
    boost::system::error_code ec;
    sp->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::optional<HeadWait> wait;
    if (!trusted) wait.emplace(srv.waits, srv.waits.enter(sp));
    Deadline deadline(sp, srv.config.linger);
    std::array<char, 16384> sink{};
    for (;;) {
        auto [rec, n] = co_await sp->async_read_some(asio::buffer(sink), kAwait);
        if (rec) co_return;
    }
}

// A reply written before the request's body was read: the connection goes on only when `keep`.
rt::Task<bool> answer_unread(Server& srv, const std::shared_ptr<tcp::socket>& sp, const Request& head, Reply r,
                             bool keep, bool trusted) {
    const bool again = co_await write_reply(*sp, head, std::move(r), keep);
    if (!again) co_await linger_close(srv, sp, trusted);
    co_return again;
}

Reply too_large(const Server& srv) {
    return plain(http::status::payload_too_large,
                 fmt::format("Payload Too Large: request body exceeds {} bytes", srv.config.body_limit));
}

// Reads the next request head. Until a request of the connection has passed the bearer check, the wait is
// bounded in time and counted among the head waits (`ticket` is the place taken at accept, for the first).
rt::Task<boost::system::error_code> read_head(Server& srv, const std::shared_ptr<tcp::socket>& sp,
                                              beast::flat_buffer& buffer, http::request_parser<http::string_body>& p,
                                              bool trusted, std::optional<std::uint64_t>& ticket) {
    if (trusted) {
        auto [ec, n] = co_await http::async_read_header(*sp, buffer, p, kAwait);
        co_return ec;
    }
    HeadWait wait(srv.waits, ticket ? *ticket : srv.waits.enter(sp));
    ticket.reset();
    Deadline deadline(sp, srv.config.head_timeout);
    auto [ec, n] = co_await http::async_read_header(*sp, buffer, p, kAwait);
    co_return ec;
}

rt::Task<void> serve_connection(std::shared_ptr<Server> srv, std::shared_ptr<tcp::socket> sp,
                                std::optional<std::uint64_t> ticket) {
    auto& sock = *sp;
    beast::flat_buffer buffer;
    // Room for a whole request of the usual size: its head and body then come in one read.
    buffer.reserve(4096);
    auto ex = co_await asio::this_coro::executor;
    // Whether a request of this connection has passed the bearer check.
    bool trusted = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // The cap applies once the request passed the bearer check (below); a header alone never hits it.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (auto hec = co_await read_head(*srv, sp, buffer, parser, trusted, ticket); hec) co_return;
        const auto& head = parser.get();
        bool keep = head.keep_alive() && no_body_follows(parser);
        if (!bearer_matches(readable_header(head, "Authorization"), srv->expected)) {
            if (!co_await answer_unread(*srv, sp, head, plain(http::status::unauthorized), keep, trusted)) co_return;
            continue;
        }
        trusted = true;
        if (!under_mcp(target_path(head.target()))) {
            if (!co_await answer_unread(*srv, sp, head, plain(http::status::not_found), keep, trusted)) co_return;
            continue;
        }
        if (parser.content_length() && *parser.content_length() > srv->config.body_limit) {
            co_await answer_unread(*srv, sp, head, too_large(*srv), false, trusted);
            co_return;
        }
        parser.body_limit(srv->config.body_limit);
        auto [bec, bn] = co_await http::async_read(sock, buffer, parser, kAwait);
        if (bec == http::error::body_limit) {
            co_await answer_unread(*srv, sp, parser.get(), too_large(*srv), false, trusted);
            co_return;
        }
        if (bec) co_return;
        Request req = parser.release();
        auto out = co_await route(*srv, req, ex);
        // A reply to HEAD carries its body all the same, so that connection is not reused.
        const bool reuse = req.keep_alive() && req.method() != http::verb::head;
        bool again = out.reply ? co_await write_reply(sock, req, std::move(*out.reply), reuse)
                               : co_await write_stream(sp, req, out.stream, out.session_id, srv->config.keep_alive,
                                                       out.long_lived);
        if (!again) co_return;
    }
}

rt::Task<void> serve(std::shared_ptr<Server> srv, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        // Every connection lives on the runtime's loop, whose one thread is each connection's strand.
        auto ex = rt::loop_executor();
        auto sock = std::make_shared<tcp::socket>(ex);
        auto [ec] = co_await acceptor->async_accept(*sock, kAwait);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of descriptors or a connection reset before it was taken: keep serving the others.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
                co_await rt::sleep(std::chrono::milliseconds(50));
                continue;
            }
            log::at(log::Level::Warn, kTarget, "[OpencodeMcp] HTTP server serve loop exited: {}", ec.message());
            co_return;
        }
        // Each event goes out as its own small write: without this, the stream waits on the peer's delayed ack.
        boost::system::error_code nodelay;
        sock->set_option(tcp::no_delay(true), nodelay);
        // Counted among the head waits from the accept on, before its task first runs.
        auto ticket = srv->waits.enter(sock);
        asio::co_spawn(ex, serve_connection(srv, std::move(sock), ticket), asio::detached);
    }
}

}  // namespace

rt::Task<Result<McpServerHandle>> start(Shared shared, McpServerConfig config) {
    auto token = generate_token();
    auto sessions = std::make_shared<McpSessionManager>(
        [shared] { return std::make_shared<OpencodeMcpServer>(shared); }, config.caps, config.store);
    auto srv = std::make_shared<Server>("Bearer " + token, sessions, config);
    auto acceptor = std::make_shared<tcp::acceptor>(rt::loop_executor());
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(ec.message());
    auto local = acceptor->local_endpoint(ec);
    if (ec) co_return fail(ec.message());
    auto url = fmt::format("http://127.0.0.1:{}/mcp", local.port());
    log::at(log::Level::Info, kTarget, "[OpencodeMcp] listening url:{}", url);
    rt::spawn(serve(srv, acceptor), rt::loop_executor());
    co_return McpServerHandle{url, token, sessions};
}

}  // namespace orv::opencode_mcp_server
