#include "services/ssh/key_cost.hpp"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "services/ssh/ssh_wire.hpp"

namespace orv {
namespace {

// Each bound is about a minute of one core's work here (one of 16 cores at 3 GHz, measured under load):
// a careful owner's key opens, while a crafted file cannot keep a thread for hours.
// bcrypt-pbkdf rounds of OpenSSH keys: 9.5 ms a round for the 48 bytes of an aes256-ctr key (ssh-keygen's
// default 16 rounds take 0.16 s, `ssh-keygen -a 1000` 9.5 s), so 6000 rounds are 57 s. No cipher asks for
// more than the two bcrypt blocks counted here; libssh would run whatever a file asks, up to 2^32 - 1 rounds.
constexpr std::uint64_t kMaxBcryptRounds = 6000;
// PBKDF2 (and PKCS#5 v1, PKCS#12) iterations: 2^26 take 34 s with HMAC-SHA256, 57 s with HMAC-SHA1 (two blocks
// for an AES-256 key) and 66 s with HMAC-SHA512; OpenSSL writes 2048 and the strongest current advice is 1.3
// million (HMAC-SHA1) and 600 000 (HMAC-SHA256).
constexpr std::uint64_t kMaxPbkdf2Iterations = std::uint64_t{1} << 26;
// scrypt's N x r x p: 2^20 of it take 0.55 s, so 100 x 2^20 take 58 s. N 2^20 with r 8 and p 1, the strongest
// setting in use, is 2^23 (OpenSSL reads less: it refuses more than 32 MiB, N x r up to 2^18, but p multiplies
// the time without any memory).
constexpr std::uint64_t kMaxScryptWork = std::uint64_t{100} << 20;

// The rounds an "openssh-key-v1" text asks of bcrypt-pbkdf; none for any other text or derivation.
std::optional<std::uint64_t> openssh_bcrypt_rounds(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    auto from = text.find(begin);
    if (from == std::string_view::npos) return std::nullopt;
    from += begin.size();
    auto to = text.find(end, from);
    if (to == std::string_view::npos) return std::nullopt;
    auto body = ssh_wire::base64_decode(text.substr(from, to - from));
    static constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!body || body->size() < magic.size() || !std::equal(magic.begin(), magic.end(), body->begin()))
        return std::nullopt;
    ssh_wire::Reader header{*body, magic.size()};
    auto cipher = header.string();
    auto kdf = header.string();
    auto options = header.string();
    static constexpr std::string_view bcrypt = "bcrypt";
    if (!cipher || !kdf || !options || !std::equal(kdf->begin(), kdf->end(), bcrypt.begin(), bcrypt.end()))
        return std::nullopt;
    ssh_wire::Reader kdf_options{*options};
    if (!kdf_options.string()) return std::nullopt;  // the salt
    return kdf_options.u32();
}

template <typename T, void (*Free)(T*)>
struct Freed {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freed<T, Free>>;

// The parameters of an algorithm as `T`; null when they are not one.
template <typename T, void (*Free)(T*)>
Owned<T, Free> unpack(const ASN1_ITEM* item, const X509_ALGOR* algorithm) {
    if (!algorithm || !algorithm->parameter) return nullptr;
    return Owned<T, Free>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, algorithm->parameter)));
}

// Absent or negative: 0, which the decoder refuses by itself. Too large to read: as costly as can be.
std::uint64_t number(const ASN1_INTEGER* v) {
    std::uint64_t out = 0;
    if (!v || ASN1_STRING_type(v) == V_ASN1_NEG_INTEGER) return 0;
    if (ASN1_INTEGER_get_uint64(&out, v) != 1) return UINT64_MAX;
    return out;
}

// N x r x p above the bound, without overflowing.
bool scrypt_too_costly(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    if (n == 0 || r == 0 || p == 0) return false;  // not a derivation the decoder runs
    if (r > kMaxScryptWork || p > kMaxScryptWork / r) return true;
    return n > kMaxScryptWork / (r * p);
}

bool key_function_too_costly(const X509_ALGOR* kdf) {
    switch (OBJ_obj2nid(kdf->algorithm)) {
        case NID_id_pbkdf2: {
            auto params = unpack<PBKDF2PARAM, PBKDF2PARAM_free>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf);
            return params && number(params->iter) > kMaxPbkdf2Iterations;
        }
        case NID_id_scrypt: {
            auto params = unpack<SCRYPT_PARAMS, SCRYPT_PARAMS_free>(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf);
            return params && scrypt_too_costly(number(params->costParameter), number(params->blockSize),
                                               number(params->parallelizationParameter));
        }
        default:
            return false;
    }
}

// The envelope of an "ENCRYPTED PRIVATE KEY" text; null for any other text or one that does not read.
Owned<X509_SIG, X509_SIG_free> pkcs8_envelope(std::string_view text) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos) return nullptr;
    Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return nullptr;
    // The envelope only, and never a password: without this callback OpenSSL would ask on the terminal.
    pem_password_cb* no_password = [](char*, int, int, void*) { return 0; };
    return Owned<X509_SIG, X509_SIG_free>(PEM_read_bio_PKCS8(bio.get(), nullptr, no_password, nullptr));
}

// True when an "ENCRYPTED PRIVATE KEY" text asks for more than the bounds.
bool pkcs8_too_costly(std::string_view text) {
    auto sig = pkcs8_envelope(text);
    if (!sig) return false;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    if (!algorithm) return false;
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        auto pbe2 = unpack<PBE2PARAM, PBE2PARAM_free>(ASN1_ITEM_rptr(PBE2PARAM), algorithm);
        return pbe2 && pbe2->keyfunc && key_function_too_costly(pbe2->keyfunc);
    }
    auto pbe1 = unpack<PBEPARAM, PBEPARAM_free>(ASN1_ITEM_rptr(PBEPARAM), algorithm);
    return pbe1 && number(pbe1->iter) > kMaxPbkdf2Iterations;
}

}  // namespace

bool is_encrypted_openssh_key(std::string_view text) { return openssh_bcrypt_rounds(text).has_value(); }

bool encrypted_envelope_reads(std::string_view text) {
    if (is_encrypted_openssh_key(text)) return true;
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos)
        return text.find("DEK-Info: ") != std::string_view::npos;
    return pkcs8_envelope(text) != nullptr;
}

Status check_key_derivation_cost(std::string_view text) {
    auto rounds = openssh_bcrypt_rounds(text);
    if ((rounds && *rounds > kMaxBcryptRounds) || pkcs8_too_costly(text))
        return fail(std::string(kKeyDerivationTooCostly));
    return {};
}

}  // namespace orv
