// The password derivations that key files ask for. Nothing stops a derivation once it runs, not even the
// cancelled connect that asked for it, so a file asking for more work than real keys use is refused first.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace orv {

// A key file whose password derivation would cost more than any real key's (Argon2 in PuTTY files,
// bcrypt-pbkdf in OpenSSH files, PBKDF2 or scrypt in PKCS#8 files) is refused with this text before anything
// is derived.
inline constexpr std::string_view kKeyDerivationTooCostly = "Key file's password derivation is too costly";

// Fails with kKeyDerivationTooCostly when `text` is an encrypted OpenSSH key (bcrypt-pbkdf) or an encrypted
// PKCS#8 key (PBKDF2, scrypt, PKCS#5 v1 or PKCS#12) whose costs exceed the bounds; any other text passes
// unread, for its decoder to judge.
Status check_key_derivation_cost(std::string_view text);

}  // namespace orv
