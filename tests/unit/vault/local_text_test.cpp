// Re-sealing the texts of the local database when the vault key changes: whole sealed values, JSON texts
// with sealed values inside (nested JSON texts too), texts without any, and the service's size bound.
#include <gtest/gtest.h>

#include <sodium.h>

#include "core/json.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv {
namespace {

using vault::PathSegment;

// Fresh random bytes on each call give distinct keys even though format-2 keys made here share one
// vault id. Format 1 is built from the bytes alone.
vault::VaultKey random_key(int format) {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    vault::Key32 k(bytes);
    return format == 1 ? vault::VaultKey::format1(std::move(k)) : vault::VaultKey::format2("vault-b", std::move(k));
}

class LocalText : public ::testing::Test {
protected:
    // sodium_init() returns 1 when the library was initialised before, so any value from 0 up is a
    // success.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
    // The path must be the one transform() reaches for that place in the text, as the sealing is
    // bound to it. A failed sealing is recorded as a test failure and an empty string is returned,
    // so the caller does not dereference an error.
    std::string seal(const vault::VaultKey& key, const std::string& plain, std::vector<PathSegment> path) {
        auto sealed = vault::encrypt_field(key, plain, vault::FieldContext{"hosts", "h1", std::move(path)});
        EXPECT_TRUE(sealed.has_value());
        return sealed.value_or("");
    }
    Result<std::string> transform(std::string_view text) {
        return vault_service::transform_text(old_key, new_key, text, ctx);
    }
    // A failed opening becomes a readable text, so the comparison in the test prints the reason
    // instead of dereferencing an empty result.
    std::string open_new(const std::string& text, std::vector<PathSegment> path) {
        auto opened = vault::decrypt_field(new_key, text, vault::FieldContext{"hosts", "h1", std::move(path)});
        return opened ? std::string(opened->begin(), opened->end()) : "<does not open: " + opened.error() + ">";
    }

    // Both keys carry the same vault id; just their random bytes tell the old generation from the
    // new one.
    vault::VaultKey old_key = random_key(2);
    vault::VaultKey new_key = random_key(2);
    // The starting path. Members of a JSON text are appended to it: the value at "a" is sealed
    // under notes, a.
    vault::FieldContext ctx{"hosts", "h1", {PathSegment::key("notes")}};
};

TEST_F(LocalText, TextsWithoutASealedValueComeBackUnchanged) {
    // "vault:v2" lacks the closing colon and does not count as sealed. The object keeps the space
    // after its colon, so a JSON text without sealed values is not serialised again.
    for (std::string_view text : {"", "plain words", "vault: not a prefix", "{\"a\": 1}", "vault:v2"})
        EXPECT_EQ(transform(text).value_or("<error>"), text);
}

TEST_F(LocalText, AWholeValueIsResealedOnceAndAValueUnderTheNewKeyStaysByteForByte) {
    auto old_text = seal(old_key, "s3cret", ctx.path);
    auto moved = transform(old_text);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_NE(*moved, old_text);
    EXPECT_EQ(open_new(*moved, ctx.path), "s3cret");
    // Feeding the result back in returns the same bytes: a value the new key already opens is left
    // alone, so a repeated pass changes nothing.
    EXPECT_EQ(transform(*moved).value_or("<error>"), *moved);
}

TEST_F(LocalText, AJsonTextComesBackCompactSortedWithNestedTextsRewrittenUnderTheMarker) {
    const auto a = seal(old_key, "alpha", {PathSegment::key("notes"), PathSegment::key("a")});
    // The null segment marks the step from a string into the JSON text it holds. For x inside the
    // string at c the path is therefore notes, c, null, x.
    const auto inner =
        seal(old_key, "inner",
             {PathSegment::key("notes"), PathSegment::key("c"), PathSegment::null(), PathSegment::key("x")});
    const auto nested = json::Value{{"x", inner}}.dump();
    // Dumping the nested text a second time turns it into a quoted, escaped string literal. The
    // extra spaces and "b" before "a" are deliberate: the result has to lose the spaces and start
    // with "a".
    const auto text = "{ \"b\": 1,  \"a\": \"" + a + "\", \"c\": " + json::Value(nested).dump() + " }";
    auto moved = transform(text);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    ASSERT_TRUE(moved->starts_with("{\"a\":\"vault:v2:")) << *moved;
    auto v = json::Value::parse(*moved);
    EXPECT_EQ(v["b"], 1);
    EXPECT_EQ(open_new(v["a"], {PathSegment::key("notes"), PathSegment::key("a")}), "alpha");
    // c must still be a string after the move, so it is parsed on its own before x can be read.
    auto inner_moved = json::Value::parse(v["c"].get<std::string>())["x"].get<std::string>();
    EXPECT_EQ(open_new(inner_moved,
                       {PathSegment::key("notes"), PathSegment::key("c"), PathSegment::null(), PathSegment::key("x")}),
              "inner");
}

// A sealed value surrounded by other words can be neither moved nor left under the old key, so the
// whole text is refused, both at the top level and inside a JSON string.
TEST_F(LocalText, RefusalsNameWhatStoppedTheRekey) {
    const std::string untransformable = "Untransformable local vault text; rotation cannot safely continue";
    auto sealed = seal(old_key, "x", ctx.path);
    EXPECT_EQ(transform("see " + sealed + " here").error(), untransformable);
    EXPECT_EQ(transform("{\"a\": \"note " + sealed + "\"}").error(), untransformable);
    // reseal_value() demands that the text is one sealed value; transform_text() would hand the
    // same plain text back unchanged.
    EXPECT_EQ(vault_service::reseal_value(old_key, new_key, "plain", ctx).error(), "Opaque vault-containing text");
    // A value the old key does not open is reported with the opening's own text.
    auto foreign = seal(random_key(2), "x", ctx.path);
    // The text has the shape of a whole sealed value, so it gets as far as the opening and fails
    // there, under a third key that is neither old nor new.
    auto refused = transform(foreign);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error(), untransformable);
}

TEST_F(LocalText, TheResealedFormMustFitTheServicesBoundForTheNewKeysFormat) {
    auto one = random_key(1);
    // The size of a format-1 sealed text grows with the plaintext; find the longest plaintext that fits.
    std::size_t fits = 0;
    // The last n whose sealed text is at most 8192 bytes wins. The range has to straddle the
    // bound: if 6999 still fitted, fits + 1 would not be known to be too long.
    for (std::size_t n = 5000; n < 7000; ++n) {
        auto s = vault::encrypt_field(one, std::string(n, 'a'), ctx);
        ASSERT_TRUE(s.has_value());
        if (s->size() <= 8192) fits = n;
    }
    // Zero would mean that even 5000 characters did not fit, and the pair below would test
    // nothing.
    ASSERT_GT(fits, 0u);
    for (auto [n, ok] : {std::pair{fits, true}, std::pair{fits + 1, false}}) {
        // The input is sealed in format 2 and moved to format 1, so the bound is applied to the
        // resealed text: fits passes and one character more is refused.
        auto text = seal(old_key, std::string(n, 'a'), ctx.path);
        auto moved = vault_service::transform_text(old_key, one, text, ctx);
        EXPECT_EQ(moved.has_value(), ok) << n;
        if (!ok) {
            EXPECT_EQ(moved.error(), "Rotated field exceeds server limit");
        }
    }
}

}  // namespace
}  // namespace orv
