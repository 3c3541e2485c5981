// The program's built-in desktop configuration: identity, the one window, where the page comes from and
// the content security policy of the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/service_environment.hpp"

namespace orv::framework {

inline constexpr std::string_view kProductName = "OrvTerminal";
inline constexpr std::string_view kIdentifier = "ai.lumeqard.orvantix.terminal";
inline constexpr std::string_view kPackageName = "orvantix-terminal";
inline constexpr std::string_view kDescription = "Cross-platform SSH terminal client";
inline constexpr std::string_view kVersion = ORV_VERSION;

// The scheme the embedded page is served from, and the page's origin.
inline constexpr std::string_view kAppScheme = "orvt";
inline constexpr std::string_view kAppOrigin = "orvt://localhost";
inline constexpr std::string_view kEntryKey = "/index.html";

// The registered deep-link scheme.
inline constexpr std::string_view kDeepLinkScheme = "orvantixterminal";

// The front end's development server; loaded only by a debug build started with --dev-server.
inline constexpr std::string_view kDevServerUrl = "http://localhost:19173/";

struct WindowConfig {
    std::string label = "main";
    std::string title = std::string(kProductName);
    int width = 1000;
    int height = 700;
    int min_width = 700;
    int min_height = 600;
    bool resizable = true;
    bool decorations = true;
};

// The policy for the program's own pages; `script_hashes` ("'sha256-...'") are added to script-src.
std::string content_security_policy(const ServiceSettings& services, const std::vector<std::string>& script_hashes);

// The update endpoint with its two placeholders.
std::string update_endpoint(const ServiceSettings& services);

// True when `uri` is a page of the program: the embedded origin, or (when given) the development server.
bool is_local_page(std::string_view uri, std::optional<std::string_view> dev_server);

// True when this build may load the development server (debug builds only).
bool dev_server_allowed();

}  // namespace orv::framework
