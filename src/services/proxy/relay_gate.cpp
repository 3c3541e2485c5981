#include "services/proxy/relay_gate.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>

#include "core/env_number.hpp"
#include "filelog/log.hpp"
#include "services/proxy/startup_gate.hpp"

namespace orv::proxy_server {

namespace {
namespace asio = boost::asio;
constexpr std::string_view kTarget = "orvantix_terminal::services::proxy_server";
constexpr std::size_t kLeastRelays = 16;
constexpr std::size_t kLeastReserve = 1024;

std::size_t descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<std::size_t>(lim.rlim_cur);
}
}  // namespace

RelayLimits relay_limits_from_env() {
    RelayLimits l;
    if (auto n = positive_from_env("ORVTERMINAL_TEST_PROXY_MAX_RELAYS")) l.max_total = *n;
    if (auto n = positive_from_env("ORVTERMINAL_TEST_PROXY_MAX_RELAYS_PER_SOURCE")) l.max_per_source = *n;
    if (auto ms = positive_from_env("ORVTERMINAL_TEST_PROXY_IDLE_MS")) l.idle = std::chrono::milliseconds(*ms);
    return l;
}

std::size_t relay_cap_for(std::size_t descriptors, std::size_t pending_starts) {
    const std::size_t reserve = std::max(kLeastReserve, descriptors / 4) + pending_starts;
    const std::size_t usable = descriptors > reserve ? descriptors - reserve : 0;
    return std::clamp(usable / kDescriptorsPerRelay, kLeastRelays, kMostRelays);
}

RelaySlot::RelaySlot(std::shared_ptr<RelayGate> gate, asio::ip::address source)
    : gate_(std::move(gate)), source_(std::move(source)) {}

RelaySlot::~RelaySlot() { release(); }

RelaySlot::RelaySlot(RelaySlot&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), source_(std::move(other.source_)) {}

RelaySlot& RelaySlot::operator=(RelaySlot&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        source_ = std::move(other.source_);
    }
    return *this;
}

void RelaySlot::release() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->release(source_);
}

std::shared_ptr<RelayGate> RelayGate::create(RelayLimits limits, std::size_t pending_starts) {
    if (limits.max_total == 0) limits.max_total = relay_cap_for(descriptor_limit(), pending_starts);
    if (limits.max_per_source == 0) limits.max_per_source = std::max<std::size_t>(1, limits.max_total / 2);
    return std::shared_ptr<RelayGate>(new RelayGate(limits));
}

Result<RelaySlot> RelayGate::acquire(const asio::ip::address& peer) {
    const auto source = StartupGate::source_of(peer);
    std::lock_guard l(m_);
    auto& mine = per_source_[source];
    std::string refused;
    if (live_ >= limits_.max_total)
        refused = fmt::format("relay refused: {} relays are open, the most at once", live_);
    else if (mine >= limits_.max_per_source)
        refused =
            fmt::format("relay refused: {} relays of {} are open, the most for one client", mine, source.to_string());
    if (!refused.empty()) {
        if (mine == 0) per_source_.erase(source);
        if (!full_logged_)
            log::at(log::Level::Warn, kTarget, "[VPN] proxy {}; new relays are refused until some end", refused);
        full_logged_ = true;
        return fail(std::move(refused));
    }
    ++mine;
    ++live_;
    return RelaySlot(shared_from_this(), source);
}

void RelayGate::release(const asio::ip::address& source) {
    std::lock_guard l(m_);
    --live_;
    if (live_ < limits_.max_total / 2) full_logged_ = false;
    auto it = per_source_.find(source);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

std::size_t RelayGate::live() const {
    std::lock_guard l(m_);
    return live_;
}

}  // namespace orv::proxy_server
