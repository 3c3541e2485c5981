/*
 * Turns a password into vault keys and uses them to seal and open single values. In format 2,
 * Argon2id derives a key from the password that only wraps a random data key; HKDF labels then
 * split that data key into a database key and a field key. In format 1 the Argon2id output is
 * itself the key. Sealing and opening meet in the ChaCha20-Poly1305 helpers of the detail
 * namespace, and format 2 binds each value to its vault, store, entity and path as associated
 * data. Argon2 runs share one process-wide limit, and key buffers are zeroed after use.
 */
#include "services/vault_crypto/vault_crypto.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filelog/log.hpp"

namespace orv::vault {
namespace {

// Process-wide slots for Argon2 runs: each may hold up to 1 GiB, so only a few run at once.
class DerivationLimit {
public:
    // Blocks the calling thread until a slot is free. The predicate is tested again after each
    // wake-up, so a spurious one cannot exceed the limit.
    void acquire() {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return active_ < kMaxConcurrentDerivations; });
        ++active_;
        peak_ = std::max(peak_, active_);
    }
    void release() {
        {
            std::lock_guard l(m_);
            --active_;
        }
        // One finished run frees one slot, so one waiter is enough. Notifying after the lock is
        // dropped spares that waiter from blocking on the mutex at once.
        cv_.notify_one();
    }
    detail::DerivationStats stats() {
        std::lock_guard l(m_);
        return {active_, peak_};
    }
    void reset_peak() {
        std::lock_guard l(m_);
        // Runs still in progress count towards the new peak, so it starts from the active count
        // and not from zero.
        peak_ = active_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int active_ = 0;
    int peak_ = 0;
};

// A function-local static is built on first use, and all slots share this one instance.
DerivationLimit& derivation_limit() {
    static DerivationLimit limit;
    return limit;
}

// Ties a slot to a scope, so every return path gives it back. Copying is deleted because a copy
// would release the same slot twice.
class DerivationSlot {
public:
    DerivationSlot() { derivation_limit().acquire(); }
    ~DerivationSlot() { derivation_limit().release(); }
    DerivationSlot(const DerivationSlot&) = delete;
    DerivationSlot& operator=(const DerivationSlot&) = delete;
};

// Meant for failures that no input should cause; it logs and ends the process instead of going on
// with an unusable key.
[[noreturn]] void internal_fault(std::string_view what) {
    log::error("[Vault] internal fault: {}", what);
    std::abort();
}

using Nonce = std::array<std::uint8_t, 12>;

// Each seal draws a new nonce, because ChaCha20-Poly1305 loses its protection when a nonce repeats
// under the same key. The nonce is not secret and is stored in front of the ciphertext.
Nonce random_nonce() {
    Nonce n{};
    random_fill(n.data(), n.size());
    return n;
}

// The label goes in as the HKDF info and the salt stays empty, so the result depends only on key
// and label. Changing a label changes the derived key and makes existing data unreadable.
Key32 hkdf_label(const Key32& ikm, std::string_view label) {
    Key32 out;
    if (!detail::hkdf_sha256(ikm.span(), {}, as_bytes(label), std::span<std::uint8_t>(out.data(), out.size())))
        internal_fault("HKDF-SHA256 failed");
    return out;
}

// Binds a wrapped data key to its vault: if the id in the metadata is changed, or the wrapped key
// is put under another id, opening fails.
std::vector<std::uint8_t> wrap_aad(std::string_view vault_id) {
    std::vector<std::uint8_t> aad(kWrapLabel.size() + vault_id.size());
    std::memcpy(aad.data(), kWrapLabel.data(), kWrapLabel.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!vault_id.empty()) std::memcpy(aad.data() + kWrapLabel.size(), vault_id.data(), vault_id.size());
    return aad;
}

// Picks the smallest padded size that holds the value and its 4-byte length, so the sealed length
// shows only the bucket. 252 bytes fit in 256, while 253 need 1024. The result is 0 when n is
// above 16380.
std::size_t bucket_for(std::size_t n) {
    for (std::size_t b : {256u, 1024u, 4096u, 8192u, 16384u})
        if (n + 4 <= b) return b;
    return 0;
}

// Must accept the same sizes that bucket_for hands out, or values sealed with a new size could not
// be opened.
bool is_bucket(std::size_t b) { return b == 256 || b == 1024 || b == 4096 || b == 8192 || b == 16384; }

// Accepts exactly 32 unsigned integers from 0 to 255. On a bad item the partly filled key is
// zeroed by its own destructor.
std::optional<Key32> material_from(const json::Node& a) {
    if (!a.is_array() || a.items.size() != Key32::kSize) return std::nullopt;
    Key32 k;
    for (std::size_t i = 0; i < Key32::kSize; ++i) {
        const auto& item = a.items[i];
        if (item.kind != json::Node::Kind::UInt || item.uint_value > 255) return std::nullopt;
        k.data()[i] = static_cast<std::uint8_t>(item.uint_value);
    }
    return k;
}

// Zeroes the numbers and texts of a tree that held key material.
void wipe_node(json::Node& n) {
    n.uint_value = 0;
    n.int_value = 0;
    n.float_value = 0;
    wipe(n.text);
    for (auto& item : n.items) wipe_node(item);
    for (auto& m : n.members) wipe_node(m.value);
}

template <typename J>
void wipe_json_impl(J& v) {
    // get_ref reaches the stored value itself; a plain get would zero a copy and leave the
    // original in memory.
    switch (v.type()) {
        case J::value_t::string:
            wipe(v.template get_ref<typename J::string_t&>());
            break;
        case J::value_t::number_unsigned:
            v.template get_ref<typename J::number_unsigned_t&>() = 0;
            break;
        case J::value_t::number_integer:
            v.template get_ref<typename J::number_integer_t&>() = 0;
            break;
        case J::value_t::number_float:
            v.template get_ref<typename J::number_float_t&>() = 0;
            break;
        case J::value_t::array:
        case J::value_t::object:
            // Iterating over an object yields its values, so the recursion clears those and leaves
            // member names as they are.
            for (auto& item : v) wipe_json_impl(item);
            break;
        default:
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// VaultKey and KeyRepr

VaultKey VaultKey::format1(Key32 key) { return VaultKey(1, std::string(), std::move(key)); }

VaultKey VaultKey::format2(std::string vault_id, Key32 data_key) {
    return VaultKey(2, std::move(vault_id), std::move(data_key));
}

// The id is copied, not moved, so the source still owns its buffer and the wipe below clears it.
VaultKey::VaultKey(VaultKey&& o) noexcept : format_(o.format_), vault_id_(o.vault_id_), key_(std::move(o.key_)) {
    wipe(o.vault_id_);
}

VaultKey& VaultKey::operator=(const VaultKey& o) {
    if (this != &o) {
        // Wiped first, because the assignment may allocate a new buffer and free the old one with
        // the id still in it.
        wipe(vault_id_);
        format_ = o.format_;
        vault_id_ = o.vault_id_;
        key_ = o.key_;
    }
    return *this;
}

VaultKey& VaultKey::operator=(VaultKey&& o) noexcept {
    if (this != &o) {
        wipe(vault_id_);
        format_ = o.format_;
        vault_id_ = o.vault_id_;
        key_ = std::move(o.key_);
        wipe(o.vault_id_);
    }
    return *this;
}

VaultKey::~VaultKey() { wipe(vault_id_); }

bool VaultKey::same_as(const VaultKey& o) const {
    // The key bytes are compared before the format is looked at, so the constant-time comparison
    // runs in every case.
    const bool bytes_equal = key_.equals(o.key_);
    if (format_ != o.format_ || !bytes_equal) return false;
    // Format 1 keys are not tied to a vault, so their id plays no part.
    return format_ == 1 || vault_id_ == o.vault_id_;
}

json::Ordered KeyRepr::write(const VaultKey& key) {
    json::Ordered o = json::Ordered::object();
    o["format"] = key.format();
    json::Ordered material = json::Ordered::array();
    for (std::size_t i = 0; i < Key32::kSize; ++i) material.push_back(key.material().data()[i]);
    o["material"] = std::move(material);
    o["vault_id"] = key.format() == 2 ? json::Ordered(key.vault_id()) : json::Ordered(nullptr);
    return o;
}

// Reads two shapes: a bare array of 32 numbers is a format 1 key, and an object names its format,
// material and vault id. Unknown members are skipped, but a repeated known one is an error.
json::Read<VaultKey> KeyRepr::read(const json::Node& n, const json::ReadCtx&) {
    static constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum KeyRepr";
    if (n.is_array()) {
        auto k = material_from(n);
        if (!k) return json::read_fail(std::string(kNoVariant));
        return VaultKey::format1(std::move(*k));
    }
    if (!n.is_object()) return json::read_fail(std::string(kNoVariant));
    const json::Node* f = nullptr;
    const json::Node* m = nullptr;
    const json::Node* id = nullptr;
    for (const auto& member : n.members) {
        const json::Node** slot = member.key == "format"     ? &f
                                  : member.key == "material" ? &m
                                  : member.key == "vault_id" ? &id
                                                             : nullptr;
        if (slot == nullptr) continue;
        if (*slot != nullptr) return json::read_fail(fmt::format("duplicate field `{}`", member.key), member.key_end);
        *slot = &member.value;
    }
    if (f == nullptr || m == nullptr) return json::read_fail(std::string(kNoVariant));
    auto format = json::read_integer<std::uint32_t>(*f);
    auto material = material_from(*m);
    // A missing id or a null one passes here; whether one is needed depends on the format tested
    // next.
    if (!format || !material || (id != nullptr && !id->is_null() && !id->is_string()))
        return json::read_fail(std::string(kNoVariant));
    if (*format == 1) return VaultKey::format1(std::move(*material));
    if (*format == 2 && id != nullptr && id->is_string()) return VaultKey::format2(id->text, std::move(*material));
    // Reached by formats other than 1 and 2, and by format 2 without a text id.
    return json::read_fail("unsupported vault key format");
}

Result<VaultKey> KeyRepr::parse(const json::Value& v) {
    json::Node tree = json::to_node(v);
    auto key = read(tree, json::ReadCtx{json::Source::Value});
    // The tree holds the key as plain numbers, so it is wiped before the result is looked at,
    // which covers the failure path too.
    wipe_node(tree);
    if (!key) return fail(std::move(key.error().message));
    return std::move(*key);
}

// Syntax errors carry a position in the text, while errors about the shape of the key return the
// bare message.
Result<VaultKey> KeyRepr::parse_text(std::string_view text) {
    auto tree = json::parse_tree(text);
    if (!tree) return fail(json::with_position(tree.error().message, text, tree.error().offset));
    auto key = read(*tree, json::ReadCtx{json::Source::Text});
    wipe_node(*tree);
    if (!key) return fail(std::move(key.error().message));
    return std::move(*key);
}

void wipe_json(json::Value& v) { wipe_json_impl(v); }
void wipe_json(json::Ordered& v) { wipe_json_impl(v); }

// ---------------------------------------------------------------------------------------------------------
// Key hierarchy

Result<Key32> argon2id_derive(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t m_kib,
                              std::uint32_t t, std::uint32_t p) {
    Key32 out;
    // Taken before Argon2 allocates its memory and held until return, so a caller may wait here
    // for other derivations to finish.
    DerivationSlot slot;
    const int rc = argon2id_hash_raw(t, m_kib, p, password.data(), password.size(), salt.data(), salt.size(),
                                     out.data(), out.size());
    if (rc != ARGON2_OK) return fail(fmt::format("Key derivation failed: {}", argon2_error_message(rc)));
    return out;
}

// Parameters come from stored metadata, so they are checked before Argon2 sees them: a huge memory
// or pass count is refused instead of run, and one below the minimum cannot weaken the derivation.
// On success the decoded 16-byte salt is returned.
Result<std::vector<std::uint8_t>> check_kdf_params(const KdfParams& params) {
    if (params.alg != "argon2id" || params.v != kArgonVersion) return fail("Unsupported vault KDF");
    if (params.m_kib < kMinMemoryKib || params.m_kib > kMaxMemoryKib || params.t < kMinPasses ||
        params.t > kMaxPasses || params.p < kMinLanes || params.p > kMaxLanes)
        return fail("Vault KDF parameters out of bounds");
    auto salt = base64_decode(params.salt);
    if (!salt || salt->size() != 16) return fail("Invalid vault KDF salt");
    return std::move(*salt);
}

Result<Key32> derive_kek(std::string_view password, const KdfParams& params) {
    auto salt = check_kdf_params(params);
    if (!salt) return fail(std::move(salt.error()));
    return argon2id_derive(password, *salt, params.m_kib, params.t, params.p);
}

// Makes a new vault whose password only wraps a random data key. The same data key could therefore
// be wrapped again under another password without re-encrypting the values sealed with it.
Result<std::pair<VaultMeta, VaultKey>> create_vault_meta(std::string_view password) {
    std::array<std::uint8_t, 16> salt{};
    random_fill(salt.data(), salt.size());
    KdfParams params{"argon2id", kArgonVersion, kNewMemoryKib, kNewPasses, kNewLanes, base64_encode(salt)};

    auto kek = derive_kek(password, params);
    if (!kek) return fail(std::move(kek.error()));

    Key32 dek;
    random_fill(dek.data(), dek.size());
    std::string vault_id = new_uuid_v4();
    const Nonce nonce = random_nonce();
    auto sealed = detail::aead_seal(*kek, nonce, wrap_aad(vault_id), dek.span());
    // The wrapping key has done its work here, so it is zeroed now and not at the end of the
    // function.
    kek->clear();
    // 32 key bytes plus the 16-byte tag make 48; aead_seal reports failure with an empty vector,
    // which this test also catches.
    if (sealed.size() != Key32::kSize + 16) internal_fault("ChaCha20-Poly1305 encryption of 32 bytes cannot fail");

    // The stored form is nonce, ciphertext, tag: 12 + 32 + 16 = 60 bytes, the length that
    // unwrap_data_key demands.
    std::vector<std::uint8_t> wrapped(nonce.begin(), nonce.end());
    wrapped.insert(wrapped.end(), sealed.begin(), sealed.end());

    VaultMeta meta;
    meta.vault_id = vault_id;
    meta.verifier = "";
    meta.verifier_v = 2;
    meta.format = 2;
    meta.kdf = std::move(params);
    meta.wrapped_dek = base64_encode(wrapped);
    // The id was copied into the metadata above, so both halves of the pair carry the same one;
    // the data key can only be unwrapped with that id.
    return std::pair<VaultMeta, VaultKey>{std::move(meta), VaultKey::format2(std::move(vault_id), std::move(dek))};
}

// Reverses create_vault_meta. Missing or malformed metadata gives its own error, apart from that
// of a wrong password.
Result<VaultKey> unwrap_data_key(std::string_view password, const VaultMeta& meta) {
    if (!meta.kdf) return fail("Vault metadata has no KDF");
    if (!meta.wrapped_dek) return fail("Vault metadata has no wrapped key");
    auto kek = derive_kek(password, *meta.kdf);
    if (!kek) return fail(std::move(kek.error()));

    auto wrapped = base64_decode(*meta.wrapped_dek);
    // The exact length also guarantees that the fixed split into 12 and 48 bytes below stays in
    // range.
    if (!wrapped || wrapped->size() != 60) return fail("Invalid wrapped vault key");
    std::span<const std::uint8_t> all(*wrapped);
    SecretBytes plain;
    const bool ok = detail::aead_open(*kek, all.first<12>(), wrap_aad(meta.vault_id), all.subspan(12), plain);
    kek->clear();
    // A wrong password shows only as a failed tag. Changed metadata, such as another vault id,
    // fails the same way and gives the same message.
    if (!ok) return fail("Invalid password");
    if (plain.size() != Key32::kSize) return fail("Invalid wrapped vault key");
    return VaultKey::format2(meta.vault_id, Key32(plain.span()));
}

// The salt is a constant, so a password maps to the same key each time and no stored metadata is
// needed. Changing the salt or the cost constants would lock out existing format 1 vaults.
Result<VaultKey> legacy_v1_key(std::string_view password) {
    auto key = argon2id_derive(password, as_bytes(kLegacySalt), kNewMemoryKib, kNewPasses, kNewLanes);
    if (!key) return fail(std::move(key.error()));
    return VaultKey::format1(std::move(*key));
}

// A format 1 key opens the database directly; a format 2 key goes through its own label, so the
// database key differs from the field key.
Key32 sqlcipher_key_from(const VaultKey& key) {
    if (key.format() == 1) return key.material();
    return hkdf_label(key.material(), kDatabaseKeyLabel);
}

Key32 field_key(const VaultKey& key) { return hkdf_label(key.material(), kFieldKeyLabel); }

// ---------------------------------------------------------------------------------------------------------
// Sealed values

json::Value PathSegment::to_json() const {
    if (auto* k = std::get_if<std::string>(&v)) return *k;
    if (auto* i = std::get_if<std::uint64_t>(&v)) return *i;
    return nullptr;
}

json::Read<PathSegment> PathSegment::read(const json::Node& n, const json::ReadCtx&) {
    if (n.is_string()) return key(n.text);
    if (n.is_null()) return null();
    // Only unsigned integers count as an index; a negative or fractional number falls through to
    // the error.
    if (n.kind == json::Node::Kind::UInt) return index(n.uint_value);
    return json::read_fail("data did not match any variant of untagged enum PathSegment");
}

Result<PathSegment> PathSegment::from_json(const json::Value& j) {
    return json::read_generic<PathSegment>(j, &PathSegment::read);
}

// Writes the path as compact JSON text, so key "a", index 3 and null give ["a",-1,null]. The text
// is authenticated with each format 2 value, so any change to its form makes stored values
// impossible to open.
std::string path_text(const std::vector<PathSegment>& path) {
    std::string out = "[";
    bool first = true;
    for (const auto& seg : path) {
        if (!first) out.push_back(',');
        first = false;
        if (auto* k = std::get_if<std::string>(&seg.v)) {
            out.push_back('"');
            for (char ch : *k) {
                const auto c = static_cast<unsigned char>(ch);
                if (c == '"')
                    out += "\\\"";
                else if (c == '\\')
                    out += "\\\\";
                else if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(ch);
            }
            out.push_back('"');
        } else if (std::holds_alternative<std::uint64_t>(seg.v)) {
            // Independent of the position, so list entries can move without re-sealing.
            out += "-1";
        } else {
            out += "null";
        }
    }
    out.push_back(']');
    return out;
}

// Builds the associated data that ties a value to its place: label and vault id, then store,
// entity id and path, with a bar after each part. A sealed value copied to another entity or field
// therefore fails to open. Sealing and opening must build identical bytes.
std::vector<std::uint8_t> field_aad(std::string_view vault_id, const FieldContext& ctx) {
    std::string text;
    text.reserve(kFieldLabel.size() + vault_id.size() + ctx.store.size() + ctx.entity_id.size() + 32);
    text += kFieldLabel;
    text += vault_id;
    text += '|';
    text += ctx.store;
    text += '|';
    text += ctx.entity_id;
    text += '|';
    text += path_text(ctx.path);
    text += '|';
    std::vector<std::uint8_t> aad(text.begin(), text.end());
    // The same two bytes open the payload that encrypt_field writes, so the header is
    // authenticated as well.
    aad.push_back(0x02);
    aad.push_back(0x01);
    return aad;
}

// Gives base64 of nonce, ciphertext and tag, with no associated data, so a format 1 value is not
// bound to its place. A 5-byte value becomes 12 + 5 + 16 = 33 bytes, or 44 characters.
Result<std::string> encrypt_v1(std::string_view value, const Key32& key) {
    const Nonce nonce = random_nonce();
    auto sealed = detail::aead_seal(key, nonce, {}, as_bytes(value));
    if (sealed.size() != value.size() + 16) return fail("Encryption failed: message too long");
    std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return base64_encode(out);
}

Result<std::string> decrypt_v1(std::string_view payload, const Key32& key) {
    auto bytes = base64_decode(payload);
    if (!bytes) return fail(fmt::format("Base64 decode failed: {}", bytes.error()));
    // Needed before the 12-byte nonce is split off; a remainder shorter than the tag is refused
    // later by aead_open.
    if (bytes->size() < 12) return fail("Invalid ciphertext: too short");
    std::span<const std::uint8_t> all(*bytes);
    SecretBytes plain;
    if (!detail::aead_open(key, all.first<12>(), {}, all.subspan(12), plain))
        return fail("Decryption failed: authentication failed");
    if (auto bad = utf8_error(plain.span())) return fail(fmt::format("UTF-8 decode failed: {}", *bad));
    return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
}

// The key's format decides the form. Format 1 seals the bare value and ignores ctx; format 2 pads
// the value to a bucket and seals it with the field key and its context.
Result<std::string> encrypt_field(const VaultKey& key, std::string_view value, const FieldContext& ctx) {
    if (key.format() == 1) {
        auto payload = encrypt_v1(value, key.material());
        if (!payload) return fail(std::move(payload.error()));
        return std::string(kV1Prefix) + *payload;
    }
    Key32 fk = field_key(key);
    const Nonce nonce = random_nonce();
    const std::size_t n = value.size();
    // Comes before bucket_for, which returns 0 when nothing fits; the length bytes written below
    // need a buffer of at least four.
    if (n > kMaxValueBytes) return fail("Value is too large for the vault (16 KB)");
    const std::size_t bucket = bucket_for(n);
    SecretBytes padded(bucket);
    // The length is stored big-endian. For 300 bytes it is 00 00 01 2C in a bucket of 1024, and
    // the remaining 720 bytes stay zero from the constructor.
    padded[0] = static_cast<std::uint8_t>(n >> 24);
    padded[1] = static_cast<std::uint8_t>(n >> 16);
    padded[2] = static_cast<std::uint8_t>(n >> 8);
    padded[3] = static_cast<std::uint8_t>(n);
    if (n > 0) std::memcpy(padded.data() + 4, value.data(), n);

    auto sealed = detail::aead_seal(fk, nonce, field_aad(key.vault_id(), ctx), padded.span());
    fk.clear();
    if (sealed.size() != bucket + 16) return fail("Encryption failed: message too long");

    // The payload is 2 header bytes, 12 of nonce, then the padded ciphertext and tag: 286 bytes
    // for the smallest bucket.
    std::vector<std::uint8_t> out{0x02, 0x01};
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return std::string(kV2Prefix) + base64_encode(out);
}

// The prefix must match the key's format, so a format 2 key does not open a v1 value, nor the
// other way round.
Result<std::string> decrypt_field(const VaultKey& key, std::string_view sealed, const FieldContext& ctx) {
    if (key.format() == 1) {
        if (!sealed.starts_with(kV1Prefix)) return fail("Not a v1 vault value");
        return decrypt_v1(sealed.substr(kV1Prefix.size()), key.material());
    }
    if (!sealed.starts_with(kV2Prefix)) return fail("Not a v2 vault value");
    auto bytes = base64_decode(sealed.substr(kV2Prefix.size()));
    // The length is tested before the header bytes are read, and the order of these conditions
    // matters for short input.
    if (!bytes || bytes->size() < kMinSealedBytes || (*bytes)[0] != 0x02 || (*bytes)[1] != 0x01)
        return fail("Malformed v2 vault value");

    std::span<const std::uint8_t> all(*bytes);
    SecretBytes padded;
    Key32 fk = field_key(key);
    // Bytes 2 to 13 are the nonce; ciphertext and tag start at 14.
    const bool ok =
        detail::aead_open(fk, all.subspan<2, 12>(), field_aad(key.vault_id(), ctx), all.subspan(14), padded);
    fk.clear();
    if (!ok) return fail("Decryption failed");

    const std::size_t len = padded.size();
    // A bucket has at least 256 bytes, so the four length bytes exist and len - 4 below cannot
    // wrap around.
    if (!is_bucket(len)) return fail("Invalid vault padding");
    const std::size_t n = (std::size_t{padded[0]} << 24) | (std::size_t{padded[1]} << 16) |
                          (std::size_t{padded[2]} << 8) | std::size_t{padded[3]};
    if (n > len - 4) return fail("Invalid vault padding");
    // The bytes after the value must all be zero, as encrypt_field leaves them.
    for (std::size_t i = 4 + n; i < len; ++i)
        if (padded[i] != 0) return fail("Invalid vault padding");
    auto value = padded.span().subspan(4, n);
    if (auto bad = utf8_error(value)) return fail(fmt::format("UTF-8 decode failed: {}", *bad));
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

std::string_view command_state_name(CommandState s) {
    switch (s) {
        case CommandState::Plaintext:
            return "Plaintext";
        case CommandState::Opened:
            return "Opened";
        case CommandState::Locked:
            return "Locked";
        case CommandState::Unsupported:
            return "Unsupported";
        case CommandState::AuthenticationFailed:
            return "AuthenticationFailed";
    }
    // Reached only if the enum holds a number outside its named values; those all return above.
    return "Unsupported";
}

json::Ordered CommandBody::to_json() const {
    json::Ordered o = json::Ordered::object();
    o["raw"] = raw;
    o["state"] = std::string(command_state_name(state));
    o["plaintext"] = plaintext ? json::Ordered(*plaintext) : json::Ordered(nullptr);
    return o;
}

// Sorts a stored text into one of five states, keeping the original in raw each time. Plaintext is
// set only for the Plaintext and Opened states, so the others give no readable value. The form is
// checked before the key, so an unsupported form is reported even while the vault is locked.
CommandBody split_sealed_value(std::string_view stored, const VaultKey* key, const FieldContext& ctx) {
    CommandBody body{std::string(stored), CommandState::Plaintext, std::nullopt};
    if (!is_vault_reference(stored)) {
        body.plaintext = std::string(stored);
        return body;
    }
    // A sealed value with white space before it is no form that any writer makes.
    if (!is_sealed(stored)) {
        body.state = CommandState::Unsupported;
        return body;
    }
    if (key == nullptr) {
        body.state = CommandState::Locked;
        return body;
    }
    auto opened = decrypt_field(*key, stored, ctx);
    if (!opened) {
        // Covers each decrypt_field error, including malformed payloads and a prefix that does not
        // fit the key, not just a failed tag.
        body.state = CommandState::AuthenticationFailed;
        return body;
    }
    // An opened value that is itself a vault reference is not opened again or passed on as
    // plaintext; it is wiped and reported as unsupported.
    if (is_vault_reference(*opened)) {
        wipe(*opened);
        body.state = CommandState::Unsupported;
        return body;
    }
    body.state = CommandState::Opened;
    body.plaintext = std::move(*opened);
    return body;
}

// ---------------------------------------------------------------------------------------------------------
// Primitives

namespace detail {

// Returns ciphertext followed by the 16-byte tag. Even an empty plaintext gives 16 bytes, so an
// empty vector can only mean failure, and callers detect it by comparing lengths.
std::vector<std::uint8_t> aead_seal(const Key32& key, std::span<const std::uint8_t, 12> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
    ensure_sodium();
    std::vector<std::uint8_t> out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    unsigned long long out_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(), aad.data(),
                                                  aad.size(), nullptr, nonce.data(), key.data()) != 0)
        return {};
    out.resize(out_len);
    return out;
}

bool aead_open(const Key32& key, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> sealed, SecretBytes& out) {
    ensure_sodium();
    // Input shorter than the tag would make the subtraction below wrap to a huge size.
    if (sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return false;
    out.resize(sealed.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
    unsigned long long out_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(),
                                                  aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
        // Leaves the caller an empty buffer after a failed tag check, so no unauthenticated bytes
        // can be used by mistake.
        out.resize(0);
        return false;
    }
    return true;
}

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    // Fetched once and kept for the life of the process, as a lookup on every derivation would be
    // wasteful. A failed fetch is kept too, so later calls return false as well.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (kdf == nullptr) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (ctx == nullptr) return false;
    static char digest[] = "SHA256";
    // Room for digest, key, info, an optional salt and the end marker that OpenSSL requires.
    OSSL_PARAM params[5];
    std::size_t i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    // Without a salt the parameter is left out, and HKDF then uses its default of zero bytes.
    if (!salt.empty())
        params[i++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    params[i] = OSSL_PARAM_construct_end();
    // The context keeps a copy of the key and frees it with OPENSSL_clear_free.
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    // Runs whether or not the derivation worked, so the context does not leak on failure.
    EVP_KDF_CTX_free(ctx);
    return ok;
}

DerivationStats derivation_stats() { return derivation_limit().stats(); }
void reset_derivation_peak() { derivation_limit().reset_peak(); }

}  // namespace detail
}  // namespace orv::vault
