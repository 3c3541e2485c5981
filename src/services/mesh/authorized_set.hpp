// The authorized keys a device without an enrolment takes from the synced host records: its own row's
// opt-out applied, the platform keys admitted unless it opted out, and the local mirror serving while the
// vault keeps the database locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "services/records/records.hpp"

namespace orv::mesh_service {

struct AssembledKeys {
    std::vector<std::string> keys;
    std::size_t device_keys = 0;
    std::size_t platform_admitted = 0;
    std::size_t platform_skipped = 0;
    bool opt_out_applied = false;
    bool self_present = false;
};

// The rows' keys (trimmed, empty ones skipped) followed by the platform keys unless the self row opted out.
AssembledKeys assemble_authorized_keys(const std::vector<MeshHostKey>& rows, const std::vector<std::string>& platform,
                                       std::string_view self_id);

struct AuthorizedSet {
    std::vector<std::string> keys;
    std::size_t device_keys = 0;
    std::size_t platform_keys = 0;
    bool self_present = false;
};

// The local opt-out wins over the self row's synced value; opted out without a self row, no platform key.
AuthorizedSet compose_authorized_set(std::vector<MeshHostKey> rows, const std::vector<std::string>& platform,
                                     std::string_view host_id, bool local_opt_out);
// The line logged when the set changes; none without platform keys.
std::optional<std::string> authorized_set_summary(std::size_t device_keys, std::size_t platform_keys, bool opt_out,
                                                  bool self_present, std::string_view host_id);

struct FromDatabase {
    std::vector<std::string> keys;
};
struct FromMirror {
    std::vector<std::string> keys;
};
struct MirrorAbsent {};
struct RefreshFailed {};
using AuthorizedRefresh = std::variant<FromDatabase, FromMirror, MirrorAbsent, RefreshFailed>;

// A locked vault ("file is not a database") serves the account's mirror; any other failure serves nothing.
AuthorizedRefresh classify_authorized_refresh(const Result<AuthorizedSet>& read, const std::filesystem::path& folder,
                                              std::string_view account);

// The wait before the next repair attempt: 60 s doubled per attempt, at most 1800 s.
std::chrono::seconds repair_backoff(std::uint32_t attempts);

}  // namespace orv::mesh_service
