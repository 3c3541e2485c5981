/*
 * Wraps libsodium and a few byte routines for code that handles secrets: zeroing memory, drawing
 * random bytes, strict base64 and UTF-8 checks. The random, encode and decode paths go through
 * ensure_sodium first, so their callers need no set-up call of their own. Decoding runs in two
 * passes: b64_validate checks the text and works out the exact output size, then b64_decode_into
 * fills a buffer of that size, either a plain vector or a SecretBytes. Faults in the input come
 * back as Result errors, while a failed library start ends the process.
 */
#include "services/vault_crypto/vault_bytes.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "core/utf8.hpp"

namespace orv::vault {

// The static local runs the lambda once; threads that arrive meanwhile wait for it, and later
// calls just pass through.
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

// Input shorter than 32 bytes is padded with zeros and longer input is cut, without an error, so
// callers that need an exact length must check it first.
Key32::Key32(std::span<const std::uint8_t> b) {
    bytes_.fill(0);
    std::memcpy(bytes_.data(), b.data(), std::min(b.size(), kSize));
}

bool Key32::equals(const Key32& o) const { return sodium_memcmp(bytes_.data(), o.bytes_.data(), kSize) == 0; }

// The vector is never left to reallocate by itself, since it would free the old block with its
// bytes still in it.
void SecretBytes::resize(std::size_t n) {
    if (n <= v_.capacity()) {
        // Shrinking keeps the allocation, so the dropped tail is zeroed while it still counts as
        // part of the vector.
        if (n < v_.size()) wipe(v_.data() + n, v_.size() - n);
        v_.resize(n);
        return;
    }
    std::vector<std::uint8_t> bigger(n, 0);
    if (!v_.empty()) std::memcpy(bigger.data(), v_.data(), v_.size());
    // The old block must be zeroed before the move below releases it.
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
    // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 hold the variant 10: 0xFF becomes 0xBF.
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
    // The length counts a terminating NUL: 3 bytes give 5 here and 4 characters in the result.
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
    // One symbol left over carries only 6 bits, too few for a byte, so no padding could complete
    // it.
    if (pads == 0 && rem == 1) return fail("Invalid input length.");
    if (rem == 1) return fail("Invalid padding");
    if (pads > 2 || n % 4 != 0) return fail("Invalid padding");
    if ((rem == 0 && pads != 0) || (rem == 2 && pads != 2) || (rem == 3 && pads != 1)) return fail("Invalid padding");
    if (rem != 0) {
        const std::size_t last = data_len - 1;
        const int v = b64_value(static_cast<unsigned char>(text[last]));
        // Two leftover symbols carry 12 bits for one byte, so 4 bits stay unused; three carry 18
        // for two bytes, leaving 2. "QQ==" passes because Q is 16, but "QR==" fails because 17 &
        // 0x0F is 1. This gives each byte string a single accepted text.
        const int unused_mask = rem == 2 ? 0x0F : 0x03;
        if ((v & unused_mask) != 0)
            return fail(
                fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    // "QUI=" has 3 data symbols, so 3 / 4 * 3 is 0 and the remainder adds 2 bytes.
    return data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1);
}

// Expects text that b64_validate accepted and its length as out_len; a differing decoded length
// counts as a failure.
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
    auto c = utf8::check(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (c.verdict == utf8::Verdict::Valid) return std::nullopt;
    if (c.verdict == utf8::Verdict::Incomplete)
        return fmt::format("incomplete utf-8 byte sequence from index {}", c.valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.error_len, c.valid_up_to);
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // does not grow in the loop.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = utf8::decode(s, i);
        out.push_back(c.value);
        // After a bad byte decoding resumes at the very next one, which also guarantees that the
        // loop moves on.
        i += c.verdict == utf8::Verdict::Valid ? c.len : 1;
    }
    return out;
}

}  // namespace orv::vault
