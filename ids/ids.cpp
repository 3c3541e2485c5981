#include "ids/ids.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace ids {
namespace {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}

// Byte offsets where each UTF-8 code point starts, and the total length as the last entry.
std::vector<std::size_t> code_point_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(s.size());
    return starts;
}

}  // namespace

std::string random_base36(std::size_t n) {
    ensure_sodium();
    std::string out;
    out.reserve(n);
    // randombytes_uniform rejects the biased zone, so every character is equally likely.
    for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[randombytes_uniform(kAlphabet.size())]);
    return out;
}

std::string session_prefix() {
    static std::mutex m;
    static std::string prefix;
    std::lock_guard l(m);
    if (prefix.empty()) prefix = random_base36(12);
    return prefix;
}

std::string new_session_id() {
    auto prefix = session_prefix();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return prefix + std::to_string(ms) + random_base36(5);
}

std::string mask(std::optional<std::string_view> value, std::size_t keep) {
    if (!value) return "<none>";
    if (value->empty()) return "<empty>";
    auto starts = code_point_starts(*value);
    std::size_t chars = starts.size() - 1;
    if (chars <= 2 * keep) return std::string(*value);
    std::string out(value->substr(0, starts[keep]));
    out += "***";
    out += value->substr(starts[chars - keep]);
    return out;
}

}  // namespace ids
