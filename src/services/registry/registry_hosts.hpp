// Small host rules the host commands share.
#pragma once

#include <string>
#include <vector>

#include "services/records/records.hpp"

namespace orv::registry {

// A platform record: host type "orvantix-platform", or `extra.host_type` holding that exact string. The host
// list leaves these out; they stay stored.
bool is_platform_record(const Host& host);

// A list of ids in debug form: ["a", "b"] (quotes and backslashes escaped).
std::string debug_id_list(const std::vector<std::string>& ids);

}  // namespace orv::registry
