// The pieces of key files in the SSH wire encoding: base64 bodies and the length-prefixed strings and
// 32-bit numbers inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orv::ssh_wire {

using Bytes = std::vector<std::uint8_t>;

// Line breaks and other white space are skipped; none when the text is not base64.
std::optional<Bytes> base64_decode(std::string_view text);

// Reads from `data` at `pos`; a read past the end gives none and leaves `pos` where it was.
struct Reader {
    const Bytes& data;
    std::size_t pos = 0;

    std::optional<std::uint32_t> u32() {
        if (data.size() < 4 || pos > data.size() - 4) return std::nullopt;
        std::uint32_t v = std::uint32_t(data[pos]) << 24 | std::uint32_t(data[pos + 1]) << 16 |
                          std::uint32_t(data[pos + 2]) << 8 | data[pos + 3];
        pos += 4;
        return v;
    }
    std::optional<Bytes> string() {
        const auto start = pos;
        auto n = u32();
        if (!n || *n > data.size() - pos) {
            pos = start;
            return std::nullopt;
        }
        Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + *n));
        pos += *n;
        return out;
    }
};

}  // namespace orv::ssh_wire
