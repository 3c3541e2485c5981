// The connect to a name's addresses as RFC 8305 (Happy Eyeballs) races them: the families interleaved, the
// next attempt started when the one before has failed or after 250 ms without an answer, each attempt under
// a limit of its own; the first to connect wins, and the others are cancelled and closed. Only a few attempts
// are in flight at once (the next waits for one of them to fail), and the race as a whole has a limit of its
// own: a name with thousands of addresses that never answer costs a handful of sockets for a bounded time.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::happy_eyeballs {

inline constexpr std::chrono::milliseconds kAttemptDelay{250};
// The attempts of one race in flight at once: as many as a browser keeps, and more than the dead addresses a
// name usually puts before a live one.
inline constexpr std::size_t kAttemptsAtOnce = 6;
// The whole race, however many addresses are left: curl's default time for a connection.
inline constexpr std::chrono::milliseconds kWholeRace{300'000};

// The order the attempts are made in: the addresses as the resolver prefers them, the two families taking
// turns from the first address's family on.
std::vector<boost::asio::ip::tcp::endpoint> interleaved(const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

// Why one attempt failed, and whether it ran out its limit (or the race ran out its whole limit).
struct AttemptFailure {
    std::string text;
    bool timed_out = false;
    bool whole_race = false;
};
using Attempted = std::expected<boost::asio::ip::tcp::socket, AttemptFailure>;
// One attempt to one address, with its limit; a cancellation ends it at once and closes its socket. Give
// `race` a named one: GCC 12 mishandles a std::function made from a lambda inside the co_await expression, and
// a coroutine lambda with captures loses them to its frame, so the lambda calls a coroutine function instead.
using Attempt = std::function<rt::Task<Attempted>(boost::asio::ip::tcp::endpoint)>;

// The first connection among `order`'s attempts, at most `kAttemptsAtOnce` of them in flight. When all fail:
// the failure of the attempt that ended last, `timed_out` only when every attempt ran out its limit; when
// `whole` passes first, a failure with `timed_out` and `whole_race`. A cancellation ends the race and every
// attempt at once.
rt::Task<Attempted> race(std::vector<boost::asio::ip::tcp::endpoint> order, Attempt attempt,
                         std::chrono::milliseconds delay = kAttemptDelay, std::chrono::milliseconds whole = kWholeRace);

// A plain TCP connect to `to` under `limit`.
rt::Task<Attempted> connect_within(boost::asio::ip::tcp::endpoint to, std::chrono::milliseconds limit);

}  // namespace orv::happy_eyeballs
