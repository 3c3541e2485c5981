// One route write through `ip -4 route`: refused keys, a 3 s limit, the stop token watched while it runs, and
// the undo of a write that raced the shutdown.
#pragma once

#include <string>
#include <vector>

#include "bypass_refresh/routes.hpp"
#include "result.hpp"
#include "stop_token.hpp"

namespace ottun {

// The arguments after `ip -4 route`, verb first ("add", "change", "delete"), or the refusal text.
Result<std::vector<std::string>> route_command_args(const std::string& verb, const RouteKey& key);
Status run_route_command(const std::string& verb, const RouteKey& key, const StopToken* token);

}  // namespace ottun
