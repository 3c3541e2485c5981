// Writes PuTTY key files (versions 2 and 3) from unencrypted OpenSSH private keys made by ssh-keygen, so the
// tests can feed the reader real keys without PuTTY's own tools.
#pragma once

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::testing::ppk {

using Bytes = std::vector<std::uint8_t>;

inline Bytes b64decode(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r') clean += c;
    Bytes out(clean.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) throw std::runtime_error("base64");
    std::size_t pad = clean.size() >= 2 ? (clean.end()[-1] == '=') + (clean.end()[-2] == '=') : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

inline std::string b64encode(const Bytes& b) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct In {
    const Bytes& d;
    std::size_t p = 0;
    std::uint32_t u32() {
        if (p + 4 > d.size()) throw std::runtime_error("not an unencrypted OpenSSH key");
        std::uint32_t v = std::uint32_t(d.at(p)) << 24 | std::uint32_t(d.at(p + 1)) << 16 |
                          std::uint32_t(d.at(p + 2)) << 8 | d.at(p + 3);
        p += 4;
        return v;
    }
    Bytes str() {
        auto n = u32();
        if (n > d.size() - p) throw std::runtime_error("not an unencrypted OpenSSH key");
        Bytes out(d.begin() + static_cast<std::ptrdiff_t>(p), d.begin() + static_cast<std::ptrdiff_t>(p + n));
        p += n;
        return out;
    }
};

inline void put_str(Bytes& out, const Bytes& s) {
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<std::uint8_t>(s.size() >> sh));
    out.insert(out.end(), s.begin(), s.end());
}
inline void put_str(Bytes& out, const std::string& s) { put_str(out, Bytes(s.begin(), s.end())); }

inline std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += "0123456789abcdef"[p[i] >> 4];
        out += "0123456789abcdef"[p[i] & 15];
    }
    return out;
}

inline std::string lines(const std::string& b64) {
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out;
}

// The key type, public blob and PuTTY private blob of an unencrypted OpenSSH key.
struct KeyParts {
    std::string type;
    Bytes pub;
    Bytes priv;
};

inline KeyParts parts_of(const std::string& openssh_pem) {
    auto begin = openssh_pem.find('\n') + 1;
    auto end = openssh_pem.find("-----END");
    Bytes body = b64decode(openssh_pem.substr(begin, end - begin));
    In in{body, 15};
    if (in.str() != Bytes{'n', 'o', 'n', 'e'}) throw std::runtime_error("encrypted OpenSSH key");
    in.str();
    in.str();
    in.u32();
    KeyParts k;
    k.pub = in.str();
    Bytes section = in.str();
    In s{section};
    s.u32();
    s.u32();
    auto t = s.str();
    k.type.assign(t.begin(), t.end());
    if (k.type == "ssh-ed25519") {
        s.str();
        auto both = s.str();
        put_str(k.priv, Bytes(both.begin(), both.begin() + 32));
    } else if (k.type == "ssh-rsa") {
        s.str();  // n
        s.str();  // e
        auto d = s.str(), iqmp = s.str(), p = s.str(), q = s.str();
        put_str(k.priv, d);
        put_str(k.priv, p);
        put_str(k.priv, q);
        put_str(k.priv, iqmp);
    } else {
        s.str();  // curve
        s.str();  // point
        put_str(k.priv, s.str());
    }
    return k;
}

// The Argon2id costs of an encrypted version 3 file.
struct Argon2Costs {
    std::uint32_t memory_kib = 8192;
    std::uint32_t passes = 2;
    std::uint32_t lanes = 1;
};

// A PuTTY key file of the given parts, with a MAC that matches them whatever they hold. `version` 2 or 3;
// encrypted (aes256-cbc) when `passphrase` is not empty. `corrupt_mac` flips one bit of the MAC.
inline std::string write_parts(const KeyParts& k, int version, const std::string& passphrase,
                               const std::string& comment = "test key", bool corrupt_mac = false,
                               const Argon2Costs& costs = {}) {
    const bool enc = !passphrase.empty();
    const std::string encryption = enc ? "aes256-cbc" : "none";
    Bytes priv = k.priv;
    if (enc) {
        while (priv.size() % 16) priv.push_back(static_cast<std::uint8_t>(priv.size()));
    }
    Bytes cipher_key, iv(16, 0), mac_key;
    std::string kdf_lines;
    if (version == 2) {
        if (enc) {
            for (std::uint8_t seq = 0; seq < 2; ++seq) {
                Bytes in{0, 0, 0, seq};
                in.insert(in.end(), passphrase.begin(), passphrase.end());
                unsigned char md[20];
                EVP_Digest(in.data(), in.size(), md, nullptr, EVP_sha1(), nullptr);
                cipher_key.insert(cipher_key.end(), md, md + 20);
            }
            cipher_key.resize(32);
        }
        std::string label = "putty-private-key-file-mac-key" + (enc ? passphrase : std::string());
        unsigned char md[20];
        EVP_Digest(label.data(), label.size(), md, nullptr, EVP_sha1(), nullptr);
        mac_key.assign(md, md + 20);
    } else if (enc) {
        Bytes salt(16);
        RAND_bytes(salt.data(), 16);
        Bytes out(80);
        argon2id_hash_raw(costs.passes, costs.memory_kib, costs.lanes, passphrase.data(), passphrase.size(),
                          salt.data(), salt.size(), out.data(), 80);
        cipher_key.assign(out.begin(), out.begin() + 32);
        iv.assign(out.begin() + 32, out.begin() + 48);
        mac_key.assign(out.begin() + 48, out.end());
        kdf_lines = "Key-Derivation: Argon2id\nArgon2-Memory: " + std::to_string(costs.memory_kib) +
                    "\nArgon2-Passes: " + std::to_string(costs.passes) +
                    "\nArgon2-Parallelism: " + std::to_string(costs.lanes) +
                    "\nArgon2-Salt: " + hex(salt.data(), salt.size()) + "\n";
    }
    Bytes mac_data;
    put_str(mac_data, k.type);
    put_str(mac_data, encryption);
    put_str(mac_data, comment);
    put_str(mac_data, k.pub);
    put_str(mac_data, priv);
    unsigned char mac[64];
    unsigned int mac_len = 0;
    static const unsigned char none = 0;
    HMAC(version == 2 ? EVP_sha1() : EVP_sha256(), mac_key.empty() ? &none : mac_key.data(),
         static_cast<int>(mac_key.size()), mac_data.data(), mac_data.size(), mac, &mac_len);
    if (corrupt_mac) mac[0] ^= 1;
    Bytes stored = priv;
    if (enc) {
        Bytes out(priv.size() + 16);
        int n = 0, f = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, cipher_key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out.data(), &n, priv.data(), static_cast<int>(priv.size()));
        EVP_EncryptFinal_ex(c, out.data() + n, &f);
        EVP_CIPHER_CTX_free(c);
        out.resize(static_cast<std::size_t>(n + f));
        stored = out;
    }
    auto pub_b64 = b64encode(k.pub), priv_b64 = b64encode(stored);
    std::string text = "PuTTY-User-Key-File-" + std::to_string(version) + ": " + k.type + "\n";
    text += "Encryption: " + encryption + "\nComment: " + comment + "\n";
    text += "Public-Lines: " + std::to_string((pub_b64.size() + 63) / 64) + "\n" + lines(pub_b64);
    text += kdf_lines;
    text += "Private-Lines: " + std::to_string((priv_b64.size() + 63) / 64) + "\n" + lines(priv_b64);
    text += "Private-MAC: " + hex(mac, mac_len) + "\n";
    return text;
}

// A PuTTY key file of an unencrypted OpenSSH key (see write_parts).
inline std::string write(const std::string& openssh_pem, int version, const std::string& passphrase,
                         const std::string& comment = "test key", bool corrupt_mac = false,
                         const Argon2Costs& costs = {}) {
    return write_parts(parts_of(openssh_pem), version, passphrase, comment, corrupt_mac, costs);
}

}  // namespace orv::testing::ppk
