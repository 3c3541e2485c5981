#include "services/terminal/pty_utf8.hpp"

namespace orv::utf8 {

std::string Carry::feed(std::string_view chunk) {
    std::string_view text = chunk;
    if (!carry_.empty()) {
        carry_.append(chunk);
        text = carry_;
    }
    auto c = check(text);
    std::string out;
    switch (c.verdict) {
        case Verdict::Valid:
            out.assign(text);
            carry_.clear();
            break;
        case Verdict::Invalid:
            out = decode_lossy(text);
            carry_.clear();
            break;
        case Verdict::Incomplete: {
            out.assign(text.substr(0, c.valid_up_to));
            std::string tail(text.substr(c.valid_up_to));
            carry_ = std::move(tail);
            break;
        }
    }
    return out;
}

std::string Carry::finish() {
    auto out = decode_lossy(carry_);
    carry_.clear();
    return out;
}

}  // namespace orv::utf8
