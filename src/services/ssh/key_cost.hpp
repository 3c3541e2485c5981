// The password derivations that PEM key files ask for. Nothing stops a derivation once it runs, not even the
// cancelled connect that asked for it, so a file asking for more work than real keys use is refused first.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace orv {

// Fails with kKeyDerivationTooCostly when `text` is an encrypted OpenSSH key (bcrypt-pbkdf) or an encrypted
// PKCS#8 key (PBKDF2, scrypt, PKCS#5 v1) whose costs exceed the bounds; any other text passes unread, for
// its decoder to judge.
Status check_key_derivation_cost(std::string_view text);

}  // namespace orv
