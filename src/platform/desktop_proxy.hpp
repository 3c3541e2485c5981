// The desktop's system proxy setting on Linux: GSettings `org.gnome.system.proxy` with its `http`, `https`
// and `socks` children, which GNOME and the programs following it read. Every call opens the settings
// afresh and flushes what it wrote before it returns, so another process reads the new values at once.
#pragma once

#include <string>

#include "core/result.hpp"

namespace orv::platform {

struct DesktopProxySettings {
    std::string mode;  // "none", "manual" or "auto"
    std::string http_host;
    int http_port = 0;
    std::string https_host;
    int https_port = 0;
    std::string socks_host;
    int socks_port = 0;
    bool operator==(const DesktopProxySettings&) const = default;
};

// The current values, or "GSettings schema org.gnome.system.proxy is not installed".
Result<DesktopProxySettings> read_desktop_proxy();
// Writes all seven values and waits until the settings backend has them. Errors: the missing schema, or
// "GSettings refused {key}" when a value is out of the schema's range.
Status write_desktop_proxy(const DesktopProxySettings& s);
// Only the mode ("none" turns the proxy off).
Status write_desktop_proxy_mode(const std::string& mode);

}  // namespace orv::platform
