// Reader of PuTTY private key files (PPK versions 2 and 3): checks the file's MAC, decrypts the private part
// and re-encodes the key as an unencrypted OpenSSH private key text, which libssh imports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv {

// True when the text is a PuTTY key file.
bool is_putty_key(std::string_view text);

// The memory in KiB that the passphrase derivation of an encrypted version 3 file asks for; none for any other
// text, and for a file whose derivation its decode refuses before any work.
std::optional<std::uint64_t> putty_derivation_memory_kib(std::string_view text);

// The key as an "openssh-key-v1" PEM text. Supported: ssh-rsa, ssh-ed25519, ecdsa-sha2-nistp256/384/521;
// encryption "none" or "aes256-cbc"; version 3's Argon2id/Argon2i/Argon2d key derivation with any lanes, up to
// about a minute's work (memory times passes) and the memory this machine lets derivations hold (beyond
// either: kKeyDerivationTooCostly followed by the settings asked and the bound, before any work).
Result<std::string> putty_key_to_openssh(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace orv
