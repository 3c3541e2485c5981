// The rules of the rotation endpoint's channel that need no service: which approval pages are trusted, which
// paths are retried or stamped, which failures are worth another attempt; and the request secret's form.
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "services/rotation/rotation_channel.hpp"
#include "services/rotation/rotation_service.hpp"

namespace orv::vault_rotation {
namespace {

// The table of approval pages is built from these two: the one accepted page is this origin, the
// fixed path and this id of 32 lower-case hex digits.
constexpr const char* kOrigin = "https://www.orvantix.com";
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

TEST(RotationChannel, OnlyTheExactApprovalPageIsTrusted) {
    const std::string page = std::string(kOrigin) + "/terminal/vault/rotate/" + kId;
    struct Case {
        std::string url, id;
        bool trusted;
    };
    // Apart from the first, each row departs from the good page in one respect: host, doubled
    // slash, trailing slash, query, or form of the id. In the last four rows url and id agree with
    // each other, so comparing the two would let them through; the refusal has to come from the
    // form of the id itself, its length and lower-case digits.
    const Case cases[] = {
        {page, kId, true},
        {"https://evil.example/terminal/vault/rotate/" + std::string(kId), kId, false},
        {std::string(kOrigin) + "//terminal/vault/rotate/" + kId, kId, false},
        {page + "/", kId, false},
        {page + "?next=x", kId, false},
        {std::string(kOrigin) + ".evil.example/terminal/vault/rotate/" + kId, kId, false},
        {std::string(kOrigin) + "/terminal/vault/rotate/0123456789ABCDEF0123456789ABCDEF",
         "0123456789ABCDEF0123456789ABCDEF", false},
        {page.substr(0, page.size() - 1), std::string(kId).substr(0, 31), false},
        {page + "0", std::string(kId) + "0", false},
        {std::string(kOrigin) + "/terminal/vault/rotate/../x", "../x", false},
    };
    for (const auto& c : cases) {
        auto checked = check_approval_url(c.url, c.id, kOrigin);
        EXPECT_EQ(checked.has_value(), c.trusted) << c.url;
        if (!checked) {
            EXPECT_EQ(checked.error(), "Untrusted approval URL");
        }
    }
}

TEST(RotationChannel, RetriesAndStampsFollowThePath) {
    struct Case {
        const char* path;
        int attempts;
        bool stamped;
    };
    // "requests" gets one attempt while the paths below it get three, so the lookup must not treat
    // the short path as a prefix. Attempts and stamping are independent: "begin" is stamped but
    // tried once, "inventory" is tried three times without a stamp.
    for (const auto& c : {Case{"requests", 1, true}, Case{"begin", 1, true}, Case{"requests/abc/status", 3, false},
                          Case{"requests/abc/cancel", 3, true}, Case{"abort", 3, true}, Case{"commit", 3, true},
                          Case{"inventory", 3, false}, Case{"fields", 3, true}}) {
        EXPECT_EQ(attempts_for(c.path), c.attempts) << c.path;
        EXPECT_EQ(stamped(c.path), c.stamped) << c.path;
    }
    // The decision is taken from the error text, so rewording one of these messages can change
    // whether it is tried again. HTTP status alone is no guide either: 409 and 503 are repeated,
    // 404 is final.
    for (const char* again : {"Rotation network failure; retry to reconcile", "Rotation request failed HTTP 503",
                              "Rotation request failed HTTP 409"})
        EXPECT_TRUE(retryable(again)) << again;
    for (const char* final :
         {"Rotation request failed HTTP 404", "Rotation request rejected", "Invalid rotation response",
          "rotation_already_committed", "Account changed during rotation"})
        EXPECT_FALSE(retryable(final)) << final;
}

TEST(RotationChannel, TheRequestSecretIsRandomAndOnlyItsHashTravels) {
    auto a = generate_secret_and_hash();
    auto b = generate_secret_and_hash();
    // 43 characters of six bits each are what 32 bytes need in unpadded URL-safe base64 (256 / 6,
    // rounded up); 64 hex digits are likewise 32 bytes.
    EXPECT_TRUE(std::regex_match(a.secret, std::regex("[A-Za-z0-9_-]{43}"))) << a.secret;
    EXPECT_TRUE(std::regex_match(a.hash, std::regex("[0-9a-f]{64}"))) << a.hash;
    // A constant secret would pass both patterns above, so two calls are compared as well.
    EXPECT_NE(a.secret, b.secret);
    EXPECT_NE(a.hash, b.hash);
    auto label = device_label();
    EXPECT_FALSE(label.empty());
    // size() counts bytes: the bound of 512 leaves room for 128 characters of four UTF-8 bytes
    // each.
    EXPECT_LE(label.size(), 128u * 4);
}

// Fills all 32 bytes with one value, so equal fills give equal keys and different fills give
// different ones, without any randomness in the test.
vault::VaultKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return vault::VaultKey::format1(vault::Key32(bytes));
}

TEST(RotationReseal, AValueMovesToTheNewKeyUnderTheSamePlaceWithinTheServersLimit) {
    const auto old_key = key_of(1), new_key = key_of(2);
    // One context serves sealing, moving and opening alike, since a moved value must still open at
    // the place it was stored under.
    const vault::FieldContext ctx{
        "hosts", "h1", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("password")}};
    auto sealed = vault::encrypt_field(old_key, "pw-one", ctx);
    ASSERT_TRUE(sealed);
    auto moved = reseal_value(*sealed, ctx, old_key, new_key);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(vault::decrypt_field(new_key, *moved, ctx).value_or(""), "pw-one");
    EXPECT_FALSE(vault::decrypt_field(old_key, *moved, ctx));
    // Moving is not repeatable: a value that already sits under the new key comes back as an
    // error, not unchanged.
    EXPECT_FALSE(reseal_value(*moved, ctx, old_key, new_key)) << "only the old key is tried";
    EXPECT_EQ(reseal_value("plain text", ctx, old_key, new_key).error(), "Opaque vault-containing text");

    // The legacy form of n plaintext bytes takes 13 + 4 * ceil((28 + n) / 3) bytes: 8189 for 6104, 8193 for 6105.
    for (auto [size, fits] : {std::pair{std::size_t{6104}, true}, std::pair{std::size_t{6105}, false}}) {
        auto big = vault::encrypt_field(old_key, std::string(size, 'x'), ctx);
        // Sealing accepts both sizes, so the refusal of the larger one below comes from
        // reseal_value. The two results place its limit between 8189 and 8192 bytes.
        ASSERT_TRUE(big);
        auto out = reseal_value(*big, ctx, old_key, new_key);
        EXPECT_EQ(out.has_value(), fits) << size;
        if (!fits) {
            EXPECT_EQ(out.error(), "Rotated field exceeds server limit");
        }
    }
}

}  // namespace
}  // namespace orv::vault_rotation
