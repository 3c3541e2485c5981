// Line text, hour stamps and the system clock.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "filelog/filelog.hpp"

namespace filelog {
namespace {

using std::chrono::system_clock;

class SystemClock final : public Clock {
public:
    system_clock::time_point wall() const override { return system_clock::now(); }
    std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

struct LocalTime {
    std::tm tm{};
    int millis = 0;
};

// Splits a time into local calendar fields and the milliseconds within its second. Flooring
// instead of truncating keeps the milliseconds in 0..999 even before the epoch: -0.25 s becomes
// second -1 and 750 ms.
LocalTime local_time(system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    LocalTime out;
    out.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count());
    const std::time_t t = system_clock::to_time_t(seconds);
    // The reentrant form fills the caller's own tm, as lines are formatted on many threads at
    // once.
    localtime_r(&t, &out.tm);
    return out;
}

// What one byte of a message becomes in the file: itself, or an escape when it could break or disguise the
// line.
std::string_view escaped_byte(const char& c, char (&hex)[5]) {
    switch (c) {
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            break;
    }
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. The view points at the
    // caller's byte, which is why `c` is taken by reference.
    if (b >= 0x20 && b != 0x7F) return {&c, 1};
    // Exactly four characters are written, without a terminating zero; the view holds only until
    // `hex` is reused.
    fmt::format_to(hex, "\\x{:02x}", b);
    return {hex, 4};
}

}  // namespace

std::string escape_message(std::string_view message, std::size_t limit) {
    std::string out;
    out.reserve(std::min(message.size(), limit) + 8);
    std::size_t char_start = 0;  // where the character being copied began in `out`
    char hex[5];
    for (const char& c : message) {
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        if (!continuation) char_start = out.size();
        const std::string_view piece = escaped_byte(c, hex);
        // The limit applies to the escaped text, and the marker comes on top of it. With limit 4,
        // "abcé" (5 bytes) copies "abc" and the first byte of "é"; the second would make 5, so the
        // text falls back to 3 bytes and ends as "abc…[truncated, 5 bytes]".
        if (out.size() + piece.size() > limit) {
            out.resize(char_start);  // never half a character
            out += fmt::format("…[truncated, {} bytes]", message.size());
            break;
        }
        out += piece;
    }
    return out;
}

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::string format_line(const orv::log::Record& record, std::string_view name, system_clock::time_point when) {
    const auto t = local_time(when);
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{}] {} - {}\n", t.tm.tm_year + 1900,
                       t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis,
                       orv::log::level_name(record.level), name, escape_message(record.message));
}

std::string format_line(const orv::log::Record& record, std::string_view name) {
    return format_line(record, name, system_clock::now());
}

std::string hour_stamp(system_clock::time_point when) {
    const auto t = local_time(when);
    // Fixed width, largest unit first, so comparing two stamps as text compares their hours.
    return fmt::format("{:04}{:02}{:02}{:02}", t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour);
}

std::string hour_stamp() { return hour_stamp(system_clock::now()); }

std::string thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;  // Linux keeps 16 bytes with the terminating zero
    std::string full = fmt::format("filelog/{}", name);
    if (full.size() <= kMax) return full;
    // `full[cut]` is the first byte dropped, so a continuation byte there means the cut is inside
    // a character. For the name "abcdefé" the full text has 16 bytes and byte 15 is the second of
    // "é", so the cut moves to 14.
    std::size_t cut = kMax;
    // Never split a UTF-8 sequence: back off over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) --cut;
    full.resize(cut);
    return full;
}

}  // namespace filelog
