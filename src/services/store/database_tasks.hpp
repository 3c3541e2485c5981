// Units of database work for async callers: each runs one `Database` operation once on the blocking pool,
// holding a counted reference to the database while it runs, and hands the result back unchanged.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "services/store/database.hpp"

namespace orv::database {

// Runs `f()` on the blocking pool and resumes the awaiting task on its own executor with the value. The value
// travels in the completion itself, so no coroutine frame has to keep it alive across threads.
template <typename R, typename F>
rt::Task<R> on_blocking_pool(F f) {
    namespace asio = rt::asio;
    auto& pool = rt::Runtime::global().blocking_pool();
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&pool, f = std::move(f)](auto handler) mutable {
            asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
                R result = f();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

// Runs `f(db)` once on the blocking pool, holding a counted reference to the database until it returns.
template <typename F>
rt::Task<std::invoke_result_t<F&, Database&>> run_blocking(std::shared_ptr<Database> db, F f) {
    using R = std::invoke_result_t<F&, Database&>;
    return on_blocking_pool<R>([db = std::move(db), f = std::move(f)]() mutable {
        auto held = std::move(db);
        return f(*held);
    });
}

rt::Task<Result<std::map<std::string, std::string>>> user_settings_unit(std::shared_ptr<Database> db);
rt::Task<Result<bool>> coverage_clean_unit(std::shared_ptr<Database> db);
rt::Task<Status> coverage_recovery_unit(std::shared_ptr<Database> db, std::vector<json::Value> actions,
                                        std::string expected_epoch);
rt::Task<Result<std::vector<OpencodeWorkspace>>> workspace_list_unit(std::shared_ptr<Database> db);
rt::Task<Result<MeshHostExtras>> mesh_host_keys_unit(std::shared_ptr<Database> db, std::string owner);

enum class WorkspaceRename { Renamed, NotFound };
// Looks the workspace up and renames it; an unknown id gives NotFound without running the UPDATE. The
// error is the database's text (the workspace service shows it as its database error).
rt::Task<Result<WorkspaceRename>> workspace_rename_unit(std::shared_ptr<Database> db, std::string id,
                                                        std::string label);

}  // namespace orv::database
