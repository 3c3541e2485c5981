// Sealed values in both forms: exact lengths, binding to their field, strict reading and classification.
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace orv::vault {
namespace {

using testing::host_password;
using testing::v2_key;

// The entry index is a parameter so that tests can compare two positions in the same list of the
// same host.
FieldContext startup_entry(std::string host, std::uint64_t index) {
    return {"hosts",
            std::move(host),
            {PathSegment::key("extra"), PathSegment::key("startup_commands"), PathSegment::index(index),
             PathSegment::key("command")}};
}

// A current-form text whose padded plaintext is chosen by the test, sealed correctly under the key.
std::string seal_raw_padded(const VaultKey& key, const FieldContext& ctx, const std::vector<std::uint8_t>& padded) {
    // The derived key and the associated data must match what decrypt_field computes for this key
    // and context. Otherwise opening would stop at authentication and the padding rules would
    // never be reached.
    Key32 fk = field_key(key);
    // A fixed nonce is enough here, because decrypt_field takes the nonce from the text itself.
    std::array<std::uint8_t, 12> nonce{};
    auto sealed = detail::aead_seal(fk, nonce, field_aad(key.vault_id(), ctx), padded);
    // The layout before base64 is two version bytes, the 12-byte nonce, then the ciphertext with
    // its tag.
    std::vector<std::uint8_t> out{0x02, 0x01};
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return std::string(kV2Prefix) + base64_encode(out);
}

// Builds a length field of four bytes, high byte first, then the value, then zeros up to the
// bucket size. The length written is independent of the value, so a test can make it lie: 300
// becomes 00 00 01 2c. The copy is not bounded, so the bucket must have room for the value plus 4.
std::vector<std::uint8_t> padded_of(std::uint32_t n_field, std::string_view value, std::size_t bucket) {
    std::vector<std::uint8_t> p(bucket, 0);
    p[0] = static_cast<std::uint8_t>(n_field >> 24);
    p[1] = static_cast<std::uint8_t>(n_field >> 16);
    p[2] = static_cast<std::uint8_t>(n_field >> 8);
    p[3] = static_cast<std::uint8_t>(n_field);
    std::copy(value.begin(), value.end(), p.begin() + 4);
    return p;
}

// A sealed value reveals only its bucket. The bucket must hold 4 length bytes plus the value, and
// the sizes are 256, 1024, 4096, 8192 and 16384. Sealing adds 2 version bytes, 12 of nonce and 16
// of tag.
TEST(VaultSealedValues, BucketsGiveTheExactLengths) {
    const VaultKey key = v2_key();
    const auto ctx = host_password("h1");
    struct Case {
        std::string value;
        std::size_t text_len;
        std::size_t sealed_bytes;
    };
    std::string e_acute_126, e_acute_127;
    // Two-byte letters show that the bucket follows bytes, not characters: 126 letters are 252
    // bytes and still fit the first bucket, while one more letter moves the value to the next.
    for (int i = 0; i < 126; ++i) e_acute_126 += "\xc3\xa9";  // 252 bytes, 126 characters
    e_acute_127 = e_acute_126 + "\xc3\xa9";                   // 254 bytes
    // For 252 bytes: 252 + 4 = 256, plus 30 is 286 bytes, which base64 turns into 384 characters,
    // and the 9-character prefix makes 393. One byte more needs the 1024 bucket: 1054 bytes, 1408
    // characters, 1417 with the prefix.
    const Case cases[] = {
        {"", 393, 286},
        {std::string(252, 'a'), 393, 286},
        {std::string(253, 'a'), 1417, 1054},
        {e_acute_126, 393, 286},
        {e_acute_127, 1417, 1054},
        {std::string(1020, 'a'), 1417, 1054},
        {std::string(1021, 'a'), 5513, 4126},
        {std::string(4092, 'a'), 5513, 4126},
        {std::string(4093, 'a'), 10973, 8222},
        {std::string(8188, 'a'), 10973, 8222},
        {std::string(8189, 'a'), 21897, 16414},
        {std::string(16380, 'a'), 21897, 16414},
    };
    for (const auto& c : cases) {
        auto sealed = encrypt_field(key, c.value, ctx);
        ASSERT_TRUE(sealed) << c.value.size() << ": " << sealed.error();
        EXPECT_EQ(sealed->size(), c.text_len) << c.value.size();
        EXPECT_TRUE(sealed->starts_with("vault:v2:"));
        // The prefix has 9 characters, and what follows is the base64 payload.
        auto bytes = base64_decode(std::string_view(*sealed).substr(9));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), c.sealed_bytes);
        EXPECT_EQ((*bytes)[0], 0x02);
        EXPECT_EQ((*bytes)[1], 0x01);
        auto opened = decrypt_field(key, *sealed, ctx);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, c.value);
    }
    // 16381 + 4 is 16385, one byte more than the largest bucket holds.
    auto too_big = encrypt_field(key, std::string(16381, 'a'), ctx);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Value is too large for the vault (16 KB)");
}

// Equal values under the same key and context must not give equal texts, since that would show
// which fields share a password. Both texts must still open.
TEST(VaultSealedValues, EverySealingDrawsItsOwnNonce) {
    const VaultKey key = v2_key();
    const auto ctx = host_password("h1");
    auto a = encrypt_field(key, "hunter2", ctx), b = encrypt_field(key, "hunter2", ctx);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*decrypt_field(key, *a, ctx), "hunter2");
    EXPECT_EQ(*decrypt_field(key, *b, ctx), "hunter2");
}

// The value is sealed once, and each row then changes one thing about how it is opened: the
// record, the field path, the store, the vault id or the data key.
TEST(VaultSealedValues, AValueOpensOnlyForItsOwnVaultRecordAndField) {
    const VaultKey key = v2_key("vault-a", 1);
    auto sealed = encrypt_field(key, "s3cret", host_password("host-a"));
    ASSERT_TRUE(sealed);
    struct Case {
        const char* name;
        VaultKey key;
        FieldContext ctx;
    };
    // The row with another vault id keeps the data key, so it is the bound vault id that must make
    // it fail. The last two rows show that a shorter path and a null segment are not treated as
    // the original path.
    const Case cases[] = {
        {"host B's password", key, host_password("host-b")},
        {"host A's passphrase",
         key,
         {"hosts", "host-a", {PathSegment::key("ssh_config"), PathSegment::key("passphrase")}}},
        {"identity store",
         key,
         {"identities", "host-a", {PathSegment::key("ssh_config"), PathSegment::key("password")}}},
        {"another vault id, same data key", v2_key("vault-b", 1), host_password("host-a")},
        {"another data key", v2_key("vault-a", 2), host_password("host-a")},
        {"shorter path", key, {"hosts", "host-a", {PathSegment::key("ssh_config")}}},
        {"null instead of key", key, {"hosts", "host-a", {PathSegment::key("ssh_config"), PathSegment::null()}}},
    };
    for (const auto& c : cases) {
        auto r = decrypt_field(c.key, *sealed, c.ctx);
        ASSERT_FALSE(r) << c.name;
        // Every mismatch gives the same text, so the error does not tell which part was different.
        EXPECT_EQ(r.error(), "Decryption failed") << c.name;
    }
    // The unchanged context still opens the value, so the failures above come from the changes and
    // not from a value that never opened.
    EXPECT_EQ(*decrypt_field(key, *sealed, host_password("host-a")), "s3cret");
}

// Path text writes every list index as -1, so entries 0 and 5 have the same binding and a command
// can move within its list without being sealed again. The host is still bound, and another one is
// refused.
TEST(VaultSealedValues, ListEntriesShareTheirBinding) {
    const VaultKey key = v2_key();
    auto sealed = encrypt_field(key, "tmux attach", startup_entry("h1", 0));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*decrypt_field(key, *sealed, startup_entry("h1", 5)), "tmux attach");
    EXPECT_FALSE(decrypt_field(key, *sealed, startup_entry("h2", 0)));
}

// These bytes go into the authentication of stored values. Any change in spelling, even to an
// equivalent JSON escape, would stop existing values from opening.
TEST(VaultSealedValues, PathTextAndAssociatedDataAreExact) {
    struct Case {
        std::vector<PathSegment> path;
        std::string text;
    };
    const Case cases[] = {
        {{PathSegment::key("ssh_config"), PathSegment::key("password")}, R"(["ssh_config","password"])"},
        {startup_entry("h", 7).path, R"(["extra","startup_commands",-1,"command"])"},
        {{}, "[]"},
        {{PathSegment::null(), PathSegment::index(0)}, "[null,-1]"},
        {{PathSegment::key("q\"b\\t\tn\n\x1f\x7f\xc3\xa9")}, "[\"q\\\"b\\\\t\\u0009n\\u000a\\u001f\x7f\xc3\xa9\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_text(c.path), c.text);

    // The label already ends in a bar. After it come vault id, store, record and path text, each
    // closed by a bar, and at the end the same two version bytes that open the payload.
    auto aad = field_aad("vault-1", host_password("h1"));
    std::string expected = std::string(kFieldLabel) + R"(vault-1|hosts|h1|["ssh_config","password"]|)";
    expected += '\x02';
    expected += '\x01';
    EXPECT_EQ(std::string(aad.begin(), aad.end()), expected);
}

// Three stages show in the errors: a wrong prefix is "Not a v2 vault value", a wrong encoding,
// version or size is "Malformed v2 vault value", and only well-formed text gets as far as
// "Decryption failed".
TEST(VaultSealedValues, DamagedTextIsRefusedStrictly) {
    const VaultKey key = v2_key();
    const auto ctx = host_password("h1");
    const std::string sealed = *encrypt_field(key, "value", ctx);
    // The replacement is certain to differ from the old character and stays inside the base64
    // alphabet, so the text still decodes and the authentication has to catch the change.
    auto changed_at = [&](std::size_t pos) {
        std::string s = sealed;
        s[pos] = s[pos] == 'A' ? 'B' : 'A';
        return s;
    };
    const std::string payload = sealed.substr(9);
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The 286 sealed bytes leave one byte over after groups of three, so the text ends in two
    // padding signs, with unused bits in the symbol before them. A change there would be
    // malformed, while the fifth character from the end lies fully inside the tag. Cutting the
    // payload to 280 characters keeps it valid base64 but gives 210 bytes, which fits no bucket.
    const Case cases[] = {
        {"one ciphertext character changed", changed_at(200), "Decryption failed"},
        {"tag changed", changed_at(sealed.size() - 5), "Decryption failed"},  // clear of the padding bits
        {"version bytes changed", "vault:v2:" + std::string("AwE") + payload.substr(3), "Malformed v2 vault value"},
        {"trailing newline", sealed + "\n", "Malformed v2 vault value"},
        {"trailing space", sealed + " ", "Malformed v2 vault value"},
        {"padding removed", sealed.substr(0, sealed.size() - 1), "Malformed v2 vault value"},
        {"cut short", "vault:v2:" + payload.substr(0, 280), "Malformed v2 vault value"},
        {"empty payload", "vault:v2:", "Malformed v2 vault value"},
        {"legacy text", "vault:AES256:" + payload, "Not a v2 vault value"},
        {"plain text", "value", "Not a v2 vault value"},
    };
    for (const auto& c : cases) {
        auto r = decrypt_field(key, c.text, ctx);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// These plaintexts carry a valid tag, so decrypt_field gets past authentication and has to judge
// the length field, the zero fill and the bucket size by itself.
TEST(VaultSealedValues, AuthenticPaddingFaultsAreRefused) {
    const VaultKey key = v2_key();
    const auto ctx = host_password("h1");
    struct Case {
        const char* name;
        std::vector<std::uint8_t> padded;
        std::string error;
    };
    auto nonzero_pad = padded_of(3, "abc", 256);
    // Position 200 lies far behind the 4 length bytes and the 3 value bytes, so it is pure
    // padding, which must be zero.
    nonzero_pad[200] = 1;
    // A 256 bucket holds at most 252 value bytes, so a length field of 252 is accepted and 253 is
    // refused. The UTF-8 check applies only to the value, after the padding has been accepted.
    const Case cases[] = {
        {"length field 300 in a 256 bucket", padded_of(300, "abc", 256), "Invalid vault padding"},
        {"length field 253 in a 256 bucket", padded_of(253, "abc", 256), "Invalid vault padding"},
        {"non-zero padding byte", nonzero_pad, "Invalid vault padding"},
        {"not a bucket size", padded_of(3, "abc", 300), "Invalid vault padding"},
        {"not UTF-8", padded_of(2, "\xff\xfe", 256),
         "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 0"},
        {"length field 252 fills the bucket", padded_of(252, std::string(252, 'x'), 256), ""},
    };
    for (const auto& c : cases) {
        auto r = decrypt_field(key, seal_raw_padded(key, ctx, c.padded), ctx);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// encrypt_field and decrypt_field take the form from the key: a format 1 key gives the older text
// form, with no padding, no bound context and no size limit at 16 KB.
TEST(VaultLegacyValues, SealAndOpenWithTheFormat1Key) {
    const VaultKey key = VaultKey::format1(testing::key_of(40));
    const FieldContext ctx = host_password("h1");
    auto sealed = encrypt_field(key, "legacy secret \xe2\x82\xac", ctx);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("vault:AES256:"));
    // No padding: nonce + value + tag.
    EXPECT_EQ(base64_decode(std::string_view(*sealed).substr(13))->size(), 12u + 17u + 16u);
    // No associated data: it opens under any context, and the payload alone opens with decrypt_v1.
    EXPECT_EQ(*decrypt_field(key, *sealed, host_password("other")), "legacy secret \xe2\x82\xac");
    // The older prefix has 13 characters. decrypt_v1 wants the payload without it, and the key
    // material is used directly, with no field key derived first.
    EXPECT_EQ(*decrypt_v1(std::string_view(*sealed).substr(13), key.material()), "legacy secret \xe2\x82\xac");
    // Values over 16 KB are fine in this form.
    EXPECT_TRUE(encrypt_field(key, std::string(20000, 'x'), ctx));
}

// The prefix is checked first, then an empty payload, then the base64, then authentication, and
// UTF-8 last.
TEST(VaultLegacyValues, FaultsInCheckOrder) {
    const VaultKey key = VaultKey::format1(testing::key_of(40));
    const FieldContext ctx = host_password("h1");
    const std::string good = *encrypt_field(key, "abc", ctx);
    // The smallest possible payload is 28 bytes, a 12-byte nonce and a 16-byte tag. Buffers of 12
    // and 27 bytes fall short of that, yet they are reported as failed authentication. "Too short"
    // is the answer for the empty payload.
    std::vector<std::uint8_t> raw_nonce_only(12, 0), raw_short_ct(27, 0), raw_bad_utf8;
    {
        std::array<std::uint8_t, 12> nonce{};
        // A lone lead byte is sealed correctly, with the key itself and no associated data, so
        // that authentication passes and the text check is what refuses it.
        auto sealed = detail::aead_seal(key.material(), nonce, {}, as_bytes("\xc3"));
        raw_bad_utf8.assign(nonce.begin(), nonce.end());
        raw_bad_utf8.insert(raw_bad_utf8.end(), sealed.begin(), sealed.end());
    }
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    std::string damaged = good;
    // Position 20 is the eighth payload character, inside the 16 that encode the nonce. A changed
    // nonce makes the tag fail just as changed ciphertext does.
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"empty payload", "vault:AES256:", "Invalid ciphertext: too short"},
        {"bad base64", "vault:AES256:%%%%", "Base64 decode failed: Invalid symbol 37, offset 0."},
        {"nonce only", "vault:AES256:" + base64_encode(raw_nonce_only), "Decryption failed: authentication failed"},
        {"27 bytes", "vault:AES256:" + base64_encode(raw_short_ct), "Decryption failed: authentication failed"},
        {"damaged", damaged, "Decryption failed: authentication failed"},
        {"not UTF-8", "vault:AES256:" + base64_encode(raw_bad_utf8),
         "UTF-8 decode failed: incomplete utf-8 byte sequence from index 0"},
        {"current form", "vault:v2:" + good.substr(13), "Not a v1 vault value"},
        {"prefix cut", "vault:AES256", "Not a v1 vault value"},
    };
    for (const auto& c : cases) {
        auto r = decrypt_field(key, c.text, ctx);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// A user with the wrong key and a user with damaged data see the same message, in both forms. Code
// that handles the error cannot tell the two apart by its text.
TEST(VaultSealedValues, WrongKeyAndDamageGiveTheSameText) {
    const FieldContext ctx = host_password("h1");
    for (const VaultKey& key : {v2_key("v", 1), VaultKey::format1(testing::key_of(1))}) {
        // The other key has the same format and, for format 2, the same vault id, so the key bytes
        // are the only difference.
        const VaultKey other = key.format() == 2 ? v2_key("v", 9) : VaultKey::format1(testing::key_of(9));
        std::string sealed = *encrypt_field(key, "abc", ctx);
        auto wrong_key = decrypt_field(other, sealed, ctx);
        // The wrong-key attempt has to come before this line, since the text is changed in place.
        // The sixth character from the end belongs to the tag in both forms.
        sealed[sealed.size() - 6] = sealed[sealed.size() - 6] == 'A' ? 'B' : 'A';
        auto damaged = decrypt_field(key, sealed, ctx);
        ASSERT_FALSE(wrong_key);
        ASSERT_FALSE(damaged);
        EXPECT_EQ(wrong_key.error(), damaged.error()) << "format " << key.format();
    }
}

// split_sealed_value reports a state for every input instead of failing, and returns the stored
// text unchanged so that a caller can still show or keep it.
TEST(VaultCommandBodies, ClassificationCoversEveryState) {
    const VaultKey key = v2_key("vault-a", 1);
    const VaultKey other = v2_key("vault-b", 2);
    const FieldContext ctx = {"snippets", "s1", {PathSegment::key("command")}};
    const std::string sealed = *encrypt_field(key, "ls -la", ctx);
    // This value opens correctly, but its plaintext is itself a sealed reference behind two
    // spaces. It must be reported as Unsupported and not handed out as a command.
    const std::string nested = *encrypt_field(key, "  vault:v2:abc", ctx);
    struct Case {
        const char* name;
        std::string stored;
        const VaultKey* key;
        CommandState state;
        std::optional<std::string> plaintext;
    };
    // Plaintext is present only for Plaintext and Opened, and an empty command has an empty text,
    // not an absent one. A prefix behind whitespace, the no-break space included, is Unsupported
    // and not a plain command. Without a key the state is Locked even for an empty legacy payload,
    // so the payload is not examined first.
    const Case cases[] = {
        {"plain command", "echo hi", &key, CommandState::Plaintext, "echo hi"},
        {"empty", "", nullptr, CommandState::Plaintext, ""},
        {"unavailable marker", "vault:unavailable", &key, CommandState::Unsupported, std::nullopt},
        {"sealed after a space", " " + sealed, &key, CommandState::Unsupported, std::nullopt},
        {"sealed after a no-break space", "\xc2\xa0" + sealed, &key, CommandState::Unsupported, std::nullopt},
        {"no key", sealed, nullptr, CommandState::Locked, std::nullopt},
        {"legacy, no key", "vault:AES256:", nullptr, CommandState::Locked, std::nullopt},
        {"another vault's key", sealed, &other, CommandState::AuthenticationFailed, std::nullopt},
        {"opens to another reference", nested, &key, CommandState::Unsupported, std::nullopt},
        {"opened", sealed, &key, CommandState::Opened, "ls -la"},
    };
    for (const auto& c : cases) {
        auto body = split_sealed_value(c.stored, c.key, ctx);
        EXPECT_EQ(body.raw, c.stored) << c.name;
        EXPECT_EQ(body.state, c.state) << c.name;
        EXPECT_EQ(body.plaintext, c.plaintext) << c.name;
    }
    // The state is written by its name, and a missing plaintext is an explicit null.
    EXPECT_EQ(json::compact(split_sealed_value("echo", nullptr, ctx).to_json()),
              R"({"raw":"echo","state":"Plaintext","plaintext":"echo"})");
    EXPECT_EQ(json::compact(split_sealed_value(sealed, nullptr, ctx).to_json()),
              R"({"raw":")" + sealed + R"(","state":"Locked","plaintext":null})");
}

// The JSON type alone picks the kind of segment: a string is a key, a whole number from 0 up is an
// index, and null is the null segment.
TEST(VaultPathSegments, ReadFromJsonByType) {
    struct Case {
        std::string text;
        std::optional<PathSegment> segment;
    };
    // The row with -1 means that the path text used for binding, which writes indexes as -1,
    // cannot be read back as segments.
    const Case cases[] = {
        {R"("password")", PathSegment::key("password")},
        {"3", PathSegment::index(3)},
        {"null", PathSegment::null()},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"true", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = PathSegment::from_json(json::Value::parse(c.text));
        if (c.segment) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.segment);
            // to_json keeps the real index, so 3 comes back as 3, unlike in path_text.
            EXPECT_EQ(r->to_json().dump(), c.text);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), "data did not match any variant of untagged enum PathSegment");
        }
    }
}

}  // namespace
}  // namespace orv::vault
