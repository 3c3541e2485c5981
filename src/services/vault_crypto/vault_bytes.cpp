#include "services/vault_crypto/vault_bytes.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace orv::vault {

void ensure_sodium() {
    static const bool ready = [] {
        // sodium_init only fails when the system has no usable random source: nothing weaker is acceptable.
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}

void wipe(void* p, std::size_t n) {
    if (p != nullptr && n > 0) sodium_memzero(p, n);
}

void wipe(std::string& s) {
    // Growing to the capacity writes zeros past the length without reallocating; then zero it all.
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

void wipe(std::vector<std::uint8_t>& v) {
    wipe(v.data(), v.capacity());
    v.clear();
}

Key32::Key32(std::span<const std::uint8_t> b) {
    bytes_.fill(0);
    std::memcpy(bytes_.data(), b.data(), std::min(b.size(), kSize));
}

bool Key32::equals(const Key32& o) const { return sodium_memcmp(bytes_.data(), o.bytes_.data(), kSize) == 0; }

void SecretBytes::resize(std::size_t n) {
    if (n <= v_.capacity()) {
        if (n < v_.size()) wipe(v_.data() + n, v_.size() - n);
        v_.resize(n);
        return;
    }
    std::vector<std::uint8_t> bigger(n, 0);
    if (!v_.empty()) std::memcpy(bigger.data(), v_.data(), v_.size());
    wipe(v_);
    v_ = std::move(bigger);
}

void random_fill(std::uint8_t* p, std::size_t n) {
    ensure_sodium();
    // randombytes_buf draws from getrandom(2) and aborts the process rather than return weak bytes.
    randombytes_buf(p, n);
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_fill(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    const std::size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(cap - 1);  // without the terminating NUL
    return out;
}

namespace {

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Checks the text against the strict rules; gives the number of decoded bytes or the fault.
Result<std::size_t> b64_validate(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t data_len = n;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            data_len = i;
            break;
        }
        if (b64_value(c) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    for (std::size_t i = data_len; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    const std::size_t pads = n - data_len;
    const std::size_t rem = data_len % 4;
    if (pads == 0 && rem == 1) return fail("Invalid input length.");
    if (rem == 1) return fail("Invalid padding");
    if (pads > 2 || n % 4 != 0) return fail("Invalid padding");
    if ((rem == 0 && pads != 0) || (rem == 2 && pads != 2) || (rem == 3 && pads != 1)) return fail("Invalid padding");
    if (rem != 0) {
        const std::size_t last = data_len - 1;
        const int v = b64_value(static_cast<unsigned char>(text[last]));
        const int unused_mask = rem == 2 ? 0x0F : 0x03;
        if ((v & unused_mask) != 0)
            return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    return data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1);
}

Status b64_decode_into(std::string_view text, std::uint8_t* out, std::size_t out_len) {
    ensure_sodium();
    std::size_t got = 0;
    std::uint8_t none = 0;
    if (!out) out = &none;  // an empty result has no buffer; libsodium wants one all the same
    if (sodium_base642bin(out, out_len, text.data(), text.size(), nullptr, &got, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        got != out_len)
        return fail("Invalid padding");
    return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    auto len = b64_validate(text);
    if (!len) return fail(std::move(len.error()));
    std::vector<std::uint8_t> out(*len);
    if (auto st = b64_decode_into(text, out.data(), out.size()); !st) return fail(std::move(st.error()));
    return out;
}

Result<SecretBytes> base64_decode_secret(std::string_view text) {
    auto len = b64_validate(text);
    if (!len) return fail(std::move(len.error()));
    SecretBytes out(*len);
    if (auto st = b64_decode_into(text, out.data(), out.size()); !st) return fail(std::move(st.error()));
    return out;
}

std::optional<std::string> utf8_error(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) width = 2;
        else if (c >= 0xE0 && c <= 0xEF) width = 3;
        else if (c >= 0xF0 && c <= 0xF4) width = 4;
        else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const std::uint8_t cc = b[i + k];
            const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return std::nullopt;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto rest = as_bytes(s.substr(i, 4));
        const std::uint8_t c = rest[0];
        std::size_t width = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                        : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (width == 0 || width > rest.size() || utf8_error(rest.first(width))) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t cp = width == 1 ? c : width == 2 ? (c & 0x1F) : width == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < width; ++k) cp = (cp << 6) | (rest[k] & 0x3F);
        out.push_back(cp);
        i += width;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Length in bytes of the white-space code point at the start of s, or 0.
std::size_t leading_space_len(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<std::uint8_t>(s[0]);
    const std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (width > s.size()) return 0;
    auto cps = code_points(s.substr(0, width));
    return cps.size() == 1 && is_unicode_space(cps[0]) ? width : 0;
}

// Length in bytes of the white-space code point at the end of s, or 0.
std::size_t trailing_space_len(std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && s.size() - start < 4) {
        --start;
        if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
    }
    if (start == s.size()) return 0;
    auto cps = code_points(s.substr(start));
    return cps.size() == 1 && is_unicode_space(cps[0]) ? s.size() - start : 0;
}

}  // namespace

std::string_view trim_start_unicode(std::string_view s) {
    while (auto n = leading_space_len(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim_unicode(std::string_view s) {
    s = trim_start_unicode(s);
    while (auto n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

}  // namespace orv::vault
