// Password proofs against metadata and the key material of a password change or reset.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::vault {
namespace {

// Checks how a password is proven against vault metadata and how the keys for a password change
// are prepared. The suite makes one format-1 and one format-2 set of key material from this
// password and shares them, so the tests alter copies. prove_password opens the check value for
// format 1 and unwraps the data key for format 2. prepare_transition_keys needs such a proof and
// an unlocked key that matches, then lets a callback judge the old and new keys before it returns
// both generations.
constexpr std::string_view kPassword = "Quartz-Meadow-1984";

// The fixture has the same name as the struct it holds. Written as vault::KeyMaterial the name
// finds the struct; without the prefix it would mean this class.
class KeyMaterial : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The flag chooses the format: false makes format 1, true makes format 2.
        auto v1 = vault_reset::make_key_material(std::string(kPassword), false);
        auto v2 = vault_reset::make_key_material(std::string(kPassword), true);
        ASSERT_TRUE(v1 && v2);
        v1_ = new vault::KeyMaterial(std::move(*v1));
        v2_ = new vault::KeyMaterial(std::move(*v2));
    }
    static void TearDownTestSuite() {
        delete v1_;
        delete v2_;
    }
    static vault::KeyMaterial* v1_;
    static vault::KeyMaterial* v2_;
};
vault::KeyMaterial* KeyMaterial::v1_ = nullptr;
vault::KeyMaterial* KeyMaterial::v2_ = nullptr;

void expect_fresh_vault_id(const std::string& id) {
    ASSERT_EQ(id.size(), 36u);
    // Index 14 comes after 8 digits, a hyphen, 4 digits and another hyphen, and holds the UUID
    // version; 4 marks a random id.
    EXPECT_EQ(id[14], '4');
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
}

TEST_F(KeyMaterial, ResetMaterialHasTheShapeOfItsFormat) {
    const auto& m2 = v2_->meta;
    EXPECT_EQ(m2.verifier, "");
    EXPECT_EQ(m2.verifier_v, 2u);
    EXPECT_EQ(m2.format, 2u);
    EXPECT_TRUE(m2.kdf && m2.wrapped_dek);
    EXPECT_EQ(v2_->key.format(), 2u);
    EXPECT_EQ(v2_->key.vault_id(), m2.vault_id);
    expect_fresh_vault_id(m2.vault_id);

    const auto& m1 = v1_->meta;
    // The counterpart of format 2: a check value is present, while KDF parameters and wrapped key
    // are absent, since the key comes straight from the password.
    EXPECT_FALSE(m1.verifier.empty());
    EXPECT_EQ(m1.verifier_v, 1u);
    EXPECT_EQ(m1.format, 1u);
    EXPECT_FALSE(m1.kdf);
    EXPECT_FALSE(m1.wrapped_dek);
    EXPECT_EQ(v1_->key.format(), 1u);
    expect_fresh_vault_id(m1.vault_id);
    EXPECT_NE(m1.vault_id, m2.vault_id);
    // The check value is the check text sealed in the legacy form, without its prefix.
    EXPECT_EQ(*decrypt_v1(m1.verifier, v1_->key.material()), kCheckText);
}

struct ProofCase {
    const char* name;
    VaultMeta meta;
    std::string_view password;
    std::string error;  // empty: proven
    // Points into the shared key material. It must be set when error is empty, because it is then
    // dereferenced; rows that expect a refusal leave it null.
    const VaultKey* expected = nullptr;
};

void expect_proofs(const std::vector<ProofCase>& cases) {
    for (const auto& c : cases) {
        auto r = prove_password(c.meta, c.password);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_TRUE(r->same_as(*c.expected)) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// Takes the metadata by value, so the version pair is changed in a copy while the rest stays
// valid.
VaultMeta versions(VaultMeta m, std::uint32_t verifier_v, std::uint32_t format) {
    m.verifier_v = verifier_v;
    m.format = format;
    return m;
}

const std::string kUnsupported = "Unsupported cloud vault verifier version";

TEST_F(KeyMaterial, CheckValueProof) {
    VaultMeta other_check = v1_->meta;
    // Sealed with the right key, so it opens without trouble. The refusal comes from comparing the
    // opened text with kCheckText: being able to decrypt is not proof enough.
    other_check.verifier = *encrypt_v1("another text entirely", v1_->key.material());
    VaultMeta not_base64 = v1_->meta;
    // Cannot be decoded at all, yet it is reported like a wrong password and not as damaged
    // metadata.
    not_base64.verifier = "??";
    // With verifier_v 1, format 0 is treated like format 1 and gives the same key.
    expect_proofs({
        {"format 1, right password", v1_->meta, kPassword, "", &v1_->key},
        {"verifier_v 1 format 0", versions(v1_->meta, 1, 0), kPassword, "", &v1_->key},
        {"format 1, wrong password", v1_->meta, "Quartz-Meadow-1985", "Invalid password"},
        {"check value of another text", other_check, kPassword, "Invalid password"},
        {"check value not base64", not_base64, kPassword, "Invalid password"},
    });
}

TEST_F(KeyMaterial, UnwrapProofAndUnsupportedPairs) {
    // Both numbers have to agree. The pairs 2 and 1, and 1 and 2, are refused although the
    // password is right and the wrapped key intact. The wrong password here differs from the right
    // one only in the case of two letters.
    expect_proofs({
        {"format 2, right password", v2_->meta, kPassword, "", &v2_->key},
        {"format 2, wrong password", v2_->meta, "quartz-meadow-1984", "Invalid password"},
        {"verifier_v 2 format 1", versions(v2_->meta, 2, 1), kPassword, kUnsupported},
        {"verifier_v 1 format 2", versions(v2_->meta, 1, 2), kPassword, kUnsupported},
        {"verifier_v 3 format 3", versions(v2_->meta, 3, 3), kPassword, kUnsupported},
        {"verifier_v 0 format 0", versions(v1_->meta, 0, 0), kPassword, kUnsupported},
    });
}

// Cloud parameters below what this program creates, or above 1 GiB, 10 passes or 16 lanes, are refused as
// an unsupported verifier before any derivation, whatever the password.
TEST_F(KeyMaterial, CloudKdfParametersOutsideTheBoundsAreUnsupported) {
    // Changes the parameters in a copy of the format-2 metadata; format 1 has none, so there would
    // be nothing to dereference.
    auto kdf = [&](auto change) {
        VaultMeta m = v2_->meta;
        change(*m.kdf);
        return m;
    };
    // prove_password replaces the specific texts for bounds, algorithm and salt with the single
    // unsupported text.
    expect_proofs({
        {"memory below 64 MiB", kdf([](auto& k) { k.m_kib = 65535; }), kPassword, kUnsupported},
        {"memory above 1 GiB", kdf([](auto& k) { k.m_kib = 1048577; }), kPassword, kUnsupported},
        {"2 passes", kdf([](auto& k) { k.t = 2; }), kPassword, kUnsupported},
        {"11 passes", kdf([](auto& k) { k.t = 11; }), kPassword, kUnsupported},
        {"no lanes", kdf([](auto& k) { k.p = 0; }), kPassword, kUnsupported},
        {"17 lanes", kdf([](auto& k) { k.p = 17; }), kPassword, kUnsupported},
        {"argon2i", kdf([](auto& k) { k.alg = "argon2i"; }), kPassword, kUnsupported},
        {"short salt", kdf([](auto& k) { k.salt = "AAXJHhBBTgyDSWcUGS6I"; }), kPassword, kUnsupported},
        {"wrong password, bounds first", kdf([](auto& k) { k.t = 11; }), "nope", kUnsupported},
        // Inside the bounds the parameters decide nothing: the wrapped key was made with other ones.
        {"16 lanes, in bounds", kdf([](auto& k) { k.p = 16; }), kPassword, "Invalid password"},
        {"as created", v2_->meta, kPassword, "", &v2_->key},
    });
}

TEST_F(KeyMaterial, TransitionFromTheUnlockedVault) {
    int checks = 0;
    // Stands in for the test of whether stored values can be sealed again. It gets the old key
    // first and the new one second; an empty Status lets the change go on.
    auto check = [&](const VaultKey& old_key, const VaultKey& new_key) -> Status {
        ++checks;
        EXPECT_TRUE(old_key.same_as(v1_->key));
        EXPECT_EQ(new_key.format(), 2u);
        return {};
    };
    // With both flags set the new generation has format 2 and the new password is handed back; the
    // last test clears both and gets format 1 and no password.
    auto t = vault_rotation::prepare_transition_keys(v1_->meta, std::string(kPassword), "Next-Password-2025!", v1_->key,
                                                     true, true, check);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(t->old_vault_id, v1_->meta.vault_id);
    EXPECT_EQ(t->old_meta, v1_->meta);
    EXPECT_TRUE(t->old_key.same_as(v1_->key));
    EXPECT_EQ(t->new_meta.format, 2u);
    EXPECT_EQ(t->new_key.vault_id(), t->new_meta.vault_id);
    EXPECT_EQ(t->remembered_password, "Next-Password-2025!");
    // The new generation opens with the new password.
    auto proven = prove_password(t->new_meta, "Next-Password-2025!");
    ASSERT_TRUE(proven);
    // Proves the new metadata on its own, so the returned key is the one a later unlock will
    // arrive at.
    EXPECT_TRUE(proven->same_as(t->new_key));
}

TEST_F(KeyMaterial, TransitionRefusals) {
    int checks = 0;
    auto passing = [&](const VaultKey&, const VaultKey&) -> Status {
        ++checks;
        return {};
    };
    // Counts before it fails, so the test can tell a refusal by the check from one that came
    // earlier.
    auto failing = [&](const VaultKey&, const VaultKey&) -> Status {
        ++checks;
        return fail("Untransformable local vault text; rotation cannot safely continue");
    };
    struct Case {
        const char* name;
        std::string current;
        VaultKey unlocked;
        vault_rotation::ResealCheck check;
        std::string error;
        int checks_after;
    };
    // The unlocked key and the current password are both settled before the check runs, hence the
    // count of 0 in the first three rows. The second row reuses the right bytes and vault id under
    // format 2 and is still refused, because keys are compared with their format.
    Case cases[] = {
        {"unlocked key of another vault", std::string(kPassword), v2_->key, passing,
         "Current local vault differs from cloud", 0},
        {"same bytes, format differs", std::string(kPassword),
         VaultKey::format2(v1_->meta.vault_id, v1_->key.material()), passing, "Current local vault differs from cloud",
         0},
        {"wrong current password", "not-the-password", v1_->key, passing, "Invalid password", 0},
        {"a stored value cannot be re-sealed", std::string(kPassword), v1_->key, failing,
         "Untransformable local vault text; rotation cannot safely continue", 1},
    };
    for (auto& c : cases) {
        // Both callbacks share this counter, so it must start from 0 for each row.
        checks = 0;
        auto t = vault_rotation::prepare_transition_keys(v1_->meta, c.current, "Next-Password-2025!", c.unlocked, false,
                                                         false, c.check);
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error(), c.error) << c.name;
        EXPECT_EQ(checks, c.checks_after) << c.name;
    }
}

TEST_F(KeyMaterial, NewPasswordIsCarriedOnlyWhenAsked) {
    // Goes from format 2 back to format 1, with an empty check in place of a callback; the change
    // is prepared all the same.
    auto t = vault_rotation::prepare_transition_keys(v2_->meta, std::string(kPassword), "Another-Password-77", v2_->key,
                                                     false, false, {});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->remembered_password, std::nullopt);
    EXPECT_EQ(t->new_meta.format, 1u);
    // The new format-1 metadata must carry a check value made with the new key, since that is what
    // later proves the password.
    EXPECT_TRUE(check_value_opens(t->new_meta.verifier, t->new_key.material()));
}

}  // namespace
}  // namespace orv::vault
