// Who of the account's own devices may log in to this device's mesh SSH server: the policy record, its file
// `mesh-ssh-access.json` in the signed-in user's folder, its rules, and the read, apply and save steps. Saves
// are kept apart by a revision number: a save must carry the stored revision, and each stored save adds one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/mesh/mesh_error.hpp"
#include "services/mesh_ssh/mesh_ssh_types.hpp"
#include "services/records/records.hpp"

namespace orv {

class MeshService;

struct MeshSshAccessPolicy {
    std::string owner_tarsel_id;
    std::uint64_t revision = 0;
    bool enabled = false;  // false: every device of the account; true: only the listed ones
    std::vector<MeshSshAccessDevice> allowed_devices;

    // {"ownerTarselId","revision","enabled","allowedDevices":[{"hostId","label","address","fingerprint"}]}.
    json::Ordered to_json() const;
    // The strict reader: exactly the four keys (and four per device), each once, of their types.
    static Result<MeshSshAccessPolicy> from_text(std::string_view text);
    static Result<MeshSshAccessPolicy> from_value(const json::Value& v);
    bool operator==(const MeshSshAccessPolicy&) const = default;
};

namespace mesh_service {

inline constexpr std::string_view kAccessPolicyFile = "mesh-ssh-access.json";
inline constexpr std::size_t kAccessPolicyMaxDevices = 256;
inline constexpr std::size_t kAccessPolicyMaxBytes = 1024 * 1024;
// The largest revision a save stores (2^53 - 1, the largest integer every JSON reader keeps exactly).
inline constexpr std::uint64_t kAccessPolicyMaxRevision = 9007199254740991ULL;

// (signed-in account id, policy file path); none while nobody is signed in.
std::optional<std::pair<std::string, std::filesystem::path>> access_policy_path(const Paths& paths);
// The digests of `allowedDevices` in device order, or the first broken rule's text.
Result<std::vector<mesh_ssh::Fingerprint>> validate_access_policy(const MeshSshAccessPolicy& policy);
// What the server is given: none (unrestricted) when the policy is off, else the validated list.
std::optional<std::vector<mesh_ssh::Fingerprint>> restriction_of(const MeshSshAccessPolicy& policy,
                                                                 std::vector<mesh_ssh::Fingerprint> validated);
// The file's compact text: {"version":1,"policy":{...}}.
std::string access_policy_file_text(const MeshSshAccessPolicy& policy);
// Blocking. A missing file is the default policy of `owner`; anything unreadable, too large, unparsable, of
// another version or account, or breaking a rule is the reason text.
Result<MeshSshAccessPolicy> read_access_policy_file(const std::filesystem::path& path, const std::string& owner);
// Blocking. Through a fresh temporary sibling, flushed, then renamed over the file.
Status write_access_policy_file(const std::filesystem::path& path, const MeshSshAccessPolicy& policy);

// Reads the stored policy and hands its restriction to the SSH server; an unreadable file leaves the server
// admitting nobody. The caller holds the operation lock.
rt::Task<MeshResult<MeshSshAccessPolicy>> read_access_policy(std::shared_ptr<MeshService> mesh);
// Stores `policy` with its revision raised by one when it carries the stored revision; the binding is the
// (account id, account generation) the caller took before waiting for anything.
rt::Task<MeshResult<MeshSshAccessPolicy>> save_access_policy(std::shared_ptr<MeshService> mesh, std::string account,
                                                             std::uint64_t generation, MeshSshAccessPolicy policy);

}  // namespace mesh_service
}  // namespace orv
