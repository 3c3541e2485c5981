/*
 * Turns a password change in progress into a file and back, so that it can be resumed or withdrawn
 * with a password alone. Writing encodes the change twice, seals each half under a different
 * generation's database key and stores both metadata records unsealed beside them. Reading goes
 * the other way: the metadata and the password give a candidate key, the key opens a half, and the
 * decoded shape shows which password was given. A missing file is an empty result and not an error
 * throughout. Plaintext is wiped as soon as it has been sealed or decoded.
 */
#include "services/vault_crypto/transition_record.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "core/fd_io.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/vault_crypto/vault_bytes.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::vault_rotation {
namespace {

using json::Field;
using json::Missing;

// An absent value becomes an explicit null, so the encoded record has the same set of keys
// whatever is filled in.
json::Ordered meta_or_null(const std::optional<vault::VaultMeta>& m) {
    return m ? m->to_ordered() : json::Ordered(nullptr);
}

json::Ordered text_or_null(const std::optional<std::string>& s) {
    return s ? json::Ordered(*s) : json::Ordered(nullptr);
}

// The reader keeps a reference to target, so target must outlive the returned field. A key that
// cannot be read leaves target unchanged.
Field key_field(std::string_view name, vault::VaultKey& target) {
    return json::custom(name, Missing::Required,
                        [&target](const json::Node& n, const json::ReadCtx& ctx) -> json::Read<void> {
                            auto k = vault::KeyRepr::read(n, ctx);
                            if (!k) return std::unexpected(std::move(k.error()));
                            target = std::move(*k);
                            return {};
                        });
}

// The fields refer to members of value, so reading them fills it in place and it is moved out at
// the end. The explicit move is needed because value is a reference. The fields must not be used
// again afterwards.
template <typename T>
json::Read<T> read_into(T& value, const json::Node& n, const json::ReadCtx& ctx, std::string_view shape,
                        std::span<Field> fields) {
    auto ok = json::read_record(n, ctx, {shape, true}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::move(value);
}

// The account and rotation_id may be absent.
json::Read<OldRecovery> read_old(const json::Node& n, const json::ReadCtx& ctx) {
    OldRecovery r;
    Field fields[] = {
        json::field("account", r.account, Missing::Optional),
        json::field("request_id", r.request_id),
        json::field("rotation_id", r.rotation_id, Missing::Optional),
        json::field("secret", r.secret),
        json::field("committing", r.committing),
    };
    return read_into(r, n, ctx, "struct OldRecovery", fields);
}

json::Read<SealedTransition> read_sealed(const json::Node& n, const json::ReadCtx& ctx) {
    SealedTransition s;
    Field fields[] = {
        json::field("old", s.old_half),
        json::field("new", s.new_half),
        json::field("old_meta", s.old_meta, Missing::Optional),
        json::field("new_meta", s.new_meta, Missing::Optional),
    };
    return read_into(s, n, ctx, "struct SealedTransition", fields);
}

// Takes the plaintext by reference so that it can zero the caller's own string, which happens
// whether or not sealing worked. The caller must not use the string afterwards.
Result<std::string> seal_half(std::string& plaintext, const vault::VaultKey& key) {
    auto db_key = vault::sqlcipher_key_from(key);
    auto sealed = vault::encrypt_v1(plaintext, db_key);
    vault::wipe(plaintext);
    if (!sealed) return fail(fmt::format("Encryption failed: {}", sealed.error()));
    return sealed;
}

// The key a password gives under one candidate metadata (null: the format-1 derivation).
Result<vault::VaultKey> candidate_key(const std::optional<vault::VaultMeta>& meta, std::string_view password) {
    // Either number is enough to choose unwrapping: metadata of format 1 with verifier_v 2 still
    // goes through unwrap_data_key. Only when both are below 2, or there is no metadata, does the
    // password give the key directly.
    if (meta && (meta->format >= 2 || meta->verifier_v >= 2)) return vault::unwrap_data_key(password, *meta);
    return vault::legacy_v1_key(password);
}

// Opens `new`, else `old`, under the key's database key.
Result<std::string> open_either(const SealedTransition& s, const vault::VaultKey& key) {
    // The new half is tried first because it holds the whole change. If one key opened both
    // halves, starting with the old one would hide the full record.
    auto db_key = vault::sqlcipher_key_from(key);
    auto opened = vault::decrypt_v1(s.new_half, db_key);
    if (opened) return opened;
    return vault::decrypt_v1(s.old_half, db_key);
}

// Tries the password under the new metadata, then under the old, and returns the first full
// record. After a failure the error of the last candidate tried is the one reported.
Result<Transition> transition_from(const SealedTransition& s, std::string_view password) {
    std::string error = "Invalid password";
    bool legacy_tried = false;
    for (const auto* candidate : {&s.new_meta, &s.old_meta}) {
        const bool legacy = !*candidate || ((*candidate)->format < 2 && (*candidate)->verifier_v < 2);
        // The legacy key depends on the password alone, so a second derivation would give the same
        // key. With new_meta and old_meta both legacy, the loop derives once and skips the second.
        if (legacy && legacy_tried) continue;
        legacy_tried = legacy_tried || legacy;
        auto key = candidate_key(*candidate, password);
        if (!key) {
            error = std::move(key.error());
            continue;
        }
        auto opened = open_either(s, *key);
        if (!opened) {
            error = std::move(opened.error());
            continue;
        }
        auto t = Transition::decode(*opened);
        vault::wipe(*opened);
        if (t) return std::move(*t);
        // A half was opened but is no full record, which is what the old password leads to: the
        // old half lacks old_key and new_key, and both are required.
        error = std::string(kEnterNewPassword);
    }
    return fail(std::move(error));
}

}  // namespace

// An absent remembered password has no buffer to zero, hence the check before it is dereferenced.
Transition::~Transition() {
    vault::wipe(secret);
    if (remembered_password) vault::wipe(*remembered_password);
}

OldRecovery::~OldRecovery() { vault::wipe(secret); }

// Wipes the JSON tree, which holds its own copies of the secrets, but the returned text still
// contains both keys and the secret. The caller has to wipe it; persist_transition does so through
// seal_half.
std::string Transition::encode() const {
    json::Ordered o = json::Ordered::object();
    o["account"] = text_or_null(account);
    o["old_key"] = vault::KeyRepr::write(old_key);
    o["new_key"] = vault::KeyRepr::write(new_key);
    o["old_meta"] = meta_or_null(old_meta);
    o["meta"] = meta.to_ordered();
    o["old_vault_id"] = old_vault_id;
    o["request_id"] = request_id;
    o["rotation_id"] = text_or_null(rotation_id);
    o["secret"] = secret;
    o["committing"] = committing;
    o["remembered_password"] = text_or_null(remembered_password);
    auto text = json::compact(o);
    vault::wipe_json(o);
    return text;
}

// The two keys go through key_field, which makes them required. This is what keeps an old half
// from being accepted as a full record.
json::Read<Transition> Transition::read(const json::Node& n, const json::ReadCtx& ctx) {
    Transition t;
    Field fields[] = {
        json::field("account", t.account, Missing::Optional),
        key_field("old_key", t.old_key),
        key_field("new_key", t.new_key),
        json::field("old_meta", t.old_meta, Missing::Optional),
        json::field("meta", t.meta),
        json::field("old_vault_id", t.old_vault_id),
        json::field("request_id", t.request_id),
        json::field("rotation_id", t.rotation_id, Missing::Optional),
        json::field("secret", t.secret),
        json::field("committing", t.committing),
        json::field("remembered_password", t.remembered_password, Missing::Optional),
    };
    return read_into(t, n, ctx, "struct Transition", fields);
}

Result<Transition> Transition::decode(std::string_view text) {
    return json::read_text<Transition>(text, Transition::read);
}

Result<OldRecovery> OldRecovery::decode(std::string_view text) { return json::read_text<OldRecovery>(text, read_old); }

// Needs no wiping: the halves are already encrypted, and the metadata is meant to be read before
// any key exists.
std::string SealedTransition::encode() const {
    json::Ordered o = json::Ordered::object();
    o["old"] = old_half;
    o["new"] = new_half;
    o["old_meta"] = meta_or_null(old_meta);
    o["new_meta"] = meta_or_null(new_meta);
    return json::compact(o);
}

Result<SealedTransition> SealedTransition::decode(std::string_view text) {
    return json::read_text<SealedTransition>(text, read_sealed);
}

// Leaves out both keys, the metadata and the remembered password, so the old password cannot reach
// the new generation through it. The returned text still holds the secret and must be wiped by the
// caller.
std::string old_half_plaintext(const Transition& t) {
    json::Ordered o = json::Ordered::object();
    o["account"] = text_or_null(t.account);
    o["committing"] = t.committing;
    o["old_vault_id"] = t.old_vault_id;
    o["request_id"] = t.request_id;
    o["rotation_id"] = text_or_null(t.rotation_id);
    o["secret"] = t.secret;
    auto text = json::compact(o);
    vault::wipe_json(o);
    return text;
}

// Can be called again for the same change, for example once committing has turned true; both
// halves are then sealed anew and the file is replaced.
Status persist_transition(const Transition& t, const std::filesystem::path& path) {
    auto new_plain = t.encode();
    auto old_plain = old_half_plaintext(t);
    SealedTransition sealed;
    auto old_half = seal_half(old_plain, t.old_key);
    if (!old_half) {
        // seal_half has wiped old_plain, but new_plain has not been passed to it yet and must be
        // cleared by hand on this exit. If the second seal fails, both are already wiped.
        vault::wipe(new_plain);
        return fail(std::move(old_half.error()));
    }
    auto new_half = seal_half(new_plain, t.new_key);
    if (!new_half) return fail(std::move(new_half.error()));
    sealed.old_half = std::move(*old_half);
    sealed.new_half = std::move(*new_half);
    // Kept outside the sealed halves because they are needed to derive the key that opens them.
    sealed.old_meta = t.old_meta;
    sealed.new_meta = t.meta;
    if (!path.has_parent_path() || path.parent_path().empty()) return fail("Invalid transition path");
    if (auto st = write_private_file_atomic(path, sealed.encode()); !st)
        return fail("failed to persist temporary file: " + st.error());
    log::at(log::Level::Info, kRotationLogTarget, "[VaultRotation] Transition persisted committing:{}", t.committing);
    return {};
}

Result<std::optional<SealedTransition>> read_sealed_transition(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        // Only a file that does not exist counts as no change in progress. Other read errors, and
        // content that cannot be decoded, are reported, so a damaged record is not mistaken for
        // none.
        if (bytes.error() == ENOENT) return std::optional<SealedTransition>{};
        return fail(std::string(std::strerror(bytes.error())));
    }
    auto s = SealedTransition::decode(*bytes);
    if (!s) return fail(std::move(s.error()));
    return std::optional<SealedTransition>{std::move(*s)};
}

Result<std::optional<Transition>> open_transition_record(const std::filesystem::path& path, std::string_view password) {
    auto sealed = read_sealed_transition(path);
    if (!sealed) return fail(std::move(sealed.error()));
    // Keeps the outcomes apart: an error when the password or record does not work, an empty
    // optional without a file, and a value when the change was opened.
    if (!*sealed) return std::optional<Transition>{};
    auto t = transition_from(**sealed, password);
    if (!t) return fail(std::move(t.error()));
    return std::optional<Transition>{std::move(*t)};
}

Result<std::optional<OldRecovery>> open_old_recovery(const std::filesystem::path& path, std::string_view password) {
    auto sealed = read_sealed_transition(path);
    if (!sealed) return fail(std::move(sealed.error()));
    if (!*sealed) return std::optional<OldRecovery>{};
    // A password that opens the whole change belongs to the new generation, so there is nothing to
    // withdraw by the old half. The caller is expected to use open_transition_record for it.
    if (transition_from(**sealed, password)) return std::optional<OldRecovery>{};
    const auto& s = **sealed;
    // Without old metadata the previous generation was a legacy one, whose key comes from the
    // password alone.
    auto key = s.old_meta ? vault::prove_password(*s.old_meta, password) : vault::legacy_v1_key(password);
    if (!key) return fail(std::move(key.error()));
    auto opened = vault::decrypt_v1(s.old_half, vault::sqlcipher_key_from(*key));
    if (!opened) return fail(std::move(opened.error()));
    auto r = OldRecovery::decode(*opened);
    // Wiped before the decoding result is looked at, so the plaintext does not stay behind when
    // the marker is invalid.
    vault::wipe(*opened);
    if (!r) return fail("Invalid recovery marker");
    return std::optional<OldRecovery>{std::move(*r)};
}

// Owns its copy of the password, and the guard zeroes that copy on each return path.
Result<std::optional<Transition>> open_transition_for_recovery(std::filesystem::path path, std::string password) {
    vault::WipeOnExit wipe_password(password);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::optional<Transition>{};
    auto t = open_transition_record(path, password);
    // Passes on both an error and an empty result, so the record can be dereferenced below.
    if (!t || !*t) return t;
    // Opening the record shows that the password fits one of the stored candidates. For a record
    // with an empty request_id it must also fit the metadata sealed inside, and a failure there
    // withholds the record.
    if ((*t)->request_id.empty()) {
        if (auto proven = vault::prove_password((*t)->meta, password); !proven) return fail(std::move(proven.error()));
    }
    return t;
}

}  // namespace orv::vault_rotation
