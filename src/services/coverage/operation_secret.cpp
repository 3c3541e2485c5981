#include "services/coverage/operation_secret.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "core/base64url.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::vault_coverage {

std::string sha256_hex(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::string out;
    out.reserve(digest.size() * 2);
    for (auto b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

OperationSecret generate_secret_and_hash() {
    std::array<std::uint8_t, 32> bytes{};
    vault::random_fill(bytes.data(), bytes.size());
    OperationSecret out;
    out.secret = text::base64url(bytes.data(), bytes.size());
    vault::wipe(bytes.data(), bytes.size());
    out.hash = sha256_hex(out.secret);
    return out;
}

}  // namespace orv::vault_coverage
