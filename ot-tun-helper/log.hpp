// The helper's logger: one plain line per record, "<time> <LEVEL> <target>: <message>", the level word in
// capitals padded to five characters. Records go to the log file when one was opened, else to standard error.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ottun::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::string_view kMain = "ot_tun_helper";
inline constexpr std::string_view kParentWatch = "ot_tun_helper::parent_watch";
inline constexpr std::string_view kBypass = "ot_tun_helper::bypass_refresh";
inline constexpr std::string_view kBypassLinux = "ot_tun_helper::bypass_refresh::linux";
inline constexpr std::string_view kEngine = "ottun";
inline constexpr std::string_view kEngineSystem = "ottun::system";

// Sets the filter: `spec` is a comma-separated list of "level" or "target=level" entries (the filter
// variable's syntax); an empty spec keeps the default (info everywhere, debug for the engine's system set-up).
void set_filter(std::string_view spec);
bool enabled(Level level, std::string_view target);
// Sends every record to `fd` from now on (the log file); -1 goes back to standard error.
void set_output_fd(int fd);
void write(Level level, std::string_view target, std::string_view message);
// Formats one record line as it is written (without the line feed).
std::string format_line(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ottun::log

#define OTTUN_LOG(level, target, ...) ::ottun::log::emit(::ottun::log::Level::level, target, __VA_ARGS__)
