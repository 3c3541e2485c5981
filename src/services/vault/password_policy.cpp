/*
 * Rejects new passwords that are too short or follow an obvious pattern. check_password_policy
 * decodes the text into code points, tests the length, then hands the typed form, a lower-case
 * copy and the letters alone to four detectors, and one hit is enough for kTooWeak. The length
 * test comes first, so the detectors work on at least kMinChars characters. The working copies are
 * wiped before either answer is returned.
 */
#include "services/vault/password_policy.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "filelog/log.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::password_policy {
namespace {

// The digit runs are written twice so that a run passing from 9 to 0 is found: "890123456789"
// matches from index 8. An entry shorter than kMinChars could never match, since the whole
// password has to fit inside it.
constexpr std::array<std::u32string_view, 6> kSequences = {
    U"01234567890123456789",       U"98765432109876543210",       U"abcdefghijklmnopqrstuvwxyz",
    U"zyxwvutsrqponmlkjihgfedcba", U"qwertyuiopasdfghjklzxcvbnm", U"1qaz2wsx3edc4rfv5tgb6yhn7ujm8ik9ol0p",
};

// Entries must be lower-case a to z, because they are compared with folded letters only, and none
// may be empty, because the word's length is used as a divisor.
constexpr std::array<std::u32string_view, 32> kCommonWords = {
    U"password", U"passwd",  U"qwerty",  U"qwertyuiop", U"letmein",  U"welcome",     U"admin",    U"administrator",
    U"iloveyou", U"monkey",  U"dragon",  U"sunshine",   U"princess", U"football",    U"baseball", U"master",
    U"superman", U"batman",  U"trustno", U"orvantix",   U"terminal", U"orvterminal", U"vault",    U"secret",
    U"changeme", U"default", U"login",   U"abc",        U"abcdef",   U"asdf",        U"asdfgh",   U"zxcvbn",
};

// Counts on the typed form, so case matters: "aAbBaAbBaAbB" has four distinct characters and is
// weak.
bool few_distinct(const std::u32string& typed) {
    std::set<char32_t> distinct(typed.begin(), typed.end());
    return distinct.size() < 5;
}

// The password must lie wholly within a sequence: "qwertyuiopas" is caught, "qwertyuiopas1" is
// not.
bool inside_sequence(const std::u32string& lower) {
    return std::any_of(kSequences.begin(), kSequences.end(),
                       [&](std::u32string_view seq) { return seq.find(lower) != std::u32string_view::npos; });
}

// Looks for a block of one to four characters that fills the whole password. "aB1!Ab1!ab1!" has
// six distinct characters as typed, but lower-cased each one equals the one four places before it,
// so p = 4 reports it.
bool repeated_block(const std::u32string& lower) {
    const std::size_t n = lower.size();
    for (std::size_t p = 1; p <= 4; ++p) {
        if (p > 1 && n % p != 0) continue;
        bool repeats = true;
        for (std::size_t i = p; i < n && repeats; ++i) repeats = lower[i] == lower[i - p];
        if (repeats) return true;
    }
    return false;
}

bool repeated_common_word(const std::u32string& letters) {
    // With no letters the remainder is 0 and the comparison loop never runs, so each password of
    // digits and symbols alone would count as a match without this line.
    if (letters.empty()) return false;
    for (auto word : kCommonWords) {
        if (letters.size() % word.size() != 0) continue;
        bool match = true;
        // The word is laid end to end over the letters. "Password1!Password2!" leaves 16 letters,
        // twice the 8 of "password", and matches; one single occurrence is enough too.
        for (std::size_t i = 0; i < letters.size() && match; ++i) match = letters[i] == word[i % word.size()];
        if (match) return true;
    }
    return false;
}

}  // namespace

Status check_password_policy(std::string_view password) {
    auto cps = vault::code_points(password);
    std::u32string typed(cps.begin(), cps.end());
    vault::wipe(cps.data(), cps.size() * sizeof(char32_t));
    if (typed.size() < kMinChars) {
        vault::wipe(typed.data(), typed.size() * sizeof(char32_t));
        return fail(std::string(kTooShort));
    }
    std::u32string lower = typed;
    // Only ASCII letters are folded; other characters stay as typed and are left out of letters.
    for (auto& c : lower)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    std::u32string letters;
    for (auto c : lower)
        if (c >= U'a' && c <= U'z') letters.push_back(c);

    const bool weak =
        few_distinct(typed) || inside_sequence(lower) || repeated_block(lower) || repeated_common_word(letters);
    for (auto* s : {&typed, &lower, &letters}) vault::wipe(s->data(), s->size() * sizeof(char32_t));
    if (weak) {
        log::debug("[PasswordPolicy] New password rejected reason:too_weak");
        return fail(std::string(kTooWeak));
    }
    return {};
}

}  // namespace orv::password_policy
