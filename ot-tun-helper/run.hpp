// The helper's one long run: watchers, the engine with its start-up window, the ready file and the bypass
// refresh, until the engine ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>

#include "cli.hpp"
#include "parent_watch.hpp"
#include "result.hpp"

namespace ottun {

inline constexpr std::chrono::milliseconds kStartupWindow{1500};

boost::asio::awaitable<Status> run_helper(HelperConfig config, boost::asio::thread_pool& blocking,
                                          WatchTimings timings = {});

}  // namespace ottun
