// URL-safe base64 without padding (RFC 4648 section 5), as tokens, challenges and operation secrets use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::text {

inline std::string base64url(const unsigned char* data, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < n) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (i + 1 < n) out.push_back(alphabet[(v >> 6) & 63]);
        if (i + 2 < n) out.push_back(alphabet[v & 63]);
    }
    return out;
}

}  // namespace orv::text
