// UTF-8 for terminal output: validation that tells a cut-off character from a broken one, lossy decoding,
// and the carry that joins characters split across reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class Verdict { Valid, Invalid, Incomplete };

struct Check {
    Verdict verdict = Verdict::Valid;
    // Bytes before the first fault (the whole text when valid).
    std::size_t valid_up_to = 0;
};

// Valid; Invalid when some sequence is broken; Incomplete when the only fault is a character cut off at the
// very end.
Check check(std::string_view s);

// Every broken sequence (each maximal invalid part, and a cut-off character at the end) becomes U+FFFD.
std::string decode_lossy(std::string_view s);
void append_lossy(std::string& out, std::string_view s);

// Leading Unicode white space skipped.
std::string_view trim_start(std::string_view s);
bool is_blank(std::string_view s);

// Joins characters split across chunks: the text to show for each chunk, keeping an unfinished character
// (at most 3 bytes) for the next one.
class Carry {
public:
    // Text of `carry + chunk`: all of it when valid, lossily when broken (nothing carried), or the valid
    // prefix with the unfinished tail kept.
    std::string feed(std::string_view chunk);
    // What is left, lossily (a cut-off character becomes U+FFFD); the carry is emptied.
    std::string finish();
    bool empty() const { return carry_.empty(); }

private:
    std::string carry_;
};

}  // namespace orv::utf8
