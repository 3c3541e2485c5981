#include "services/mesh_ssh/identity.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/mesh_ssh/host_key.hpp"
#include "services/mesh_ssh/mesh_ssh_types.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::mesh_ssh {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "mesh_ssh::identity";
constexpr std::string_view kBindingFailure = "Invalid network enrollment binding";

IdentityError io_error(std::string text) { return IdentityError{IdentityError::Kind::Io, std::move(text)}; }
IdentityError key_error(std::string text) { return IdentityError{IdentityError::Kind::SshKey, std::move(text)}; }

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

bool can_stat(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The whole file, or the operating system's error text; `missing` tells a missing file apart.
Result<std::string> read_file(const fs::path& p, bool* missing = nullptr) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        int err = errno;
        if (missing) *missing = err == ENOENT;
        return fail(os_error_text(err));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(os_error_text(EIO));
    return ss.str();
}

Result<std::string> read_text(const fs::path& p, bool* missing = nullptr) {
    auto bytes = read_file(p, missing);
    if (!bytes) return bytes;
    if (!utf8::is_valid(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

// ---- OpenSSH key blobs ---------------------------------------------------------------------------

struct Reader {
    std::string_view data;
    bool take_u32(std::uint32_t& out) {
        if (data.size() < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) out = out << 8 | static_cast<std::uint8_t>(data[static_cast<std::size_t>(i)]);
        data.remove_prefix(4);
        return true;
    }
    bool take_string(std::string_view& out) {
        std::uint32_t n = 0;
        if (!take_u32(n) || data.size() < n) return false;
        out = data.substr(0, n);
        data.remove_prefix(n);
        return true;
    }
};

// The 32 public bytes of an "ssh-ed25519" key blob.
std::optional<std::string_view> ed25519_blob_key(std::string_view blob) {
    Reader r{blob};
    std::string_view type, key;
    if (!r.take_string(type) || type != "ssh-ed25519" || !r.take_string(key) || key.size() != 32 || !r.data.empty())
        return std::nullopt;
    return key;
}

Result<std::string> public_line_blob(std::string_view line) {
    auto text = text::trim(line);
    auto sp = text.find(' ');
    if (sp == std::string::npos) return fail("invalid public key line");
    if (text.substr(0, sp) != "ssh-ed25519") return fail("unsupported public key type");
    auto rest = text.substr(sp + 1);
    auto end = rest.find(' ');
    auto blob = keytext::base64_decode(rest.substr(0, end));
    if (!blob) return fail("invalid public key base64: " + blob.error());
    if (!ed25519_blob_key(*blob)) return fail("invalid ssh-ed25519 key blob");
    return blob;
}

std::string ed25519_blob(const std::array<std::uint8_t, 32>& pub) {
    std::string blob;
    auto put = [&](std::string_view s) {
        auto n = static_cast<std::uint32_t>(s.size());
        for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<char>((n >> shift) & 0xff));
        blob.append(s);
    };
    put("ssh-ed25519");
    put(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
    return blob;
}

Result<Ed25519Key> decode_private_text(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
    auto b = text.find(kBegin);
    auto e = text.find(kEnd);
    if (b == std::string_view::npos || e == std::string_view::npos || e < b) return fail("invalid PEM armour");
    std::string b64;
    for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size()))
        if (c != '\n' && c != '\r') b64.push_back(c);
    auto body = keytext::base64_decode(b64);
    if (!body) return fail("invalid private key base64: " + body.error());
    constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    if (!std::string_view(*body).starts_with(kMagic)) return fail("invalid openssh-key-v1 magic");
    Reader r{std::string_view(*body).substr(kMagic.size())};
    std::string_view cipher, kdf, kdf_opts, pub_blob, secret;
    std::uint32_t count = 0;
    if (!r.take_string(cipher) || !r.take_string(kdf) || !r.take_string(kdf_opts) || !r.take_u32(count))
        return fail("truncated private key");
    if (cipher != "none" || kdf != "none") return fail("encrypted private keys are not supported");
    if (count != 1) return fail("expected exactly one key");
    if (!r.take_string(pub_blob) || !r.take_string(secret)) return fail("truncated private key");
    auto pub = ed25519_blob_key(pub_blob);
    if (!pub) return fail("unsupported key type");
    Reader s{secret};
    std::uint32_t check1 = 0, check2 = 0;
    std::string_view type, pub2, priv, comment;
    if (!s.take_u32(check1) || !s.take_u32(check2) || !s.take_string(type) || !s.take_string(pub2) ||
        !s.take_string(priv) || !s.take_string(comment))
        return fail("truncated private key section");
    if (check1 != check2) return fail("check integers differ");
    if (type != "ssh-ed25519" || pub2 != *pub || priv.size() != 64 || priv.substr(32) != *pub)
        return fail("invalid ssh-ed25519 private key");
    for (std::size_t i = 0; i < s.data.size(); ++i)
        if (static_cast<std::uint8_t>(s.data[i]) != i + 1) return fail("invalid private key padding");
    Ed25519Key key;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(priv.data()), 32, key.seed.begin());
    std::copy_n(reinterpret_cast<const std::uint8_t*>(pub->data()), 32, key.public_key.begin());
    // The seed must give the stated public half, else signatures would not verify against it.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> derived{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    if (!sodium_ready() || crypto_sign_seed_keypair(derived.data(), sk.data(), key.seed.data()) != 0 ||
        derived != key.public_key) {
        sodium_memzero(sk.data(), sk.size());
        return fail("private key does not match its public half");
    }
    sodium_memzero(sk.data(), sk.size());
    return key;
}

Result<DeviceIdentity> load_pair(const fs::path& priv_path, const fs::path& pub_path) {
    auto priv = read_text(priv_path);
    if (!priv) return std::unexpected(priv.error());
    auto pub = read_text(pub_path);
    if (!pub) return std::unexpected(pub.error());
    return DeviceIdentity{std::move(*priv), std::string(text::trim(*pub))};
}

}  // namespace

std::string IdentityError::display() const { return (kind == Kind::Io ? "io: " : "ssh-key: ") + text; }

namespace keytext {

std::string hex_lower(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string base64(std::string_view bytes, bool padded) {
    sodium_ready();
    const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    sodium_ready();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail("Invalid base64");
    out.resize(len);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_lower(digest.data(), digest.size());
}

std::optional<std::pair<std::string, std::array<std::uint8_t, 32>>> machine_public_key(std::string_view text) {
    constexpr std::string_view kPrefix = "privkey:";
    if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
    auto digits = text.substr(kPrefix.size());
    if (digits.size() != 64) return std::nullopt;
    auto bytes = hex_decode(digits);
    if (!bytes) return std::nullopt;
    std::array<std::uint8_t, 32> priv{};
    std::copy(bytes->begin(), bytes->end(), priv.begin());
    sodium_memzero(bytes->data(), bytes->size());
    std::array<std::uint8_t, 32> pub{};
    if (!sodium_ready() || crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) {
        sodium_memzero(priv.data(), priv.size());
        return std::nullopt;
    }
    return std::pair{"mkey:" + hex_lower(pub.data(), pub.size()), priv};
}

}  // namespace keytext

namespace identity {

Status ensure_state_dir(const fs::path& folder) {
    ensure_private_dir(folder);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

Result<std::string> read_whole_file(const fs::path& path) { return read_file(path); }

Status write_atomic(const fs::path& path, std::string_view bytes) { return write_private_file_atomic(path, bytes); }

Result<std::string> load_or_create_host_id(const fs::path& folder) {
    const auto path = folder / kHostIdFile;
    if (can_stat(path)) {
        auto text = read_text(path);
        if (!text) return text;
        if (auto id = text::trim(*text); !id.empty()) return std::string(id);
    }
    if (auto made = ensure_state_dir(folder); !made) return fail(made.error());
    auto id = vault::new_uuid_v4();
    if (auto written = write_atomic(path, id); !written) return fail(written.error());
    log::at(log::Level::Info, kTarget, "[MeshIdentity] generated host_id:{}", id);
    return id;
}

IdentityResult<DeviceIdentity> ensure_identity(const fs::path& folder, std::string_view comment) {
    const auto priv_path = folder / kPrivateKeyFile;
    const auto pub_path = folder / kPublicKeyFile;
    if (can_stat(priv_path) && can_stat(pub_path)) {
        log::at(log::Level::Info, kTarget, "[MeshIdentity] loading existing identity priv:{}", priv_path.string());
        auto loaded = load_pair(priv_path, pub_path);
        if (!loaded) return std::unexpected(io_error(loaded.error()));
        auto key = decode_private_text(loaded->private_openssh);
        if (!key) return std::unexpected(key_error(key.error()));
        auto pub_blob = public_line_blob(loaded->public_openssh);
        if (!pub_blob) return std::unexpected(key_error(pub_blob.error()));
        // Equal blobs are equal SHA-256 fingerprints.
        if (ed25519_blob(key->public_key) == *pub_blob) return *loaded;
        // The two files belong to different keys: neither is trusted, a new pair replaces both.
    }
    log::at(log::Level::Info, kTarget, "[MeshIdentity] generating fresh identity in {}", folder.string());
    if (auto made = ensure_state_dir(folder); !made) return std::unexpected(io_error(made.error()));
    auto generated = generate_private_key(KeyAlgorithm::Ed25519, std::string(comment));
    if (!generated) return std::unexpected(key_error(generated.error()));
    if (auto w = write_atomic(priv_path, generated->private_text); !w) return std::unexpected(io_error(w.error()));
    if (auto w = write_atomic(pub_path, generated->public_line); !w) return std::unexpected(io_error(w.error()));
    return DeviceIdentity{std::move(generated->private_text), std::move(generated->public_line)};
}

Status remove_identity_files(const fs::path& folder) {
    for (auto name : {kPrivateKeyFile, kPublicKeyFile, kHostIdFile, kDisplayLabelFile, kAuthorizedMirrorFile}) {
        const auto path = folder / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return fail(os_error_text(ec.value()));
        log::at(log::Level::Info, kTarget, "[MeshIdentity] removed {}", path.string());
    }
    return {};
}

DisplayLabelRead read_display_label(const fs::path& folder) {
    bool missing = false;
    auto text = read_text(folder / kDisplayLabelFile, &missing);
    if (!text) {
        if (missing) return {};
        log::at(log::Level::Warn, kTarget, "[MeshIdentity] read_display_label io_error err:{} — treating as ReadError",
                text.error());
        return DisplayLabelRead{std::nullopt, true};
    }
    std::string label(text::trim(*text));
    if (label.empty()) return {};
    return DisplayLabelRead{std::move(label), false};
}

void write_display_label(const fs::path& folder, std::string_view label) {
    auto text = text::trim(label);
    if (text.empty()) return;
    if (auto made = ensure_state_dir(folder); !made) {
        log::at(log::Level::Warn, kTarget, "[MeshIdentity] write_display_label create_dir_all failed err:{}",
                made.error());
        return;
    }
    if (auto w = write_atomic(folder / kDisplayLabelFile, text); !w)
        log::at(log::Level::Warn, kTarget, "[MeshIdentity] write_display_label failed err:{}", w.error());
}

Result<bool> read_platform_opt_out(const fs::path& folder) {
    bool missing = false;
    auto text = read_file(folder / kPlatformOptOutFile, &missing);
    if (!text) {
        if (missing) return false;
        return fail(text.error());
    }
    return !text::trim(*text).empty();
}

Status write_platform_opt_out(const fs::path& folder, bool opt_out) {
    const auto path = folder / kPlatformOptOutFile;
    if (opt_out) {
        if (auto made = ensure_state_dir(folder); !made) return made;
        return write_atomic(path, "1\n");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
    return {};
}

std::optional<std::vector<std::string>> read_authorized_pubkeys_mirror(const fs::path& folder, std::string_view owner) {
    bool missing = false;
    auto text = read_text(folder / kAuthorizedMirrorFile, &missing);
    if (!text) {
        if (!missing)
            log::at(log::Level::Warn, kTarget, "[MeshIdentity] read_authorized_pubkeys_mirror io_error err:{}",
                    text.error());
        return std::nullopt;
    }
    std::string_view all = *text;
    auto nl = all.find('\n');
    auto first = all.substr(0, nl);
    if (first.ends_with('\r')) first.remove_suffix(1);
    if (all.empty() || text::trim(first) != fmt::format("#owner:{}", owner)) return std::nullopt;
    std::vector<std::string> keys;
    while (nl != std::string_view::npos) {
        all.remove_prefix(nl + 1);
        nl = all.find('\n');
        auto line = text::trim(all.substr(0, nl));
        if (!line.empty() && line.front() != '#') keys.emplace_back(line);
    }
    return keys;
}

void write_authorized_pubkeys_mirror(const fs::path& folder, std::string_view owner,
                                     const std::vector<std::string>& keys) {
    std::string text = fmt::format("#owner:{}\n", owner);
    for (const auto& k : keys) text += k + "\n";
    if (auto current = read_file(folder / kAuthorizedMirrorFile); current && *current == text) return;
    if (auto made = ensure_state_dir(folder); !made) {
        log::at(log::Level::Warn, kTarget,
                "[MeshIdentity] write_authorized_pubkeys_mirror create_dir_all failed err:{}", made.error());
        return;
    }
    if (auto w = write_atomic(folder / kAuthorizedMirrorFile, text); !w)
        log::at(log::Level::Warn, kTarget, "[MeshIdentity] write_authorized_pubkeys_mirror failed err:{}", w.error());
}

std::optional<std::string> fingerprint_of(const DeviceIdentity& identity) {
    auto fp = fingerprint_of_line(std::string(text::trim(identity.public_openssh)));
    if (!fp) return std::nullopt;
    return fp->text();
}

IdentityResult<Ed25519Key> parse_private_key(const DeviceIdentity& identity) {
    auto key = decode_private_text(identity.private_openssh);
    if (!key) return std::unexpected(key_error(key.error()));
    return *key;
}

IdentityResult<std::string> sign(const DeviceIdentity& identity, std::string_view message) {
    auto key = parse_private_key(identity);
    if (!key) return std::unexpected(key.error());
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    bool ok = sodium_ready() && crypto_sign_seed_keypair(pk.data(), sk.data(), key->seed.data()) == 0 &&
              crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size(), sk.data()) == 0;
    sodium_memzero(sk.data(), sk.size());
    sodium_memzero(key->seed.data(), key->seed.size());
    if (!ok) return std::unexpected(key_error("signature error"));
    return keytext::base64(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

IdentityResult<std::pair<std::string, std::string>> verify_network_binding(const DeviceIdentity& identity,
                                                                           std::string_view machine_private_key,
                                                                           const json::Value& pending) {
    const auto refused = std::unexpected(key_error(std::string(kBindingFailure)));
    auto machine = keytext::machine_public_key(machine_private_key);
    if (!machine) return refused;
    auto& [mkey, priv] = *machine;
    struct Wipe {
        std::array<std::uint8_t, 32>& bytes;
        ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipe_priv{priv};
    auto str = [&](const json::Value& obj, const char* key) -> const std::string* {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const json::Value empty;
    const auto net_it = pending.is_object() ? pending.find("network") : pending.end();
    const json::Value& network = pending.is_object() && net_it != pending.end() ? *net_it : empty;
    const auto* machine_key = str(network, "machineKey");
    if (!machine_key || *machine_key != mkey) return refused;
    const auto* node_key = str(network, "nodeKey");
    constexpr std::string_view kNodePrefix = "nodekey:";
    if (!node_key || node_key->size() <= kNodePrefix.size() || !node_key->starts_with(kNodePrefix) ||
        node_key->size() != kNodePrefix.size() + 64 ||
        !keytext::hex_decode(std::string_view(*node_key).substr(kNodePrefix.size())))
        return refused;
    const auto* account = str(pending, "account");
    const auto* id = str(pending, "id");
    const auto* challenge = str(pending, "challenge");
    const auto* auth_id = str(pending, "auth_id");
    if (!account || !id || !challenge || !auth_id) return refused;
    const std::string message = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", kNetworkBindingLabel, *account, *id,
                                            *challenge, *auth_id, mkey, *node_key);
    const auto* network_challenge = str(pending, "network_challenge");
    if (!network_challenge || network_challenge->size() != 64) return refused;
    auto challenge_bytes = keytext::hex_decode(*network_challenge);
    if (!challenge_bytes) return refused;
    std::array<std::uint8_t, 32> shared{};
    struct WipeShared {
        std::array<std::uint8_t, 32>& bytes;
        ~WipeShared() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipe_shared{shared};
    // libsodium refuses an all-zero result (a low-order challenge) itself.
    if (crypto_scalarmult_curve25519(shared.data(), priv.data(), challenge_bytes->data()) != 0) return refused;
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_state st;
    if (crypto_auth_hmacsha256_init(&st, shared.data(), shared.size()) != 0 ||
        crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            0 ||
        crypto_auth_hmacsha256_final(&st, mac.data()) != 0)
        return refused;
    auto proof = keytext::hex_lower(mac.data(), mac.size());
    auto signature = sign(identity, message + "\n" + proof);
    if (!signature) return std::unexpected(signature.error());
    return std::pair{std::move(*signature), std::move(proof)};
}

}  // namespace identity
}  // namespace orv::mesh_ssh
