/*
 * Decodes a minisign public key and signature, each wrapped in an outer layer of base64, and
 * checks the data against them with libsodium. Two readers undo the outer layer, split the text
 * into lines and decode the inner base64 into fixed-size arrays, giving nothing when the shape is
 * wrong. The entry point then compares key ids, hashes the data if the signature asks for it, and
 * checks two signatures: one over the data, one over the first signature plus its comment. Success
 * needs both.
 */
#include "services/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace orv::updater {

namespace {

constexpr std::size_t kKeyIdBytes = 8;

// Decoded bytes are fewer than their base64 characters (8 characters give at most 6 bytes), so a
// buffer of the text's size is enough and is cut to the real length at the end.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, libsodium stops at the first character it cannot take and still
    // reports success, so leftover text has to be caught here.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

// The lines of a minisign file: each ends with LF (the last one may not), CR before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    // A final LF adds no empty line: "a\n" gives one line, "a\n\n" gives two. The views point into
    // the caller's text, which must outlive them.
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The signature in sig covers the data or its digest; the one in global covers sig followed by
// trusted_comment.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdBytes> id{};
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

std::optional<PublicKey> read_public_key(std::string_view b64) {
    auto file = base64_decode(text::trim(b64));
    if (!file) return std::nullopt;
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
    auto raw = base64_decode(lines[1]);
    // The size is tested first because the copies below read fixed counts without a bounds check:
    // 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all.
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
        return std::nullopt;
    PublicKey k;
    std::copy_n(raw->begin() + 2, kKeyIdBytes, k.id.begin());
    std::copy_n(raw->begin() + 2 + kKeyIdBytes, k.key.size(), k.key.begin());
    return k;
}

std::optional<Signature> read_signature(std::string_view b64) {
    auto file = base64_decode(text::trim(b64));
    if (!file) return std::nullopt;
    auto lines = lines_of(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return std::nullopt;
    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return std::nullopt;
    Signature s;
    auto alg = raw->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return std::nullopt;
    // "ED" marks a signature over a hash of the data, "Ed" one over the data itself.
    s.prehashed = alg == "ED";
    std::copy_n(raw->begin() + 2, kKeyIdBytes, s.id.begin());
    std::copy_n(raw->begin() + 2 + kKeyIdBytes, s.sig.size(), s.sig.begin());
    // Copied, because the line is a view into file, which ends with this function. The prefix is
    // left out since the global signature covers only the text after it.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), s.global.size(), s.global.begin());
    return s;
}

bool verify(const unsigned char* sig, std::string_view message, const PublicKey& k) {
    return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       k.key.data()) == 0;
}

}  // namespace

Status minisign_verify(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data) {
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) return fail(std::string(kVerificationFailed));
    auto key = read_public_key(public_key_b64);
    auto sig = read_signature(signature_b64);
    if (!key || !sig) return fail(std::string(kInvalidEncoding));
    // Matching ids prove nothing by themselves; they only allow a clearer error than a failed
    // signature.
    if (key->id != sig->id) return fail(std::string(kOtherKey));
    std::string digest;
    if (sig->prehashed) {
        // The prehashed form signs the unkeyed 64-byte BLAKE2b digest, so the length here must
        // stay at the maximum.
        digest.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    }
    if (!verify(sig->sig.data(), sig->prehashed ? std::string_view(digest) : data, *key))
        return fail(std::string(kVerificationFailed));
    // The global signature binds the trusted comment to the signature, so an edited comment is refused too.
    std::string global_message(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
    // The order is fixed by the format: 64 raw signature bytes, then the comment. A 20-byte
    // comment makes an 84-byte message.
    global_message += sig->trusted_comment;
    if (!verify(sig->global.data(), global_message, *key)) return fail(std::string(kVerificationFailed));
    return {};
}

}  // namespace orv::updater
