// Local port forwards (-L) over live SSH sessions: a loopback listener per forward, a relay per accepted
// connection (forward_relay.hpp). Forwards are not persisted; the table is empty at every start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/forward/forward_relay.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

// One forward as listed: keys in this order.
struct PortForward {
    std::string id;
    std::string ssh_id;
    std::string forward_type = "local";
    std::uint16_t local_port = 0;
    std::string remote_host;
    std::uint16_t remote_port = 0;
    std::string status;  // "active", "error", "disconnected", "stopped"

    json::Ordered to_ordered() const;
    json::Value to_value() const;
    bool operator==(const PortForward&) const = default;
};

// The running part of a forward: its token and a way to wait for its listener's end.
struct ForwardTask {
    rt::CancelToken cancel;
    std::shared_ptr<rt::Watch<bool>> listener_ended;  // true once the listener task finished
};

struct ForwardEntry {
    PortForward info;
    std::uint64_t generation = 0;
    std::optional<ForwardTask> task;
};

struct ForwardTable {
    rt::AsyncRwLock lock;
    std::map<std::string, ForwardEntry> map;
};

inline constexpr std::string_view kRemoteForwardRefused = "Remote port forwarding (-R) is not supported yet";

class PortForwardService {
public:
    explicit PortForwardService(std::shared_ptr<SshService> ssh, RelayTimings timings = {},
                                std::chrono::milliseconds stop_wait = std::chrono::seconds(3));

    // The effective local port, or the error text.
    rt::Task<Result<std::uint16_t>> start_local(std::string id, std::string ssh_id, std::uint16_t local_port,
                                                std::string remote_host, std::uint16_t remote_port);
    rt::Task<Result<std::uint16_t>> start_remote(std::string id, std::string ssh_id, std::uint16_t remote_port,
                                                 std::string local_host, std::uint16_t local_port);
    rt::Task<void> stop(std::string id);
    rt::Task<void> remove(std::string id);
    rt::Task<std::optional<PortForward>> get(std::string id);
    rt::Task<std::vector<PortForward>> list();
    // Marks the session's forwards "disconnected" and stops their listeners; the number changed.
    rt::Task<std::size_t> disconnect_session(std::string ssh_id);
    // Empties the table and stops every listener; the number of entries it held.
    rt::Task<std::size_t> stop_all();

    const std::shared_ptr<ForwardTable>& table() const { return forwards_; }

private:
    // Cancels, then waits for the listener at most the stop wait.
    rt::Task<void> stop_forward_task(ForwardTask task);
    rt::Task<void> stop_tasks(std::vector<ForwardTask> tasks);

    std::shared_ptr<ForwardTable> forwards_ = std::make_shared<ForwardTable>();
    std::shared_ptr<SshService> ssh_;
    std::atomic<std::uint64_t> next_generation_{1};
    RelayTimings timings_;
    std::chrono::milliseconds stop_wait_;
};

}  // namespace orv
