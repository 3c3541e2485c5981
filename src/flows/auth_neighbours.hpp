// The account code's calls into neighbouring services that sign-in and logout drive. A service that does not
// offer an operation yet is skipped: the calls below find the operation by its name at compile time, so each
// starts to run as soon as its service provides it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::auth_neighbours {

// Runs `call(service)` when the service exists and offers the call: a plain call, or an awaited task.
template <typename S, typename Call>
rt::Task<void> run_if_offered(std::shared_ptr<S> service, Call call) {
    if constexpr (std::is_invocable_v<Call, S&>) {
        if (!service) co_return;
        using R = std::invoke_result_t<Call, S&>;
        if constexpr (std::is_void_v<R>) {
            call(*service);
        } else {
            co_await call(*service);
        }
    }
    co_return;
}

// The same for blocking work: runs on the blocking pool and waits for it.
template <typename S, typename Call>
rt::Task<void> run_blocking_if_offered(std::shared_ptr<S> service, Call call) {
    if constexpr (std::is_invocable_v<Call, S&>) {
        if (!service) co_return;
        auto work = [service, call]() mutable { (void)call(*service); };
        co_await rt::spawn_blocking(std::move(work));
    }
    co_return;
}

// A blocking call whose Status the caller looks at; success when the service does not offer it.
template <typename S, typename Call>
rt::Task<Status> status_blocking_if_offered(std::shared_ptr<S> service, Call call) {
    if constexpr (std::is_invocable_v<Call, S&>) {
        if (!service) co_return Status{};
        auto work = [service, call]() mutable -> Status { return call(*service); };
        auto result = co_await rt::spawn_blocking(std::move(work));
        co_return result;
    } else {
        co_return Status{};
    }
}

// Forgets the per-account directory (Paths::clear_user) when Paths offers it.
template <typename P>
void clear_user(P& paths) {
    if constexpr (requires { paths.clear_user(); }) paths.clear_user();
}

}  // namespace orv::auth_neighbours
