// Small helpers shared by the vault crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/vault_crypto/vault_crypto.hpp"

namespace orv::vault::testing {

// Converts between hex text and bytes, and builds predictable keys and a field context, so that
// tests can state inputs and expected values as literals.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // Stops before an unpaired last digit, so "abc" gives just the byte 0xab, and empty text gives
    // no bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

inline Key32 key_of(std::uint8_t first) {
    Key32 k;
    // The cast wraps at 256: a start of 224 ends at 255, and a higher one continues from 0.
    for (std::size_t i = 0; i < Key32::kSize; ++i) k.data()[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

inline VaultKey v2_key(std::string vault_id = "4d6f2a8e-3b1c-4f7a-9e2d-1c0b5a6f7e8d", std::uint8_t first = 1) {
    return VaultKey::format2(std::move(vault_id), key_of(first));
}

inline FieldContext host_password(std::string host_id) {
    return {"hosts", std::move(host_id), {PathSegment::key("ssh_config"), PathSegment::key("password")}};
}

}  // namespace orv::vault::testing
