#include "run.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>

#include "bypass_refresh/refresh.hpp"
#include "engine/engine.hpp"
#include "log.hpp"
#include "stop_token.hpp"
#include "user_file.hpp"

namespace ottun {

namespace asio = boost::asio;

namespace {

// The engine on a thread of its own; `done` is cancelled once its result is in.
struct EngineRun {
    StopToken done;
    std::shared_ptr<Result<std::size_t>> result = std::make_shared<Result<std::size_t>>(std::size_t{0});

    void start(const HelperConfig& config, const StopToken& token) {
        auto run = [settings = config.engine, mtu = config.mtu, token, done = done, result = result] {
            *result = engine::run_engine(settings, mtu, token);
            done.cancel();
        };
        std::thread(std::move(run)).detach();
    }
};

std::string dns_addr_text(const IpAddress& ip) { return ip_text(ip); }

}  // namespace

asio::awaitable<Status> run_helper(HelperConfig config, asio::thread_pool& blocking, WatchTimings timings) {
    StopToken token;
    auto executor = co_await asio::this_coro::executor;
    spawn_watchers(executor, token, config.parent_pid, config.stop_file, timings);
    OTTUN_LOG(Info, log::kMain,
              "[ot-tun-helper] starting proxy:{} parent_pid:{} bypass:{} dns:{} dns_addr:{} mtu:{} max_sessions:{}",
              mask_proxy_url(config.proxy), config.parent_pid, config.bypass.size(), config.dns,
              dns_addr_text(config.dns_addr), config.mtu, config.max_sessions);
    if (config.stop_file && !stop_file_present(*config.stop_file)) {
        OTTUN_LOG(Info, log::kMain, "[ot-tun-helper] stop-file already gone at startup — not starting");
        co_return Status{};
    }
    EngineRun engine;
    engine.start(config, token);
    bool ended = co_await sleep_or_stopped(engine.done, kStartupWindow);
    if (ended) {
        if (!*engine.result) {
            co_return fail(std::string(engine::kEngineName) + " exited during startup: " + engine.result->error());
        }
        co_return Status{};
    }
    if (config.ready_file) {
        if (auto st = write_user_file(*config.ready_file, std::to_string(::getpid())); !st) {
            OTTUN_LOG(Error, log::kMain, "[ot-tun-helper] ready-file write failed ({}), aborting", st.error());
            token.cancel();
        }
    }
    // The refresh stops with the helper's token, or once the engine has ended on its own; either way the
    // routes it wrote itself leave with the tunnel (the watchdog bounds this wait after a stop request).
    StopToken refresh_stop;
    auto forward = [refresh_stop] { refresh_stop.cancel(); };
    token.on_cancel(forward);
    auto refresh_done = bypass_refresh_spawn(blocking.get_executor(), config.bypass, refresh_stop);
    co_await wait_stopped(engine.done);
    refresh_stop.cancel();
    co_await wait_stopped(refresh_done);
    if (!*engine.result) co_return fail(std::string(engine::kEngineName) + ": " + engine.result->error());
    OTTUN_LOG(Info, log::kMain, "[ot-tun-helper] stopped cleanly (sessions:{})", **engine.result);
    co_return Status{};
}

}  // namespace ottun
