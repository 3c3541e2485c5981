// The records that describe a vault without holding its key: the key-derivation parameters, the device's
// own configuration (`VaultConfig`, stored in the vault_config row and the vault-meta file) and the record
// that travels to the account and back (`VaultMeta`). Readers accept the object and the array form, skip
// unknown members and refuse a member named twice; writers keep each record's member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace orv::vault {

// Password key-derivation parameters of a format-2 vault. The record holds any values; only the derivation
// checks them, so metadata with other values still loads and fails at unlock.
struct KdfParams {
    std::string alg;
    std::uint32_t v = 0;
    std::uint32_t m_kib = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::string salt;

    bool operator==(const KdfParams&) const = default;

    // Members in declaration order.
    json::Ordered to_ordered() const;
    // Generic object (members in ascending key order).
    json::Value to_value() const;
    static Result<KdfParams> from_json(const json::Value& v);
    static json::Read<KdfParams> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct VaultConfig {
    std::string verifier;
    std::uint32_t timeout_minutes = 15;
    std::int64_t created_at = 0;
    std::optional<std::string> vault_id;
    std::uint32_t format = 0;
    std::optional<KdfParams> kdf;
    std::optional<std::string> wrapped_dek;

    bool operator==(const VaultConfig&) const = default;

    // Compact JSON, all seven members in declaration order, absent optionals as null.
    std::string serialize() const;
    json::Ordered to_ordered() const;
    static Result<VaultConfig> deserialize(std::string_view text);
    static Result<VaultConfig> from_json(const json::Value& v);
    static json::Read<VaultConfig> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct VaultMeta {
    std::string vault_id;
    std::string verifier;
    std::uint32_t verifier_v = 1;
    std::uint32_t format = 1;
    std::optional<KdfParams> kdf;
    std::optional<std::string> wrapped_dek;

    bool operator==(const VaultMeta&) const = default;

    // Compact JSON: vault_id, verifier, verifier_v always; format only when 2 or more; kdf and wrapped_dek
    // only when present; never null.
    std::string serialize() const;
    json::Ordered to_ordered() const;
    // The same members as a generic object, for placing inside another document.
    json::Value to_value() const;
    static Result<VaultMeta> deserialize(std::string_view text);
    static Result<VaultMeta> from_json(const json::Value& v);
    // For records that hold a VaultMeta member (ReadAs<VaultMeta>).
    static json::Read<VaultMeta> read(const json::Node& n, const json::ReadCtx& ctx);
    // None when the configuration has no vault id.
    static std::optional<VaultMeta> from_config(const VaultConfig& config);
};

// The format-2 part of a configuration as the vault_config row's v2_meta column holds it.
struct V2Meta {
    std::uint32_t format = 0;
    std::optional<KdfParams> kdf;
    std::optional<std::string> wrapped_dek;

    bool operator==(const V2Meta&) const = default;
};

// The column text: none (NULL) when the format is below 2, else the sorted compact object
// {"format":..,"kdf":..,"wrapped_dek":..}.
std::optional<std::string> v2_meta_text(const VaultConfig& config);
// Reads the column; never fails (NULL or invalid JSON: format 0; other faults leave single members absent).
V2Meta read_v2_meta(std::optional<std::string_view> column);

// The vault metadata inside the cached cloud settings document, or none for any fault.
std::optional<VaultMeta> cloud_settings_vault_meta(std::string_view text);

// Reply of `vault_get_cloud_state`.
struct VaultCloudState {
    std::optional<VaultMeta> cloud_vault_meta;
    std::optional<std::string> local_vault_id;
    std::optional<std::string> migration_sample;
};

// Compact JSON in field order, null for an absent field.
Result<std::string> cloud_state_to_json(const VaultCloudState& state);

}  // namespace orv::vault
