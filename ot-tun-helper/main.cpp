// The tunnel helper: started elevated by the main program for the VPN mode; carries the machine's TCP through
// a TUN device to the main program's loopback SOCKS5 proxy until its stop file goes, its parent ends or it is
// interrupted.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "log.hpp"
#include "run.hpp"
#include "user_file.hpp"

namespace asio = boost::asio;

namespace {

void set_up_logging(const ottun::Cli& cli) {
    if (const char* filter = std::getenv("OT_TUN_LOG")) ottun::log::set_filter(filter);
    if (!cli.log_file) return;
    auto fd = ottun::open_user_file(*cli.log_file);
    if (!fd) {
        std::fprintf(stderr, "[ot-tun-helper] cannot open --log-file %s: %s\n", cli.log_file->c_str(),
                     fd.error().c_str());
        return;
    }
    ottun::log::set_output_fd(*fd);
}

std::optional<std::string> proxy_auth_from_environment() {
    const char* value = std::getenv(ottun::kProxyAuthVariable);
    if (!value) return std::nullopt;
    std::string auth = value;
    ::unsetenv(ottun::kProxyAuthVariable);  // children (ip, resolvectl) never see it
    return auth;
}

ottun::Status run(const ottun::Cli& cli) {
    auto config = ottun::build_config(cli, proxy_auth_from_environment());
    if (!config) return ottun::fail(config.error());
    unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(workers));
    asio::thread_pool blocking(2);
    auto future = asio::co_spawn(ioc, ottun::run_helper(std::move(*config), blocking), asio::use_future);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    auto guard = asio::make_work_guard(ioc);
    std::thread waiter([&] {
        future.wait();
        guard.reset();
        ioc.stop();
    });
    ioc.run();
    waiter.join();
    for (auto& t : threads) t.join();
    blocking.stop();
    blocking.join();
    return future.get();
}

}  // namespace

int main(int argc, char** argv) {
    if (ottun::is_probe(argc, argv)) {
        std::fputs(ottun::kProbeLine, stdout);
        return 0;
    }
    auto parsed = ottun::parse_command_line(argc, argv);
    if (!parsed.cli) return parsed.exit_code;
    set_up_logging(*parsed.cli);
    auto outcome = run(*parsed.cli);
    if (!outcome) {
        OTTUN_LOG(Error, ottun::log::kMain, "[ot-tun-helper] fatal: {}", outcome.error());
        std::_Exit(1);
    }
    return 0;
}
