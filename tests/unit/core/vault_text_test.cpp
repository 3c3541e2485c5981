/*
 * Runs one table of texts through three checks that grow stricter: a reference may have white
 * space before "vault:", a written reference must also be valid UTF-8, and a sealed value must
 * start at its first byte with a known scheme, in exact case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/vault_text.hpp"

namespace orv {
namespace {

TEST(VaultText, ReferencesSealedValuesAndWrittenBytes) {
    struct Case {
        std::string text;
        bool reference;
        bool written_reference;
        bool sealed;
    };
    const std::vector<Case> cases = {
        {"vault:v2:AAAA", true, true, true},
        {"vault:AES256:x", true, true, true},
        {" \n\tvault:v2:AAAA", true, true, false},  // white space first: a reference, no sealed value
        {"\xC2\xA0vault:AES256:x", true, true, false},
        {"\xE3\x80\x80vault:x", true, true, false},
        {"vault:", true, true, false},
        {"vault:aes256:x", true, true, false},
        {"vault:x\xFF", true, false, false},  // written bytes that are no text are typed as they are
        {"vault:x\xE2\x82", true, false, false},
        {"\xE2\x80\x8Bvault:x", false, false, false},
        {"echo vault:x", false, false, false},
        {"vault", false, false, false},
        {"Vault:x", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_vault_reference(c.text), c.reference) << c.text;
        EXPECT_EQ(is_written_vault_reference(c.text), c.written_reference) << c.text;
        // The cast picks the string view form, as is_sealed also takes an optional; the lines
        // after the loop cover that form, where an empty optional is not sealed.
        EXPECT_EQ(is_sealed(std::string_view(c.text)), c.sealed) << c.text;
    }
    EXPECT_TRUE(is_sealed(std::optional<std::string>("vault:v2:x")));
    EXPECT_FALSE(is_sealed(std::optional<std::string>()));
}

}  // namespace
}  // namespace orv
