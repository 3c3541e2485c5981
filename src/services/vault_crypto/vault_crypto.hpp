// The vault's key hierarchy and sealed values.
//
// Format 2: password + KdfParams --Argon2id--> key-encryption key, which wraps a random 32-byte data key
// (ChaCha20-Poly1305, associated data = wrap label + vault id). HKDF-SHA256 of the data key gives the
// database key and the field key; the field key seals single values ("vault:v2:") bound to their vault,
// record and field. Format 1: one Argon2id key with fixed parameters and a fixed salt, used directly as
// database key and for the legacy form ("vault:AES256:", no associated data, no padding).
//
// Everything here is a pure function of its arguments: no files, no network, no shared state except the
// process-wide limit on concurrent Argon2 runs. Key material lives in buffers that zero themselves; no
// function logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/vault_text.hpp"
#include "services/vault_crypto/vault_bytes.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault {

// Fixed constants. Stored keys and sealed values depend on them: never change them.
inline constexpr std::string_view kWrapLabel = "OrvVault-wrap-2|";
inline constexpr std::string_view kDatabaseKeyLabel = "OrvVault-database-key";
inline constexpr std::string_view kFieldKeyLabel = "OrvVault-fieldkey";
inline constexpr std::string_view kFieldLabel = "OrvVault-fv|";
// 28 printable characters followed by four zero bytes.
inline constexpr std::string_view kLegacySalt{"OrvantixTerminal-vault-salt1\0\0\0\0", 32};
// The format-1 check text, sealed with `encrypt_v1` as the format-1 verifier.
inline constexpr std::string_view kCheckText = "OrvVault-check-text-1";

static_assert(kWrapLabel.size() == 16 && kWrapLabel.back() == '|');
static_assert(kDatabaseKeyLabel.size() == 21);
static_assert(kFieldKeyLabel.size() == 17);
static_assert(kFieldLabel.size() == 12 && kFieldLabel.back() == '|');
static_assert(kLegacySalt.size() == 32);
static_assert(kCheckText.size() == 21);

// Parameters of a new vault.
inline constexpr std::uint32_t kArgonVersion = 19;  // 0x13
inline constexpr std::uint32_t kNewMemoryKib = 65536;
inline constexpr std::uint32_t kNewPasses = 3;
inline constexpr std::uint32_t kNewLanes = 4;
// Accepted bounds of parameters read from metadata (they may come from the account's cloud copy).
inline constexpr std::uint32_t kMinMemoryKib = 65536;
inline constexpr std::uint32_t kMaxMemoryKib = 1048576;
inline constexpr std::uint32_t kMinPasses = 3;
inline constexpr std::uint32_t kMaxPasses = 10;
inline constexpr std::uint32_t kMinLanes = 1;
inline constexpr std::uint32_t kMaxLanes = 16;
// At most this many Argon2 runs at once in the process, so that hostile metadata (1 GiB each) cannot
// exhaust memory: further callers wait for a slot.
inline constexpr int kMaxConcurrentDerivations = 2;

// The unlocked key: format 1 (32 bytes) or format 2 (vault id and 32-byte data key). Every copy zeroes its
// key bytes and its vault id buffer when dropped.
class VaultKey {
public:
    static VaultKey format1(Key32 key);
    static VaultKey format2(std::string vault_id, Key32 data_key);

    VaultKey(const VaultKey& o) : format_(o.format_), vault_id_(o.vault_id_), key_(o.key_) {}
    VaultKey(VaultKey&& o) noexcept;
    VaultKey& operator=(const VaultKey& o);
    VaultKey& operator=(VaultKey&& o) noexcept;
    ~VaultKey();

    std::uint32_t format() const { return format_; }
    // The 32 key bytes: the format-1 key, or the format-2 data key.
    const Key32& material() const { return key_; }
    // The vault id of a format-2 key; empty for format 1.
    const std::string& vault_id() const { return vault_id_; }

    // Same format, same 32 bytes and, for format 2, the same vault id. Constant time in the key bytes.
    bool same_as(const VaultKey& o) const;

private:
    VaultKey(std::uint32_t format, std::string vault_id, Key32 key)
        : format_(format), vault_id_(std::move(vault_id)), key_(std::move(key)) {}
    std::uint32_t format_;
    std::string vault_id_;
    Key32 key_;
};

// The JSON form in which a key is persisted: {"format":1|2,"material":[32 numbers],"vault_id":"..."|null}.
struct KeyRepr {
    static json::Ordered write(const VaultKey& key);
    static Result<VaultKey> parse(const json::Value& v);
    // As a member of an enclosing record; a repeated key inside fails.
    static json::Read<VaultKey> read(const json::Node& n, const json::ReadCtx& ctx);
    // Text that is not JSON fails with the JSON layer's syntax error.
    static Result<VaultKey> parse_text(std::string_view text);
};

// Zeroes the numbers and texts of a JSON value before it is dropped (a parsed or written KeyRepr).
void wipe_json(json::Value& v);
void wipe_json(json::Ordered& v);

// ---- key hierarchy ----

// Argon2id (version 0x13, no secret, no associated data, 32-byte output) through libargon2, waiting for one
// of the process's derivation slots. "Key derivation failed: {}" with libargon2's text on failure. Takes the
// parameters as given: anything read from metadata goes through `derive_kek`, which bounds them first.
Result<Key32> argon2id_derive(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t m_kib,
                              std::uint32_t t, std::uint32_t p);

// The checks `derive_kek` makes before deriving, in its order; gives the 16 salt bytes.
Result<std::vector<std::uint8_t>> check_kdf_params(const KdfParams& params);
Result<Key32> derive_kek(std::string_view password, const KdfParams& params);
// The new vault's metadata (format 2) and its key.
Result<std::pair<VaultMeta, VaultKey>> create_vault_meta(std::string_view password);
// Reads only vault_id, kdf and wrapped_dek of the metadata.
Result<VaultKey> unwrap_data_key(std::string_view password, const VaultMeta& meta);
// The format-1 key: fixed parameters and the legacy salt.
Result<VaultKey> legacy_v1_key(std::string_view password);
// The key of the local database file: the format-1 key itself, or HKDF of the data key.
Key32 sqlcipher_key_from(const VaultKey& key);
// The key that seals single values of a format-2 vault.
Key32 field_key(const VaultKey& key);

// ---- sealed values ----

// One step of the path to a value inside its record: a key, a list index, or null.
struct PathSegment {
    std::variant<std::monostate, std::string, std::uint64_t> v;

    static PathSegment key(std::string k) { return {std::move(k)}; }
    static PathSegment index(std::uint64_t i) { return {i}; }
    static PathSegment null() { return {std::monostate{}}; }
    bool operator==(const PathSegment&) const = default;

    json::Value to_json() const;
    // A JSON string, non-negative integer or null.
    static Result<PathSegment> from_json(const json::Value& v);
    static json::Read<PathSegment> read(const json::Node& n, const json::ReadCtx& ctx);
};

// Where a sealed value lives; every sealing and opening names one.
struct FieldContext {
    std::string store;
    std::string entity_id;
    std::vector<PathSegment> path;
    bool operator==(const FieldContext&) const = default;
};

inline constexpr std::string_view kV2Prefix = kVaultSealV2;
inline constexpr std::string_view kV1Prefix = kVaultSealV1;
inline constexpr std::size_t kMaxValueBytes = 16380;
inline constexpr std::size_t kMinSealedBytes = 286;

// The path as bound into the associated data: ["ssh_config","password"]; indexes always as -1.
std::string path_text(const std::vector<PathSegment>& path);
std::vector<std::uint8_t> field_aad(std::string_view vault_id, const FieldContext& ctx);

// Current form for a format-2 key, legacy form for a format-1 key.
Result<std::string> encrypt_field(const VaultKey& key, std::string_view value, const FieldContext& ctx);
Result<std::string> decrypt_field(const VaultKey& key, std::string_view sealed, const FieldContext& ctx);

// Legacy form, payload only (the base64 after "vault:AES256:").
Result<std::string> encrypt_v1(std::string_view value, const Key32& key);
Result<std::string> decrypt_v1(std::string_view payload, const Key32& key);

enum class CommandState { Plaintext, Opened, Locked, Unsupported, AuthenticationFailed };
std::string_view command_state_name(CommandState s);

struct CommandBody {
    std::string raw;
    CommandState state = CommandState::Plaintext;
    std::optional<std::string> plaintext;

    // {"raw":..,"state":"<variant name>","plaintext":..|null}
    json::Ordered to_json() const;
};

// What a stored text is: plain, opened with the key, locked (no key), unsupported or failed.
CommandBody split_sealed_value(std::string_view stored, const VaultKey* key, const FieldContext& ctx);

// ---- primitives as the vault calls them (exposed for the published test vectors) ----
namespace detail {
// ChaCha20-Poly1305 (IETF, 12-byte nonce): ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> aead_seal(const Key32& key, std::span<const std::uint8_t, 12> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// Opens into `out` (resized to the plaintext length); false when authentication fails.
bool aead_open(const Key32& key, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> sealed, SecretBytes& out);
// HKDF-SHA256 (OpenSSL EVP_KDF); an empty salt means HashLen zero bytes. False only on an internal fault.
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Derivation slots in use now and the most seen at once since the last reset (for tests).
struct DerivationStats {
    int active;
    int peak;
};
DerivationStats derivation_stats();
void reset_derivation_peak();
}  // namespace detail

}  // namespace orv::vault
