// Host-key verification of SSH client connections and the user's trust of a changed key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/known_hosts/known_hosts.hpp"

namespace orv {

// What an SSH client handler holds for its host-key check, fixed before the dial.
struct HostKeyCheckContext {
    std::string host;
    std::filesystem::path store_path;
    std::optional<std::string> host_key_identity;
    std::shared_ptr<KnownHostsService> known_hosts;
    std::uint16_t port = 0;
};

// Canonical type name of a server key: every RSA key is "ssh-rsa".
std::string host_key_alg_name(ssh_key key);
// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's blob, as OpenSSH prints it.
Result<std::string> host_key_fingerprint(ssh_key key);
// The offered record of a key, stamped with the current time.
Result<HostKeyRecord> offered_host_key(ssh_key key);

std::int64_t unix_time_ms();

// Accepts a known equal key, records an unknown one, fails on a changed one ("HOST_KEY_CHANGED:" + JSON).
rt::Task<Status> check_host_key(HostKeyCheckContext ctx, HostKeyRecord offered);
rt::Task<Status> check_host_key(HostKeyCheckContext ctx, ssh_key key);

// The command's checks of a change handed back by the front end, in order.
Status validate_host_key_change(const HostKeyChange& change);
// Replaces the stored key by the offered one, only when the store still holds `expected`.
rt::Task<Status> trust_host_key(std::shared_ptr<KnownHostsService> service, HostKeyChange change);

}  // namespace orv
