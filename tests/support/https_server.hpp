// A small HTTPS/1.1 server on 127.0.0.1 for tests. It makes a throwaway CA and a server certificate for the
// names the test gives, writes the CA to a file the client can trust, answers every request through one
// handler, and records what arrived. It runs on its own threads; the port is chosen by the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;
    HttpHeaders headers;  // as sent, in order
    std::string body;

    // The value of a header (name without regard to case), or empty when absent.
    std::string header(std::string_view name) const;
    // The Host header without its port.
    std::string host() const;
};

struct HttpResponse {
    unsigned status = 200;
    HttpHeaders headers;
    std::string body;
    // Waited before the reply is sent (other connections are served meanwhile).
    std::chrono::milliseconds delay{0};
    // Sent with chunked transfer encoding instead of a Content-Length.
    bool chunked = false;
    // Sends the head as usual but only this many bytes of the body, then closes the connection.
    std::optional<std::size_t> cut_body_at;

    static HttpResponse json(std::string body, unsigned status = 200);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpsServer {
public:
    // `names` go into the certificate: DNS names (wildcards allowed) or IP addresses.
    explicit HttpsServer(HttpHandler handler,
                         std::vector<std::string> names = {"localhost", "*.localhost", "127.0.0.1"});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    // "https://<host>:<port>".
    std::string origin(std::string_view host) const;
    // The CA certificate (PEM) that signed the server's certificate, and the file that holds it.
    const std::string& ca_pem() const;
    const std::filesystem::path& ca_file() const;

    void set_handler(HttpHandler handler);
    // Every request received so far, in arrival order (recorded before the handler runs).
    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    // Waits until `n` replies have been written in full (or `limit` passed); true when they have.
    bool wait_for_replies(std::size_t n, std::chrono::milliseconds limit) const;
    void clear_requests();
    // Stops accepting and serving; the destructor does it too.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::testing
