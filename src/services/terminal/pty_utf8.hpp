// The carry that joins characters of terminal output split across reads.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace orv::utf8 {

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
