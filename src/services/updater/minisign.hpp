// Checks a package against a minisign signature with the updater's public key (both as base64 of the
// minisign files), in the legacy and the prehashed form.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace orv::updater {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// Success, or one of the three texts above.
Status minisign_verify(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data);

}  // namespace orv::updater
