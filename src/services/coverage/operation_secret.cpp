/*
 * Draws a random secret as text and hashes text with libsodium, keeping no state between calls.
 */
#include "services/coverage/operation_secret.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::vault_coverage {

std::string sha256_hex(std::string_view text) {
    vault::ensure_sodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Two digits per byte plus the closing zero that sodium_bin2hex writes: 65 characters, of
    // which 64 are returned.
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

OperationSecret generate_secret_and_hash() {
    std::array<std::uint8_t, 32> bytes{};
    // Aborts the process rather than hand out weak bytes.
    vault::random_fill(bytes.data(), bytes.size());
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::array<char, sodium_base64_ENCODED_LEN(32, kVariant)> text{};
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
    // Unlike a plain memset, this wipe is not optimised away.
    sodium_memzero(bytes.data(), bytes.size());
    std::string secret(text.data());
    sodium_memzero(text.data(), text.size());
    // Hashes the 43-character text, not the 32 raw bytes, so the hash can be recomputed from the
    // secret alone.
    auto hash = sha256_hex(secret);
    return {std::move(secret), std::move(hash)};
}

}  // namespace orv::vault_coverage
