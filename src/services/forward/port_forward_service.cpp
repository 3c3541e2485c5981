#include "services/forward/port_forward_service.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr std::string_view kTarget = "orvantix_terminal::services::port_forward_service";

// A bound, listening loopback acceptor, or the bind text.
Result<std::shared_ptr<tcp::acceptor>> bind_loopback(std::uint16_t port) {
    auto acceptor = std::make_shared<tcp::acceptor>(rt::executor());
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor->open(ep.protocol(), ec);
    // A stopped forward's port must be usable again while its old connections sit in TIME_WAIT; a port that
    // something still listens on stays refused.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("bind 127.0.0.1:{} failed: {}", port, ec.message()));
    return acceptor;
}

rt::Task<void> run_listener(ListenerInputs in, std::shared_ptr<rt::Watch<bool>> ended) {
    co_await accept_loop(std::move(in));
    ended->set(true);
}

}  // namespace

json::Ordered PortForward::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["id"] = id;
    o["ssh_id"] = ssh_id;
    o["forward_type"] = forward_type;
    o["local_port"] = local_port;
    o["remote_host"] = remote_host;
    o["remote_port"] = remote_port;
    o["status"] = status;
    return o;
}

json::Value PortForward::to_value() const { return json::Value(to_ordered()); }

PortForwardService::PortForwardService(std::shared_ptr<SshService> ssh, RelayTimings timings,
                                       std::chrono::milliseconds stop_wait)
    : ssh_(std::move(ssh)), timings_(timings), stop_wait_(stop_wait) {}

rt::Task<void> PortForwardService::stop_forward_task(ForwardTask task) {
    std::vector<ForwardTask> one;
    one.push_back(std::move(task));
    co_await stop_tasks(std::move(one));
}

rt::Task<void> PortForwardService::stop_tasks(std::vector<ForwardTask> tasks) {
    for (const auto& t : tasks) t.cancel.cancel();
    // Every listener gets the same bounded wait, counted from one start, so the waits run side by side.
    const auto deadline = std::chrono::steady_clock::now() + stop_wait_;
    for (auto& t : tasks) {
        if (!t.listener_ended) continue;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= rt::Duration::zero()) break;
        auto ended = t.listener_ended;
        auto done = co_await rt::with_timeout(left, ended->changed(0));
        (void)done;  // a listener that keeps going finishes on its own
    }
}

rt::Task<Result<std::uint16_t>> PortForwardService::start_local(std::string id, std::string ssh_id,
                                                                std::uint16_t local_port, std::string remote_host,
                                                                std::uint16_t remote_port) {
    if (!ssh_->has_live_session(ssh_id))
        co_return fail(fmt::format("SSH session {} is not connected — cannot start port forward", ssh_id));
    auto bound = bind_loopback(local_port);
    if (!bound) co_return fail(bound.error());
    auto acceptor = *bound;
    boost::system::error_code ec;
    auto local = acceptor->local_endpoint(ec);
    if (ec) {
        acceptor->close(ec);
        co_return fail(fmt::format("local_addr failed: {}", ec.message()));
    }
    const std::uint16_t port = local.port();
    log::at(log::Level::Info, kTarget, "[PF] local forward listening fwd_id:{} port:{} remote:{}:{} ssh_id:{}", id,
            port, remote_host, remote_port, ssh_id);
    const std::uint64_t generation = next_generation_.fetch_add(1);
    rt::CancelToken token;
    auto ended = std::make_shared<rt::Watch<bool>>(false);
    ListenerInputs in{acceptor, id, ssh_id, remote_host, remote_port, token, forwards_, ssh_, generation, timings_};
    rt::spawn(run_listener(std::move(in), ended));

    ForwardEntry entry{PortForward{id, ssh_id, "local", port, remote_host, remote_port, "active"}, generation,
                       ForwardTask{token, ended}};
    std::optional<ForwardTask> old;
    {
        auto guard = co_await forwards_->lock.write();
        auto it = forwards_->map.find(id);
        if (it != forwards_->map.end()) {
            old = std::move(it->second.task);
            it->second = std::move(entry);
        } else {
            forwards_->map.emplace(id, std::move(entry));
        }
    }
    if (old) co_await stop_forward_task(std::move(*old));
    co_return port;
}

rt::Task<Result<std::uint16_t>> PortForwardService::start_remote(std::string, std::string, std::uint16_t, std::string,
                                                                 std::uint16_t) {
    co_return fail(std::string(kRemoteForwardRefused));
}

rt::Task<void> PortForwardService::stop(std::string id) {
    std::optional<ForwardTask> task;
    {
        auto guard = co_await forwards_->lock.write();
        auto it = forwards_->map.find(id);
        if (it != forwards_->map.end()) {
            it->second.info.status = "stopped";
            task = std::move(it->second.task);
            it->second.task.reset();
        }
    }
    if (task) co_await stop_forward_task(std::move(*task));
}

rt::Task<void> PortForwardService::remove(std::string id) {
    std::optional<ForwardTask> task;
    {
        auto guard = co_await forwards_->lock.write();
        auto node = forwards_->map.extract(id);
        if (!node.empty()) {
            log::at(log::Level::Info, kTarget, "[PF] removed forward fwd_id:{}", id);
            task = std::move(node.mapped().task);
        }
    }
    if (task) co_await stop_forward_task(std::move(*task));
}

rt::Task<std::optional<PortForward>> PortForwardService::get(std::string id) {
    auto guard = co_await forwards_->lock.read();
    auto it = forwards_->map.find(id);
    if (it == forwards_->map.end()) co_return std::nullopt;
    co_return it->second.info;
}

rt::Task<std::vector<PortForward>> PortForwardService::list() {
    std::vector<PortForward> out;
    auto guard = co_await forwards_->lock.read();
    out.reserve(forwards_->map.size());
    for (const auto& [id, entry] : forwards_->map) out.push_back(entry.info);
    co_return out;
}

rt::Task<std::size_t> PortForwardService::disconnect_session(std::string ssh_id) {
    std::vector<ForwardTask> kept;
    std::size_t count = 0;
    {
        auto guard = co_await forwards_->lock.write();
        for (auto& [id, entry] : forwards_->map) {
            if (entry.info.ssh_id != ssh_id) continue;
            if (entry.task) {
                entry.task->cancel.cancel();
                kept.push_back(std::move(*entry.task));
                entry.task.reset();
                entry.info.status = "disconnected";
                ++count;
            } else if (entry.info.status == "active" || entry.info.status == "error") {
                entry.info.status = "disconnected";
                ++count;
            }
        }
        if (count > 0)
            log::at(log::Level::Info, kTarget, "[PF] disconnected forwards for session count:{} ssh_id:{}", count,
                    ssh_id);
    }
    co_await stop_tasks(std::move(kept));
    co_return count;
}

rt::Task<std::size_t> PortForwardService::stop_all() {
    std::vector<ForwardTask> kept;
    std::size_t count = 0;
    {
        auto guard = co_await forwards_->lock.write();
        // A wait cut short by a time limit: the table is not ours to touch.
        if (!guard) co_return 0;
        for (auto& [id, entry] : forwards_->map) {
            if (entry.task) {
                entry.task->cancel.cancel();
                kept.push_back(std::move(*entry.task));
            }
            log::at(log::Level::Info, kTarget, "[PF] stopped forward by stop_all fwd_id:{}", id);
        }
        count = forwards_->map.size();
        forwards_->map.clear();
    }
    co_await stop_tasks(std::move(kept));
    co_return count;
}

}  // namespace orv
