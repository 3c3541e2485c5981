// The vault metadata records: exact writing, the reading rules, the v2_meta column and cloud settings.
#include <gtest/gtest.h>

#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault {
namespace {

// The initialisers are positional, in the order alg, v, m_kib, t, p, salt that the expected text
// of the first test shows, so 3 is t and 4 is p.
const KdfParams kKdf{"argon2id", 19, 65536, 3, 4, "AAECAwQFBgcICQoLDA0ODw=="};
// The parentheses matter: with braces the initializer-list constructor would win and give a
// two-character string, the character with code 80 followed by W. The records carry this value as
// opaque text, and nothing here tries to unwrap it.
const std::string kWrapped(80, 'W');
const std::string kId = "4d6f2a8e-3b1c-4f7a-9e2d-1c0b5a6f7e8d";

// Positional order is vault_id, verifier, verifier_v, format, kdf, wrapped_dek. This is the shape
// that from_config must give for a format 2 config: an empty verifier, both numbers 2, and both
// key members present.
VaultMeta v2_meta() { return {kId, "", 2, 2, kKdf, kWrapped}; }
// The other shape: a verifier text, both numbers 1 and no key members. It also serves as the
// expected result for configs of format 0 and format 1.
VaultMeta v1_meta() { return {kId, "CHECKVALUE", 1, 1, std::nullopt, std::nullopt}; }

// The reader's message without the " at line L column C" position that text sources add.
std::string message(const std::string& error) { return error.substr(0, error.find(" at line ")); }

// The two writers order members differently. serialize keeps a fixed member order, while to_value
// gives a generic value that prints its keys sorted, so the same record has two exact texts.
TEST(VaultMetaRecord, WritesOnlyThePresentMembersInOrder) {
    const std::string kdf_text =
        R"({"alg":"argon2id","v":19,"m_kib":65536,"t":3,"p":4,"salt":"AAECAwQFBgcICQoLDA0ODw=="})";
    EXPECT_EQ(v2_meta().serialize(), R"({"vault_id":")" + kId + R"(","verifier":"","verifier_v":2,"format":2,"kdf":)" +
                                         kdf_text + R"(,"wrapped_dek":")" + kWrapped + R"("})");
    // Besides the empty optionals, format is left out when it is 1. Reading must therefore put 1
    // back for a missing format, or the round trip below would fail for this record.
    EXPECT_EQ(v1_meta().serialize(), R"({"vault_id":")" + kId + R"(","verifier":"CHECKVALUE","verifier_v":1})");
    // The generic form lists members by key, the kdf included.
    EXPECT_EQ(
        json::compact(v2_meta().to_value()),
        R"({"format":2,"kdf":{"alg":"argon2id","m_kib":65536,"p":4,"salt":"AAECAwQFBgcICQoLDA0ODw==","t":3,"v":19},"vault_id":")" +
            kId + R"(","verifier":"","verifier_v":2,"wrapped_dek":")" + kWrapped + R"("})");
    // Both shapes go through both routes, text and generic value. The v1 record is the one that
    // tests the defaults, since its text lacks format, kdf and wrapped_dek.
    for (const auto& m : {v2_meta(), v1_meta()}) {
        auto back = VaultMeta::deserialize(m.serialize());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m);
        EXPECT_EQ(*VaultMeta::from_json(m.to_value()), m);
    }
}

// Unlike VaultMeta, this record writes a member even when it holds nothing: absent optionals
// become null and format 0 is written out.
TEST(VaultConfigRecord, WritesAllSevenMembersWithNulls) {
    // Positional order is verifier, timeout_minutes, created_at, vault_id, format, kdf,
    // wrapped_dek.
    VaultConfig c{"CHECK", 15, 1700000000000, std::nullopt, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(
        c.serialize(),
        R"({"verifier":"CHECK","timeout_minutes":15,"created_at":1700000000000,"vault_id":null,"format":0,"kdf":null,"wrapped_dek":null})");
    // The created_at of -5 shows that the field is signed and that a time before the epoch
    // survives the round trip.
    VaultConfig v2{"", 30, -5, kId, 2, kKdf, kWrapped};
    auto back = VaultConfig::deserialize(v2.serialize());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, v2);
}

// Each row is read by deserialize and must give either the exact record or the exact error text.
// The wording is part of what is tested, so a change to a reader message has to be made here too.
TEST(VaultMetaRecord, ReadingRulesTable) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: reads
        // Rows that expect an error leave this at its default, because the loop compares it only
        // when reading succeeds.
        VaultMeta expected = {};
    };
    // Missing verifier_v and format both become 1, and null counts as absent for kdf and
    // wrapped_dek but is a type error for format. A second kdf is refused even when both are null,
    // so repetition is judged by name, not by value. Arrays are read by position and may stop
    // after the two required elements. The out-of-range row holds 4294967296, one more than the
    // largest u32.
    const Case cases[] = {
        {"only the required members", R"({"vault_id":"v","verifier":"c"})", "", {"v", "c", 1, 1, {}, {}}},
        {"unknown member skipped",
         R"({"note":[1,{"x":2}],"vault_id":"v","verifier":"c"})",
         "",
         {"v", "c", 1, 1, {}, {}}},
        {"nulls are absent",
         R"({"vault_id":"v","verifier":"","kdf":null,"wrapped_dek":null,"verifier_v":2})",
         "",
         {"v", "", 2, 1, {}, {}}},
        {"array form, two elements", R"(["v","c"])", "", {"v", "c", 1, 1, {}, {}}},
        {"array form, four elements", R"(["v","",2,2])", "", {"v", "", 2, 2, {}, {}}},
        {"array with one element", R"(["v"])", "invalid length 1, expected struct VaultMeta with 6 elements"},
        {"second kdf", R"({"vault_id":"v","verifier":"","kdf":null,"kdf":null})", "duplicate field `kdf`"},
        {"missing verifier", R"({"vault_id":"v"})", "missing field `verifier`"},
        {"missing vault id", R"({"verifier":""})", "missing field `vault_id`"},
        {"number in quotes", R"({"vault_id":"v","verifier":"","format":"2"})",
         "invalid type: string \"2\", expected u32"},
        {"fraction", R"({"vault_id":"v","verifier":"","verifier_v":1.5})",
         "invalid type: floating point `1.5`, expected u32"},
        {"negative", R"({"vault_id":"v","verifier":"","format":-1})", "invalid value: integer `-1`, expected u32"},
        {"out of range", R"({"vault_id":"v","verifier":"","format":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"format null", R"({"vault_id":"v","verifier":"","format":null})", "invalid type: null, expected u32"},
        {"vault id a number", R"({"vault_id":5,"verifier":""})", "invalid type: integer `5`, expected a string"},
        {"a string", R"("meta")", "invalid type: string \"meta\", expected struct VaultMeta"},
        {"kdf missing a member",
         R"({"vault_id":"v","verifier":"","kdf":{"alg":"argon2id","v":19,"m_kib":1,"t":3,"p":4}})",
         "missing field `salt`"},
        {"trailing text", R"({"vault_id":"v","verifier":""} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = VaultMeta::deserialize(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, c.expected) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // Only the text before the position is compared, and a message without a position is
            // compared whole, because substr then receives npos. The full error is still printed
            // on a mismatch.
            EXPECT_EQ(message(r.error()), c.error) << c.name << ": " << r.error();
        }
    }
}

// Here three members are required, and a missing format becomes 0, not the 1 that VaultMeta uses.
TEST(VaultConfigRecord, ReadingRulesTable) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
        VaultConfig expected = {};
    };
    // The seven-element row shows that the nested kdf can be given by position as well. With eight
    // elements the text reader takes seven and then finds more input where the array should end,
    // hence "trailing characters" and not a length error.
    const Case cases[] = {
        {"no format member", R"({"verifier":"c","timeout_minutes":5,"created_at":1})", "", {"c", 5, 1, {}, 0, {}, {}}},
        {"array of three", R"(["",15,0])", "", {"", 15, 0, {}, 0, {}, {}}},
        {"array of seven",
         R"(["",15,0,"id",2,["argon2id",19,65536,3,4,"AAECAwQFBgcICQoLDA0ODw=="],"w"])",
         "",
         {"", 15, 0, "id", 2, kKdf, "w"}},
        {"array of two", R"(["",15])", "invalid length 2, expected struct VaultConfig with 7 elements"},
        {"array of eight", R"(["",15,0,null,0,null,null,1])", "trailing characters"},
        {"missing created_at", R"({"verifier":"","timeout_minutes":15})", "missing field `created_at`"},
        {"negative created_at",
         R"({"verifier":"","timeout_minutes":15,"created_at":-3})",
         "",
         {"", 15, -3, {}, 0, {}, {}}},
        {"unknown member",
         R"({"verifier":"","timeout_minutes":1,"created_at":2,"note":"x"})",
         "",
         {"", 1, 2, {}, 0, {}, {}}},
        {"second kdf", R"({"verifier":"","timeout_minutes":1,"created_at":2,"kdf":null,"kdf":null})",
         "duplicate field `kdf`"},
        {"timeout in quotes", R"({"verifier":"","timeout_minutes":"15","created_at":2})",
         "invalid type: string \"15\", expected u32"},
    };
    for (const auto& c : cases) {
        auto r = VaultConfig::deserialize(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, c.expected) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(message(r.error()), c.error) << c.name << ": " << r.error();
        }
    }
    // A generic value with too many elements is told so in the generic way.
    auto arr = VaultConfig::from_json(json::Value::parse(R"(["",15,0,null,0,null,null,1])"));
    ASSERT_FALSE(arr);
    // These are the same eight elements as in the table, but a generic value already knows its
    // full size, so the error can name the length 8.
    EXPECT_EQ(arr.error(), "invalid length 8, expected fewer elements in array");
}

// Writing and reading are not symmetric: v2_meta_text gives text only for format 2, while
// read_v2_meta accepts whatever the column holds and falls back instead of reporting an error.
TEST(VaultV2MetaColumn, WrittenSortedAndReadWithoutFailing) {
    // The verifier, the timeout, the creation time and the vault id must not show up in the column
    // text, which carries just format, kdf and wrapped_dek.
    VaultConfig v2{"ignored", 15, 0, kId, 2, kKdf, kWrapped};
    EXPECT_EQ(
        v2_meta_text(v2),
        R"({"format":2,"kdf":{"alg":"argon2id","m_kib":65536,"p":4,"salt":"AAECAwQFBgcICQoLDA0ODw==","t":3,"v":19},"wrapped_dek":")" +
            kWrapped + R"("})");
    VaultConfig v2_bare{"", 15, 0, kId, 2, std::nullopt, std::nullopt};
    EXPECT_EQ(v2_meta_text(v2_bare), R"({"format":2,"kdf":null,"wrapped_dek":null})");
    // The format alone decides. These configs carry a kdf and a wrapped key, and still nothing is
    // written for them.
    for (std::uint32_t f : {0u, 1u}) EXPECT_EQ(v2_meta_text({"c", 15, 0, kId, f, kKdf, kWrapped}), std::nullopt);

    struct Case {
        const char* name;
        std::optional<std::string> column;
        V2Meta expected;
    };
    // There are two fallback formats. A NULL column or text that is not JSON gives 0, while JSON
    // without a usable format gives 1, even if it is an array. Members fall back one by one, so a
    // refused kdf or a wrapped_dek of the wrong type becomes absent and leaves format 2 standing.
    const Case cases[] = {
        {"NULL", std::nullopt, {0, {}, {}}},
        {"not JSON", "{oops", {0, {}, {}}},
        {"empty object", "{}", {1, {}, {}}},
        {"format as a string", R"({"format":"2"})", {1, {}, {}}},
        {"format negative", R"({"format":-2})", {1, {}, {}}},
        {"kdf null", R"({"format":2,"kdf":null})", {2, {}, {}}},
        {"kdf refused", R"({"format":2,"kdf":{"alg":"argon2id"}})", {2, {}, {}}},
        {"kdf of another type", R"({"format":2,"kdf":"x","wrapped_dek":5})", {2, {}, {}}},
        {"a JSON array", "[2]", {1, {}, {}}},
        {"written text", *v2_meta_text(v2), {2, kKdf, kWrapped}},
    };
    for (const auto& c : cases) {
        // The view points into the string held by the row, which outlives the call.
        EXPECT_EQ(read_v2_meta(c.column ? std::optional<std::string_view>(*c.column) : std::nullopt), c.expected)
            << c.name;
    }
}

// The vault id is the precondition: without one there is no record, even for a complete format 2
// config. With one, members that do not belong to the chosen shape are dropped, not copied.
TEST(VaultMetaRecord, FromConfigKeepsOneOfTwoShapes) {
    EXPECT_EQ(VaultMeta::from_config({"c", 15, 0, std::nullopt, 2, kKdf, kWrapped}), std::nullopt);
    // The verifier text "not empty" must be replaced by the empty one, since the result has to
    // equal v2_meta().
    auto v2 = VaultMeta::from_config({"not empty", 15, 0, kId, 2, kKdf, kWrapped});
    ASSERT_TRUE(v2);
    EXPECT_EQ(*v2, v2_meta());
    // Formats 0 and 1 both end as the format 1 record, and the kdf and wrapped key passed in are
    // discarded.
    for (std::uint32_t f : {0u, 1u}) {
        auto v1 = VaultMeta::from_config({"CHECKVALUE", 15, 0, kId, f, kKdf, kWrapped});
        ASSERT_TRUE(v1);
        EXPECT_EQ(*v1, v1_meta()) << f;
    }
}

// The lookup has no error channel: blank text, broken JSON, a missing member and a record that
// does not read all give the same empty result.
TEST(VaultCloudSettings, VaultMetaOrNothing) {
    const std::string good = R"({"theme":"dark","vault_meta":)" + v1_meta().serialize() + "}";
    // The second row ends in U+3000, a space character that JSON itself does not count as
    // whitespace.
    const std::string cases[] = {
        "",
        " \t\n\xe3\x80\x80",
        "{not json",
        "[1,2]",
        R"({"theme":"dark"})",
        R"({"vault_meta":null})",
        R"({"vault_meta":{"vault_id":"v"}})",
        R"({"vault_meta":"text"})",
    };
    for (const auto& text : cases) EXPECT_EQ(cloud_settings_vault_meta(text), std::nullopt) << text;
    // An optional compared with a plain record is equal only if it holds a value, so no separate
    // check for presence is needed.
    EXPECT_EQ(cloud_settings_vault_meta(good), v1_meta());
}

TEST(VaultCloudState, WrittenInFieldOrderWithNulls) {
    // A default state still names its three members, each as null.
    EXPECT_EQ(*cloud_state_to_json({}), R"({"cloud_vault_meta":null,"local_vault_id":null,"migration_sample":null})");
    VaultCloudState s{v1_meta(), "local-id", "vault:AES256:"};
    // The nested record appears exactly as its own serialize writes it, so its format member stays
    // out even though absent members of the outer object are written as null.
    EXPECT_EQ(*cloud_state_to_json(s), R"({"cloud_vault_meta":)" + v1_meta().serialize() +
                                           R"(,"local_vault_id":"local-id","migration_sample":"vault:AES256:"})");
}

}  // namespace
}  // namespace orv::vault
