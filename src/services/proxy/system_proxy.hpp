// The desktop's system proxy setting that the VPN mode "systemProxy" points at the local proxy, and the
// snapshot file (the marker) that keeps the user's prior values until they are given back: when the session
// stops, at the next start after a run that left the takeover behind, and when the system ends the process.
// On Linux the setting is GSettings `org.gnome.system.proxy`, saved in the snapshot's `gnome` part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

struct WindowsProxySnapshot {
    std::uint32_t proxy_enable = 0;
    std::optional<std::string> proxy_server;
    std::optional<std::string> proxy_override;
    bool operator==(const WindowsProxySnapshot&) const = default;
};

struct ProxySetting {
    bool enabled = false;
    std::string server;
    std::uint16_t port = 0;
    bool operator==(const ProxySetting&) const = default;
};

struct MacServiceSnapshot {
    std::string service;
    ProxySetting web;
    ProxySetting secure_web;
    ProxySetting socks;
    bool operator==(const MacServiceSnapshot&) const = default;
};

// The GSettings values as text; the ports too.
struct GnomeProxySnapshot {
    std::string mode;
    std::string http_host;
    std::string http_port;
    std::string https_host;
    std::string https_port;
    std::string socks_host;
    std::string socks_port;
    bool operator==(const GnomeProxySnapshot&) const = default;
};

struct SystemProxySnapshot {
    std::string platform;
    std::uint16_t applied_port = 0;
    std::vector<MacServiceSnapshot> macos_services;
    std::optional<WindowsProxySnapshot> windows;
    std::optional<GnomeProxySnapshot> gnome;
    bool operator==(const SystemProxySnapshot&) const = default;
};

namespace system_proxy {

// <data>/vpn/system_proxy_snapshot.json
std::filesystem::path marker_path(const std::filesystem::path& data_dir);
// Where an unreadable marker is moved so that it is kept but no longer in the way.
std::filesystem::path aside_path(const std::filesystem::path& data_dir);
// The file a new marker is written to before it is renamed over the old one.
std::filesystem::path temp_path(const std::filesystem::path& data_dir);

// ---- The snapshot file
bool snapshot_exists(const std::filesystem::path& data_dir);
// None when missing or unreadable (bad JSON, a repeated key, a missing or mistyped member, a number out of
// range, anything after the object).
std::optional<SystemProxySnapshot> read_snapshot(const std::filesystem::path& data_dir);
// The text as written: two-space indentation, members in their fixed order, nulls written.
std::string snapshot_text(const SystemProxySnapshot& s);
std::optional<SystemProxySnapshot> parse_snapshot(std::string_view text);
// Through "<marker>.tmp", flushed to the disk, then renamed over the marker (and the folder flushed).
// Errors: "create vpn dir failed: {}", "write marker failed: {}", "rename marker failed: {}".
Status write_snapshot(const std::filesystem::path& data_dir, const SystemProxySnapshot& s);
void remove_snapshot(const std::filesystem::path& data_dir);

// ---- The takeover
Status apply(std::uint16_t port);
// The current values as a snapshot. Values that are this program's own takeover of `port` (a marker lost
// while a session ran) are saved as "proxy off", so that a restore never points the desktop at a dead port.
Result<SystemProxySnapshot> capture(std::uint16_t port);
// Saves the prior values unless a readable marker exists (which keeps its values and gets the new port), then
// applies. An unreadable marker is moved aside first and a fresh snapshot taken.
Status take_over(const std::filesystem::path& data_dir, std::uint16_t port);
bool is_applied(const std::filesystem::path& data_dir, std::uint16_t port);
// Gives the saved values back and removes the marker. An unreadable marker (or one without a GNOME part)
// met while the desktop still points at this program switches the proxy off and logs an error.
Status restore(const std::filesystem::path& data_dir);
// The exit path's form of `restore`, its outcome dropped.
rt::Task<void> restore_quietly(std::filesystem::path data_dir);

}  // namespace system_proxy

// Restores a marker an earlier run left behind and logs the outcome; removes the temporary file of a write
// that run did not finish.
rt::Task<void> system_proxy_restore_at_startup(std::filesystem::path data_dir);

}  // namespace orv
