// The migration inventory: the whole inventory checked before anything is built, and each item turned into a
// sealed, kept or cleared fields item bound to its own place.
#include <gtest/gtest.h>

#include <set>

#include "services/coverage/inventory_items.hpp"
#include "services/coverage/operation_secret.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;
using vault_coverage::build_fields_items;
using vault_coverage::generate_secret_and_hash;
using vault_coverage::sha256_hex;
using vault_coverage::validate_inventory;

// The two places of a command body in a host record: the single one at the top level, and the
// entries of the list under "extra". The index is a JSON number; the same path with the text "0"
// is refused further down.
const Value kScalarPath = Value::array({"startup_command"});
Value list_item_path(int i) { return Value::array({"extra", "startup_commands", i, "command"}); }

// Builds a well-formed item whose hash is taken over current exactly as given, so for a sealed
// body it covers the sealed text and not the plaintext. Tests that need a bad item overwrite one
// field afterwards.
Value item(const std::string& store, const std::string& id, Value path, const std::string& current) {
    return Value{{"store", store},
                 {"entity_id", id},
                 {"path", std::move(path)},
                 {"current_value", current},
                 {"old_hash", sha256_hex(current)}};
}

// Both overloads reduce a result to "ok" or its error code, so one EXPECT_EQ covers success and
// the exact refusal, and a failed check prints the code.
std::string outcome(const Status& st) { return st ? std::string("ok") : st.error(); }
std::string outcome(const Result<Value>& r) { return r ? std::string("ok") : r.error(); }

TEST(OperationSecret, IsA43CharacterUrlSafeTextAndItsLowerCaseSha256) {
    // The well-known SHA-256 test vector for "abc" pins both the digest and its lower-case hex
    // form.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto [secret, hash] = generate_secret_and_hash();
        // 43 is the length of 32 bytes in base64 without padding: 256 bits at 6 bits a character
        // give 42.7, rounded up.
        ASSERT_EQ(secret.size(), 43u) << secret;
        // The URL-safe alphabet has "-" and "_" where plain base64 has "+" and "/", and "=" is not
        // accepted either.
        EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << secret;
        // The hash covers the secret's text as handed out, not the bytes it might decode to.
        EXPECT_EQ(hash, sha256_hex(secret));
        seen.insert(secret);
    }
    // The set drops duplicates, so a repeated secret would leave fewer than 20 entries.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(InventoryItems, APlainSnippetBodyIsSealedForItsOwnPlaceOnly) {
    const auto key = v2_key(7);
    const Value inventory = Value::array({item("snippets", "s1", Value::array({"command"}), "uptime")});
    ASSERT_EQ(outcome(validate_inventory(inventory, key)), "ok");
    auto items = build_fields_items(inventory, key);
    ASSERT_EQ(outcome(items), "ok");
    ASSERT_EQ(items->size(), 1u);
    const auto& out = (*items)[0];
    // rfind with position 0 matches at the start or not at all, so this is a prefix test. The
    // prefix fixes the order of the leading keys and shows that the body went out sealed.
    EXPECT_EQ(json::compact(out).rfind(R"({"confirm_scalar_clear":false,"entity_id":"s1","new_value":"vault:v2:)", 0),
              0u)
        << out;
    // The hash still names the value being replaced, the plaintext "uptime", and not the new
    // sealed text.
    EXPECT_EQ(out["old_hash"], sha256_hex("uptime"));
    EXPECT_EQ(out["path"], Value::array({"command"}));
    EXPECT_EQ(out["store"], "snippets");
    const auto sealed = out["new_value"].get<std::string>();
    // Store, id and path are bound into the sealed value. It opens with exactly these three; the
    // checks below change the id and then the store, and each change alone makes decryption fail.
    auto opened = vault::decrypt_field(key, sealed, {"snippets", "s1", snippet_path()});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, "uptime");
    EXPECT_FALSE(vault::decrypt_field(key, sealed, {"snippets", "s2", snippet_path()}).has_value());
    EXPECT_FALSE(vault::decrypt_field(key, sealed, {"hosts", "s1", snippet_path()}).has_value());
}

TEST(InventoryItems, AScalarClearNeedsTheSameBodyInTheHostsList) {
    const auto key = v2_key(7);
    const auto listed = seal(key, "tmux attach", "hosts", "h1", list_path(0));
    auto clear = item("hosts", "h1", kScalarPath, "tmux attach");
    clear["clear_scalar"] = true;

    // The scalar is plaintext and the list entry is sealed, yet the pair is accepted: the bodies
    // are compared after opening, since the raw texts differ.
    const Value backed = Value::array({clear, item("hosts", "h1", list_item_path(0), listed)});
    ASSERT_EQ(outcome(validate_inventory(backed, key)), "ok");
    auto items = build_fields_items(backed, key);
    ASSERT_EQ(outcome(items), "ok");
    // A clear is a null new_value together with confirm_scalar_clear set to true.
    EXPECT_EQ((*items)[0]["new_value"], nullptr);
    EXPECT_EQ((*items)[0]["confirm_scalar_clear"], true);
    EXPECT_EQ((*items)[1]["new_value"], listed) << "already sealed in the key's own form: sent back unchanged";

    struct Case {
        const char* name;
        Value inventory;
    };
    auto other_host = item("hosts", "h2", list_item_path(0), "tmux attach");
    auto clear_snippet = item("snippets", "s1", Value::array({"command"}), "tmux attach");
    clear_snippet["clear_scalar"] = true;
    // Each case breaks one condition for a clear: a list entry must exist, hold the same body,
    // belong to the same host, and the item must be a host's scalar. Otherwise clearing could drop
    // the only copy of a command.
    const std::vector<Case> refused = {
        {"no list item", Value::array({clear})},
        {"another body in the list", Value::array({clear, item("hosts", "h1", list_item_path(0), "htop")})},
        {"the list of another host", Value::array({clear, other_host})},
        {"a clear of a snippet", Value::array({clear_snippet, item("snippets", "s1", Value::array({"command"}), "x")})},
    };
    for (const auto& c : refused)
        EXPECT_EQ(outcome(validate_inventory(c.inventory, key)), "COVERAGE_SCALAR_CONFLICT") << c.name;

    // Had either flag counted as a clear, validation would have failed with
    // COVERAGE_SCALAR_CONFLICT, because no list entry backs this item. It passes and gets sealed
    // like an ordinary body.
    for (const Value& flag : {Value("true"), Value(1)}) {
        auto not_clear = item("hosts", "h1", kScalarPath, "tmux attach");
        not_clear["clear_scalar"] = flag;
        const Value inventory = Value::array({not_clear});
        ASSERT_EQ(outcome(validate_inventory(inventory, key)), "ok") << flag;
        auto built = build_fields_items(inventory, key);
        ASSERT_EQ(outcome(built), "ok");
        EXPECT_EQ((*built)[0]["confirm_scalar_clear"], false) << "only the JSON value true asks for a clear";
        EXPECT_TRUE((*built)[0]["new_value"].is_string());
    }
}

TEST(InventoryItems, RefusesShapesPlacesAndBodiesItCannotTrust) {
    const auto key = v2_key(7);
    // Two values that look properly sealed but cannot be opened at snippets/s1: foreign has the
    // right place and the wrong key, moved has the right key but was sealed for s2.
    const auto foreign = seal(v2_key(9, "vault-9"), "ls", "snippets", "s1", snippet_path());
    const auto moved = seal(key, "ls", "snippets", "s2", snippet_path());
    auto no_value = item("snippets", "s1", Value::array({"command"}), "ls");
    no_value["current_value"] = 5;
    struct Case {
        const char* name;
        Value item;
        const char* error;
    };
    // Two kinds of refusal: a wrong shape, store or path gives COVERAGE_INVALID_RESPONSE, while a
    // well-placed text that cannot be opened gives COMMAND_BODY_UNAVAILABLE.
    const std::vector<Case> cases = {
        {"string index", item("hosts", "h1", Value::array({"extra", "startup_commands", "0", "command"}), "ls"),
         "COVERAGE_INVALID_RESPONSE"},
        {"negative index", item("hosts", "h1", Value::array({"extra", "startup_commands", -1, "command"}), "ls"),
         "COVERAGE_INVALID_RESPONSE"},
        {"command under hosts", item("hosts", "h1", Value::array({"command"}), "ls"), "COVERAGE_INVALID_RESPONSE"},
        {"unknown store", item("identities", "i1", Value::array({"command"}), "ls"), "COVERAGE_INVALID_RESPONSE"},
        {"value not a text", no_value, "COVERAGE_INVALID_RESPONSE"},
        {"sealed under another key", item("snippets", "s1", Value::array({"command"}), foreign),
         "COMMAND_BODY_UNAVAILABLE"},
        {"sealed for another place", item("snippets", "s1", Value::array({"command"}), moved),
         "COMMAND_BODY_UNAVAILABLE"},
        {"unknown sealed form", item("snippets", "s1", Value::array({"command"}), "vault:v9:abc"),
         "COMMAND_BODY_UNAVAILABLE"},
    };
    // The valid item goes first, so a check that stopped after the first item would wrongly report
    // "ok".
    const Value good = item("snippets", "s0", Value::array({"command"}), "whoami");
    for (const auto& c : cases)
        EXPECT_EQ(outcome(validate_inventory(Value::array({good, c.item}), key)), c.error)
            << c.name << ": the last item fails the whole inventory";
    // An empty inventory is valid and builds an empty list, not an error.
    EXPECT_EQ(outcome(validate_inventory(Value::array(), key)), "ok");
    auto none = build_fields_items(Value::array(), key);
    ASSERT_EQ(outcome(none), "ok");
    EXPECT_TRUE(none->empty());
}

TEST(InventoryItems, TheHashMustMatchAndOnlyTheKeysOwnSealedFormIsKept) {
    const auto key = v2_key(7);
    auto upper = item("snippets", "s1", Value::array({"command"}), "ls");
    std::string hash = upper["old_hash"].get<std::string>();
    // The digest stays the same and only its hex letters change case, so the refusal shows that
    // the comparison is case-sensitive. The cast to unsigned char is needed because toupper is
    // undefined for negative char values.
    for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["old_hash"] = hash;
    EXPECT_EQ(outcome(build_fields_items(Value::array({upper}), key)), "COVERAGE_INVALID_HASH");
    auto stale = item("snippets", "s1", Value::array({"command"}), "ls");
    // This hash is well formed but belongs to another body, as when the value changed after the
    // hash was taken. validate_inventory is not called here: build_fields_items compares the hash
    // itself.
    stale["old_hash"] = sha256_hex("ls -l");
    EXPECT_EQ(outcome(build_fields_items(Value::array({stale}), key)), "COVERAGE_INVALID_HASH");

    // A first-format key opens its own "vault:AES256:" values; under a current-format key they are refused.
    const auto v1 = v1_key(3);
    const auto old_form = seal(v1, "ls", "snippets", "s1", snippet_path());
    const Value kept = Value::array({item("snippets", "s1", Value::array({"command"}), old_form)});
    auto built = build_fields_items(kept, v1);
    ASSERT_EQ(outcome(built), "ok");
    EXPECT_EQ((*built)[0]["new_value"], old_form);
    // A plaintext body is sealed in the format of the key in use, so a first-format key does not
    // produce "vault:v2:" text.
    auto plain = build_fields_items(Value::array({item("snippets", "s1", Value::array({"command"}), "ls")}), v1);
    ASSERT_EQ(outcome(plain), "ok");
    EXPECT_TRUE((*plain)[0]["new_value"].get<std::string>().starts_with("vault:AES256:"));
}

TEST(InventoryItems, ABodyTooLongOnceSealedIsRefused) {
    const auto v1 = v1_key(3);
    // The limit is on the sealed text, which is longer than its body, so the error comes from the
    // build step that seals. Under this key 5000 characters still fit and 7000 do not.
    const Value long_body = Value::array({item("snippets", "s1", Value::array({"command"}), std::string(7000, 'x'))});
    EXPECT_EQ(outcome(build_fields_items(long_body, v1)), "COVERAGE_CAPACITY_EXCEEDED");
    const Value fits = Value::array({item("snippets", "s1", Value::array({"command"}), std::string(5000, 'x'))});
    EXPECT_EQ(outcome(build_fields_items(fits, v1)), "ok");
}

}  // namespace
}  // namespace orv::testing
