// A small HTTP/1.1 server on loopback, over TLS or plain: every request goes to one handler. A plain server
// can also take WebSocket connections (see `on_upgrade`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "certs.hpp"

namespace devservice {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // path and query as sent
    Headers headers;
    std::string body;
    std::string client_address;  // the connecting side's IP address, as text

    // The first value of a header (any case), or empty.
    std::string header(std::string_view name) const;
    // The Host header without its port.
    std::string host() const;
    std::string path() const;
    // The decoded value of a query key, or empty.
    std::string query(std::string_view key) const;
    bool has_query(std::string_view key) const;
    // The value of one cookie of the Cookie header, or empty.
    std::string cookie(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // A slow reply: the body goes out in pieces of this size with this pause after each (0: all at once).
    std::size_t trickle_bytes = 0;
    int trickle_delay_ms = 0;
    // A body without end: `body` is sent again and again, without a length (or with the Content-Length that
    // `headers` declare), until the peer goes away.
    bool endless = false;

    static Response json(std::string body, unsigned status = 200);
};

using Handler = std::function<Response(const Request&)>;

// One accepted WebSocket connection. Its methods may be called from any thread; frames go out in the order they
// were given, and nothing goes out once the connection has ended.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    virtual void send(std::string data, bool binary) = 0;
    // Sends the close frame after the frames queued before it; later frames are dropped.
    virtual void close(std::uint16_t code, std::string reason) = 0;
    // Bytes given to `send` and not yet written.
    virtual std::size_t queued_bytes() const = 0;
};

// What a handler does with an accepted connection's frames (each call on that connection's strand, one at a time)
// and its end (called once, after the last message).
struct WebSocketCallbacks {
    std::function<void(std::string data, bool binary)> message;
    std::function<void()> closed;
    // When set, a peer that sends no message this long after the handshake is closed with 4400.
    std::chrono::milliseconds first_message_within{0};
};

// Answers an upgrade request: callbacks that take the connection, or a plain reply that refuses it.
using UpgradeHandler =
    std::function<std::variant<WebSocketCallbacks, Response>(const Request&, std::shared_ptr<WebSocket>)>;

class HttpServer {
public:
    HttpServer(ServerIdentity identity, std::string address, std::uint16_t port, Handler handler, int threads = 4);
    // Plain HTTP, for the test control listener.
    HttpServer(std::string address, std::uint16_t port, Handler handler, int threads = 2);
    ~HttpServer();
    std::uint16_t port() const;
    // Takes WebSocket upgrades on a plain server (set before `run`); without it an upgrade is an ordinary request.
    void on_upgrade(UpgradeHandler handler);
    // Serves until stop() is called (from another thread or a signal handler thread).
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string url_decode(std::string_view s);

}  // namespace devservice
