// The bytes one transfer keeps in flight, following what the link moves. Each answered request tells how fast
// the link went while it waited: the bytes in flight when it was sent, itself included, over the time until its
// answer, or its size over the gap since the answer before it when both were in flight together and it was
// answered within twice the quickest wait (after a stall the link hands over what it held at once, and such gaps
// tell nothing). The window is the best such rate of this round trip and the last times the quickest wait seen
// plus the queue time, and at least what was answered within the last round trip, so that on any link a
// request is answered within about that time (a slow link is not handed megabytes it needs minutes for), and a
// fast one fills the largest window at once. It grows at most twofold per answer; requests get smaller on a
// slow link (a quarter of the window), so that one request alone never takes long.
//
// A transfer in a session whose earlier transfers measured the link starts from that measure instead of two small
// requests: the link's rate for its first round trip, and a first window of that rate times the quickest wait
// plus the queue time, but never more than the link carries at that rate before a request sent with it would
// wait longer than the request limit (the silence a request may wait through), counting the round trip.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace orv {

// What a transfer's answers told of its link: the quickest wait for an answer and the link's rate in bytes a second
// (0: nothing measured yet).
struct LinkMeasure {
    std::chrono::steady_clock::duration round_trip{};
    double rate = 0;
};

class TransferWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kQueue = std::chrono::seconds(1);
    // The smallest request (or the largest, when that is smaller): the first two are of this size, so that a
    // slow link answers them soon.
    static constexpr std::uint32_t kLeastBlock = 16 * 1024;
    static constexpr std::size_t kFirstRequests = 2;
    // Requests are a quarter of the window, up to the largest.
    static constexpr std::size_t kBlocksPerWindow = 4;

    // Requests of at most `largest_block` bytes, at most `most_requests` of them in flight; the first round trip
    // from what an earlier transfer on the link measured, if anything, with requests that wait for an answer at
    // most `limit`.
    TransferWindow(std::uint32_t largest_block, std::size_t most_requests, Clock::duration queue = kQueue,
                   const LinkMeasure& measured = {}, Clock::duration limit = Clock::duration::max());

    // The size of the next request.
    std::uint32_t block() const;
    // Whether a request of `n` bytes may leave now (one always may while nothing is in flight).
    bool room(std::uint32_t n) const;

    // What a request in flight carries for its answer.
    struct Mark {
        Clock::time_point at;
        std::uint64_t ahead = 0;      // bytes in flight once it was sent, itself included
        std::uint64_t delivered = 0;  // bytes answered before it was sent
    };
    Mark sent(std::uint32_t n, Clock::time_point now = Clock::now());
    // The answer to a request of `n` bytes, which carried all of them.
    void answered(std::uint32_t n, const Mark& m, Clock::time_point now = Clock::now()) { answered(n, n, m, now); }
    // The answer to a request of `asked` bytes that carried `got` of them (fewer at the end of a file).
    void answered(std::uint32_t asked, std::uint32_t got, const Mark& m, Clock::time_point now = Clock::now());
    // A request given up without an answer.
    void dropped(std::uint32_t n);

    std::uint64_t allowed() const { return allowed_; }
    std::uint64_t in_flight() const { return bytes_; }
    // What the answers so far told of the link (nothing before the first answer).
    LinkMeasure measure() const;

private:
    // The best rate seen over this round trip and the last one, with `sample` counted: a round trip's first
    // answers, which came after the link stood idle, do not bring the window down.
    double link_rate(double sample, Clock::time_point now);
    // The bytes answered within the last quickest round trip.
    std::uint64_t last_round_trip_carried(Clock::time_point now) const;
    // The first window: two small requests, or what the link carries as `measured` says (see above).
    std::uint64_t first_window(const LinkMeasure& measured, Clock::duration limit) const;

    // One answer of those recent enough to matter: when it came and the bytes answered before and after it.
    struct Answer {
        Clock::time_point at;
        std::uint64_t before = 0, after = 0;
    };

    std::uint32_t largest_, least_;
    std::size_t most_requests_;
    std::uint64_t most_bytes_;
    Clock::duration queue_;
    Clock::duration quickest_ = Clock::duration::max();
    std::uint64_t allowed_;
    std::uint64_t bytes_ = 0;
    std::uint64_t delivered_ = 0;
    std::size_t requests_ = 0;
    std::deque<Answer> answers_;  // the latest, at most `most_requests_`
    Clock::time_point round_start_{};
    double round_best_ = 0, last_round_best_ = 0;
};

}  // namespace orv
