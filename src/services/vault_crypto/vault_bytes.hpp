// Small byte-level helpers of the vault: key buffers that wipe themselves, strict base64, UTF-8 checks and
// random values. Every primitive comes from libsodium; nothing here is a cipher of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::vault {

// Makes sure libsodium is initialised (idempotent, thread-safe).
void ensure_sodium();

// Overwrites memory with zeros in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);
// Zeros the whole buffer of a text (its capacity, not only its length) and empties it.
void wipe(std::string& s);
void wipe(std::vector<std::uint8_t>& v);

// A fixed 32-byte key that is zeroed when dropped; a move zeroes the source.
class Key32 {
public:
    static constexpr std::size_t kSize = 32;
    Key32() { bytes_.fill(0); }
    explicit Key32(std::span<const std::uint8_t> b);
    Key32(const Key32& o) : bytes_(o.bytes_) {}
    Key32(Key32&& o) noexcept : bytes_(o.bytes_) { o.clear(); }
    Key32& operator=(const Key32& o) {
        bytes_ = o.bytes_;
        return *this;
    }
    Key32& operator=(Key32&& o) noexcept {
        if (this != &o) {
            bytes_ = o.bytes_;
            o.clear();
        }
        return *this;
    }
    ~Key32() { clear(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return kSize; }
    std::span<const std::uint8_t, kSize> span() const { return bytes_; }
    void clear() { wipe(bytes_.data(), bytes_.size()); }
    // Constant-time comparison.
    bool equals(const Key32& o) const;

private:
    std::array<std::uint8_t, kSize> bytes_;
};

// Byte buffer that is zeroed when dropped (padded plaintexts, opened values).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : v_(n, 0) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe(v_);
            v_ = std::move(o.v_);
        }
        return *this;
    }
    ~SecretBytes() { wipe(v_); }

    std::uint8_t* data() { return v_.data(); }
    const std::uint8_t* data() const { return v_.data(); }
    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return v_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return v_[i]; }
    void resize(std::size_t n);
    std::span<const std::uint8_t> span() const { return v_; }

private:
    std::vector<std::uint8_t> v_;
};

// Zeros a text when the scope ends, on every path (passwords handed to a blocking step). A text moved from
// needs it too: a short one keeps its bytes in the source's own buffer.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(&s) {}
    explicit WipeOnExit(std::optional<std::string>& s) : maybe_(&s) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        if (s_) wipe(*s_);
        if (maybe_ && *maybe_) wipe(**maybe_);
    }

private:
    std::string* s_ = nullptr;
    std::optional<std::string>* maybe_ = nullptr;
};

// Cryptographically strong random bytes from the operating system (libsodium's getrandom backend).
void random_fill(std::uint8_t* p, std::size_t n);
// A random version-4 UUID, lower case with hyphens (36 characters).
std::string new_uuid_v4();

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict decoding: required, canonical padding, no unused bits set, nothing but alphabet characters. The
// error text says what was wrong ("Invalid symbol 32, offset 4.", "Invalid padding", ...).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same into a buffer that wipes itself.
Result<SecretBytes> base64_decode_secret(std::string_view text);

// Nothing when the bytes are valid UTF-8, else a description of the first invalid sequence in the way
// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from index 3".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);
inline std::optional<std::string> utf8_error(std::string_view s) {
    return utf8_error(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Decodes the code points of a text; an invalid byte is taken as U+FFFD of one byte.
std::vector<char32_t> code_points(std::string_view s);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace orv::vault
