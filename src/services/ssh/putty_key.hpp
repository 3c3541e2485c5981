// Reader of PuTTY private key files (PPK versions 2 and 3): checks the file's MAC, decrypts the private part
// and re-encodes the key as an unencrypted OpenSSH private key text, which libssh imports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv {

// True when the text is a PuTTY key file.
bool is_putty_key(std::string_view text);

// The key as an "openssh-key-v1" PEM text. Supported: ssh-rsa, ssh-ed25519, ecdsa-sha2-nistp256/384/521;
// encryption "none" or "aes256-cbc"; version 3's Argon2id/Argon2i/Argon2d key derivation, up to the costs
// real keys use (beyond them: kKeyDerivationTooCostly, before any work).
Result<std::string> putty_key_to_openssh(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace orv
