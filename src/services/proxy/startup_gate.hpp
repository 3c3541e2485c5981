// The local proxy's clients that have not yet named their target (the SOCKS5 greeting, authentication and
// request, or the HTTP request head). Each is cut when it has not done so within a deadline, and only so many
// are held at once: a client beyond that cap cuts the oldest start of the source that holds the most, so a
// flood of silent connections costs its own source's connections, never the descriptors the rest of the
// program needs nor the starts of other clients.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace orv::proxy_server {

// A client has this long from its accept to naming its target.
inline constexpr std::chrono::milliseconds kStartupDeadline{10'000};
// Clients at most that are still in their start at one time.
inline constexpr std::size_t kMaxPendingStarts = 1024;

struct StartupLimits {
    std::chrono::milliseconds deadline = kStartupDeadline;
    std::size_t max_pending = kMaxPendingStarts;
};

class StartupGate;

// One client's start, registered by the accept loop and held by the client's connection task.
class PendingStart {
public:
    enum class Cut { None, Deadline, Evicted };

    PendingStart(std::shared_ptr<StartupGate> gate, int fd, boost::asio::ip::address source,
                 std::chrono::steady_clock::time_point due);
    ~PendingStart();
    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;

    // The client has named its target, or its socket is about to close: it is no longer counted nor cut.
    void done();
    // Why the start was cut, if it was.
    Cut cut() const;
    // The text a cut start's connection ends with.
    std::string cut_text() const;

private:
    friend class StartupGate;
    std::shared_ptr<StartupGate> gate_;
    boost::asio::ip::address source_;
    // When the start is cut if it has not named its target by then.
    std::chrono::steady_clock::time_point due_;
    // Guarded by the gate's lock.
    int fd_;
    bool listed_ = false;
    std::list<PendingStart*>::iterator pos_;
    Cut cut_ = Cut::None;
};

class StartupGate : public std::enable_shared_from_this<StartupGate> {
public:
    static std::shared_ptr<StartupGate> create(StartupLimits limits);

    // Registers the accepted socket `fd` from `peer`, cutting the start that makes room for it when the cap is
    // reached; the deadlines are kept by one timer on `ex`.
    std::shared_ptr<PendingStart> admit(int fd, const boost::asio::ip::address& peer, const rt::Executor& ex);
    std::size_t pending() const;
    const StartupLimits& limits() const { return limits_; }

    // The source a start counts against: the address, or for IPv6 its /64 (one host's usual share).
    static boost::asio::ip::address source_of(const boost::asio::ip::address& peer);
    // Whether a client at `peer` (or a source made by `source_of`) is a program of this machine: 127.0.0.1 or
    // ::1, where every desktop program and every tunnelled flow comes from.
    static bool this_machine(const boost::asio::ip::address& peer);

private:
    explicit StartupGate(StartupLimits limits) : limits_(limits) {}
    friend class PendingStart;
    void finish(PendingStart& p);
    // Under the lock: the sweep's timer waits for the oldest start's deadline, if it is not waiting already.
    void arm_locked(const rt::Executor& ex);
    // Cuts every start past its deadline and waits for the next one.
    void sweep();
    // Under the lock.
    void unlist(PendingStart& p);
    void cut_locked(PendingStart& p, PendingStart::Cut why);
    PendingStart* victim_locked();

    const StartupLimits limits_;
    mutable std::mutex m_;
    std::list<PendingStart*> order_;  // oldest first
    std::map<boost::asio::ip::address, std::size_t> per_source_;
    bool full_logged_ = false;
    // One timer for every start's deadline: the starts are listed in the order of their deadlines, so it only
    // ever waits for the oldest one's. A start that ends touches no timer.
    std::optional<boost::asio::steady_timer> sweep_timer_;
    bool sweep_armed_ = false;
};

}  // namespace orv::proxy_server
