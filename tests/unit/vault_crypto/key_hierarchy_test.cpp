// The key hierarchy: parameter checks, new vaults, unwrapping, the format-1 key, sub-keys and KeyRepr.
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace orv::vault {
namespace {

using testing::hex;

// Follows the way from a password to the keys of a vault: KDF parameters are checked, Argon2id
// derives a key from the password, that key unwraps the stored data key, and the database and
// field keys come from the data key. Format-1 keys skip the wrapping, and KeyRepr carries both
// kinds as JSON. The NewVault tests share two vaults made once for the suite, so they damage
// copies and leave the originals alone. The parameters here are the accepted baseline that the KDF
// cases alter; their salt decodes to the 16 bytes 0 to 15.
KdfParams good_params() { return {"argon2id", 19, 65536, 3, 4, "AAECAwQFBgcICQoLDA0ODw=="}; }

TEST(VaultKdfParams, ChecksComeInOrderWithTheirTexts) {
    struct Case {
        const char* name;
        KdfParams params;
        std::string error;  // empty: accepted
    };
    // Starts from a fresh baseline on each call, so a row differs from accepted values just by
    // what its lambda changes.
    auto with = [](auto change) {
        KdfParams p = good_params();
        change(p);
        return p;
    };
    const std::string kUnsupported = "Unsupported vault KDF", kBounds = "Vault KDF parameters out of bounds",
                      kSalt = "Invalid vault KDF salt";
    // The limits are inclusive: 65536 to 1048576 KiB of memory, 3 to 10 passes, 1 to 16 lanes,
    // each tested on both sides. The salt must be strict base64 of exactly 16 bytes. The one
    // ending in "Dx==" would give the same bytes as the baseline in a lenient decoder, because it
    // differs only in bits that the padding leaves unused, yet it is refused.
    const Case cases[] = {
        {"new-vault values", good_params(), ""},
        {"m 65535", with([](auto& p) { p.m_kib = 65535; }), kBounds},
        {"m 65536", with([](auto& p) { p.m_kib = 65536; }), ""},
        {"m 1048576", with([](auto& p) { p.m_kib = 1048576; }), ""},
        {"m 1048577", with([](auto& p) { p.m_kib = 1048577; }), kBounds},
        {"t 2", with([](auto& p) { p.t = 2; }), kBounds},
        {"t 3", with([](auto& p) { p.t = 3; }), ""},
        {"t 10", with([](auto& p) { p.t = 10; }), ""},
        {"t 11", with([](auto& p) { p.t = 11; }), kBounds},
        {"p 0", with([](auto& p) { p.p = 0; }), kBounds},
        {"p 1", with([](auto& p) { p.p = 1; }), ""},
        {"p 8", with([](auto& p) { p.p = 8; }), ""},
        {"p 16", with([](auto& p) { p.p = 16; }), ""},
        {"p 17", with([](auto& p) { p.p = 17; }), kBounds},
        {"capital A", with([](auto& p) { p.alg = "Argon2id"; }), kUnsupported},
        {"argon2i", with([](auto& p) { p.alg = "argon2i"; }), kUnsupported},
        {"v 16", with([](auto& p) { p.v = 16; }), kUnsupported},
        {"unsupported and out of bounds", with([](auto& p) {
             // Three faults at once: version, memory and salt. The version is reported, so
             // algorithm and version are checked before the bounds.
             p.v = 16;
             p.m_kib = 1;
             p.salt = "x";
         }),
         kUnsupported},
        {"out of bounds and bad salt", with([](auto& p) {
             // One pass is out of bounds and the salt is unusable; the bounds are reported, so the
             // salt comes last.
             p.t = 1;
             p.salt = "x";
         }),
         kBounds},
        {"salt 15 bytes", with([](auto& p) { p.salt = "AAECAwQFBgcICQoLDA0O"; }), kSalt},
        {"salt 17 bytes", with([](auto& p) { p.salt = "AAECAwQFBgcICQoLDA0ODxA="; }), kSalt},
        {"salt without padding", with([](auto& p) { p.salt = "AAECAwQFBgcICQoLDA0ODw"; }), kSalt},
        {"salt with unused bits set", with([](auto& p) { p.salt = "AAECAwQFBgcICQoLDA0ODx=="; }), kSalt},
        {"salt not base64", with([](auto& p) { p.salt = "not base64 at all!!!!!!!"; }), kSalt},
    };
    for (const auto& c : cases) {
        auto r = check_kdf_params(c.params);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // On success the result is the decoded salt, not the base64 text.
            EXPECT_EQ(r->size(), 16u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            // derive_kek refuses before any Argon2 work, with the same text.
            auto kek = derive_kek("pw", c.params);
            ASSERT_FALSE(kek) << c.name;
            EXPECT_EQ(kek.error(), c.error) << c.name;
        }
    }
}

TEST(VaultKdfParams, KekIsArgon2idOfPasswordAndSalt) {
    auto kek = derive_kek("correct horse", good_params());
    ASSERT_TRUE(kek) << kek.error();
    auto salt = base64_decode(good_params().salt);
    // Repeats the derivation by hand from the decoded salt. Equality shows that derive_kek passes
    // the salt's bytes, not its text, and hands on memory, passes and lanes unchanged.
    auto raw = argon2id_derive("correct horse", *salt, 65536, 3, 4);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(kek->equals(*raw));
    // The password is taken byte for byte: no trimming or case folding.
    auto other = derive_kek("correct horse ", good_params());
    ASSERT_TRUE(other);
    EXPECT_FALSE(kek->equals(*other));
}

// One new vault shared by the tests below (each creation costs an Argon2 run).
class NewVault : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto a = create_vault_meta(kPassword);
        // Both vaults use the same password on purpose: whatever differs between them must come
        // from fresh random values, not from the input.
        auto b = create_vault_meta(kPassword);
        ASSERT_TRUE(a && b);
        // Kept behind pointers because the values exist only after creation has succeeded. Both
        // are assigned after the assertion, so they are either both set or both null.
        first_ = new std::pair<VaultMeta, VaultKey>(std::move(*a));
        second_ = new std::pair<VaultMeta, VaultKey>(std::move(*b));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when the set-up stopped at its
        // assertion.
        delete first_;
        delete second_;
    }
    static constexpr std::string_view kPassword = "Orchard-Lantern-42";
    static std::pair<VaultMeta, VaultKey>* first_;
    static std::pair<VaultMeta, VaultKey>* second_;
};
std::pair<VaultMeta, VaultKey>* NewVault::first_ = nullptr;
std::pair<VaultMeta, VaultKey>* NewVault::second_ = nullptr;

TEST_F(NewVault, MetadataHasTheFormat2Shape) {
    const auto& [meta, key] = *first_;
    // Format 2 stores no check value; the password is proven by unwrapping the data key instead.
    EXPECT_EQ(meta.verifier, "");
    EXPECT_EQ(meta.verifier_v, 2u);
    EXPECT_EQ(meta.format, 2u);
    ASSERT_TRUE(meta.kdf);
    EXPECT_EQ(meta.kdf->alg, "argon2id");
    EXPECT_EQ(meta.kdf->v, 19u);
    EXPECT_EQ(meta.kdf->m_kib, 65536u);
    EXPECT_EQ(meta.kdf->t, 3u);
    EXPECT_EQ(meta.kdf->p, 4u);
    // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups and so
    // 24 characters. The 60 bytes of the wrapped key below make 20 groups and 80 characters.
    EXPECT_EQ(meta.kdf->salt.size(), 24u);
    EXPECT_EQ(base64_decode(meta.kdf->salt)->size(), 16u);
    ASSERT_TRUE(meta.wrapped_dek);
    EXPECT_EQ(meta.wrapped_dek->size(), 80u);
    EXPECT_EQ(base64_decode(*meta.wrapped_dek)->size(), 60u);
    EXPECT_EQ(meta.vault_id.size(), 36u);
    // In the 8-4-4-4-12 text of a UUID, index 14 is the first character of the third group, which
    // holds the version; 4 means a random one.
    EXPECT_EQ(meta.vault_id[14], '4');
    EXPECT_EQ(key.format(), 2u);
    EXPECT_EQ(key.vault_id(), meta.vault_id);
}

TEST_F(NewVault, TwoVaultsShareNothingAndEachUnwrapsToItsOwnKey) {
    const auto& [m1, k1] = *first_;
    const auto& [m2, k2] = *second_;
    EXPECT_NE(m1.kdf->salt, m2.kdf->salt);
    EXPECT_NE(m1.vault_id, m2.vault_id);
    EXPECT_NE(m1.wrapped_dek, m2.wrapped_dek);
    EXPECT_FALSE(k1.material().equals(k2.material()));
    for (const auto* vault : {first_, second_}) {
        auto unwrapped = unwrap_data_key(kPassword, vault->first);
        ASSERT_TRUE(unwrapped) << unwrapped.error();
        // same_as also compares the vault id, so unwrapping has to put the id from the metadata
        // into the key.
        EXPECT_TRUE(unwrapped->same_as(vault->second));
    }
}

struct UnwrapCase {
    const char* name;
    VaultMeta meta;
    std::string password;
    std::string error;
};

// Returns void because gtest's ASSERT macros need it. A failed assertion leaves this helper and
// skips its remaining rows, but does not end the calling test.
void expect_unwrap_failures(const std::vector<UnwrapCase>& cases) {
    for (const auto& c : cases) {
        auto r = unwrap_data_key(c.password, c.meta);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// Works on a copy, so the vault shared by the suite stays usable for the tests that follow.
template <typename F>
VaultMeta changed(const VaultMeta& meta, F change) {
    VaultMeta m = meta;
    change(m);
    return m;
}

TEST_F(NewVault, WrongPasswordOtherVaultIdAndDamageLookAlike) {
    const VaultMeta& meta = first_->first;
    const std::string pw(kPassword);
    std::string changed_id = meta.vault_id;
    // Picks a replacement that differs from the present character: 'a' becomes 'b', anything else
    // becomes 'a'. Writing a fixed letter could leave a random id unchanged.
    changed_id[0] = changed_id[0] == 'a' ? 'b' : 'a';
    // The vault id is bound to the wrapped key, so changing the id alone makes the right password
    // fail. The damaged key has one base64 character swapped for another valid one; it still
    // decodes to 60 bytes, passes the length check and fails only when it is opened.
    expect_unwrap_failures({
        {"wrong password", meta, "Orchard-Lantern-43", "Invalid password"},
        {"vault id changed by one character", changed(meta, [&](auto& m) { m.vault_id = changed_id; }), pw,
         "Invalid password"},
        {"damaged wrapped key",
         changed(meta, [&](auto& m) { (*m.wrapped_dek)[40] = (*m.wrapped_dek)[40] == 'A' ? 'B' : 'A'; }), pw,
         "Invalid password"},
    });
}

TEST_F(NewVault, MalformedMetadataIsTold) {
    const VaultMeta& meta = first_->first;
    const std::string pw(kPassword);
    // Cuts the decoded key or extends it with zero bytes, then encodes it again. The text stays
    // valid base64, so only the length can be the cause of the refusal.
    auto resized = [&](std::size_t n) {
        auto bytes = *base64_decode(*meta.wrapped_dek);
        bytes.resize(n, 0);
        return base64_encode(bytes);
    };
    expect_unwrap_failures({
        {"59 bytes", changed(meta, [&](auto& m) { m.wrapped_dek = resized(59); }), pw, "Invalid wrapped vault key"},
        {"61 bytes", changed(meta, [&](auto& m) { m.wrapped_dek = resized(61); }), pw, "Invalid wrapped vault key"},
        {"no kdf",
         changed(meta,
                 [](auto& m) {
                     // Removing both parts shows the order: the missing KDF is reported before the
                     // missing wrapped key.
                     m.kdf.reset();
                     m.wrapped_dek.reset();
                 }),
         pw, "Vault metadata has no KDF"},
        {"no wrapped key", changed(meta, [](auto& m) { m.wrapped_dek.reset(); }), pw,
         "Vault metadata has no wrapped key"},
        {"unusable parameters win over a wrong password", changed(meta, [](auto& m) { m.kdf->t = 2; }), "wrong",
         "Vault KDF parameters out of bounds"},
    });
}

TEST_F(NewVault, SubKeysAreHkdfOfTheDataKeyWithDistinctLabels) {
    const VaultKey& key = first_->second;
    Key32 db = sqlcipher_key_from(key);
    Key32 field = field_key(key);
    EXPECT_FALSE(db.equals(key.material()));
    EXPECT_FALSE(field.equals(key.material()));
    // The two sub-keys come from the same data key and must differ from each other as well as from
    // it, so that knowing one does not hand over the other.
    EXPECT_FALSE(db.equals(field));
    // Rebuilds the database key directly with HKDF-SHA256 and the database label. This pins the
    // derivation: another label would give a key that no longer matches databases encrypted with
    // this one.
    Key32 expected;
    ASSERT_TRUE(detail::hkdf_sha256(key.material().span(), {}, as_bytes(kDatabaseKeyLabel),
                                    std::span<std::uint8_t>(expected.data(), 32)));
    EXPECT_TRUE(db.equals(expected));
    EXPECT_TRUE(sqlcipher_key_from(key).equals(db));  // deterministic
}

TEST(VaultLegacyKey, SamePasswordSameKeyAndItIsItsOwnDatabaseKey) {
    auto a = legacy_v1_key("Lantern-Orchard-7");
    auto b = legacy_v1_key("Lantern-Orchard-7");
    auto c = legacy_v1_key("Lantern-Orchard-8");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->format(), 1u);
    EXPECT_TRUE(a->same_as(*b));
    EXPECT_FALSE(a->same_as(*c));
    // A format-1 key is used for the database as it is, whereas format 2 derives a separate key
    // through HKDF.
    EXPECT_TRUE(sqlcipher_key_from(*a).equals(a->material()));
    // The salt is a constant, which is why the same password gives the same key each time and no
    // KDF parameters need to be stored.
    auto raw = argon2id_derive("Lantern-Orchard-7", as_bytes(kLegacySalt), 65536, 3, 4);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->equals(a->material()));
}

TEST(VaultKeyRepr, WritesCompactInFieldOrder) {
    VaultKey v2 = testing::v2_key("vault-1", 0);
    EXPECT_EQ(json::compact(KeyRepr::write(v2)),
              "{\"format\":2,\"material\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,"
              "27,28,29,30,31],\"vault_id\":\"vault-1\"}");
    // Starting at 224 covers the top byte values up to 255, which must be written as positive
    // numbers. Format 1 has no vault id, but the field is still written, as null.
    VaultKey v1 = VaultKey::format1(testing::key_of(224));
    EXPECT_EQ(json::compact(KeyRepr::write(v1)),
              "{\"format\":1,\"material\":[224,225,226,227,228,229,230,231,232,233,234,235,236,237,238,239,240,241,"
              "242,243,244,245,246,247,248,249,250,251,252,253,254,255],\"vault_id\":null}");
    for (const VaultKey* k : {&v1, &v2}) {
        auto back = KeyRepr::parse_text(json::compact(KeyRepr::write(*k)));
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(back->same_as(*k));
    }
}

TEST(VaultKeyRepr, ParsesTheUntaggedForms) {
    // Builds a JSON array of n equal numbers, so that length and value range can be broken
    // separately; 256 and -1 lie just outside a byte.
    auto material = [](std::size_t n, int value = 7) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) s += ',';
            s += std::to_string(value);
        }
        return s + "]";
    };
    const std::string kNoVariant = "data did not match any variant of untagged enum KeyRepr";
    struct Case {
        std::string text;
        std::string error;         // empty: parses
        std::uint32_t format = 0;  // expected format when it parses
        std::string vault_id = "";
    };
    // A bare array of 32 bytes is read as a format-1 key. An object whose fields have the right
    // types but whose format cannot be used, such as 3, or 2 without a vault id, gets its own
    // text; a wrong type, length or missing field matches no variant. Unknown fields are ignored,
    // a repeated one is refused.
    const Case cases[] = {
        {material(32), "", 1},
        {material(31), kNoVariant},
        {material(33), kNoVariant},
        {material(32, 256), kNoVariant},
        {material(32, -1), kNoVariant},
        {"{\"format\":1,\"material\":" + material(32) + ",\"vault_id\":\"dropped\"}", "", 1},
        {"{\"format\":2,\"material\":" + material(32) + ",\"vault_id\":\"v\",\"extra\":true}", "", 2, "v"},
        {"{\"format\":2,\"material\":" + material(32) + ",\"vault_id\":null}", "unsupported vault key format"},
        {"{\"format\":2,\"material\":" + material(32) + "}", "unsupported vault key format"},
        {"{\"format\":3,\"material\":" + material(32) + ",\"vault_id\":\"v\"}", "unsupported vault key format"},
        {"{\"material\":" + material(32) + "}", kNoVariant},
        {"{\"format\":1,\"material\":" + material(31) + "}", kNoVariant},
        {"{\"format\":\"1\",\"material\":" + material(32) + "}", kNoVariant},
        {"{\"format\":1,\"format\":1,\"material\":" + material(32) + "}", "duplicate field `format`"},
        {"\"text\"", kNoVariant},
        {"null", kNoVariant},
    };
    for (const auto& c : cases) {
        auto r = KeyRepr::parse_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(r->format(), c.format) << c.text;
            // Format 1 expects an empty id, even when the text carried one, as the row with
            // "dropped" shows.
            EXPECT_EQ(r->vault_id(), c.vault_id) << c.text;
            EXPECT_EQ(r->material().data()[0], 7);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    // For broken JSON just the refusal is checked; the wording is left open.
    EXPECT_FALSE(KeyRepr::parse_text("{not json"));
}

TEST(VaultKeyRepr, SameAsComparesFormatBytesAndVaultId) {
    EXPECT_TRUE(testing::v2_key("a", 1).same_as(testing::v2_key("a", 1)));
    EXPECT_FALSE(testing::v2_key("a", 1).same_as(testing::v2_key("b", 1)));
    EXPECT_FALSE(testing::v2_key("a", 1).same_as(testing::v2_key("a", 2)));
    // Both keys hold the same 32 bytes, 1 to 32. The format alone makes them different.
    EXPECT_FALSE(testing::v2_key("a", 1).same_as(VaultKey::format1(testing::key_of(1))));
    EXPECT_TRUE(VaultKey::format1(testing::key_of(1)).same_as(VaultKey::format1(testing::key_of(1))));
}

}  // namespace
}  // namespace orv::vault
