// Small host rules the host commands share.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "services/records/records.hpp"

namespace orv::registry {

// A platform record: host type "orvantix-platform", or `extra.host_type` holding that exact string. The host
// list leaves these out; they stay stored.
bool is_platform_record(const Host& host);

// Values no connection can use: an address that is empty after trimming, a port outside 1-65535. Saving
// refuses them here so that no caller stores a host that only fails later, at connect time.
Status check_host_values(const Host& host);

// A list of ids in debug form: ["a", "b"] (quotes and backslashes escaped).
std::string debug_id_list(const std::vector<std::string>& ids);

}  // namespace orv::registry
