#include "engine/engine.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bypass_refresh/routes.hpp"
#include "engine/stack.hpp"
#include "engine/system_setup.hpp"
#include "log.hpp"

namespace ottun::engine {

namespace asio = boost::asio;

namespace {

struct TunGuard {
    TunDevice tun;
    ~TunGuard() {
        if (tun.fd >= 0) ::close(tun.fd);
        set_tunnel_if_index(0);
    }
};

}  // namespace

Result<std::size_t> run_engine(const EngineSettings& settings, std::uint16_t mtu, const StopToken& token) {
    if (token.cancelled()) return std::size_t{0};
    auto opened = open_tun();
    if (!opened) return fail(opened.error());
    TunGuard guard{*opened};
    set_tunnel_if_index(guard.tun.index);
    OTTUN_LOG(Info, log::kEngine, "[ottun] device {} index:{} address:{}", guard.tun.name, guard.tun.index,
              kTunAddress.text());
    if (settings.ipv6) OTTUN_LOG(Warn, log::kEngine, "[ottun] IPv6 is not carried by this engine; IPv4 only");
    auto setup = SystemSetup::apply(guard.tun, settings, mtu);
    if (!setup) return fail(setup.error());

    // Shared with the cancel callback, which may still be on its way when the run ends: a handler posted to an
    // io_context that no longer runs is destroyed with it, never called.
    auto ioc = std::make_shared<asio::io_context>(1);
    Stack stack(*ioc, guard.tun.fd, settings);
    if (auto st = stack.start(); !st) return fail(st.error());
    Stack* target = &stack;
    auto stop = [ioc, target] { asio::post(*ioc, [target] { target->stop(); }); };
    auto id = token.on_cancel(stop);
    ioc->run();
    token.forget(id);
    stack.stop();
    (*setup)->undo();
    if (!stack.failure().empty()) return fail(stack.failure());
    return stack.sessions_total();
}

}  // namespace ottun::engine
