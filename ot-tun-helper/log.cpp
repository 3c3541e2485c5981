#include "log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

namespace ottun::log {
namespace {

struct Filter {
    Level fallback = Level::Info;
    std::map<std::string, Level, std::less<>> targets{{std::string(kEngineSystem), Level::Debug}};
};

std::mutex g_mutex;
Filter g_filter;
int g_fd = -1;

std::optional<Level> parse_level(std::string_view word) {
    if (word == "trace") return Level::Trace;
    if (word == "debug") return Level::Debug;
    if (word == "info") return Level::Info;
    if (word == "warn") return Level::Warn;
    if (word == "error") return Level::Error;
    return std::nullopt;
}

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "?????";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

void set_filter(std::string_view spec) {
    Filter filter;
    bool any = false;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.fallback = *level;
                filter.targets.clear();
                any = true;
            }
            continue;
        }
        if (auto level = parse_level(trim(item.substr(eq + 1)))) {
            filter.targets[std::string(trim(item.substr(0, eq)))] = *level;
            any = true;
        }
    }
    if (!any) return;
    std::lock_guard lock(g_mutex);
    g_filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
    std::lock_guard lock(g_mutex);
    // The longest configured target that is the record's target or one of its parent modules decides.
    std::optional<Level> best;
    std::size_t best_len = 0;
    for (const auto& [name, min] : g_filter.targets) {
        bool matches = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
        if (matches && name.size() >= best_len) {
            best = min;
            best_len = name.size();
        }
    }
    return level >= best.value_or(g_filter.fallback);
}

void set_output_fd(int fd) {
    std::lock_guard lock(g_mutex);
    g_fd = fd;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06}Z {} {}: {}", stamp, micros, level_word(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
    std::string line = format_line(level, target, message);
    line.push_back('\n');
    std::lock_guard lock(g_mutex);
    int fd = g_fd >= 0 ? g_fd : STDERR_FILENO;
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ottun::log
