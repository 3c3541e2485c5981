#include "services/files/local_files_text.hpp"

#include <locale.h>
#include <wctype.h>

namespace orv::text {

namespace {

// The start of the code point that ends at `end` (exclusive).
std::size_t last_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    return i;
}

locale_t utf8_locale() {
    // glibc's C.UTF-8 carries the full Unicode case tables; made once and kept for the process.
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t extra = 0;
    if (b0 >= 0xC2 && b0 < 0xE0) extra = 1;
    else if (b0 >= 0xE0 && b0 < 0xF0) extra = 2;
    else if (b0 >= 0xF0 && b0 < 0xF5) extra = 3;
    else return 0xFFFD;
    if (i + extra >= s.size()) return 0xFFFD;
    char32_t cp = b0 & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    len = extra + 1;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 0;
        auto cp = decode_utf8_at(s, 0, len);
        if (cp == 0xFFFD || !is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        auto start = last_start(s, s.size());
        std::size_t len = 0;
        auto cp = decode_utf8_at(s, start, len);
        if (cp == 0xFFFD || start + len != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

bool is_blank_unicode(std::string_view s) { return trim_unicode(s).empty(); }

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        auto cp = decode_utf8_at(s, i, len);
        // A literal U+FFFD is three bytes long; the error marker is one.
        if (cp == 0xFFFD && len == 1) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        append_utf8(out, decode_utf8_at(s, i, len));
        i += len;
    }
    return out;
}

std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto loc = utf8_locale();
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        auto cp = decode_utf8_at(s, i, len);
        if (loc != static_cast<locale_t>(nullptr)) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
        else if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        append_utf8(out, cp);
        i += len;
    }
    return out;
}

}  // namespace orv::text
