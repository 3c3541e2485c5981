// The account's hosted cloud machines: the list and the rename, asked of the web service anew on every call,
// and the SSH access to one machine (this device's key registered on it, the machine checked to be running at
// the address the registration reported, and the identity its host key is pinned under). Nothing is kept in
// memory between calls; the device key pair is the only lasting state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "utils/web_service_request.hpp"

namespace orv::cloud_vm_service {

// One machine as the web service describes it; the fields in their JSON order.
struct CloudVM {
    std::optional<std::string> provider;
    std::optional<std::string> vm_id;
    std::string vm_name;
    std::optional<std::string> display_name;
    std::optional<std::string> region;
    std::optional<std::string> size;
    std::optional<std::string> os_image;
    std::optional<std::string> public_ip;
    std::optional<std::string> private_ip;
    std::string status;
    std::optional<std::string> ssh_username;
    std::optional<std::string> domain;
    std::optional<std::string> created_at;

    // Every key present, none written as null.
    json::Ordered to_json() const;
    // From an object by key or from an array of exactly thirteen values; a repeated key, a missing
    // `vm_name`/`status` or a value that is not a string (or null, for the optional ones) is refused.
    static json::Read<CloudVM> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct CloudVmList {
    std::vector<CloudVM> instances;
    std::int64_t max_instances = 0;

    json::Ordered to_json() const;
};

// What the program takes from a successful key registration.
struct CloudVmKeyRegistration {
    std::string vm_name;
    std::string ssh_username;
    std::string public_ip;
    std::string fingerprint;
    std::string result;
};

struct CloudVmSshAccess {
    std::string vm_name;
    std::string host_key_identity;
    std::string ssh_private_key;
    std::string ssh_public_key;
    std::string ssh_username;
    std::string public_ip;

    json::Ordered to_json() const;
};

// The per-call limits of the web-service requests.
struct CloudVmTimings {
    std::uint64_t request_timeout_ms = 15000;
    std::uint64_t retry_delay_ms = 500;
};

inline constexpr std::string_view kListPath = "/api/tamberly/vm/status";
inline constexpr std::string_view kRenamePath = "/api/tamberly/vm/set_display_name";
inline constexpr std::string_view kRegisterKeyPath = "/api/tamberly/vm/ssh_authorized_keys";
inline constexpr std::string_view kKeyDirName = "cloud-vm-identity";
inline constexpr std::string_view kDeviceKeyComment = "orvantix-cloud-vm";

// The authenticated request wrapper (one attempt, the Cookie of the API context), or "Not logged in".
Result<QJHttpClient> api_client(const AuthService& auth, const CloudVmTimings& t = {});

class CloudVmService {
public:
    CloudVmService(std::shared_ptr<AuthService> auth, std::shared_ptr<Paths> paths, CloudVmTimings timings = {})
        : auth_(std::move(auth)), paths_(std::move(paths)), timings_(timings) {}

    rt::Task<Result<CloudVmList>> list_vms();
    // The display name now in effect.
    rt::Task<Result<std::string>> set_display_name(std::string vm_name, std::string display_name);
    rt::Task<Result<CloudVmSshAccess>> ssh_access(std::optional<std::string> vm_name);
    rt::Task<Result<CloudVmKeyRegistration>> register_device_key(std::optional<std::string> vm_name, std::string label,
                                                                 std::string public_key);

private:
    std::shared_ptr<AuthService> auth_;
    std::shared_ptr<Paths> paths_;
    CloudVmTimings timings_;
};

// ---- the pieces of the operations, for their tests ----

// The machines and the quota of a list reply (its body text and the value parsed from it): a reply without
// a usable `instances` array, or with one unreadable machine, lists none; a quota that is not a signed 64-bit
// integer is 0.
CloudVmList read_vm_list(std::string_view body, const json::Value& reply);
// The name in effect after a rename reply, or the reason of the refusal (`detail`, else "unknown error").
Result<std::string> rename_outcome(const json::Value& reply, const std::string& requested);
// The body of a request, keys in ascending byte order.
std::string rename_body(const std::string& vm_name, const std::string& display_name);
std::string register_body(const std::optional<std::string>& vm_name, const std::string& label,
                          const std::string& public_key);

mesh_ssh::IdentityResult<mesh_ssh::DeviceIdentity> load_device_key(const std::filesystem::path& key_dir);
// "OrvTerminal-" and the host name (trimmed; "linux" when it cannot be read or is blank).
std::string device_key_label();
std::string device_key_label_from(std::optional<std::string_view> host_name);
Result<CloudVmKeyRegistration> parse_key_registration(const json::Value& reply);
// The non-empty string `detail` of a failed reply's body, or none.
std::optional<std::string> error_detail(std::string_view body);
// "vm:" + the JSON-quoted name, and "@" + the SHA-256 of [provider, vm_id, created_at] when the machine has
// an id or a creation time.
std::string host_key_identity(const CloudVM& m);

}  // namespace orv::cloud_vm_service
