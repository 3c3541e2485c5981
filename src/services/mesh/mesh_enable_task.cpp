#include "services/mesh/mesh_enable_task.hpp"

#include "filelog/log.hpp"
#include "services/mesh/enrollment_lock.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"

namespace orv::mesh_service {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";
using Cancellation = mesh_ssh::Cancellation;
using Pending = mesh_ssh::PendingCancellation;

// Removes the staged cancellation from the outbox, unless the enable's caller has already gone away.
rt::Task<MeshResult<void>> commit(std::shared_ptr<EnableReply> reply, std::optional<Pending> staged) {
    auto held = std::make_shared<std::optional<Pending>>(std::move(staged));
    auto job = [reply, held]() -> MeshResult<void> {
        if (reply->receiver_closed()) return std::unexpected(MeshError::io("Mesh enable canceled before completion"));
        if (!*held) return {};
        auto pending = std::move(**held);
        held->reset();
        if (auto done = mesh_ssh::enrollment_outbox::finish_acknowledged(std::move(pending)); !done)
            return std::unexpected(MeshError::io(done.error()));
        return {};
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// The committed cancellation goes back into the outbox, so a later drain withdraws the approved request.
rt::Task<void> queue_again(std::shared_ptr<MeshService> mesh, Cancellation copy) {
    auto outbox = mesh->paths()->data_dir() / mesh_ssh::enrollment_outbox::kOutboxFolder;
    auto guard = co_await enrollment_lock().read();
    auto job = [outbox, copy] { return mesh_ssh::enrollment_outbox::enqueue(outbox, copy); };
    auto queued = co_await rt::spawn_blocking(std::move(job));
    if (!queued)
        log::at(log::Level::Error, kTarget, "[Mesh] Cannot restore cancellation after interrupted completion error:{}",
                queued.error());
}

rt::Task<void> roll_back(EnableHandoff& h, bool committed, const std::optional<Cancellation>& copy,
                         const MeshError& e) {
    if (committed && copy) co_await queue_again(h.mesh, *copy);
    if (check_account_binding(*h.mesh, h.account, h.generation) && records_sidecar(*h.mesh, h.sidecar_pid)) {
        h.mesh->ssh_server()->set_authorized_pubkeys({});
        (void)co_await disable_locked(h.mesh);
        co_await mark_failed(h.mesh, "Mesh completion failed: " + e.display());
    }
    log::at(log::Level::Warn, kTarget, "[Mesh] Mesh completion rolled back error:{}", e.display());
    (void)h.reply->send(std::unexpected(e));
}

// Running is set only while the caller still waits and the mesh is still this enable's, Starting.
MeshResult<void> set_running(EnableHandoff& h) {
    std::lock_guard l(h.mesh->inner_lock());
    auto& in = h.mesh->inner();
    if (h.reply->receiver_closed() || in.sidecar_pid != h.sidecar_pid || in.state.kind != MeshState::Kind::Starting)
        return std::unexpected(MeshError::registration("Mesh enable canceled during completion"));
    in.state = MeshState::running(h.tailnet_ip, h.dns_name, h.node_id);
    return {};
}

rt::Task<MeshResult<void>> complete(EnableHandoff& h, bool& committed) {
    if (auto bound = check_account_binding(*h.mesh, h.account, h.generation); !bound)
        co_return std::unexpected(bound.error());
    if (!records_sidecar(*h.mesh, h.sidecar_pid) || h.mesh->state().kind != MeshState::Kind::Starting)
        co_return std::unexpected(MeshError::of(MeshError::Kind::AccountChanged));
    if (auto done = co_await commit(h.reply, std::move(h.staged)); !done) co_return done;
    committed = true;
    if (auto bound = check_account_binding(*h.mesh, h.account, h.generation); !bound)
        co_return std::unexpected(bound.error());
    if (auto running = set_running(h); !running) co_return running;
    auto view = co_await h.mesh->status();
    if (h.reply->receiver_closed()) co_return std::unexpected(MeshError::registration("Mesh enable caller canceled"));
    if (!h.reply->send(std::move(view)))
        co_return std::unexpected(MeshError::registration("Mesh enable caller canceled at completion"));
    co_return MeshResult<void>{};
}

}  // namespace

bool EnableReply::send(MeshResult<MeshStatusView> value) {
    std::lock_guard l(m_);
    if (closed_ || value_) return false;
    value_ = std::move(value);
    done_.cancel();
    return true;
}

void EnableReply::close_receiver() {
    {
        std::lock_guard l(m_);
        closed_ = true;
    }
    done_.cancel();
}

rt::Task<std::optional<MeshResult<MeshStatusView>>> EnableReply::receive() {
    co_await done_.cancelled();
    std::lock_guard l(m_);
    if (closed_) co_return std::nullopt;
    co_return value_;
}

rt::Task<void> mesh_enable_task(EnableHandoff h) {
    std::optional<Cancellation> copy;
    if (h.staged) copy = h.staged->cancellation();
    bool committed = false;
    auto done = co_await complete(h, committed);
    if (!done) co_await roll_back(h, committed, copy, done.error());
    h.guard.release();
    h.reply->drop_sender();
}

}  // namespace orv::mesh_service
