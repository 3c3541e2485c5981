// The password policy's codes for its cases.
#include <gtest/gtest.h>

#include "services/vault/password_policy.hpp"
#include "support/log_capture.hpp"

namespace orv::password_policy {
namespace {

// Length is judged before weakness: eleven times the letter a is both short and weak, and the code
// must be the one for short.
TEST(VaultPasswordPolicy, CodesTable) {
    const std::string kShort(kTooShort), kWeak(kTooWeak);
    struct Case {
        const char* why;
        std::string password;
        std::string code;  // empty: accepted
    };
    // Length counts characters, not bytes: twelve two-byte letters (24 bytes) pass, eleven (22
    // bytes) do not. Digit runs may wrap from 9 to 0. In the last row the literal is split after
    // \x9f because a hex escape takes in all hex digits that follow, and the next letter, e, is
    // one.
    const Case cases[] = {
        {"eleven characters", "Xk7#pQ2!mZr", kShort},
        {"eleven weak characters", "aaaaaaaaaaa", kShort},
        {"empty", "", kShort},
        {"twelve non-ASCII characters count as twelve",
         "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xa4"
         "\xc3\xb4\xc3\xb6\xc3\xb9\xc3\xbb\xc3\xbc",
         ""},
        {"eleven non-ASCII characters (22 bytes)",
         "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xa4"
         "\xc3\xb4\xc3\xb6\xc3\xb9\xc3\xbb",
         kShort},
        {"four letters three times", "abcdabcdabcd", kWeak},
        {"two letters in both cases", "aAbBaAbBaAbB", kWeak},
        {"digits 3..9 then 0..4 wrap", "345678901234", kWeak},
        {"descending digits", "987654321098", kWeak},
        {"keyboard row in capitals", "QWERTYUIOPAS", kWeak},
        {"alphabet run", "defghijklmno", kWeak},
        {"reverse alphabet", "zyxwvutsrqpo", kWeak},
        {"keyboard columns", "1qaz2wsx3edc", kWeak},
        {"case-changed block of four", "abcdABCDabcD", kWeak},
        {"block of three, case changed", "xyZXYzxYzXyz", kWeak},
        {"thirteen, no block but p=1", "Passw0rd!Tango", ""},
        {"monkey twice, digits, bang", "monkeymonkey12!", kWeak},
        {"password and four digits", "password1234", kWeak},
        {"listed word in capitals", "ORVTERMINAL-99", kWeak},
        {"word with one extra letter", "monkeys-2024!", ""},
        {"no ASCII letters skips the word rule", "1!2@3#4$5%6^", ""},
        {"strong", "correct-Horse-battery-9", ""},
        {"mixed non-ASCII and ASCII",
         "Gr\xc3\xbc\xc3\x9f"
         "e-aus-Köln7",
         ""},
    };
    for (const auto& c : cases) {
        auto r = check_password_policy(c.password);
        if (c.code.empty()) {
            EXPECT_TRUE(r) << c.why << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error(), c.code) << c.why;
        }
    }
}

// Two passwords are refused but just one line is logged: the weak one leaves a reason, the short
// one leaves nothing.
TEST(VaultPasswordPolicy, WeakIsLoggedWithoutThePassword) {
    // The capture has to exist before the checks run, or their log lines would be missed.
    orv::testing::LogCapture logs;
    EXPECT_FALSE(check_password_policy("password1234"));
    EXPECT_FALSE(check_password_policy("short"));
    // This stops the test before the index below could reach into an empty list.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "DEBUG [PasswordPolicy] New password rejected reason:too_weak");
}

}  // namespace
}  // namespace orv::password_policy
