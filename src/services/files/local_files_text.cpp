#include "services/files/local_files_text.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/utf8.hpp"

namespace orv::text {

namespace {

locale_t utf8_locale() {
    // glibc's C.UTF-8 carries the full Unicode case tables; made once and kept for the process.
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto loc = utf8_locale();
    for (std::size_t i = 0; i < s.size();) {
        auto c = utf8::decode(s, i);
        // One replacement a byte, as file names are shown.
        const std::size_t len = c.verdict == utf8::Verdict::Valid ? c.len : 1;
        char32_t cp = c.value;
        if (loc != static_cast<locale_t>(nullptr))
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
        else if (cp >= 'A' && cp <= 'Z')
            cp += 'a' - 'A';
        utf8::append(out, cp);
        i += len;
    }
    return out;
}

}  // namespace orv::text
