// The helper's command line: the probe answer, the option parser and the checks that turn the options into
// the run's configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net_types.hpp"
#include "result.hpp"

namespace ottun {

inline constexpr const char* kProbeLine = "ot-tun-helper probe-ok version:0.1.0\n";
// The variable through which a launcher hands the proxy's "user:password" without putting it on the
// command line (which every local user can read).
inline constexpr const char* kProxyAuthVariable = "OT_TUN_PROXY_AUTH";

struct Cli {
    std::string proxy;
    std::uint32_t parent_pid = 0;
    std::optional<std::string> stop_file;
    std::optional<std::string> ready_file;
    std::vector<std::string> bypass;
    std::string dns = "virtual";
    std::string dns_addr = "8.8.8.8";
    std::optional<std::string> log_file;
    std::size_t max_sessions = 2000;
    std::uint16_t mtu = 65535;
    bool ipv6 = false;
};

// What the parser decided: run with these options, or end now with this code (help, version, rejection).
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_code = 0;
};
// Parses argv; help and version print to standard output (code 0), errors with the usage to standard error
// (code 2).
ParseOutcome parse_command_line(int argc, const char* const* argv);

// True when one argument (the program path included) is exactly "--probe".
bool is_probe(int argc, const char* const* argv);

enum class DnsStrategy { Virtual, OverTcp };

struct ProxyUrl {
    SocketAddress address;
    std::optional<std::string> username;
    std::optional<std::string> password;
};
// socks5://[user[:password]@]host:port with an IP literal host (or localhost).
Result<ProxyUrl> parse_proxy_url(std::string_view text);
// The URL with any credentials replaced by "***", for log lines.
std::string mask_proxy_url(std::string_view text);

struct EngineSettings {
    ProxyUrl proxy;
    DnsStrategy dns = DnsStrategy::Virtual;
    IpAddress dns_addr = Ipv4{0x08080808};
    bool ipv6 = false;
    bool setup = true;
    std::vector<BypassCidr> bypass;
    std::size_t max_sessions = 2000;
};

struct HelperConfig {
    std::string proxy;  // as given, for the start-up line (masked there)
    std::uint32_t parent_pid = 0;
    std::optional<std::string> stop_file;
    std::optional<std::string> ready_file;
    std::vector<BypassCidr> bypass;
    std::string dns;
    IpAddress dns_addr;
    std::uint16_t mtu = 65535;
    std::size_t max_sessions = 2000;
    EngineSettings engine;
};

// The checks of the proxy, the DNS strategy and address and the bypass networks, in that order; the first
// failure is the run's fatal message. `proxy_auth` is the launcher's "user:password", when it gave one.
Result<HelperConfig> build_config(const Cli& cli, std::optional<std::string> proxy_auth);

}  // namespace ottun
