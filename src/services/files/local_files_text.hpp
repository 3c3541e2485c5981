// Unicode helpers of the local file commands: white space, lossy UTF-8 of file names, lower-casing for
// sorting.
#pragma once

#include <string>
#include <string_view>

namespace orv::text {

// Decodes one UTF-8 code point at `s[i]`; malformed input gives U+FFFD and a length of one byte.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);
void append_utf8(std::string& out, char32_t cp);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// The text without Unicode white space at either end (malformed bytes count as non-space).
std::string_view trim_unicode(std::string_view s);
// True when the text is empty or white space only.
bool is_blank_unicode(std::string_view s);

bool is_valid_utf8(std::string_view s);
// The bytes as UTF-8, every malformed sequence replaced by U+FFFD (file names are bytes on Linux).
std::string utf8_lossy(std::string_view s);
// Lower case under the Unicode simple case mapping.
std::string unicode_lower(std::string_view s);

}  // namespace orv::text
