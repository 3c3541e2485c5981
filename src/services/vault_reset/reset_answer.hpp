// How the answers of the vault reset call read: what a success cleared, and the error of a refusal.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.hpp"
#include "services/sync/sync_error.hpp"
#include "utils/http_client.hpp"

namespace orv::sync_service {

// Name the server reported -> its count.
using ClearedMap = std::map<std::string, std::int64_t>;

// The members of `cleared` in a success answer's `data`, each as an integer (0 when it is none).
ClearedMap cleared_map(const json::Value& data);

// True when the reply's "status" member is the integer -27 (the reset needs approval in the browser).
bool is_reset_approval_required(const json::Value& reply);

// A reply with a success status: what the server cleared, or the error of an envelope that is not a success.
SyncResult<ClearedMap> read_reset_answer(const http::Reply& reply);

// The error of a failing status, from the status and (for 403 and 409) the body.
SyncError reset_refusal(std::uint16_t status, const std::string& body);

}  // namespace orv::sync_service
