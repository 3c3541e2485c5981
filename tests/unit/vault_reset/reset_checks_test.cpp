// The pure checks of the reset: the approval page's address, the pairing code, the legacy refusals, the
// reset body and the cleared report, the operation secret and the device label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/coverage/operation_secret.hpp"
#include "services/rotation/rotation_channel.hpp"
#include "services/sync/device_label.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "services/vault_reset/reset_remote.hpp"
#include "services/vault_reset/vault_reset.hpp"

namespace orv::vault_reset {
namespace {

using json::Value;

// `kUrl` is built from the other two, so a case that alters one part leaves the rest matching.
const std::string kOrigin = "https://www.example.test";
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kUrl = kOrigin + "/terminal/vault/rotate/" + kId;

// The URL has to equal the page built from the origin and the id; a shared prefix or an id found
// somewhere in the URL is not enough.
TEST(ApprovalUrl, AcceptsOnlyTheExactPageOfALowerHexId) {
    EXPECT_TRUE(vault_rotation::check_approval_url(kUrl, kId, kOrigin));
    struct Case {
        const char* why;
        std::string url, id, origin;
    };
    // The upper-case id is used both in the URL and as the expected id, so the two agree and the
    // refusal comes from the letter case alone.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // The entries with 31 and 33 characters and the non-hex one also change URL and id together,
    // which tests the form of the id rather than a mismatch. For example, dropping the last digit
    // of the URL and the first of the id both leave `0123456789abcde` repeated in shape but 31
    // long.
    const std::vector<Case> refused = {
        {"trailing slash", kUrl + "/", kId, kOrigin},
        {"query", kUrl + "?next=1", kId, kOrigin},
        {"fragment", kUrl + "#x", kId, kOrigin},
        {"other host", "https://evil.example.net/terminal/vault/rotate/" + kId, kId, kOrigin},
        {"other scheme", "http://www.example.test/terminal/vault/rotate/" + kId, kId, kOrigin},
        {"other path", kOrigin + "/terminal/vault/reset/" + kId, kId, kOrigin},
        {"upper-case id", kOrigin + "/terminal/vault/rotate/" + upper, upper, kOrigin},
        {"31 characters", kUrl.substr(0, kUrl.size() - 1), kId.substr(1), kOrigin},
        {"33 characters", kUrl + "0", kId + "0", kOrigin},
        {"not hex", kOrigin + "/terminal/vault/rotate/" + std::string(32, 'g'), std::string(32, 'g'), kOrigin},
        {"origin not normalised", kUrl, kId, kOrigin + "/"},
        {"id elsewhere in the url", kOrigin + "/terminal/vault/rotate/" + kId, "fedcba9876543210fedcba9876543210",
         kOrigin},
    };
    // Every refusal has the same text, so `why` is what tells a failing case apart.
    for (const auto& c : refused) {
        auto st = vault_rotation::check_approval_url(c.url, c.id, c.origin);
        ASSERT_FALSE(st) << c.why;
        EXPECT_EQ(st.error(), "Untrusted approval URL") << c.why;
    }
}

// The code is text because a leading zero counts: `042917` as a number would lose it. Six digits
// of another script are refused as well, so the check is for ASCII digits and not for anything
// Unicode calls a digit.
TEST(PairingCode, ExactlySixDigitsAsText) {
    const std::vector<std::pair<Value, bool>> cases = {
        {"042917", true},  {"000000", true},  {"12345", false}, {"1234567", false}, {"12a456", false},
        {" 12345", false}, {"١٢٣٤٥٦", false}, {123456, false},  {nullptr, false},   {Value::array(), false},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(is_pairing_code(&value), want) << value;
    // A null pointer stands for an absent member, which differs from the JSON null in the table;
    // both are refused.
    EXPECT_FALSE(is_pairing_code(nullptr));
}

// The comparison is on the whole text, letter case included. `HTTP 4000` begins with an accepted
// text and must still fail, as must a 404, since a match sends the begin down the legacy path.
TEST(LegacyRejection, OnlyTheTwoExactRefusals) {
    EXPECT_TRUE(is_legacy_rejection("Rotation request failed HTTP 400"));
    EXPECT_TRUE(is_legacy_rejection("Rotation request failed HTTP 422"));
    for (const char* other : {"Rotation request failed HTTP 404", "Rotation request failed HTTP 4000",
                              "rotation request failed HTTP 400", "Rotation request rejected", ""})
        EXPECT_FALSE(is_legacy_rejection(other)) << other;
}

// Format 1 gets a verifier and no `kdf` or `wrapped_dek`; format 2 gets those two and an empty
// verifier. The body test relies on this split.
PendingVaultReset record_of_format(std::uint32_t format) {
    vault::VaultMeta meta;
    meta.vault_id = "11111111-2222-4333-8444-555555555555";
    meta.verifier = format == 1 ? "vault:AES256:check" : "";
    meta.verifier_v = format;
    meta.format = format;
    if (format == 2) {
        meta.kdf = vault::KdfParams{};
        meta.wrapped_dek = "wrapped";
    }
    return PendingVaultReset(meta, "secret-text", vault::VaultKey::format1(vault::Key32{}), 15);
}

TEST(ResetBody, FormatTwoMembersOnlyForFormatTwoAndProofOnlyWhenGiven) {
    auto legacy = sync_service::vault_reset_body(record_of_format(1), std::nullopt, "laptop");
    // Comparing the complete text shows that the format-2 and proof members are left out entirely,
    // not written as null.
    EXPECT_EQ(json::compact(legacy),
              R"({"label":"laptop","platform":"linux","vault_id":"11111111-2222-4333-8444-555555555555",)"
              R"("verifier":"vault:AES256:check","verifier_v":1})");
    // The members of the proof are merged into the top level of the body, beside the vault's own
    // members, not nested under a name of their own.
    Value proof = {{"grant", "g"}, {"request_id", kId}, {"secret", "s"}};
    auto approved = sync_service::vault_reset_body(record_of_format(2), proof, "laptop");
    for (const char* key : {"kdf", "wrapped_dek", "grant", "request_id", "secret"})
        EXPECT_TRUE(approved.contains(key)) << key;
    EXPECT_EQ(approved["grant"], "g");
    EXPECT_EQ(approved["wrapped_dek"], "wrapped");
}

// A count that is not an integer becomes 0 but keeps its entry: `"3"` and `1.5` both give 0, while
// -2 passes unchanged. If `cleared` is not an object, or is absent, the map is empty.
TEST(ClearedReport, EveryMemberCountedAsAnInteger) {
    auto data = Value::parse(R"({"cleared":{"hosts":3,"identities":"3","notes":1.5,"snippets":0,"big":-2}})");
    sync_service::ClearedMap want{{"big", -2}, {"hosts", 3}, {"identities", 0}, {"notes", 0}, {"snippets", 0}};
    EXPECT_EQ(sync_service::cleared_map(data), want);
    EXPECT_TRUE(sync_service::cleared_map(Value::parse(R"({"cleared":[1]})")).empty());
    EXPECT_TRUE(sync_service::cleared_map(Value()).empty());
}

// The type matters as well as the value: the text `"-27"` and the floating-point `-27.0` do not
// count, and an array holding -27 has no `status` to read.
TEST(ApprovalRequired, OnlyTheIntegerMinus27) {
    EXPECT_TRUE(sync_service::is_reset_approval_required(Value::parse(R"({"status":-27})")));
    for (const char* other : {R"({"status":"-27"})", R"({"status":-27.0})", R"({"status":27})", R"([-27])"})
        EXPECT_FALSE(sync_service::is_reset_approval_required(Value::parse(other))) << other;
}

TEST(OperationSecret, UrlSafeSecretAndItsHexHash) {
    auto a = vault_coverage::generate_secret_and_hash();
    auto b = vault_coverage::generate_secret_and_hash();
    // 43 characters are what 32 bytes take in URL-safe Base64 without padding: 256 bits at 6 bits
    // a character, rounded up.
    ASSERT_EQ(a.secret.size(), 43u);
    EXPECT_EQ(a.secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The hash is taken over the secret's text as sent, not over the bytes it encodes, so whoever
    // receives the text can hash it directly.
    EXPECT_EQ(a.hash, vault_coverage::sha256_hex(a.secret));
    EXPECT_EQ(a.hash.size(), 64u);
    EXPECT_NE(a.secret, b.secret);
    // This is the well-known SHA-256 result for `abc`; it also fixes the lower-case hex form.
    EXPECT_EQ(vault_coverage::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// An empty name, one that is not valid UTF-8, or a false second argument gives `Desktop`; any
// other name here is kept up to 128 characters.
TEST(DeviceLabel, HostNameCutToCharactersElseDesktop) {
    EXPECT_EQ(sync_service::device_label_from("workstation", true), "workstation");
    EXPECT_EQ(sync_service::device_label_from("workstation", false), "Desktop");
    EXPECT_EQ(sync_service::device_label_from("", true), "Desktop");
    EXPECT_EQ(sync_service::device_label_from("bad\xff", true), "Desktop");
    EXPECT_EQ(sync_service::device_label_from(std::string(200, 'x'), true), std::string(128, 'x'));
    std::string wide;
    // 130 copies of a two-byte character make 260 bytes. Cutting at 128 bytes would leave 64 of
    // them, so the 256 expected below shows that the limit counts characters.
    for (int i = 0; i < 130; ++i) wide += "é";
    auto cut = sync_service::device_label_from(wide, true);
    EXPECT_EQ(cut.size(), 256u);  // 128 two-byte characters, none split
    // The machine's own name is unknown here, so the check goes no further than non-empty.
    EXPECT_FALSE(sync_service::device_label().empty());
}

}  // namespace
}  // namespace orv::vault_reset
