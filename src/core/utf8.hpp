// UTF-8 and Unicode white space: decoding one character, validation that tells a cut-off character from a
// broken one, lossy decoding, trimming, and cutting a text without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char32_t kReplacementChar = 0xFFFD;

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

enum class Verdict { Valid, Invalid, Incomplete };

struct Check {
    Verdict verdict = Verdict::Valid;
    // Bytes before the first fault (the whole text when valid).
    std::size_t valid_up_to = 0;
    // Length of the broken sequence there (its maximal invalid part); 0 when valid or cut off.
    std::size_t error_len = 0;
};

// Valid; Invalid when some sequence is broken; Incomplete when the only fault is a character cut off at the
// very end.
Check check(std::string_view s);
inline bool is_valid(std::string_view s) { return check(s).verdict == Verdict::Valid; }

struct CodePoint {
    char32_t value = kReplacementChar;  // U+FFFD unless valid
    // Bytes taken: the character when valid, the maximal invalid part when broken (at least one), the rest of
    // the text when the character is cut off by its end.
    std::size_t len = 0;
    Verdict verdict = Verdict::Valid;
};

// The character at `s[i]` (i < s.size()).
CodePoint decode(std::string_view s, std::size_t i = 0);

void append(std::string& out, char32_t cp);

// How lossy decoding replaces what is not UTF-8.
enum class Replace {
    // One U+FFFD for each maximal invalid part and one for a character cut off at the end (terminal text).
    MaximalPart,
    // One U+FFFD for each byte that does not start a valid character (file names, JSON output).
    EachByte,
};

void append_lossy(std::string& out, std::string_view s, Replace mode = Replace::MaximalPart);
std::string decode_lossy(std::string_view s, Replace mode = Replace::MaximalPart);

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode white space cut from one or both ends; bytes that are not valid UTF-8 are not white space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// The longest prefix of at most `max_bytes` bytes that does not end inside a character: it never ends
// before a continuation byte.
std::string_view truncate(std::string_view s, std::size_t max_bytes);

}  // namespace orv::utf8
