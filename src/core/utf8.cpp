#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orv::utf8 {
namespace {

struct Sequence {
    std::size_t len;
    Verdict verdict;
};

// The sequence that starts with the byte p[i] (not ASCII): a whole character, its maximal invalid part, or a
// character cut off by the end (the rest of the text).
inline Sequence sequence_at(const unsigned char* p, std::size_t n, std::size_t i) {
    const unsigned char b = p[i];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF)
        need = 1;
    else if (b == 0xE0)
        need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
        need = 2;
    else if (b == 0xED)
        need = 2, hi = 0x9F;
    else if (b == 0xF0)
        need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3)
        need = 3;
    else if (b == 0xF4)
        need = 3, hi = 0x8F;
    else
        return {1, Verdict::Invalid};
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= n) return {n - i, Verdict::Incomplete};
        const unsigned char c = p[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
        if (!ok) return {k, Verdict::Invalid};
    }
    return {need + 1, Verdict::Valid};
}

// The first sequence at or after `i` that is not a whole character, and the length of its maximal invalid
// part (0 when the text ends inside an otherwise valid character); `pos == s.size()` means none.
struct Fault {
    std::size_t pos;
    std::size_t len;
};

Fault next_fault(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    while (i < n) {
        // Plain ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        auto seq = sequence_at(p, n, i);
        if (seq.verdict != Verdict::Valid) return {i, seq.verdict == Verdict::Incomplete ? 0 : seq.len};
        i += seq.len;
    }
    return {n, 0};
}

// Where the character that ends at `end` would start: back over at most three continuation bytes.
std::size_t last_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    for (int steps = 0; i > 0 && steps < 3 && is_continuation(static_cast<unsigned char>(s[i])); ++steps) --i;
    return i;
}

template <Replace mode>
void append_lossy_as(std::string& out, std::string_view s) {
    std::size_t i = 0;
    for (;;) {
        auto f = next_fault(s, i);
        out.append(s.data() + i, f.pos - i);
        if (f.pos == s.size()) return;
        out.append(kReplacement);
        // Each byte on its own: the next one may start a character.
        if constexpr (mode == Replace::EachByte) {
            i = f.pos + 1;
        } else {
            if (f.len == 0) return;
            i = f.pos + f.len;
        }
    }
}

}  // namespace

Check check(std::string_view s) {
    auto f = next_fault(s, 0);
    if (f.pos == s.size()) return {Verdict::Valid, s.size(), 0};
    if (f.len == 0) return {Verdict::Incomplete, f.pos, 0};
    return {Verdict::Invalid, f.pos, f.len};
}

CodePoint decode(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    if (p[i] < 0x80) return {p[i], 1, Verdict::Valid};
    auto seq = sequence_at(p, s.size(), i);
    if (seq.verdict != Verdict::Valid) return {kReplacementChar, seq.len, seq.verdict};
    char32_t c = p[i] & (0x7F >> seq.len);
    for (std::size_t k = 1; k < seq.len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    return {c, seq.len, Verdict::Valid};
}

void append(std::string& out, char32_t cp) {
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

void append_lossy(std::string& out, std::string_view s, Replace mode) {
    if (mode == Replace::EachByte)
        append_lossy_as<Replace::EachByte>(out, s);
    else
        append_lossy_as<Replace::MaximalPart>(out, s);
}

std::string decode_lossy(std::string_view s, Replace mode) {
    std::string out;
    out.reserve(s.size());
    append_lossy(out, s, mode);
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty()) {
        auto c = decode(s);
        if (c.verdict != Verdict::Valid || !is_white_space(c.value)) break;
        s.remove_prefix(c.len);
    }
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        const auto start = last_start(s, s.size());
        auto c = decode(s, start);
        if (c.verdict != Verdict::Valid || start + c.len != s.size() || !is_white_space(c.value)) break;
        s.remove_suffix(c.len);
    }
    return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view truncate(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
    return s.substr(0, end);
}

}  // namespace orv::utf8
