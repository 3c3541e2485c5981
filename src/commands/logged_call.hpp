// The "log the start, make the call, warn on failure, log ok" shape of the command handlers, for a
// synchronous call and for an awaited task.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"
#include "filelog/log.hpp"

namespace orv::commands {

// The log lines around one call; an empty line is not written.
struct CallLines {
    std::string start;   // info, before the call
    std::string failed;  // warn on failure, followed by " error:<text>"
    std::string ok;      // info, after a successful call (or after a call that returns nothing)
};

namespace detail {

inline void log_line(std::string_view target, const std::string& line) {
    if (!line.empty()) log::at(log::Level::Info, target, "{}", line);
}

template <typename R>
void log_outcome(std::string_view target, const CallLines& lines, const R& r) {
    if (!r) {
        if (!lines.failed.empty()) log::at(log::Level::Warn, target, "{} error:{}", lines.failed, r.error());
    } else {
        log_line(target, lines.ok);
    }
}

}  // namespace detail

// Logs the start line, runs `call` (a Status or a Result), warns with the error on failure and logs the ok
// line on success; the call's outcome is returned as it is.
template <typename Call>
auto logged_call(std::string_view target, const CallLines& lines, Call&& call) {
    detail::log_line(target, lines.start);
    auto r = std::forward<Call>(call)();
    detail::log_outcome(target, lines, r);
    return r;
}

// The same around a task (a Status, a Result, or nothing, which counts as success). The task has not run
// yet when it is passed in, so the start line still comes first.
template <typename T>
rt::Task<T> logged_await(std::string_view target, CallLines lines, rt::Task<T> task) {
    detail::log_line(target, lines.start);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        detail::log_line(target, lines.ok);
    } else {
        auto r = co_await std::move(task);
        detail::log_outcome(target, lines, r);
        co_return r;
    }
}

}  // namespace orv::commands
