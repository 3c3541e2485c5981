#include "services/proxy/system_proxy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/io_error.hpp"
#include "core/json.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "platform/desktop_proxy.hpp"

namespace orv::system_proxy {

namespace {
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "orvantix_terminal::services::system_proxy";
constexpr std::string_view kLoopback = "127.0.0.1";
using json::Value;

// ---- Reading: every member checked, any fault makes the whole file unreadable.

template <typename T>
std::optional<T> member(const Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    auto r = json::decode<T>(*it);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// An optional member: missing or null is "absent" (the outer optional set, the inner empty).
template <typename T>
std::optional<std::optional<T>> nullable(const Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<T>{};
    auto r = json::decode<T>(*it);
    if (!r) return std::nullopt;
    return std::optional<T>{std::move(*r)};
}

std::optional<ProxySetting> read_setting(const Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto enabled = member<bool>(v, "enabled");
    auto server = member<std::string>(v, "server");
    auto port = member<std::uint16_t>(v, "port");
    if (!enabled || !server || !port) return std::nullopt;
    return ProxySetting{*enabled, *server, *port};
}

std::optional<MacServiceSnapshot> read_mac(const Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto service = member<std::string>(v, "service");
    if (!service) return std::nullopt;
    MacServiceSnapshot m{*service, {}, {}, {}};
    for (auto [key, slot] : {std::pair{"web", &m.web}, {"secure_web", &m.secure_web}, {"socks", &m.socks}}) {
        auto it = v.find(key);
        if (it == v.end()) return std::nullopt;
        auto s = read_setting(*it);
        if (!s) return std::nullopt;
        *slot = *s;
    }
    return m;
}

std::optional<WindowsProxySnapshot> read_windows(const Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto enable = member<std::uint32_t>(v, "proxy_enable");
    auto server = nullable<std::string>(v, "proxy_server");
    auto override_ = nullable<std::string>(v, "proxy_override");
    if (!enable || !server || !override_) return std::nullopt;
    return WindowsProxySnapshot{*enable, *server, *override_};
}

std::optional<GnomeProxySnapshot> read_gnome(const Value& v) {
    if (!v.is_object()) return std::nullopt;
    GnomeProxySnapshot g;
    for (auto [key, slot] : {std::pair{"mode", &g.mode},
                             {"http_host", &g.http_host},
                             {"http_port", &g.http_port},
                             {"https_host", &g.https_host},
                             {"https_port", &g.https_port},
                             {"socks_host", &g.socks_host},
                             {"socks_port", &g.socks_port}}) {
        auto s = member<std::string>(v, key);
        if (!s) return std::nullopt;
        *slot = std::move(*s);
    }
    return g;
}

// ---- Writing

json::Ordered setting_json(const ProxySetting& s) {
    json::Ordered o = json::Ordered::object();
    o["enabled"] = s.enabled;
    o["server"] = s.server;
    o["port"] = s.port;
    return o;
}

json::Ordered optional_text(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(); }

Status write_file_synced(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_os_error());
    std::string_view rest = text;
    while (!rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = last_os_error();
            ::close(fd);
            return fail(e);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
        auto e = last_os_error();
        ::close(fd);
        return fail(e);
    }
    ::close(fd);
    return {};
}

// ---- The desktop side

std::string port_text(int port) { return std::to_string(port); }

GnomeProxySnapshot gnome_of(const platform::DesktopProxySettings& d) {
    return {d.mode,
            d.http_host,
            port_text(d.http_port),
            d.https_host,
            port_text(d.https_port),
            d.socks_host,
            port_text(d.socks_port)};
}

platform::DesktopProxySettings takeover_values(std::uint16_t port) {
    std::string host(kLoopback);
    return {"manual", host, port, host, port, host, port};
}

// The desktop points at a local proxy of this program: our takeover's shape, whatever the port.
bool looks_like_our_takeover(const platform::DesktopProxySettings& d) {
    return d.mode == "manual" && d.http_host == kLoopback && d.https_host == kLoopback && d.socks_host == kLoopback &&
           d.http_port == d.https_port && d.http_port == d.socks_port;
}

std::optional<int> parse_port(const std::string& s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
    return v;
}

void move_aside(const fs::path& data_dir) {
    std::error_code ec;
    fs::rename(marker_path(data_dir), aside_path(data_dir), ec);
    if (ec)
        log::at(log::Level::Warn, kTarget, "[VPN] moving the unreadable system-proxy marker aside failed error:{}",
                io_error_text(ec));
}

// An unreadable marker (or one without the part this platform restores from) while the desktop still
// points at this program: nothing can be given back, so the proxy is switched off rather than left pointing
// at a port that is about to close.
Status switch_off_if_ours(const fs::path& data_dir, std::string_view why) {
    auto now = platform::read_desktop_proxy();
    if (!now || !looks_like_our_takeover(*now)) return fail(std::string(why));
    auto off = platform::write_desktop_proxy_mode("none");
    if (!off) return fail(off.error());
    log::at(log::Level::Error, kTarget, "[VPN] {} while the takeover is applied — switched the system proxy off", why);
    move_aside(data_dir);
    return {};
}

}  // namespace

fs::path marker_path(const fs::path& data_dir) { return data_dir / "vpn" / "system_proxy_snapshot.json"; }
fs::path aside_path(const fs::path& data_dir) { return data_dir / "vpn" / "system_proxy_snapshot.json.unreadable"; }
fs::path temp_path(const fs::path& data_dir) { return data_dir / "vpn" / "system_proxy_snapshot.json.tmp"; }

bool snapshot_exists(const fs::path& data_dir) {
    std::error_code ec;
    auto st = fs::symlink_status(marker_path(data_dir), ec);
    return !ec && fs::exists(st);
}

std::optional<SystemProxySnapshot> parse_snapshot(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value& v = *parsed;
    auto platform = member<std::string>(v, "platform");
    auto port = member<std::uint16_t>(v, "applied_port");
    if (!platform || !port) return std::nullopt;
    SystemProxySnapshot s;
    s.platform = *platform;
    s.applied_port = *port;
    if (auto it = v.find("macos_services"); it != v.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& item : *it) {
            auto m = read_mac(item);
            if (!m) return std::nullopt;
            s.macos_services.push_back(std::move(*m));
        }
    }
    if (auto it = v.find("windows"); it != v.end() && !it->is_null()) {
        auto w = read_windows(*it);
        if (!w) return std::nullopt;
        s.windows = std::move(*w);
    }
    if (auto it = v.find("gnome"); it != v.end() && !it->is_null()) {
        auto g = read_gnome(*it);
        if (!g) return std::nullopt;
        s.gnome = std::move(*g);
    }
    return s;
}

std::optional<SystemProxySnapshot> read_snapshot(const fs::path& data_dir) {
    std::ifstream in(marker_path(data_dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse_snapshot(text.str());
}

std::string snapshot_text(const SystemProxySnapshot& s) {
    json::Ordered o = json::Ordered::object();
    o["platform"] = s.platform;
    o["applied_port"] = s.applied_port;
    json::Ordered mac = json::Ordered::array();
    for (const auto& m : s.macos_services) {
        json::Ordered e = json::Ordered::object();
        e["service"] = m.service;
        e["web"] = setting_json(m.web);
        e["secure_web"] = setting_json(m.secure_web);
        e["socks"] = setting_json(m.socks);
        mac.push_back(std::move(e));
    }
    o["macos_services"] = std::move(mac);
    if (s.windows) {
        json::Ordered w = json::Ordered::object();
        w["proxy_enable"] = s.windows->proxy_enable;
        w["proxy_server"] = optional_text(s.windows->proxy_server);
        w["proxy_override"] = optional_text(s.windows->proxy_override);
        o["windows"] = std::move(w);
    } else {
        o["windows"] = nullptr;
    }
    if (s.gnome) {
        const auto& g = *s.gnome;
        json::Ordered n = json::Ordered::object();
        n["mode"] = g.mode;
        n["http_host"] = g.http_host;
        n["http_port"] = g.http_port;
        n["https_host"] = g.https_host;
        n["https_port"] = g.https_port;
        n["socks_host"] = g.socks_host;
        n["socks_port"] = g.socks_port;
        o["gnome"] = std::move(n);
    } else {
        o["gnome"] = nullptr;
    }
    return o.dump(2);
}

Status write_snapshot(const fs::path& data_dir, const SystemProxySnapshot& s) {
    auto path = marker_path(data_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("create vpn dir failed: {}", io_error_text(ec)));
    std::string text;
    try {
        text = snapshot_text(s);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    const auto tmp = temp_path(data_dir);
    if (auto w = write_file_synced(tmp, text); !w) return fail(fmt::format("write marker failed: {}", w.error()));
    fs::rename(tmp, path, ec);
    if (ec) return fail(fmt::format("rename marker failed: {}", io_error_text(ec)));
    sync_directory(path.parent_path());
    return {};
}

void remove_snapshot(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove(marker_path(data_dir), ec);
    if (!ec) sync_directory(marker_path(data_dir).parent_path());
}

Status apply(std::uint16_t port) { return platform::write_desktop_proxy(takeover_values(port)); }

Result<SystemProxySnapshot> capture(std::uint16_t port) {
    auto now = platform::read_desktop_proxy();
    if (!now) return fail(now.error());
    SystemProxySnapshot s;
    s.platform = "linux";
    s.applied_port = port;
    if (*now == takeover_values(port))
        s.gnome = GnomeProxySnapshot{"none", "", "0", "", "0", "", "0"};
    else
        s.gnome = gnome_of(*now);
    return s;
}

Status take_over(const fs::path& data_dir, std::uint16_t port) {
    bool fresh = !snapshot_exists(data_dir);
    if (!fresh) {
        log::at(log::Level::Info, kTarget, "[VPN] system proxy re-apply port:{} (marker present)", port);
        if (auto saved = read_snapshot(data_dir)) {
            saved->applied_port = port;
            if (auto w = write_snapshot(data_dir, *saved); !w) return w;
        } else {
            log::at(log::Level::Warn, kTarget,
                    "[VPN] system-proxy marker unparsable — moved aside, taking a fresh snapshot");
            move_aside(data_dir);
            fresh = true;
        }
    }
    if (fresh) {
        auto snap = capture(port);
        if (!snap) return fail(snap.error());
        if (auto w = write_snapshot(data_dir, *snap); !w) return w;
        log::at(log::Level::Info, kTarget, "[VPN] system proxy apply port:{}", port);
    }
    return apply(port);
}

bool is_applied(const fs::path& data_dir, std::uint16_t port) {
    if (!snapshot_exists(data_dir)) return false;
    auto now = platform::read_desktop_proxy();
    if (!now) return true;
    return now->mode == "manual" && now->http_host == kLoopback && now->http_port == port;
}

Status restore(const fs::path& data_dir) {
    if (!snapshot_exists(data_dir)) return {};
    auto saved = read_snapshot(data_dir);
    if (!saved) {
        // Nothing to give back; only a takeover still in force is undone.
        (void)switch_off_if_ours(data_dir, "system-proxy marker unreadable");
        return {};
    }
    log::at(log::Level::Info, kTarget, "[VPN] system proxy restore");
    if (!saved->gnome) return switch_off_if_ours(data_dir, "marker has no gnome snapshot");
    const auto& g = *saved->gnome;
    auto http = parse_port(g.http_port);
    auto https = parse_port(g.https_port);
    auto socks = parse_port(g.socks_port);
    if (!http || !https || !socks) return switch_off_if_ours(data_dir, "marker has an unreadable gnome port");
    auto w = platform::write_desktop_proxy({g.mode, g.http_host, *http, g.https_host, *https, g.socks_host, *socks});
    if (!w) return w;
    remove_snapshot(data_dir);
    return {};
}

rt::Task<void> restore_quietly(fs::path data_dir) {
    (void)restore(data_dir);
    co_return;
}

}  // namespace orv::system_proxy

namespace orv {

rt::Task<void> system_proxy_restore_at_startup(std::filesystem::path data_dir) {
    // A write that a kill cut short leaves its temporary file behind; nothing ever reads it.
    std::error_code ec;
    std::filesystem::remove(system_proxy::temp_path(data_dir), ec);
    if (!system_proxy::snapshot_exists(data_dir)) co_return;
    log::at(log::Level::Warn, "orvantix_terminal::services::system_proxy",
            "[VPN] stale system-proxy marker found at startup — restoring prior settings");
    if (auto r = system_proxy::restore(data_dir); !r)
        log::at(log::Level::Error, "orvantix_terminal::services::system_proxy",
                "[VPN] startup system-proxy restore failed error:{}", r.error());
}

}  // namespace orv
