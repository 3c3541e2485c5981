// A log line that outside input can make the program write again and again (a client that opens session
// after session, a peer that connects in a loop) is written once, and its repeats as one line with a count.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "filelog/log.hpp"

namespace orv::log {

inline constexpr std::chrono::milliseconds kRepeatInterval{10'000};

namespace detail {
struct RepeatState;
}

// One such line of one writer. The first occurrence is written at once, and so is one that comes `interval`
// or more after the last line written while nothing is counted. The others are counted and written as one
// line at most once per `interval`: the newest occurrence's message followed by " repeated:<n>", where n is
// the number of occurrences that line stands for (the newest included). A count still held is written when
// its interval ends (even when nothing follows), when the writer goes, and when the logger shuts down.
class RepeatedLine {
public:
    RepeatedLine(Level level, std::string_view target, std::chrono::milliseconds interval = kRepeatInterval);
    ~RepeatedLine();
    RepeatedLine(RepeatedLine&&) noexcept = default;
    RepeatedLine& operator=(RepeatedLine&&) = delete;

    template <typename... Args>
    void write(fmt::format_string<Args...> f, Args&&... args) {
        if (!enabled(level_)) return;
        occur(fmt::format(f, std::forward<Args>(args)...));
    }
    // Writes the count held now, if any.
    void flush();

private:
    void occur(std::string message);

    Level level_;
    std::shared_ptr<detail::RepeatState> state_;
};

// Writes every count still held by any line, returning how many lines that took; the logger's shutdown calls
// it before its writer stops.
std::size_t flush_repeated_lines();

}  // namespace orv::log
