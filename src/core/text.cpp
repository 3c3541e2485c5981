/*
 * Builds the quoted form in one pass over the bytes, giving each one its short escape, a
 * hexadecimal escape or itself.
 */
#include "core/text.hpp"

#include <fmt/format.h>

namespace orv::text {

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for control
    // characters; UTF-8 sequences go through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace orv::text
