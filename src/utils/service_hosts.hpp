// Which hosts and origins belong to the web service: the trust tests that decide where the session may go.
// They are text tests, except that a regional host is known only while the region directory lists it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "env/service_environment.hpp"

namespace orv {

namespace auth_service {

// "https://<host>" when the host is a built-in tenant host of the environment or listed by its unexpired
// region directory; none for the environment `none`. No network access.
std::optional<std::string> canonical_origin(std::string_view host, ServiceEnvironment env);
// True when the origin is longer than "https://", begins with it, and the rest has a canonical origin.
bool is_trusted_api_origin(std::string_view origin, ServiceEnvironment env);
// True for "https://" followed by a regional host of either environment that is not a tenant host.
bool is_service_url(std::string_view url);

}  // namespace auth_service

namespace native_waf {

// A regional-pattern host of either environment.
bool is_regional_pattern_host(std::string_view host);
// The "www" host of either environment, or a host with a canonical origin under either.
bool is_service_host(std::string_view host);
// An https URL on the default port, without user or password, whose host is a service host.
bool is_service_origin_url(std::string_view url);
// Where a session cookie may be sent: a service origin (above), the default web origin, or the origin of a
// service base URL the environment configures (SYNC_BASE_URL and the others).
bool may_receive_session(std::string_view url);

}  // namespace native_waf

}  // namespace orv
