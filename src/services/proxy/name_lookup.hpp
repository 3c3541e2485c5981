// The lookups of the names the proxy's direct road connects to. Each is the system's getaddrinfo on a thread
// of its own, so a name resolves exactly as every other program here resolves it (nsswitch.conf's sources in
// order, resolv.conf's servers and options, /etc/hosts, gai.conf); lookups run side by side, a name whose
// servers never answer holds no other lookup. At most so many are in flight in all and per client address,
// each counted until its thread ends, and each waiter gives up at a deadline of its own; an address literal is
// read at once and counts against nothing.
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

// The most lookups in flight at once.
inline constexpr std::size_t kMostLookups = 512;
// The most of them for one client address. A browser opens up to 32 connections through a proxy at once,
// each naming a host that may need a lookup: its burst must fit.
inline constexpr std::size_t kLookupsPerSource = 64;
// Places beyond the total, each for an address that holds no lookup at all: however many slow names other
// addresses keep waiting, a client's first name still goes through.
inline constexpr std::size_t kFirstLookupRoom = kMostLookups / 4;
// A lookup not answered by then fails, unless the system's resolver may take longer with its settings: see
// `resolver_budget`.
inline constexpr std::chrono::milliseconds kLookupDeadline{10'000};
// Given beyond the resolver's own budget, for the work around its waits.
inline constexpr std::chrono::milliseconds kResolverMargin{1'000};

struct LookupLimits {
    std::size_t max_in_flight = kMostLookups;
    std::size_t max_per_source = kLookupsPerSource;
    // The shortest deadline: a resolver budget above it (with its margin) is the deadline instead.
    std::chrono::milliseconds deadline = kLookupDeadline;
    std::size_t first_lookup_room = kFirstLookupRoom;
};

// The product's limits, or the deadline a test sets in ORVTERMINAL_TEST_PROXY_LOOKUP_MS.
LookupLimits lookup_limits_from_env();

// The longest the system's resolver waits for its name servers with the settings of `resolv_conf` (the text of
// /etc/resolv.conf) and `res_options` (RES_OPTIONS, which overrides the file): the timeout times the attempts
// times the name servers, with the C library's defaults (5 s, 2 attempts) and its bounds (30 s, 5 attempts,
// 3 servers, at least one).
std::chrono::milliseconds resolver_budget(std::string_view resolv_conf, std::string_view res_options);
// `resolver_budget` of this system's files and environment now.
std::chrono::milliseconds system_resolver_budget();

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
    // client at `client` (by `StartupGate::source_of`), or beyond the total one of `first_lookup_room` when
    // that address holds none: "too many name lookups in flight" or "too many name lookups in flight from {}"
    // when there is none, "name lookup timed out after {}s" at the deadline, else
    // the resolver's own text when the name has no address. The deadline is the larger of the limits' and
    // `system_resolver_budget` with `kResolverMargin`; a lookup past it goes on on its thread, holding its
    // place until it ends, and its answer is dropped.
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
    std::size_t in_flight_ = 0;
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
