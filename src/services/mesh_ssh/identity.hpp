// The device's lasting mesh identity in its mesh state folder: the device id, the Ed25519 key pair that
// OpenSSH tools read, the display label of its own host record, the platform opt-out flag, the mirror of the
// peer keys that may log in, and the signatures made with the key. Every write replaces its file through a
// private temporary sibling (0600, flushed, renamed, folder flushed); the folder itself is kept at 0700.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::mesh_ssh {

// The key pair as its two files hold it.
struct DeviceIdentity {
    std::string private_openssh;  // the private key file's text, as stored
    std::string public_openssh;   // the public key line (trimmed when loaded)
};

struct IdentityError {
    enum class Kind { Io, SshKey };
    Kind kind = Kind::Io;
    std::string text;
    // "io: {}" or "ssh-key: {}".
    std::string display() const;
    bool operator==(const IdentityError&) const = default;
};

template <typename T>
using IdentityResult = std::expected<T, IdentityError>;

// The decoded private key.
struct Ed25519Key {
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> public_key{};
};

// What reading the display label gave: a label, none (missing or blank), or a read error.
struct DisplayLabelRead {
    std::optional<std::string> label;
    bool read_error = false;
};

namespace identity {

inline constexpr std::string_view kMeshKeyComment = "orvantix-mesh";
inline constexpr std::string_view kHostIdFile = "host_id";
inline constexpr std::string_view kPrivateKeyFile = "ssh_id_ed25519";
inline constexpr std::string_view kPublicKeyFile = "ssh_id_ed25519.pub";
inline constexpr std::string_view kDisplayLabelFile = "display_label";
inline constexpr std::string_view kPlatformOptOutFile = "platform_opt_out";
inline constexpr std::string_view kAuthorizedMirrorFile = "authorized_pubkeys";

// Creates the folder (and its parents) and makes it private to the user (0700).
Status ensure_state_dir(const std::filesystem::path& folder);
// Replaces `path` with `bytes` through the private file writer.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or the operating system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);
Result<std::string> load_or_create_host_id(const std::filesystem::path& folder);
IdentityResult<DeviceIdentity> ensure_identity(const std::filesystem::path& folder, std::string_view comment);
// Deletes the key pair, host id, display label and mirror; the opt-out flag, the enrolment record and the
// counter's lock file stay.
Status remove_identity_files(const std::filesystem::path& folder);

DisplayLabelRead read_display_label(const std::filesystem::path& folder);
void write_display_label(const std::filesystem::path& folder, std::string_view label);

Result<bool> read_platform_opt_out(const std::filesystem::path& folder);
Status write_platform_opt_out(const std::filesystem::path& folder, bool opt_out);

std::optional<std::vector<std::string>> read_authorized_pubkeys_mirror(const std::filesystem::path& folder,
                                                                       std::string_view owner);
void write_authorized_pubkeys_mirror(const std::filesystem::path& folder, std::string_view owner,
                                     const std::vector<std::string>& keys);

// "SHA256:" + unpadded base64 of the SHA-256 of the key blob (50 characters), or none.
std::optional<std::string> fingerprint_of(const DeviceIdentity& identity);
IdentityResult<Ed25519Key> parse_private_key(const DeviceIdentity& identity);
// Padded standard base64 of the raw 64-byte Ed25519 signature of the message's bytes.
IdentityResult<std::string> sign(const DeviceIdentity& identity, std::string_view message);

// Proves that the daemon's machine key (`privkey:` + 64 hexadecimal digits) and this identity belong to one
// enrolment: answers (signature, network proof), or "Invalid network enrollment binding".
IdentityResult<std::pair<std::string, std::string>> verify_network_binding(const DeviceIdentity& identity,
                                                                           std::string_view machine_private_key,
                                                                           const json::Value& pending);

// The binding message's first line, agreed with the mesh broker (24 characters).
inline constexpr std::string_view kNetworkBindingLabel = "orvantix-mesh-binding-v1";

}  // namespace identity

// Helpers shared with the mesh service's proofs.
namespace keytext {
std::string hex_lower(const std::uint8_t* bytes, std::size_t n);
// Exactly 2n hexadecimal digits of either case into n bytes.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
std::string base64(std::string_view bytes, bool padded = true);
// Standard base64 with canonical padding; white space is refused.
Result<std::string> base64_decode(std::string_view text);
std::string sha256_hex(std::string_view bytes);
// "mkey:" + the lower-case hexadecimal X25519 public key of a `privkey:` machine key text, with the private
// key bytes; none for a malformed text.
std::optional<std::pair<std::string, std::array<std::uint8_t, 32>>> machine_public_key(std::string_view private_text);
}  // namespace keytext

}  // namespace orv::mesh_ssh
