/*
 * Converts the vault's records to and from JSON and maps one record onto another. Each read
 * function binds a table of fields to a local record and returns it only if the whole read
 * succeeded; deserialize and from_json both go through it, from text or from a parsed value. The
 * to_ordered functions set the members in a fixed order, and the text forms are built on them.
 * from_config turns the local configuration into metadata, while read_v2_meta and
 * cloud_settings_vault_meta tolerate bad input and give defaults or nothing instead of an error.
 */
#include "services/vault_crypto/vault_meta.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/utf8.hpp"

namespace orv::vault {
json::Ordered KdfParams::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["alg"] = alg;
    o["v"] = v;
    o["m_kib"] = m_kib;
    o["t"] = t;
    o["p"] = p;
    o["salt"] = salt;
    return o;
}

// Goes through text because the ordered tree and the plain value are different types; the result
// is a separate tree.
json::Value KdfParams::to_value() const { return json::Value::parse(json::compact(to_ordered())); }

json::Read<KdfParams> KdfParams::read(const json::Node& n, const json::ReadCtx& ctx) {
    KdfParams k;
    json::Field fields[] = {
        json::field("alg", k.alg), json::field("v", k.v), json::field("m_kib", k.m_kib),
        json::field("t", k.t),     json::field("p", k.p), json::field("salt", k.salt),
    };
    // All six members are bound without a default, unlike the optional ones of VaultConfig and
    // VaultMeta.
    auto r = json::read_record(n, ctx, {"struct KdfParams"}, fields);
    if (!r) return std::unexpected(std::move(r.error()));
    return k;
}

Result<KdfParams> KdfParams::from_json(const json::Value& v) {
    return json::read_generic<KdfParams>(v, &KdfParams::read);
}

json::Ordered VaultConfig::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["verifier"] = verifier;
    o["timeout_minutes"] = timeout_minutes;
    o["created_at"] = created_at;
    // An absent optional is written as null here, so the member is present in every record;
    // VaultMeta leaves such members out instead.
    o["vault_id"] = vault_id ? json::Ordered(*vault_id) : json::Ordered(nullptr);
    o["format"] = format;
    o["kdf"] = kdf ? kdf->to_ordered() : json::Ordered(nullptr);
    o["wrapped_dek"] = wrapped_dek ? json::Ordered(*wrapped_dek) : json::Ordered(nullptr);
    return o;
}

std::string VaultConfig::serialize() const { return json::compact(to_ordered()); }

json::Read<VaultConfig> VaultConfig::read(const json::Node& n, const json::ReadCtx& ctx) {
    using json::Missing;
    VaultConfig c;
    // Set before the read as the value for a record without "format". The 0 is then handled like
    // format 1, since from_config and v2_meta_text only ask whether the format is below 2.
    c.format = 0;
    json::Field fields[] = {
        json::field("verifier", c.verifier),
        json::field("timeout_minutes", c.timeout_minutes),
        json::field("created_at", c.created_at),
        json::field("vault_id", c.vault_id, Missing::Default),
        json::field("format", c.format, Missing::Default),
        json::field("kdf", c.kdf, Missing::Default),
        json::field("wrapped_dek", c.wrapped_dek, Missing::Default),
    };
    auto r = json::read_record(n, ctx, {"struct VaultConfig"}, fields);
    if (!r) return std::unexpected(std::move(r.error()));
    return c;
}

Result<VaultConfig> VaultConfig::deserialize(std::string_view text) {
    return json::read_text<VaultConfig>(text, &VaultConfig::read);
}

Result<VaultConfig> VaultConfig::from_json(const json::Value& v) {
    return json::read_generic<VaultConfig>(v, &VaultConfig::read);
}

json::Ordered VaultMeta::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["vault_id"] = vault_id;
    o["verifier"] = verifier;
    o["verifier_v"] = verifier_v;
    // Format 1 is left out, and read puts it back through its preset of 1. A format of 0 is left
    // out as well and so comes back as 1.
    if (format >= 2) o["format"] = format;
    if (kdf) o["kdf"] = kdf->to_ordered();
    if (wrapped_dek) o["wrapped_dek"] = *wrapped_dek;
    return o;
}

std::string VaultMeta::serialize() const { return json::compact(to_ordered()); }

json::Value VaultMeta::to_value() const { return json::Value::parse(json::compact(to_ordered())); }

json::Read<VaultMeta> VaultMeta::read(const json::Node& n, const json::ReadCtx& ctx) {
    using json::Missing;
    VaultMeta m;
    // Metadata without these two members is taken as format 1 with a format-1 verifier, the pair
    // that prove_password tests with the legacy key.
    m.verifier_v = 1;
    m.format = 1;
    json::Field fields[] = {
        json::field("vault_id", m.vault_id),
        json::field("verifier", m.verifier),
        json::field("verifier_v", m.verifier_v, Missing::Default),
        json::field("format", m.format, Missing::Default),
        json::field("kdf", m.kdf, Missing::Default),
        json::field("wrapped_dek", m.wrapped_dek, Missing::Default),
    };
    auto r = json::read_record(n, ctx, {"struct VaultMeta"}, fields);
    if (!r) return std::unexpected(std::move(r.error()));
    return m;
}

Result<VaultMeta> VaultMeta::deserialize(std::string_view text) {
    return json::read_text<VaultMeta>(text, &VaultMeta::read);
}

Result<VaultMeta> VaultMeta::from_json(const json::Value& v) {
    return json::read_generic<VaultMeta>(v, &VaultMeta::read);
}

std::optional<VaultMeta> VaultMeta::from_config(const VaultConfig& config) {
    // Metadata needs a vault id, so a configuration without one gives no metadata at all, whatever
    // its format.
    if (!config.vault_id) return std::nullopt;
    VaultMeta m;
    m.vault_id = *config.vault_id;
    if (config.format < 2) {
        m.verifier = config.verifier;
        m.verifier_v = 1;
        m.format = 1;
        return m;
    }
    // A format-2 record is proven by unwrapping; the configuration's verifier is not carried.
    m.verifier_v = 2;
    // Any configuration format of 2 or above comes out as the pair (2, 2), the only format-2 pair
    // prove_password accepts. kdf and wrapped_dek are copied as they are and may be absent.
    m.format = 2;
    m.kdf = config.kdf;
    m.wrapped_dek = config.wrapped_dek;
    return m;
}

// Writes the text that read_v2_meta takes apart. Below format 2 there is no text; from 2 on all
// three members are written, with null for an absent kdf or wrapped_dek.
std::optional<std::string> v2_meta_text(const VaultConfig& config) {
    if (config.format < 2) return std::nullopt;
    json::Value o = json::Value::object();
    o["format"] = config.format;
    o["kdf"] = config.kdf ? config.kdf->to_value() : json::Value(nullptr);
    o["wrapped_dek"] = config.wrapped_dek ? json::Value(*config.wrapped_dek) : json::Value(nullptr);
    return json::compact(o);
}

// Never fails on bad content: each member is judged alone, and an unusable one is skipped while
// the others are kept. For example, format 2 with a kdf that KdfParams refuses and a string
// wrapped_dek gives format 2, no kdf and that wrapped_dek. Callers must therefore check that the
// parts they need are there.
V2Meta read_v2_meta(std::optional<std::string_view> column) {
    V2Meta out;
    if (!column) return out;
    auto v = json::Value::parse(column->begin(), column->end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return out;
    // From here on the column held valid JSON, so the format is at least set to 1, even for a
    // non-object such as [] or an unreadable "format". A missing column or broken JSON returned
    // earlier with the defaults of V2Meta.
    out.format = 1;
    if (!v.is_object()) return out;
    if (auto it = v.find("format"); it != v.end()) {
        auto f = json::decode<std::uint32_t>(*it);
        if (f) out.format = *f;
    }
    if (auto it = v.find("kdf"); it != v.end() && !it->is_null()) {
        auto k = KdfParams::from_json(*it);
        if (k) out.kdf = std::move(*k);
    }
    if (auto it = v.find("wrapped_dek"); it != v.end() && it->is_string()) out.wrapped_dek = it->get<std::string>();
    return out;
}

// Blank text, broken JSON, a non-object, a missing "vault_meta" and a refused one all give
// nullopt, so the caller cannot tell them apart.
std::optional<VaultMeta> cloud_settings_vault_meta(std::string_view text) {
    if (utf8::is_blank(text)) return std::nullopt;
    auto tree = json::parse_tree(text);
    if (!tree || !tree->is_object()) return std::nullopt;
    // The document is a generic object: a repeated member keeps its last value.
    const json::Node* member = nullptr;
    for (const auto& m : tree->members)
        if (m.key == "vault_meta") member = &m.value;
    if (member == nullptr) return std::nullopt;
    // The member pointer points into tree, which must stay alive until this read is done.
    auto meta = VaultMeta::read(*member, json::ReadCtx{json::Source::Value});
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

Result<std::string> cloud_state_to_json(const VaultCloudState& state) {
    json::Ordered o = json::Ordered::object();
    o["cloud_vault_meta"] = state.cloud_vault_meta ? state.cloud_vault_meta->to_ordered() : json::Ordered(nullptr);
    o["local_vault_id"] = state.local_vault_id ? json::Ordered(*state.local_vault_id) : json::Ordered(nullptr);
    o["migration_sample"] = state.migration_sample ? json::Ordered(*state.migration_sample) : json::Ordered(nullptr);
    try {
        // The strict handler throws when a string is not valid UTF-8; the catch turns that into an
        // ordinary error, so the exception does not reach the caller. Indent -1 gives one line,
        // and the false leaves non-ASCII characters unescaped.
        return o.dump(-1, ' ', false, json::Ordered::error_handler_t::strict);
    } catch (const json::Ordered::exception& e) {
        return fail(e.what());
    }
}

}  // namespace orv::vault
