// The JSON records of the mesh daemon's local API, under the daemon's own key names. Readers refuse a listed
// key given twice and a value of the wrong type; unlisted keys are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::mesh_daemon {

struct BackendState {
    enum class Kind { NoState, NeedsLogin, NeedsMachineAuth, Starting, Running, Stopped, Other };
    Kind kind = Kind::Other;
    std::string other;  // the daemon's text of an `Other` state

    static BackendState parse(std::string_view text);
    // "NoState" ... "Stopped", or Other("<text>") with the text quoted and escaped.
    std::string debug() const;
    bool operator==(const BackendState&) const = default;
};

struct WireSelf {
    std::optional<std::string> host_name;
    std::optional<std::string> id;
    std::optional<std::string> relay;
    std::optional<std::string> dns_name;
};

struct WireCurrentTailnet {
    std::optional<std::string> control_url;
};

struct WirePeer {
    std::optional<std::vector<std::string>> tailscale_ips;
    std::optional<std::string> host_name;
    bool online = false;
    std::optional<std::string> relay;
    std::optional<std::string> cur_addr;
    std::optional<std::string> last_handshake;
};

struct WireStatus {
    std::string backend_state;
    std::optional<std::vector<std::string>> tailscale_ips;
    std::optional<WireSelf> self;
    std::optional<WireCurrentTailnet> current_tailnet;
    std::optional<std::string> control_url;
    std::optional<std::map<std::string, WirePeer>> peer;
    std::optional<std::vector<std::string>> health;
};

struct WireTcpHandler {
    std::string tcp_forward;
};

struct WireServeConfig {
    std::map<std::uint16_t, WireTcpHandler> tcp;
};

struct WireDerpNode {
    std::optional<std::string> host_name;
};

struct WireDerpRegion {
    std::int32_t region_id = 0;
    std::string region_code;
    std::string region_name;
    std::optional<std::vector<WireDerpNode>> nodes;
};

struct WireDerpMap {
    std::optional<std::map<std::string, WireDerpRegion>> regions;
};

struct WirePingResult {
    std::string err;
    double latency_seconds = 0;
};

// The daemon's answer to "who is at this address": the mesh node a connection comes from.
struct WireWhoisNode {
    std::optional<std::string> stable_id;
    std::optional<std::vector<std::string>> addresses;
};

struct WireWhois {
    std::optional<WireWhoisNode> node;
};

// Each reader takes a whole reply body; the error is the JSON reader's message.
Result<WireStatus> read_status(std::string_view body);
Result<WireServeConfig> read_serve_config(std::string_view body);
Result<WireDerpMap> read_derp_map(std::string_view body);
Result<WirePingResult> read_ping_result(std::string_view body);
Result<WireWhois> read_whois(std::string_view body);

// Compact text, ports in ascending order: {"TCP":{}} or {"TCP":{"22":{"TCPForward":"127.0.0.1:2222"}}}.
std::string serve_config_text(const WireServeConfig& config);

// The body of the daemon's `start`: the auth key and the preferences it sets, in the daemon's key order.
std::string start_options_text(std::string_view auth_key, std::string_view control_url, std::string_view hostname);

}  // namespace orv::mesh_daemon
