// Line text, hour stamps and the system clock.
#include <fmt/format.h>
#include <time.h>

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

LocalTime local_time(system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    LocalTime out;
    out.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count());
    const std::time_t t = system_clock::to_time_t(seconds);
    localtime_r(&t, &out.tm);
    return out;
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::string format_line(const orv::log::Record& record, std::string_view name, system_clock::time_point when) {
    const auto t = local_time(when);
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{}] {} - {}\n", t.tm.tm_year + 1900,
                       t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis,
                       orv::log::level_name(record.level), name, record.message);
}

std::string format_line(const orv::log::Record& record, std::string_view name) {
    return format_line(record, name, system_clock::now());
}

std::string hour_stamp(system_clock::time_point when) {
    const auto t = local_time(when);
    return fmt::format("{:04}{:02}{:02}{:02}", t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour);
}

std::string hour_stamp() { return hour_stamp(system_clock::now()); }

std::string thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;  // Linux keeps 16 bytes with the terminating zero
    std::string full = fmt::format("filelog/{}", name);
    if (full.size() <= kMax) return full;
    std::size_t cut = kMax;
    // Never split a UTF-8 sequence: back off over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) --cut;
    full.resize(cut);
    return full;
}

}  // namespace filelog
