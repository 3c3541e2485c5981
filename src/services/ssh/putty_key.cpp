#include "services/ssh/putty_key.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "core/derivation_pool.hpp"
#include "services/ssh/key_cost.hpp"
#include "services/ssh/ssh_wire.hpp"

namespace orv {
namespace {

using Bytes = ssh_wire::Bytes;

// Wipes secret bytes when they go out of scope.
struct SecretBytes {
    Bytes b;
    ~SecretBytes() {
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

constexpr std::string_view kMalformed = "PuTTY key file is malformed";
constexpr std::string_view kUnsupportedParameters = "unsupported key derivation parameters";
// What one derivation may cost, in KiB of memory times passes: about a minute of one core's work here, as for
// the other key files (key_cost.cpp), where 1 KiB-pass takes about 1.2 us under load. PuTTYgen makes keys with
// 8 MiB, one lane and the passes that take ~100 ms (a few dozen on fast hardware), and its options raise any of
// them: its `time=10000` takes 8 MiB at about 1,600 passes (10 s), 64 MiB at 100 passes take 7-10 s, 2 GiB at
// one pass 5 s. 48 GiB passed over admit 1 GiB at 48 passes (45-48 s; puttygen takes 61 s), where a crafted
// 1 GiB at 1000 passes takes twenty minutes. Lanes share the memory and do not add to the work: they are run
// one after the other on the derivation's one thread, as PuTTY runs them.
constexpr std::uint64_t kMaxArgonWork = std::uint64_t{48} << 20;

// The Argon2 settings of a version 3 file, each within what the reader runs.
struct Argon2Settings {
    argon2_type type = Argon2_id;
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
};

struct PpkFile {
    int version = 0;
    std::string algorithm;
    std::string encryption;
    std::string comment;
    Bytes public_blob;
    Bytes private_blob;
    std::string mac_hex;
    std::map<std::string, std::string> kdf;  // v3 Key-Derivation and Argon2-* lines
};

std::optional<Bytes> hex_decode(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(start, nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return lines;
}

Result<PpkFile> parse_file(std::string_view text) {
    auto lines = split_lines(text);
    PpkFile f;
    std::size_t i = 0;
    auto header = [&](const std::string& line, std::string& key, std::string& value) {
        auto sep = line.find(": ");
        if (sep == std::string::npos) return false;
        key = line.substr(0, sep);
        value = line.substr(sep + 2);
        return true;
    };
    auto block = [&](const std::string& count_text) -> std::optional<Bytes> {
        if (count_text.empty() || count_text.size() > 6 ||
            count_text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        std::size_t n = std::stoul(count_text);
        if (i + n > lines.size()) return std::nullopt;
        std::string joined;
        for (std::size_t k = 0; k < n; ++k) joined += lines[i++];
        return ssh_wire::base64_decode(joined);
    };
    std::string key, value;
    if (lines.empty() || !header(lines[i++], key, value)) return fail(std::string(kMalformed));
    if (key == "PuTTY-User-Key-File-2")
        f.version = 2;
    else if (key == "PuTTY-User-Key-File-3")
        f.version = 3;
    else
        return fail("unsupported PuTTY key file version");
    f.algorithm = value;
    bool have_public = false, have_private = false;
    while (i < lines.size()) {
        if (lines[i].empty()) {
            ++i;
            continue;
        }
        if (!header(lines[i++], key, value)) return fail(std::string(kMalformed));
        if (key == "Encryption")
            f.encryption = value;
        else if (key == "Comment")
            f.comment = value;
        else if (key == "Public-Lines" || key == "Private-Lines") {
            auto blob = block(value);
            if (!blob) return fail(std::string(kMalformed));
            (key == "Public-Lines" ? f.public_blob : f.private_blob) = std::move(*blob);
            (key == "Public-Lines" ? have_public : have_private) = true;
        } else if (key == "Private-MAC")
            f.mac_hex = value;
        else if (key == "Key-Derivation" || key.starts_with("Argon2-"))
            f.kdf[key] = value;
    }
    if (!have_public || !have_private || f.mac_hex.empty() || f.encryption.empty())
        return fail(std::string(kMalformed));
    return f;
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_string(Bytes& out, const Bytes& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}
void put_string(Bytes& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

std::string hex_lower(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

Bytes mac_input(const PpkFile& f, const Bytes& private_plain) {
    Bytes data;
    put_string(data, f.algorithm);
    put_string(data, f.encryption);
    put_string(data, f.comment);
    put_string(data, f.public_blob);
    put_string(data, private_plain);
    return data;
}

// Cipher key, IV and MAC key of a file.
struct KeyMaterial {
    SecretBytes cipher_key;
    SecretBytes iv;
    SecretBytes mac_key;
};

Result<std::uint32_t> kdf_number(const PpkFile& f, const std::string& name) {
    auto it = f.kdf.find(name);
    if (it == f.kdf.end() || it->second.empty() || it->second.size() > 10 ||
        it->second.find_first_not_of("0123456789") != std::string::npos)
        return fail(std::string(kMalformed));
    auto v = std::stoull(it->second);
    if (v == 0 || v > UINT32_MAX) return fail(std::string(kUnsupportedParameters));
    return static_cast<std::uint32_t>(v);
}

std::string too_costly(const std::string& why) { return std::string(kKeyDerivationTooCostly) + ": " + why; }

// The file's Argon2 settings, refused before anything is derived when they ask for more work than about a
// minute's, or for more memory than this machine lets derivations hold at once.
Result<Argon2Settings> argon2_settings(const PpkFile& f) {
    auto kd = f.kdf.find("Key-Derivation");
    if (kd == f.kdf.end()) return fail(std::string(kMalformed));
    Argon2Settings s;
    if (kd->second == "Argon2id")
        s.type = Argon2_id;
    else if (kd->second == "Argon2i")
        s.type = Argon2_i;
    else if (kd->second == "Argon2d")
        s.type = Argon2_d;
    else
        return fail("unsupported key derivation " + kd->second);
    auto memory = kdf_number(f, "Argon2-Memory");
    auto passes = kdf_number(f, "Argon2-Passes");
    auto lanes = kdf_number(f, "Argon2-Parallelism");
    if (!memory) return fail(memory.error());
    if (!passes) return fail(passes.error());
    if (!lanes) return fail(lanes.error());
    // Argon2's own limits: at most 2^24 - 1 lanes, and two blocks of 1 KiB per lane and sync point.
    if (*lanes > ARGON2_MAX_LANES || *memory < std::uint64_t{2} * ARGON2_SYNC_POINTS * *lanes)
        return fail(std::string(kUnsupportedParameters));
    const std::string asked = "the key's Argon2 settings ask for " + std::to_string(*memory) + " KiB";
    if (std::uint64_t{*memory} * *passes > kMaxArgonWork)
        return fail(too_costly(asked + " x " + std::to_string(*passes) + " passes, more than the " +
                               std::to_string(kMaxArgonWork) +
                               " KiB x passes (about a minute of work) a key may take"));
    const auto limit = rt::DerivationPool::machine_memory_limit_kib();
    if (*memory > limit)
        return fail(too_costly(asked + " of memory, more than the " + std::to_string(limit) +
                               " KiB (half of this machine's memory) that key derivations may hold at once"));
    s.memory_kib = *memory;
    s.passes = *passes;
    s.lanes = *lanes;
    return s;
}

// SHA-1 over the concatenation of `parts`.
void sha1(std::initializer_list<std::string_view> parts, std::uint8_t* out) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
    for (auto part : parts) EVP_DigestUpdate(c, part.data(), part.size());
    EVP_DigestFinal_ex(c, out, nullptr);
    EVP_MD_CTX_free(c);
}

Result<KeyMaterial> derive_v2(const PpkFile& f, const std::string& pass) {
    KeyMaterial km;
    const bool encrypted = f.encryption == "aes256-cbc";
    if (encrypted) {
        km.cipher_key.b.resize(40);
        for (char seq = 0; seq < 2; ++seq) {
            const char be[4] = {0, 0, 0, seq};
            sha1({std::string_view(be, 4), pass}, km.cipher_key.b.data() + seq * 20);
        }
        km.cipher_key.b.resize(32);
        km.iv.b.assign(16, 0);
    }
    km.mac_key.b.resize(20);
    sha1({"putty-private-key-file-mac-key", encrypted ? std::string_view(pass) : std::string_view()},
         km.mac_key.b.data());
    return km;
}

Result<KeyMaterial> derive_v3(const PpkFile& f, const std::string& pass) {
    KeyMaterial km;
    if (f.encryption == "none") return km;  // empty MAC key
    auto settings = argon2_settings(f);
    if (!settings) return fail(settings.error());
    auto salt_it = f.kdf.find("Argon2-Salt");
    if (salt_it == f.kdf.end()) return fail(std::string(kMalformed));
    auto salt = hex_decode(salt_it->second);
    if (!salt) return fail(std::string(kMalformed));
    SecretBytes out;
    out.b.resize(80);
    argon2_context ctx{};
    ctx.out = out.b.data();
    ctx.outlen = static_cast<std::uint32_t>(out.b.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pass.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(pass.size());
    ctx.salt = salt->data();
    ctx.saltlen = static_cast<std::uint32_t>(salt->size());
    ctx.t_cost = settings->passes;
    ctx.m_cost = settings->memory_kib;
    ctx.lanes = settings->lanes;
    ctx.threads = 1;  // the lanes one after the other: the derivation takes one core, whatever its lanes
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, settings->type);
    if (rc != ARGON2_OK) return fail(std::string("key derivation failed: ") + argon2_error_message(rc));
    km.cipher_key.b.assign(out.b.begin(), out.b.begin() + 32);
    km.iv.b.assign(out.b.begin() + 32, out.b.begin() + 48);
    km.mac_key.b.assign(out.b.begin() + 48, out.b.end());
    return km;
}

Result<SecretBytes> decrypt(const Bytes& in, const KeyMaterial& km) {
    if (in.size() % 16) return fail(std::string(kMalformed));
    SecretBytes out;
    out.b.resize(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, km.cipher_key.b.data(), km.iv.b.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, out.b.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.b.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return fail(std::string(kMalformed));
    out.b.resize(static_cast<std::size_t>(n + fin));
    return out;
}

Status verify_mac(const PpkFile& f, const KeyMaterial& km, const Bytes& private_plain) {
    auto data = mac_input(f, private_plain);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const EVP_MD* md = f.version == 2 ? EVP_sha1() : EVP_sha256();
    static const unsigned char empty = 0;
    const unsigned char* key = km.mac_key.b.empty() ? &empty : km.mac_key.b.data();
    if (!HMAC(md, key, static_cast<int>(km.mac_key.b.size()), data.data(), data.size(), mac, &len))
        return fail("MAC computation failed");
    std::string want = f.mac_hex;
    for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto got = hex_lower(mac, len);
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), got.size()) != 0)
        return fail(f.encryption == "none" ? "MAC verification failed (corrupted key file)"
                                           : "wrong passphrase or corrupted key file");
    return {};
}

// The private section of an openssh-key-v1 file for this key.
Result<SecretBytes> openssh_private_fields(const PpkFile& f, const Bytes& private_plain) {
    ssh_wire::Reader pub{f.public_blob};
    ssh_wire::Reader priv{private_plain};
    auto type = pub.string();
    if (!type || std::string(type->begin(), type->end()) != f.algorithm) return fail(std::string(kMalformed));
    SecretBytes out;
    put_string(out.b, f.algorithm);
    if (f.algorithm == "ssh-rsa") {
        auto e = pub.string(), n = pub.string();
        SecretBytes d, p, q, iqmp;
        if (auto v = priv.string()) d.b = std::move(*v);
        if (auto v = priv.string()) p.b = std::move(*v);
        if (auto v = priv.string()) q.b = std::move(*v);
        if (auto v = priv.string()) iqmp.b = std::move(*v);
        if (!e || !n || d.b.empty() || p.b.empty() || q.b.empty() || iqmp.b.empty())
            return fail(std::string(kMalformed));
        for (const Bytes* part : {&*n, &*e, &d.b, &iqmp.b, &p.b, &q.b}) put_string(out.b, *part);
    } else if (f.algorithm == "ssh-ed25519") {
        auto pk = pub.string();
        SecretBytes seed;
        if (auto v = priv.string()) seed.b = std::move(*v);
        // The seed is stored as an unsigned little-endian integer: short when its top bytes are zero.
        if (!pk || pk->size() != 32 || seed.b.empty() || seed.b.size() > 32) return fail(std::string(kMalformed));
        seed.b.resize(32, 0);
        put_string(out.b, *pk);
        SecretBytes both;
        both.b = seed.b;
        both.b.insert(both.b.end(), pk->begin(), pk->end());
        put_string(out.b, both.b);
    } else if (f.algorithm.starts_with("ecdsa-sha2-nistp")) {
        auto curve = pub.string(), point = pub.string();
        SecretBytes d;
        if (auto v = priv.string()) d.b = std::move(*v);
        if (!curve || !point || d.b.empty()) return fail(std::string(kMalformed));
        put_string(out.b, *curve);
        put_string(out.b, *point);
        put_string(out.b, d.b);
    } else {
        return fail("unsupported key type " + f.algorithm);
    }
    return out;
}

std::string to_openssh_pem(const PpkFile& f, const SecretBytes& fields) {
    SecretBytes section;
    put_u32(section.b, 0x5eed0c1a);
    put_u32(section.b, 0x5eed0c1a);
    section.b.insert(section.b.end(), fields.b.begin(), fields.b.end());
    put_string(section.b, f.comment);
    for (std::uint8_t pad = 1; section.b.size() % 8; ++pad) section.b.push_back(pad);

    SecretBytes body;
    static constexpr std::string_view magic("openssh-key-v1\0", 15);
    body.b.insert(body.b.end(), magic.begin(), magic.end());
    put_string(body.b, "none");
    put_string(body.b, "none");
    put_string(body.b, "");
    put_u32(body.b, 1);
    put_string(body.b, f.public_blob);
    put_string(body.b, section.b);

    std::string b64(4 * ((body.b.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), body.b.data(), static_cast<int>(body.b.size()));
    b64.resize(static_cast<std::size_t>(n));
    std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
    pem += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    return pem;
}

}  // namespace

bool is_putty_key(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && text.substr(start).starts_with("PuTTY-User-Key-File-");
}

std::optional<std::uint64_t> putty_derivation_memory_kib(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::nullopt;
    auto file = parse_file(text.substr(start));
    if (!file || file->version != 3 || file->encryption != "aes256-cbc") return std::nullopt;
    auto settings = argon2_settings(*file);
    if (!settings) return std::nullopt;
    return settings->memory_kib;
}

Result<std::string> putty_key_to_openssh(std::string_view text, const std::optional<std::string>& passphrase) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return fail(std::string(kMalformed));
    auto file = parse_file(text.substr(start));
    if (!file) return fail(file.error());
    if (file->encryption != "none" && file->encryption != "aes256-cbc")
        return fail("unsupported encryption " + file->encryption);
    const bool encrypted = file->encryption != "none";
    if (encrypted && (!passphrase || passphrase->empty())) return fail("a passphrase is required for this key");
    const std::string pass = encrypted ? *passphrase : std::string();
    auto km = file->version == 2 ? derive_v2(*file, pass) : derive_v3(*file, pass);
    if (!km) return fail(km.error());
    SecretBytes plain;
    if (encrypted) {
        auto d = decrypt(file->private_blob, *km);
        if (!d) return fail(d.error());
        plain.b = std::move(d->b);
    } else {
        plain.b = file->private_blob;
    }
    OPENSSL_cleanse(file->private_blob.data(), file->private_blob.size());
    if (auto mac = verify_mac(*file, *km, plain.b); !mac) return fail(mac.error());
    auto fields = openssh_private_fields(*file, plain.b);
    if (!fields) return fail(fields.error());
    return to_openssh_pem(*file, *fields);
}

}  // namespace orv
