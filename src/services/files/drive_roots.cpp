#include "services/files/drive_roots.hpp"

#include "core/utf8.hpp"

namespace orv {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

namespace sftp_service {

std::optional<std::string> drive_root(std::string_view name) {
    auto s = utf8::trim(name);
    // Only ASCII may stand in the accepted shapes, so a byte-wise check is a character-wise one: any byte
    // of a multi-byte character is outside ASCII and refused.
    if (s.size() < 2 || s.size() > 3) return std::nullopt;
    if (!is_ascii_letter(s[0]) || s[1] != ':') return std::nullopt;
    if (s.size() == 3 && s[2] != '\\') return std::nullopt;
    char letter = s[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    return std::string{letter, ':', '\\'};
}

}  // namespace sftp_service

}  // namespace orv
