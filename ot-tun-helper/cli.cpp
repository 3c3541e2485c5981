#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstring>
#include <iostream>

namespace ottun {

bool is_probe(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--probe") == 0) return true;
    }
    return false;
}

namespace {

void describe(CLI::App& app, Cli& cli) {
    app.add_option("--proxy", cli.proxy, "Local SOCKS proxy URL, e.g. socks5://127.0.0.1:41080. Must be loopback")
        ->option_text("PROXY REQUIRED")
        ->required();
    app.add_option("--parent-pid", cli.parent_pid,
                   "PID of the OrvTerminal process that spawned us. When it goes away we tear the tunnel down. 0 "
                   "disables the watchdog (foreground debugging)")
        ->option_text("PARENT_PID [default: 0]");
    app.add_option("--stop-file", cli.stop_file,
                   "Sentinel file created by the launcher; the helper stops once it is deleted")
        ->option_text("STOP_FILE");
    app.add_option("--ready-file", cli.ready_file,
                   "File the helper writes its process id into once the tunnel engine has started")
        ->option_text("READY_FILE");
    app.add_option("--bypass", cli.bypass,
                   "CIDRs that must bypass the tunnel and keep the real gateway. Repeatable. The exit SSH server's "
                   "/32 goes here (else the tunnel loops through itself); for a mesh exit, tailscaled's "
                   "DERP/control/peer IPs")
        ->option_text("BYPASS")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--dns", cli.dns,
                   "\"virtual\": a fake-address pool, names resolved remotely at the exit (the default, no dependence "
                   "on reaching an upstream DNS server); \"over-tcp\": queries resolved over TCP through the proxy at "
                   "--dns-addr. Other UDP is dropped, so QUIC falls back to TCP")
        ->option_text("DNS [default: virtual]");
    app.add_option("--dns-addr", cli.dns_addr,
                   "Upstream DNS server for over-tcp mode, resolved over TCP through the proxy, so it must be "
                   "reachable from the exit; ignored in virtual mode")
        ->option_text("DNS_ADDR [default: 8.8.8.8]");
    app.add_option("--log-file", cli.log_file,
                   "File for every log line of the helper and the engine, truncated at start")
        ->option_text("LOG_FILE");
    app.add_option("--max-sessions", cli.max_sessions,
                   "Maximum concurrent proxied sessions (TCP and UDP together); new ones beyond it are dropped with "
                   "a warning until one frees up")
        ->option_text("MAX_SESSIONS [default: 2000]");
    app.add_option("--mtu", cli.mtu)->option_text("MTU [default: 65535]");
    app.add_flag("--ipv6", cli.ipv6, "Route IPv6 through the tunnel too. Off by default (v1 is IPv4-only)");
}

// CLI11 accepts "-5" for unsigned options through wrap-around on some paths; refuse any sign.
bool has_signed_number(int argc, const char* const* argv) {
    static const char* numeric[] = {"--parent-pid", "--max-sessions", "--mtu"};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        for (const char* name : numeric) {
            std::string_view n = name;
            std::string_view value;
            if (arg == n && i + 1 < argc)
                value = argv[i + 1];
            else if (arg.starts_with(n) && arg.size() > n.size() && arg[n.size()] == '=')
                value = arg.substr(n.size() + 1);
            if (!value.empty() && (value[0] == '-' || value[0] == '+')) return true;
        }
    }
    return false;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
    Cli cli;
    CLI::App app{"", "ot-tun-helper"};
    app.set_help_flag("--help", "Print help");
    app.set_version_flag("--version", "ot-tun-helper 0.1.0");
    app.allow_windows_style_options(false);
    describe(app, cli);
    try {
        if (has_signed_number(argc, argv)) throw CLI::ConversionError("numeric options take unsigned numbers");
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        std::cout << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what()
                  << "\n\nUsage: ot-tun-helper [OPTIONS] --proxy <PROXY>\n\nFor more "
                     "information, try '--help'.\n";
        return {std::nullopt, 2};
    }
    return {std::move(cli), 0};
}

namespace {

Result<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return fail("invalid port number");
    }
    return static_cast<std::uint16_t>(value);
}

void split_userinfo(std::string_view userinfo, ProxyUrl& url) {
    auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
}

}  // namespace

Result<ProxyUrl> parse_proxy_url(std::string_view text) {
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return fail("relative URL without a base");
    auto scheme = text.substr(0, scheme_end);
    if (scheme != "socks5" && scheme != "socks5h")
        return fail("unsupported proxy scheme '" + std::string(scheme) + "'");
    auto rest = text.substr(scheme_end + 3);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (rest.substr(slash) != "/") return fail("unexpected path in proxy URL");
        rest = rest.substr(0, slash);
    }
    ProxyUrl url;
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        split_userinfo(rest.substr(0, at), url);
        rest = rest.substr(at + 1);
    }
    std::string_view host;
    std::string_view port;
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") return fail("invalid IPv6 host");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port in proxy URL");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    auto port_number = parse_port(port);
    if (!port_number) return fail(port_number.error());
    IpAddress ip = Ipv4{0x7F000001};
    if (host != "localhost") {
        auto parsed = parse_ip(host);
        if (!parsed) return fail("proxy host must be an IP address");
        ip = *parsed;
    }
    url.address = SocketAddress{ip, *port_number};
    return url;
}

std::string mask_proxy_url(std::string_view text) {
    auto scheme_end = text.find("://");
    std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto at = text.find('@', start);
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

namespace {

Result<DnsStrategy> parse_dns(const std::string& text) {
    if (text == "virtual") return DnsStrategy::Virtual;
    if (text == "over-tcp" || text == "overtcp" || text == "tcp") return DnsStrategy::OverTcp;
    return fail("invalid --dns '" + text + "'");
}

}  // namespace

Result<HelperConfig> build_config(const Cli& cli, std::optional<std::string> proxy_auth) {
    auto proxy = parse_proxy_url(cli.proxy);
    if (!proxy) return fail("invalid --proxy '" + mask_proxy_url(cli.proxy) + "': " + proxy.error());
    if (!proxy->address.loopback()) {
        return fail("--proxy must be a loopback address, got " + proxy->address.text());
    }
    if (proxy_auth && !proxy_auth->empty()) split_userinfo(*proxy_auth, *proxy);
    auto dns = parse_dns(cli.dns);
    if (!dns) return fail(dns.error());
    auto dns_addr = parse_ip(cli.dns_addr);
    if (!dns_addr) return fail("invalid --dns-addr '" + cli.dns_addr + "' (must be an IP)");

    HelperConfig config;
    config.proxy = cli.proxy;
    config.parent_pid = cli.parent_pid;
    config.stop_file = cli.stop_file;
    config.ready_file = cli.ready_file;
    config.dns = cli.dns;
    config.dns_addr = *dns_addr;
    config.mtu = cli.mtu;
    config.max_sessions = cli.max_sessions;
    config.engine.proxy = *proxy;
    config.engine.dns = *dns;
    config.engine.dns_addr = *dns_addr;
    config.engine.ipv6 = cli.ipv6;
    config.engine.setup = true;
    config.engine.max_sessions = cli.max_sessions;
    for (const auto& value : cli.bypass) {
        auto cidr = BypassCidr::parse(value);
        if (!cidr) return fail("invalid --bypass CIDR '" + value + "'");
        config.engine.bypass.push_back(*cidr);
        config.bypass.push_back(*cidr);
    }
    return config;
}

}  // namespace ottun
