#include "services/mesh_ssh/host_key.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "services/mesh_ssh/identity.hpp"

namespace orv::mesh_ssh {

namespace {

constexpr std::string_view kRngFailure = "OS RNG failure";

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_string(std::string& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

// Lines of 70 characters between the armour lines, as ssh-keygen writes them.
std::string armour(std::string_view body) {
    auto b64 = keytext::base64(body);
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) {
        out.append(b64, i, 70);
        out.push_back('\n');
    }
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    return out;
}

}  // namespace

Status OsRandom::fill(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(kRngFailure));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint32_t> OsRandom::next_u32() {
    std::uint8_t b[4];
    if (auto r = fill(b); !r) return fail(r.error());
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

Result<OpenSshPrivateKey> encode_ed25519_private_key(std::span<const std::uint8_t, 32> seed, std::uint32_t check,
                                                     const std::string& comment) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    if (!key) return fail("Ed25519 key derivation failed");
    unsigned char pub[32];
    std::size_t pub_len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len) != 1 || pub_len != sizeof pub)
        return fail("Ed25519 key derivation failed");
    std::string_view pub_bytes(reinterpret_cast<const char*>(pub), sizeof pub);

    std::string pub_blob;
    put_string(pub_blob, "ssh-ed25519");
    put_string(pub_blob, pub_bytes);

    std::string secret;
    put_u32(secret, check);
    put_u32(secret, check);
    put_string(secret, "ssh-ed25519");
    put_string(secret, pub_bytes);
    std::string priv(reinterpret_cast<const char*>(seed.data()), seed.size());
    priv.append(pub_bytes);
    put_string(secret, priv);
    put_string(secret, comment);
    for (char pad = 1; secret.size() % 8 != 0; ++pad) secret.push_back(pad);

    std::string body("openssh-key-v1", 15);  // with its terminating NUL
    put_string(body, "none");
    put_string(body, "none");
    put_string(body, "");
    put_u32(body, 1);
    put_string(body, pub_blob);
    put_string(body, secret);

    OpenSshPrivateKey out;
    out.private_text = armour(body);
    out.public_line = "ssh-ed25519 " + keytext::base64(pub_blob);
    if (!comment.empty()) out.public_line += " " + comment;
    // The seed lives on in the key text only.
    std::fill(priv.begin(), priv.end(), '\0');
    std::fill(secret.begin(), secret.end(), '\0');
    return out;
}

Result<OpenSshPrivateKey> generate_private_key(KeyAlgorithm algorithm, const std::string& comment) {
    if (algorithm != KeyAlgorithm::Ed25519) return fail("unsupported key algorithm");
    auto check = OsRandom::next_u32();
    if (!check) return fail(check.error());
    std::array<std::uint8_t, 32> seed{};
    if (auto r = OsRandom::fill(seed); !r) return fail(r.error());
    auto key = encode_ed25519_private_key(seed, *check, comment);
    std::fill(seed.begin(), seed.end(), 0);
    return key;
}

}  // namespace orv::mesh_ssh
