// The lookups of the names the proxy's direct road connects to. Each is the system's getaddrinfo on a thread
// of its own, so a name resolves exactly as every other program here resolves it (nsswitch.conf's sources in
// order, resolv.conf's servers and options, /etc/hosts, gai.conf); lookups run side by side, a name whose
// servers never answer holds no other lookup. Its waiter waits for the resolver's answer, however long the
// resolver takes with its settings, and ends when its client goes (the dial's watch on the client, see
// vpn_direct.hpp); only a safety bound far beyond anything the resolver spends cuts it. At most so many are in
// flight per client address and in all, each counted until its thread ends (a thread cannot be stopped): this
// machine's own programs have places of their own, and an address that holds none gets one beyond the total
// from a room as large again; an address literal is read at once and counts against nothing.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

// The most lookups in flight at once for the other addresses, and again for this machine's own programs.
inline constexpr std::size_t kMostLookups = 512;
// The most of them for one client address other than this machine. A browser opens up to 32 connections
// through a proxy at once, each naming a host that may need a lookup: its burst must fit.
inline constexpr std::size_t kLookupsPerSource = 64;
// Places beyond the total, each for an address that holds no lookup at all: however many slow names other
// addresses keep waiting, a client's first name still goes through, unless as many addresses again each hold
// one.
inline constexpr std::size_t kFirstLookupRoom = kMostLookups;
// The shortest safety bound of a lookup's wait: curl's default time for a connection, its lookup included. With
// settings under which the resolver may take longer, the bound is larger still (`lookup_bound`).
inline constexpr std::chrono::milliseconds kLookupDeadline{300'000};
// Given beyond the resolver's own budget, for the work around its waits.
inline constexpr std::chrono::milliseconds kResolverMargin{1'000};
// The stack of a lookup's thread: the resolver and its modules need little, and hundreds may wait at once.
inline constexpr std::size_t kLookupStack = 512 * 1024;

struct LookupLimits {
    std::size_t max_in_flight = kMostLookups;
    std::size_t max_per_source = kLookupsPerSource;
    // The shortest safety bound: see `lookup_bound`.
    std::chrono::milliseconds deadline = kLookupDeadline;
    std::size_t first_lookup_room = kFirstLookupRoom;
    // This machine's own lookups (see `StartupGate::this_machine`), beside the others'.
    std::size_t max_local = kMostLookups;
};

// The product's limits, or the deadline a test sets in ORVTERMINAL_TEST_PROXY_LOOKUP_MS.
LookupLimits lookup_limits_from_env();

// The longest the system's resolver waits for its name servers with the settings of `resolv_conf` (the text of
// /etc/resolv.conf) and `res_options` (RES_OPTIONS, which overrides the file): the timeout times the attempts
// times the name servers, with the C library's defaults (5 s, 2 attempts) and its bounds (30 s, 5 attempts,
// 3 servers, at least one).
std::chrono::milliseconds resolver_budget(std::string_view resolv_conf, std::string_view res_options);
// The safety bound of a lookup's wait with those settings: four times the longest glibc may spend on one
// name (the budget for each name it asks, the name itself and each of the `search` domains, and for A and AAAA
// one after the other), at least `shortest`.
std::chrono::milliseconds lookup_bound(std::string_view resolv_conf, std::string_view res_options,
                                       std::chrono::milliseconds shortest);
// `lookup_bound` of this system's files and environment now.
std::chrono::milliseconds system_lookup_bound(std::chrono::milliseconds shortest);

class NameLookups;

// One lookup's place among those in flight, given back when it goes.
class LookupPlace {
public:
    LookupPlace(std::shared_ptr<NameLookups> owner, boost::asio::ip::address source);
    ~LookupPlace();
    LookupPlace(LookupPlace&& other) noexcept;
    LookupPlace& operator=(LookupPlace&&) = delete;
    LookupPlace(const LookupPlace&) = delete;
    LookupPlace& operator=(const LookupPlace&) = delete;

private:
    std::shared_ptr<NameLookups> owner_;
    boost::asio::ip::address source_;
};

class NameLookups : public std::enable_shared_from_this<NameLookups> {
public:
    static std::shared_ptr<NameLookups> create(LookupLimits limits);
    // The process's own, made on first use from `lookup_limits_from_env`.
    static std::shared_ptr<NameLookups> process();

    // The addresses `host` stands for, each with `port`, in the order the resolver prefers them. An address
    // literal (in every form the system reads) is the one address. A name takes a place, counted against the
    // client at `client` (by `StartupGate::source_of`): of this machine's own `max_local`, else of the total
    // or, beyond it, one of `first_lookup_room` when that address holds none: "too many name lookups in flight"
    // or "too many name lookups in flight from {}" when there is none, "name lookup timed out after {}s" at the
    // safety bound (`system_lookup_bound` of the limits' deadline), "name lookup cancelled" when the caller is
    // cancelled, else the resolver's own text when the name has no address. A lookup whose waiter has gone
    // goes on on its thread, holding its place until it ends, and its answer is dropped.
    rt::Task<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string host, std::uint16_t port,
                                                                          boost::asio::ip::address client);
    // Lookups whose threads still run, those past their waiter's deadline among them.
    std::size_t in_flight() const;
    const LookupLimits& limits() const { return limits_; }

private:
    explicit NameLookups(LookupLimits limits) : limits_(std::move(limits)) {}
    friend class LookupPlace;
    Result<LookupPlace> take(const boost::asio::ip::address& client);
    void give_back(const boost::asio::ip::address& source);

    const LookupLimits limits_;
    mutable std::mutex m_;
    // The other addresses' lookups, and this machine's.
    std::size_t in_flight_ = 0;
    std::size_t local_in_flight_ = 0;
    std::map<boost::asio::ip::address, std::size_t> per_source_;
    bool full_logged_ = false;
};

// The lookups a proxied connection's direct road asks (none: the process's own) and the address of the client
// they are counted against.
struct LookupOrigin {
    std::shared_ptr<NameLookups> lookups;
    boost::asio::ip::address client;
};

}  // namespace orv
