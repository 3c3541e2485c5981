// The process-wide logging facade: any part of the program logs through these calls; the installed sink
// (the rotating file logger in production, a capture in tests) decides where lines go.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orv::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    Level level;
    std::string_view target;  // module path of the caller, for filtering only (never written to the file)
    std::string_view message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() {}
};

// Registers the process sink once. False when a sink is already registered.
bool set_sink(Sink* sink);
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// Test hook: while alive, every record goes to `sink` instead of the process sink, whatever the max level.
class ScopedOverride {
public:
    explicit ScopedOverride(Sink* sink, Level level = Level::Trace);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    Sink* previous_;
    Level previous_level_;
};

template <typename... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

inline constexpr std::string_view kDefaultTarget = "orvantix_terminal";

template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    at(Level::Error, kDefaultTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    at(Level::Warn, kDefaultTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    at(Level::Info, kDefaultTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    at(Level::Debug, kDefaultTarget, f, std::forward<Args>(args)...);
}

}  // namespace orv::log
