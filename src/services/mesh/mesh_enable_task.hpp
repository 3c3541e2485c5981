// The last steps of an enable, run as a task of their own so that they finish, or roll back, even when the
// enable's caller has gone away: the staged cancellation is committed, the state becomes Running and the
// answer goes back; on any failure the cancellation is queued again, the daemon disabled and the mesh failed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"

namespace orv::mesh_service {

// The one-shot answer of the completion and whether the enable still waits for it.
class EnableReply {
public:
    bool receiver_closed() {
        std::lock_guard l(m_);
        return closed_;
    }
    // False when the receiver has gone away; the value is then dropped.
    bool send(MeshResult<MeshStatusView> value);
    // The enable no longer waits (its caller went away).
    void close_receiver();
    // The sender is gone without an answer.
    void drop_sender() { done_.cancel(); }
    // Waits for the answer or the sender's end; none when there was no answer.
    rt::Task<std::optional<MeshResult<MeshStatusView>>> receive();
    const rt::CancelToken& done() const { return done_; }

private:
    std::mutex m_;
    bool closed_ = false;
    std::optional<MeshResult<MeshStatusView>> value_;
    rt::CancelToken done_;
};

struct EnableHandoff {
    std::string account;
    std::uint64_t generation = 0;
    std::optional<mesh_ssh::PendingCancellation> staged;
    std::string tailnet_ip;
    std::optional<std::string> dns_name;
    std::optional<std::string> node_id;
    std::optional<std::uint32_t> sidecar_pid;
    rt::AsyncMutex::Guard guard;
    std::shared_ptr<MeshService> mesh;
    std::shared_ptr<EnableReply> reply;
};

rt::Task<void> mesh_enable_task(EnableHandoff h);

}  // namespace orv::mesh_service
