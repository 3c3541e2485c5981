// The local proxy's open relays (clients that have named a target, from the opening of their upstream to its
// end): at most so many at once in all and per client address, so that a flood of relays to a server that
// never answers costs only its own clients their relays and never the descriptors that terminals, SSH
// sessions and the program's other ports need. A relay that moves no byte in either direction for the idle
// limit is closed.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "core/result.hpp"

namespace orv::proxy_server {

// A relay that moves nothing either way for this long is closed.
inline constexpr std::chrono::milliseconds kRelayIdleLimit{300'000};
// The most relays at once, however many descriptors the program may have.
inline constexpr std::size_t kMostRelays = 4096;
// What one relay may hold at most: the two sockets, an event descriptor and a pipe for each direction.
inline constexpr std::size_t kDescriptorsPerRelay = 8;

struct RelayLimits {
    // 0: from the program's descriptor limit (`relay_cap_for`).
    std::size_t max_total = 0;
    // 0: half the total.
    std::size_t max_per_source = 0;
    std::chrono::milliseconds idle = kRelayIdleLimit;
};

// The product's limits, or those a test sets in ORVTERMINAL_TEST_PROXY_MAX_RELAYS,
// ORVTERMINAL_TEST_PROXY_MAX_RELAYS_PER_SOURCE and ORVTERMINAL_TEST_PROXY_IDLE_MS.
RelayLimits relay_limits_from_env();

// The relays that fit a descriptor limit of `descriptors` beside `pending_starts` clients still naming their
// target, keeping a quarter of the limit (at least 1,024) for the rest of the program: between 16 and
// `kMostRelays`.
std::size_t relay_cap_for(std::size_t descriptors, std::size_t pending_starts);

class RelayGate;

// One relay's place, given back when it goes.
class RelaySlot {
public:
    RelaySlot() = default;  // no gate: nothing counted
    RelaySlot(std::shared_ptr<RelayGate> gate, boost::asio::ip::address source);
    ~RelaySlot();
    RelaySlot(RelaySlot&& other) noexcept;
    RelaySlot& operator=(RelaySlot&& other) noexcept;
    RelaySlot(const RelaySlot&) = delete;
    RelaySlot& operator=(const RelaySlot&) = delete;

private:
    void release();
    std::shared_ptr<RelayGate> gate_;
    boost::asio::ip::address source_;
};

class RelayGate : public std::enable_shared_from_this<RelayGate> {
public:
    // Zero limits are filled in from the process's descriptor limit.
    static std::shared_ptr<RelayGate> create(RelayLimits limits, std::size_t pending_starts);
    // A place for a relay of a client at `peer` (counted by `StartupGate::source_of`), or why there is none.
    Result<RelaySlot> acquire(const boost::asio::ip::address& peer);
    std::size_t live() const;
    const RelayLimits& limits() const { return limits_; }

private:
    explicit RelayGate(RelayLimits limits) : limits_(limits) {}
    friend class RelaySlot;
    void release(const boost::asio::ip::address& source);

    const RelayLimits limits_;
    mutable std::mutex m_;
    std::size_t live_ = 0;
    std::map<boost::asio::ip::address, std::size_t> per_source_;
    bool full_logged_ = false;
};

}  // namespace orv::proxy_server
