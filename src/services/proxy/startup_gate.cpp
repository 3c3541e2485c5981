#include "services/proxy/startup_gate.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

#include "filelog/log.hpp"

namespace orv::proxy_server {

namespace {
namespace asio = boost::asio;
constexpr std::string_view kTarget = "orvantix_terminal::services::proxy_server";
}  // namespace

PendingStart::PendingStart(std::shared_ptr<StartupGate> gate, int fd, asio::ip::address source,
                           std::chrono::steady_clock::time_point due)
    : gate_(std::move(gate)), source_(std::move(source)), due_(due), fd_(fd) {}

PendingStart::~PendingStart() { done(); }

void PendingStart::done() { gate_->finish(*this); }

PendingStart::Cut PendingStart::cut() const {
    std::lock_guard l(gate_->m_);
    return cut_;
}

std::string PendingStart::cut_text() const {
    switch (cut()) {
        case Cut::Deadline:
            return fmt::format("no target named within {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(gate_->limits().deadline).count());
        case Cut::Evicted:
            return fmt::format("cut for a newer client: {} clients had not named a target",
                               gate_->limits().max_pending);
        case Cut::None:
            break;
    }
    return {};
}

std::shared_ptr<StartupGate> StartupGate::create(StartupLimits limits) {
    limits.max_pending = std::max<std::size_t>(limits.max_pending, 1);
    return std::shared_ptr<StartupGate>(new StartupGate(limits));
}

asio::ip::address StartupGate::source_of(const asio::ip::address& peer) {
    if (peer.is_v4()) return peer;
    auto v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

bool StartupGate::this_machine(const asio::ip::address& peer) {
    const auto source = source_of(peer);
    if (source.is_v4()) return source.to_v4() == asio::ip::address_v4::loopback();
    // ::1's /64 is ::, which no other client comes from.
    return source.to_v6().is_unspecified() || source.to_v6().is_loopback();
}

std::shared_ptr<PendingStart> StartupGate::admit(int fd, const asio::ip::address& peer, const rt::Executor& ex) {
    const auto due = std::chrono::steady_clock::now() + limits_.deadline;
    auto start = std::make_shared<PendingStart>(shared_from_this(), fd, source_of(peer), due);
    {
        std::lock_guard l(m_);
        if (order_.size() >= limits_.max_pending) {
            if (!full_logged_)
                log::at(log::Level::Warn, kTarget,
                        "[VPN] proxy holds {} clients that have not named a target; cutting the oldest of the "
                        "busiest source for each new one",
                        order_.size());
            full_logged_ = true;
            if (auto* victim = victim_locked()) cut_locked(*victim, PendingStart::Cut::Evicted);
        } else if (order_.size() < limits_.max_pending / 2) {
            full_logged_ = false;
        }
        start->pos_ = order_.insert(order_.end(), start.get());
        start->listed_ = true;
        per_source_[start->source_] += 1;
        arm_locked(ex);
    }
    return start;
}

void StartupGate::arm_locked(const rt::Executor& ex) {
    if (sweep_armed_ || order_.empty()) return;
    if (!sweep_timer_) sweep_timer_.emplace(ex);
    sweep_armed_ = true;
    sweep_timer_->expires_at(order_.front()->due_);
    std::weak_ptr<StartupGate> weak = weak_from_this();
    sweep_timer_->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto gate = weak.lock()) gate->sweep();
    });
}

void StartupGate::sweep() {
    std::lock_guard l(m_);
    sweep_armed_ = false;
    const auto now = std::chrono::steady_clock::now();
    while (!order_.empty() && order_.front()->due_ <= now) cut_locked(*order_.front(), PendingStart::Cut::Deadline);
    if (!order_.empty()) arm_locked(sweep_timer_->get_executor());
}

std::size_t StartupGate::pending() const {
    std::lock_guard l(m_);
    return order_.size();
}

void StartupGate::finish(PendingStart& p) {
    std::lock_guard l(m_);
    unlist(p);
    // The socket may close after this: a later cut must not reach a descriptor that is reused by then.
    p.fd_ = -1;
}

void StartupGate::unlist(PendingStart& p) {
    if (!p.listed_) return;
    order_.erase(p.pos_);
    p.listed_ = false;
    auto it = per_source_.find(p.source_);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

void StartupGate::cut_locked(PendingStart& p, PendingStart::Cut why) {
    unlist(p);
    p.cut_ = why;
    // Ends every wait of the connection's handler; its task then closes the socket.
    if (p.fd_ >= 0) ::shutdown(p.fd_, SHUT_RDWR);
    p.fd_ = -1;
}

// The oldest start of the source with the most starts.
PendingStart* StartupGate::victim_locked() {
    auto busiest = std::max_element(per_source_.begin(), per_source_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    if (busiest == per_source_.end()) return nullptr;
    for (auto* p : order_)
        if (p->source_ == busiest->first) return p;
    return nullptr;
}

}  // namespace orv::proxy_server
