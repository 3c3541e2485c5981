// Private keys for SSH public-key authentication: telling key text from a key file path, reading the file and
// decoding every supported format into a libssh key.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"

namespace orv {

struct SshKeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

// True when the value, after leading white space, begins with the PEM opening marker "-----BEGIN": it is
// the key itself. Anything else is the path of a key file.
bool is_inline_private_key(std::string_view value);

// A leading "~/" becomes the home directory (HOME when it holds valid UTF-8, else USERPROFILE); fails with
// "Cannot determine home directory". Every other value is returned unchanged.
Result<std::string> expand_key_path(const std::string& value);

// The whole file as UTF-8 text; fails with "Failed to read key file '<path>': <error>".
Result<std::string> read_key_file(const std::string& path);

// When decoding `text` with a passphrase runs a derivation that may cost seconds of a core (an encrypted
// OpenSSH key's bcrypt-pbkdf, an encrypted PKCS#8 key's PBKDF2 or scrypt, a PuTTY v3 key's Argon2): the
// memory it takes in KiB, counted for Argon2 alone (the others take a few MiB at most). Empty for any other
// text, and for one whose derivation its decode refuses at once.
std::optional<std::uint64_t> costly_derivation_memory_kib(std::string_view text);

// Decodes OpenSSH, PKCS#1 (also AES-encrypted PEM), PKCS#8 (plain and encrypted), SEC1 EC and PuTTY (v2,
// v3) private keys. The error is the decoder's own text.
Result<SshKeyPtr> decode_private_key(const std::string& text, const std::optional<std::string>& passphrase);

}  // namespace orv
