// The password derivations that key files ask for. Nothing stops a derivation once it runs, not even the
// cancelled connect that asked for it, so a file asking for more work than a person would wait for (about a
// minute) is refused first.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace orv {

// A key file whose password derivation would cost more than about a minute's work (Argon2 in PuTTY files,
// bcrypt-pbkdf in OpenSSH files, PBKDF2 or scrypt in PKCS#8 files) is refused with this text before anything
// is derived; a PuTTY file's refusal goes on after a colon with the settings it asks for and the bound.
inline constexpr std::string_view kKeyDerivationTooCostly = "Key file's password derivation is too costly";

// Fails with kKeyDerivationTooCostly when `text` is an encrypted OpenSSH key (bcrypt-pbkdf) or an encrypted
// PKCS#8 key (PBKDF2, scrypt, PKCS#5 v1 or PKCS#12) whose costs exceed the bounds; any other text passes
// unread, for its decoder to judge.
Status check_key_derivation_cost(std::string_view text);

// True when `text` is an OpenSSH key whose passphrase bcrypt-pbkdf derives (one that only a passphrase opens).
bool is_encrypted_openssh_key(std::string_view text);

// True when `text` is an encrypted OpenSSH, PKCS#8 or legacy PEM key whose envelope (the derivation's
// parameters) reads: when such a key does not open with a passphrase, the passphrase is the likely fault.
bool encrypted_envelope_reads(std::string_view text);

}  // namespace orv
