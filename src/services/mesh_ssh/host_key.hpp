// The device's host key: an Ed25519 key pair made from the operating system's random source, as an
// unencrypted OpenSSH private key.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace orv::mesh_ssh {

// The operating system's random source (getrandom), without state.
struct OsRandom {
    // Four random bytes read as a little-endian number; "OS RNG failure" when the source fails.
    static Result<std::uint32_t> next_u32();
    static Status fill(std::span<std::uint8_t> out);
};

enum class KeyAlgorithm { Ed25519, Rsa, Ecdsa };

struct OpenSshPrivateKey {
    std::string private_text;  // "-----BEGIN OPENSSH PRIVATE KEY-----" ... with LF line ends and a final LF
    std::string public_line;   // "ssh-ed25519 <base64>" and " <comment>" when there is one
};

// A new key pair of `algorithm` (only Ed25519 is made; others fail) carrying `comment`: no cipher, no key
// derivation, a fresh check integer.
Result<OpenSshPrivateKey> generate_private_key(KeyAlgorithm algorithm, const std::string& comment = "");

// The OpenSSH private-key text of an Ed25519 key from its 32-byte seed and check integer.
Result<OpenSshPrivateKey> encode_ed25519_private_key(std::span<const std::uint8_t, 32> seed, std::uint32_t check,
                                                     const std::string& comment);

}  // namespace orv::mesh_ssh
