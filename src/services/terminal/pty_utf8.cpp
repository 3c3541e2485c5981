#include "services/terminal/pty_utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orv::utf8 {
namespace {

// The fault at or after `i`: its position and the length of its maximal invalid part (0 when the text ends
// inside an otherwise valid character). `pos == s.size()` means none.
struct Fault {
    std::size_t pos;
    std::size_t len;
};

inline bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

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
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else return {i, 1};
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= n) return {i, 0};
            unsigned char c = p[i + k];
            bool ok = k == 1 ? (c >= lo && c <= hi) : cont(c);
            if (!ok) return {i, k};
        }
        i += need + 1;
    }
    return {n, 0};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point at `i` of valid UTF-8 text and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return c;
}

}  // namespace

Check check(std::string_view s) {
    auto f = next_fault(s, 0);
    if (f.pos == s.size()) return {Verdict::Valid, s.size()};
    if (f.len == 0) return {Verdict::Incomplete, f.pos};
    return {Verdict::Invalid, f.pos};
}

void append_lossy(std::string& out, std::string_view s) {
    std::size_t i = 0;
    for (;;) {
        auto f = next_fault(s, i);
        out.append(s.data() + i, f.pos - i);
        if (f.pos == s.size()) return;
        out.append(kReplacement);
        if (f.len == 0) return;
        i = f.pos + f.len;
    }
}

std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_lossy(out, s);
    return out;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto f = next_fault(s.substr(i, 4), 0);
        if (f.pos == 0) break;  // not valid text here: not white space
        std::size_t len = 0;
        char32_t c = decode_at(s, i, len);
        if (!is_white_space(c)) break;
        i += len;
    }
    return s.substr(i);
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string Carry::feed(std::string_view chunk) {
    std::string_view text = chunk;
    if (!carry_.empty()) {
        carry_.append(chunk);
        text = carry_;
    }
    auto c = check(text);
    std::string out;
    switch (c.verdict) {
        case Verdict::Valid:
            out.assign(text);
            carry_.clear();
            break;
        case Verdict::Invalid:
            out = decode_lossy(text);
            carry_.clear();
            break;
        case Verdict::Incomplete: {
            out.assign(text.substr(0, c.valid_up_to));
            std::string tail(text.substr(c.valid_up_to));
            carry_ = std::move(tail);
            break;
        }
    }
    return out;
}

std::string Carry::finish() {
    auto out = decode_lossy(carry_);
    carry_.clear();
    return out;
}

}  // namespace orv::utf8
