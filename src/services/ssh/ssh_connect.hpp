// Making an authenticated SSH client connection: the gate in front of every dial, the direct or SOCKS5 dial,
// the handshake with the host-key check, authentication with one method, and staging the result.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/known_hosts/known_hosts_check.hpp"
#include "services/ssh/key_unlock.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

// Algorithm preferences, most preferred first. Key exchanges libssh 0.10 lacks are left out
// (mlkem768x25519-sha256, diffie-hellman-group17-sha512, diffie-hellman-group15-sha512); libssh adds the
// client's extension and strict key-exchange markers by itself.
inline constexpr const char* kSshKexAlgorithms =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
inline constexpr const char* kSshHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
inline constexpr const char* kSshCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
inline constexpr const char* kSshMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256,"
    "hmac-sha1-etm@openssh.com,hmac-sha1";
inline constexpr const char* kSshCompression = "none,zlib,zlib@openssh.com";
// Our own signatures: RSA keys sign with SHA-256, never SHA-512 or SHA-1.
inline constexpr const char* kSshPublicKeySignatures =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256";
inline constexpr std::uint64_t kSshRekeyBytes = 1ull << 30;
inline constexpr std::uint32_t kSshRekeySeconds = 3600;

// The client settings of one dial: keepalive only when the interval is given and above 0.
SshClientConfig ssh_client_config(std::optional<std::uint32_t> keepalive_interval);

namespace ssh_service_v2 {
// The gate in front of every SSH dial: the cloud-machine identity's form, no identity through a proxy, a
// signed-in account whose known-hosts store checks the host key. Makes no network traffic.
Result<HostKeyCheckContext> check_connect_preconditions(std::shared_ptr<KnownHostsService> known_hosts,
                                                        std::string host, std::uint16_t port, bool uses_proxy,
                                                        std::optional<std::string> host_key_identity);
}  // namespace ssh_service_v2

// On the owner thread, with the session in blocking mode: the client options of every dial, the key
// exchange and, with `ctx`, the host-key check (without one every server key is accepted).
Status ssh_handshake(ssh_session s, const SshConnectParams& p, const HostKeyCheckContext* ctx);

// The TCP stream to the server: every resolved address in turn ("could not resolve to any address" when
// there is none; else the last address's error).
rt::Task<Result<boost::asio::ip::tcp::socket>> dial_tcp(std::string host, std::uint16_t port);

// The text of the private key the parameters give: the value itself, or the file it names ("Cannot determine
// home directory", "Failed to read key file '<path>': <error>"). `log_id` (when not empty) prefixes the line
// naming the file read.
Result<std::string> read_private_key_text(const std::string& log_id, const SshConnectParams& p);
// The key `text` holds, decoded with `passphrase`; fails with "Failed to parse private key: <error>".
Result<SshKeyPtr> decode_connect_key(const std::string& text, const std::optional<std::string>& passphrase);
// The parameters' key, read on the blocking pool and decoded there, or on the runtime's derivation pool when
// its passphrase derivation may cost seconds (up to about a minute): it holds up no runtime worker, no
// connection's thread and no other blocking work. A cancel ends the wait at once ("cancelled").
rt::Task<Result<SharedSshKey>> unlock_connect_key(std::string log_id, SshConnectParams params,
                                                  std::optional<rt::CancelToken> cancel);

// Dials (directly, or through `params.socks5_proxy`), runs the handshake with the host-key check of `ctx`
// and authenticates with the one method the parameters give. Errors are the connect texts users see
// ("SSH connect to ...", "Key auth failed: result=...", ...). `log_id` prefixes the debug and info lines.
// A private key is used as `key` when the caller has unlocked it already; otherwise it is unlocked first,
// before anything is dialled, so that no connection waits on its derivation (nor a caller's time limit on the
// connection counts it, when the caller unlocks it before).
// `cancel` stops the dial at whatever step it waits in (the key's unlock, the TCP connect, the proxy's
// answers, the banner, the key exchange, the login): what it opened is closed and its thread ends at once, and
// the result is "cancelled". No step has a time limit of its own.
rt::Task<Result<std::shared_ptr<SshConnection>>> dial_and_authenticate(std::string log_id, SshConnectParams params,
                                                                       HostKeyCheckContext ctx, SshClientConfig config,
                                                                       SharedSshKey key = nullptr,
                                                                       std::optional<rt::CancelToken> cancel = {});

// The connect steps up to an authenticated connection, without staging it (callers that stage it themselves).
// `key` and `cancel` as for `dial_and_authenticate`.
rt::Task<Result<std::shared_ptr<SshConnection>>> ssh_client_dial(std::shared_ptr<SshService> ssh,
                                                                 std::string session_id, SshConnectParams params,
                                                                 std::optional<std::uint32_t> keepalive_interval,
                                                                 SharedSshKey key = nullptr,
                                                                 std::optional<rt::CancelToken> cancel = {});
// Connects and parks the connection under `session_id` in the service's staged table (replacing any entry
// there). `params` are kept as given (the key path unexpanded).
rt::Task<Status> ssh_client_connect(std::shared_ptr<SshService> ssh, std::string session_id, SshConnectParams params,
                                    std::optional<std::uint32_t> keepalive_interval);

}  // namespace orv
