// Trusted regional origins of the web service, and rebasing a service URL onto an account's API origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "env/service_environment.hpp"

namespace orv::api_origin {

// "https://<host>" when the host is a built-in tenant host of the environment or listed by the
// environment's unexpired region directory; never touches the network.
std::optional<std::string> trusted_regional_origin(std::string_view host, ServiceEnvironment env);
inline std::optional<std::string> canonical_origin(std::string_view host, ServiceEnvironment env) {
    return trusted_regional_origin(host, env);
}

// `origin` followed by the path, query and fragment of `service_url` as the URL parser gives them; the
// service URL unchanged when it is not an absolute URL. The origin is used as it is.
std::string endpoint_url(std::string_view service_url, std::string_view origin);

}  // namespace orv::api_origin
