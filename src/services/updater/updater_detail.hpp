// The updater's log line and the small helpers its files share.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "filelog/log.hpp"

namespace orv::updater::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "orvantix_terminal::services::updater";

template <typename... Args>
void note(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, "[Updater] {}", fmt::format(f, std::forward<Args>(args)...));
}

// None, or Some("text"), as the status lines show an optional text.
inline std::string shown(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

inline std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

inline double size_mb(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// A copy of a slot of the pending update, taken under its lock.
template <typename T>
std::optional<T> copy_of(std::mutex& m, const std::optional<T>& slot) {
    std::lock_guard l(m);
    return slot;
}

}  // namespace orv::updater::detail
