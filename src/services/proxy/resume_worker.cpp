#include "services/proxy/resume_worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "filelog/log.hpp"
#include "platform/power_resume.hpp"
#include "services/proxy/proxy_egress.hpp"

namespace orv::resume_worker {

namespace {
using namespace boost::asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "orvantix_terminal::services::proxy_egress";
}  // namespace

rt::Task<void> worker(std::shared_ptr<SshEgress> egress) {
    // Woken from the subscription's thread; one pending wake-up stands for any number of signals.
    auto notifier = std::make_shared<rt::Watch<std::uint64_t>>(0);
    auto address = egress->timings().resume_bus_address;
    auto subscribe = [address, notifier] {
        return platform::subscribe_resume(address, [notifier] { notifier->set(notifier->get() + 1); });
    };
    auto registered = co_await rt::spawn_blocking(std::move(subscribe));
    if (!registered) {
        log::at(log::Level::Warn, kTarget,
                "[VPN] Windows resume notification unavailable, using wall clock fallback error:{}",
                registered.error());
        co_return;
    }
    auto subscription = std::move(*registered);
    log::at(log::Level::Info, kTarget, "[VPN] resume notification subscribed host:{}", egress->params().host);
    std::uint64_t seen = 0;
    for (;;) {
        auto which = co_await rt::on_strand(egress->cancel().cancelled() || notifier->changed(seen));
        if (which.index() == 0 || egress->cancel().is_cancelled()) break;
        seen = notifier->version();
        co_await proxy_egress::request_resume_recovery(egress, "windows_resume");
    }
    auto unsubscribe = [held = std::move(subscription)]() mutable { held.reset(); };
    co_await rt::spawn_blocking(std::move(unsubscribe));
}

}  // namespace orv::resume_worker
