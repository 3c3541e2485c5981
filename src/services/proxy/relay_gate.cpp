#include "services/proxy/relay_gate.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>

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

// Relays that were ended to make room still hold their sockets until their connection has wound down (a
// moment later): beyond the cap, at most an eighth of it more may be held by them, so that a burst of new
// relays cannot outrun the descriptors the cap keeps.
std::size_t winding_room(std::size_t cap) { return cap / 8 + 1; }
}  // namespace

RelayLimits relay_limits_from_env() {
    RelayLimits l;
    if (auto n = positive_from_env("ORVTERMINAL_TEST_PROXY_MAX_RELAYS")) l.max_total = *n;
    if (auto n = positive_from_env("ORVTERMINAL_TEST_PROXY_MAX_RELAYS_PER_SOURCE")) l.max_per_source = *n;
    return l;
}

std::size_t relay_cap_for(std::size_t descriptors, std::size_t pending_starts) {
    const std::size_t reserve = std::max(kLeastReserve, descriptors / 4) + pending_starts;
    const std::size_t usable = descriptors > reserve ? descriptors - reserve : 0;
    return std::clamp(usable / kDescriptorsPerRelay, kLeastRelays, kMostRelays);
}

RelaySlot::RelaySlot() : moved_(std::make_shared<LastMoved>()) {}

RelaySlot::RelaySlot(std::shared_ptr<RelayGate> gate, std::list<RelayPlace>::iterator place,
                     std::shared_ptr<LastMoved> moved)
    : gate_(std::move(gate)), place_(place), moved_(std::move(moved)) {}

RelaySlot::~RelaySlot() { release(); }

RelaySlot::RelaySlot(RelaySlot&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), place_(other.place_), moved_(other.moved_) {}

RelaySlot& RelaySlot::operator=(RelaySlot&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        place_ = other.place_;
        moved_ = other.moved_;
    }
    return *this;
}

void RelaySlot::release() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->release(place_);
}

std::shared_ptr<RelayGate> RelayGate::create(RelayLimits limits, std::size_t pending_starts) {
    if (limits.max_total == 0) limits.max_total = relay_cap_for(descriptor_limit(), pending_starts);
    if (limits.max_per_source == 0) limits.max_per_source = std::max<std::size_t>(1, limits.max_total / 2);
    return std::shared_ptr<RelayGate>(new RelayGate(limits));
}

Result<RelaySlot> RelayGate::acquire(const asio::ip::address& peer, rt::CancelToken end) {
    const auto source = StartupGate::source_of(peer);
    const bool local = StartupGate::this_machine(peer);
    auto moved = std::make_shared<LastMoved>();
    std::optional<rt::CancelToken> give_way;
    std::list<RelayPlace>::iterator place;
    {
        std::lock_guard l(m_);
        // This machine's share is the whole cap.
        const bool source_full = !local && held_locked(source) >= limits_.max_per_source;
        if (source_full || places_.size() - ending_ >= limits_.max_total) {
            if (!full_logged_)
                log::at(log::Level::Warn, kTarget,
                        "[VPN] proxy has {} relays open, {} of {}; each new one ends another: one of its own address "
                        "at that address's share, else one of the other address holding the most, first one that "
                        "never moved a byte; this machine's relays only for its own",
                        places_.size() - ending_, held_locked(source), source.to_string());
            full_logged_ = true;
            RelayPlace* victim = nullptr;
            if (places_.size() < limits_.max_total + winding_room(limits_.max_total))
                victim = victim_locked(source, source_full, local);
            if (victim == nullptr)
                return fail(
                    fmt::format("relay refused: {} relays are open or winding down, the most at once", places_.size()));
            victim->ending = true;
            ++ending_;
            if (auto it = per_source_.find(victim->source); it != per_source_.end() && --it->second == 0)
                per_source_.erase(it);
            give_way = victim->end;
        }
        place = places_.insert(places_.end(), RelayPlace{source, moved, std::move(end), false});
        ++per_source_[source];
    }
    // Outside the lock: ending a connection runs its cancellation's callbacks here.
    if (give_way) give_way->cancel();
    return RelaySlot(shared_from_this(), place, std::move(moved));
}

std::size_t RelayGate::held_locked(const asio::ip::address& source) const {
    auto it = per_source_.find(source);
    return it == per_source_.end() ? 0 : it->second;
}

RelayPlace* RelayGate::giving_way_locked(const asio::ip::address& source) {
    RelayPlace* quietest = nullptr;
    // The list is in the order the relays were opened.
    for (auto& p : places_) {
        if (p.ending || p.source != source) continue;
        if (!p.moved->ever()) return &p;
        if (quietest == nullptr || p.moved->at() < quietest->moved->at()) quietest = &p;
    }
    return quietest;
}

RelayPlace* RelayGate::victim_locked(const asio::ip::address& source, bool source_full, bool local) {
    if (source_full) return giving_way_locked(source);
    // The other address holding the most; this machine's only for a relay of its own, and then last.
    const asio::ip::address* most = nullptr;
    for (const auto& [address, held] : per_source_)
        if (!StartupGate::this_machine(address) && (most == nullptr || held > held_locked(*most))) most = &address;
    if (most != nullptr) return giving_way_locked(*most);
    return local ? giving_way_locked(source) : nullptr;
}

void RelayGate::release(std::list<RelayPlace>::iterator place) {
    std::lock_guard l(m_);
    if (place->ending) {
        --ending_;
    } else if (auto it = per_source_.find(place->source); it != per_source_.end() && --it->second == 0) {
        per_source_.erase(it);
    }
    places_.erase(place);
    if (places_.size() - ending_ < limits_.max_total / 2) full_logged_ = false;
}

std::size_t RelayGate::live() const {
    std::lock_guard l(m_);
    return places_.size();
}

}  // namespace orv::proxy_server
