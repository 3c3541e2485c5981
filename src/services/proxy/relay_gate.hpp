// The local proxy's open relays (clients that have named a target, from the dial of their upstream to its
// end): at most so many at once in all and per client address, so that a flood of relays costs the program
// no more descriptors than the caps and never those that terminals, SSH sessions and the program's other
// ports need. A relay may stay quiet for as long as it likes while there is room: an SSH shell, a database
// connection or a mail client left alone is quiet by nature, and a peer that has gone is found by TCP
// keep-alive instead. A new relay beyond a cap ends another to make its room, of one address:
// - at its own address's share, its own address;
// - else one of the other addresses that holds the most relays, so that a flooding address pays before a
//   quiet one. This machine's own relays (127.0.0.1 and ::1, where every desktop program and every tunnelled
//   flow comes from) are ended only for this machine's own new relays: its share is the whole cap, and the
//   other addresses share what it leaves among themselves. A new relay of this machine takes its room from
//   the other addresses first, and from this machine's own only when they hold none.
// Of that address, the relay that gives way is the oldest that never moved a byte (a dial still waiting, a
// server that never answered), else the longest quiet.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "core/result.hpp"
#include "core/sync.hpp"

namespace orv::proxy_server {

// The most relays at once, however many descriptors the program may have.
inline constexpr std::size_t kMostRelays = 4096;
// What one relay may hold at most: the two sockets, an event descriptor and a pipe for each direction; while
// it dials, its client's socket, the watch on it and the attempts of its race (happy_eyeballs.hpp's
// `kAttemptsAtOnce`, six).
inline constexpr std::size_t kDescriptorsPerRelay = 8;

struct RelayLimits {
    // 0: from the program's descriptor limit (`relay_cap_for`).
    std::size_t max_total = 0;
    // 0: half the total.
    std::size_t max_per_source = 0;
};

// The product's limits, or those a test sets in ORVTERMINAL_TEST_PROXY_MAX_RELAYS and
// ORVTERMINAL_TEST_PROXY_MAX_RELAYS_PER_SOURCE.
RelayLimits relay_limits_from_env();

// The relays that fit a descriptor limit of `descriptors` beside `pending_starts` clients still naming their
// target, keeping a quarter of the limit (at least 1,024) for the rest of the program: between 16 and
// `kMostRelays`.
std::size_t relay_cap_for(std::size_t descriptors, std::size_t pending_starts);

// When a relay last moved a byte either way; told by whatever moves its bytes (the pump, the SSH
// connection's thread), read by the gate when it picks the relay to end.
class LastMoved {
public:
    LastMoved() : at_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
    void now() noexcept {
        at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        ever_.store(true, std::memory_order_relaxed);
    }
    // Whether any byte has moved yet.
    bool ever() const noexcept { return ever_.load(std::memory_order_relaxed); }
    std::chrono::steady_clock::time_point at() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(at_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<std::chrono::steady_clock::rep> at_;
    std::atomic<bool> ever_{false};
};

// A relay's place in the gate.
struct RelayPlace {
    boost::asio::ip::address source;
    std::shared_ptr<LastMoved> moved;
    // Cancelled to end the relay's connection.
    rt::CancelToken end;
    // Ended for a newer relay and not yet gone: no longer counted against its address nor picked again.
    bool ending = false;
};

class RelayGate;

// One relay's place, given back when it goes.
class RelaySlot {
public:
    RelaySlot();  // no gate: nothing counted
    ~RelaySlot();
    RelaySlot(RelaySlot&& other) noexcept;
    RelaySlot& operator=(RelaySlot&& other) noexcept;
    RelaySlot(const RelaySlot&) = delete;
    RelaySlot& operator=(const RelaySlot&) = delete;

    // Where the relay tells the gate that it moved bytes.
    const std::shared_ptr<LastMoved>& last_moved() const { return moved_; }

private:
    friend class RelayGate;
    RelaySlot(std::shared_ptr<RelayGate> gate, std::list<RelayPlace>::iterator place, std::shared_ptr<LastMoved> moved);
    void release();
    std::shared_ptr<RelayGate> gate_;
    std::list<RelayPlace>::iterator place_;
    std::shared_ptr<LastMoved> moved_;
};

class RelayGate : public std::enable_shared_from_this<RelayGate> {
public:
    // Zero limits are filled in from the process's descriptor limit.
    static std::shared_ptr<RelayGate> create(RelayLimits limits, std::size_t pending_starts);
    // A place for a relay of a client at `peer` (counted by `StartupGate::source_of`) whose connection ends
    // when `end` is cancelled. At a cap, the relay that gives way is ended through its own token; there is
    // no place only while too many of those are still winding down.
    Result<RelaySlot> acquire(const boost::asio::ip::address& peer, rt::CancelToken end);
    // The places held, those of relays still winding down included.
    std::size_t live() const;
    const RelayLimits& limits() const { return limits_; }

private:
    explicit RelayGate(RelayLimits limits) : limits_(limits) {}
    friend class RelaySlot;
    void release(std::list<RelayPlace>::iterator place);
    // Under the lock: the relay that gives way to a new one of `source` (see the top of this file), none
    // when no relay may.
    RelayPlace* victim_locked(const boost::asio::ip::address& source, bool source_full, bool local);
    // Under the lock: of `source`'s relays not ending, the oldest that never moved a byte, else the longest
    // quiet.
    RelayPlace* giving_way_locked(const boost::asio::ip::address& source);
    // Under the lock: the places of `source`, those ending aside.
    std::size_t held_locked(const boost::asio::ip::address& source) const;

    const RelayLimits limits_;
    mutable std::mutex m_;
    std::list<RelayPlace> places_;
    std::size_t ending_ = 0;
    // The places of each address, not counting those ending.
    std::map<boost::asio::ip::address, std::size_t> per_source_;
    bool full_logged_ = false;
};

}  // namespace orv::proxy_server
