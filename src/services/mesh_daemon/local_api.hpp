// The client of the mesh daemon's local API: one hand-written HTTP/1.1 request per connection to the daemon's
// local socket, the reply read to the end of the stream and parsed here. Every exchange has a time limit, so a
// wedged daemon never holds up the operation that asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "services/mesh_daemon/local_api_records.hpp"

namespace orv::mesh_daemon {

struct LocalApiError {
    enum class Kind { Io, Status, Malformed, Json, SocketMissing };
    Kind kind = Kind::Io;
    std::string text;  // Io: the system's text; Malformed: the message; Json: the reader's message
    std::uint16_t status = 0;
    std::string shape;  // Status: the body-shape label
    std::string path;   // SocketMissing: the socket path

    // "io: {}", "http status {}: {}", "malformed response: {}", "json: {}",
    // "LocalAPI socket not present at {} — tailscaled not running?".
    std::string display() const;
    static LocalApiError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static LocalApiError malformed(std::string t) { return {Kind::Malformed, std::move(t)}; }
};

template <typename T>
using LocalApiResult = std::expected<T, LocalApiError>;

inline constexpr std::chrono::milliseconds kBusyRetry{50};
inline constexpr std::chrono::seconds kBusyLimit{5};
inline constexpr std::chrono::seconds kExchangeLimit{10};
inline constexpr std::chrono::milliseconds kStatusPoll{250};

class LocalApiClient {
public:
    explicit LocalApiClient(std::filesystem::path socket, std::chrono::milliseconds exchange_limit = kExchangeLimit)
        : socket_(std::move(socket)), limit_(exchange_limit) {}
    const std::filesystem::path& socket() const { return socket_; }
    std::chrono::milliseconds exchange_limit() const { return limit_; }

private:
    std::filesystem::path socket_;
    std::chrono::milliseconds limit_;
};

struct LocalApiPeer {
    std::optional<std::string> tailnet_ip;
    std::optional<std::string> hostname;
    bool online = false;
    std::optional<std::string> method;
    std::optional<std::string> direct_address_family;
    std::optional<std::string> relay_region;
    std::int64_t last_handshake_ms = 0;
};

struct LocalApiStatus {
    std::vector<std::string> tailscale_ips;
    std::vector<LocalApiPeer> peers;
    std::vector<std::string> health;
    std::optional<std::string> self_host_name;
    std::optional<std::string> self_id;
    std::optional<std::string> self_relay;
    std::optional<std::string> self_dns_name;
    std::optional<std::string> control_url;
    BackendState backend_state;
};

// The exact request text: request line, Host, Connection, and for a body its type and length, then a blank line.
std::string request_head(std::string_view method, std::string_view path, const std::optional<std::string>& body);
// Parses a whole reply: the body of a status below 400 (de-chunked when the headers say so), else `Status`.
LocalApiResult<std::string> read_response(std::string_view data);
LocalApiResult<std::string> decode_chunked(std::string_view body);
LocalApiStatus summarise(const WireStatus& status);
// Milliseconds since the epoch of an RFC 3339 date-time; 0 for anything else and for times not after it.
std::int64_t rfc3339_ms(std::string_view text);

// One exchange; `body`, when given, is sent as JSON.
rt::Task<LocalApiResult<std::string>> localapi_request(const LocalApiClient& client, std::string method,
                                                       std::string path, std::optional<std::string> body = {});

rt::Task<LocalApiResult<LocalApiStatus>> get_status(const LocalApiClient& client);
// The first status that reads Running, or the last one read once `limit` has passed.
rt::Task<LocalApiResult<LocalApiStatus>> wait_until_running(const LocalApiClient& client,
                                                            std::chrono::milliseconds limit);
rt::Task<LocalApiResult<void>> want_running_off(const LocalApiClient& client);
rt::Task<LocalApiResult<void>> set_tcp_forward(const LocalApiClient& client, std::uint16_t port, std::string target);
rt::Task<LocalApiResult<void>> clear_serve_config(const LocalApiClient& client);
// The mesh node that a connection the daemon made or forwarded comes from, by the connection's address
// ("127.0.0.1:40022"): its stable id, else its first mesh address; none when the daemon knows no node there.
rt::Task<LocalApiResult<std::optional<std::string>>> whois(const LocalApiClient& client, std::string address);

inline constexpr std::string_view kWantRunningOffBody = R"({"WantRunning":false,"WantRunningSet":true})";

}  // namespace orv::mesh_daemon
