#include "services/sftp/sftp_window.hpp"

#include <algorithm>

namespace orv {

namespace {
using Seconds = std::chrono::duration<double>;
}  // namespace

TransferWindow::TransferWindow(std::uint32_t largest_block, std::size_t most_requests, Clock::duration queue,
                               const LinkMeasure& measured, Clock::duration limit)
    : largest_(std::max<std::uint32_t>(largest_block, 1)),
      least_(std::min(kLeastBlock, largest_)),
      most_requests_(std::max<std::size_t>(most_requests, 1)),
      most_bytes_(std::uint64_t(largest_) * most_requests_),
      queue_(queue),
      allowed_(first_window(measured, limit)) {
    if (allowed_ <= std::min(most_bytes_, std::uint64_t(least_) * kFirstRequests)) return;
    // The measured rate stands for this window's first round trip, as the last round trip's does later: the
    // first answers, which came after the link stood idle, do not bring the window down. The measured wait is
    // the quickest one from the start: when the link stalls over the first round trip, the bunch of answers
    // after it tells nothing of the link, and the window must not take the stall's wait for the link's.
    round_best_ = measured.rate;
    quickest_ = measured.round_trip;
}

std::uint64_t TransferWindow::first_window(const LinkMeasure& measured, Clock::duration limit) const {
    const auto least = std::min(most_bytes_, std::uint64_t(least_) * kFirstRequests);
    if (measured.rate <= 0 || measured.round_trip <= Clock::duration::zero() || measured.round_trip >= limit)
        return least;
    // What the link moves in the quickest wait and the queue time, and at most what it carries before a request
    // sent with the first ones has waited out the limit.
    const auto time = std::min(measured.round_trip + queue_, limit - measured.round_trip);
    const double bytes = measured.rate * Seconds(time).count();
    return static_cast<std::uint64_t>(std::clamp(bytes, static_cast<double>(least), static_cast<double>(most_bytes_)));
}

LinkMeasure TransferWindow::measure() const {
    if (quickest_ == Clock::duration::max()) return {};
    return {quickest_, std::max(round_best_, last_round_best_)};
}

std::uint32_t TransferWindow::block() const {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(allowed_ / kBlocksPerWindow, least_, largest_));
}

bool TransferWindow::room(std::uint32_t n) const {
    if (requests_ == 0) return true;
    return requests_ < most_requests_ && bytes_ + n <= allowed_;
}

TransferWindow::Mark TransferWindow::sent(std::uint32_t n, Clock::time_point now) {
    bytes_ += n;
    ++requests_;
    return {now, bytes_, delivered_};
}

void TransferWindow::dropped(std::uint32_t n) {
    bytes_ -= std::min<std::uint64_t>(bytes_, n);
    if (requests_ > 0) --requests_;
}

double TransferWindow::link_rate(double sample, Clock::time_point now) {
    if (now - round_start_ >= quickest_) {
        last_round_best_ = round_best_;
        round_best_ = 0;
        round_start_ = now;
    }
    round_best_ = std::max(round_best_, sample);
    return std::max(round_best_, last_round_best_);
}

std::uint64_t TransferWindow::last_round_trip_carried(Clock::time_point now) const {
    if (answers_.empty()) return 0;
    std::uint64_t base = answers_.front().before;
    for (const auto& a : answers_) {
        if (now - a.at < quickest_) break;
        base = a.after;
    }
    return delivered_ - base;
}

void TransferWindow::answered(std::uint32_t asked, std::uint32_t got, const Mark& m, Clock::time_point now) {
    dropped(asked);
    const auto before = delivered_;
    const auto n = std::min(got, asked);
    delivered_ += n;
    const auto waited = std::max<Clock::duration>(now - m.at, std::chrono::microseconds(1));
    quickest_ = std::min(quickest_, waited);
    // What the link carried while this request waited: every answer since it left, itself included. An answer
    // that carried less than it asked for (at the end of a file) tells only what it carried: the bytes asked for
    // beside it were never on the link.
    const auto carried = static_cast<double>(delivered_ - m.delivered);
    const auto ahead = n < asked ? 0.0 : static_cast<double>(m.ahead);
    double sample = std::max(ahead, carried) / Seconds(waited).count();
    // A request that was in flight when the answer before it came back is answered as much later as the link
    // takes to carry it: that gap tells the link's own rate however little the window holds yet, where over a
    // long round trip the rate above is only the window's own. Only a request answered within twice the
    // quickest wait tells it so: one that waited longer stood in a queue or through a stall, after which the
    // link hands over what it held at once, and the gaps in such a bunch tell nothing of the link.
    if (!answers_.empty() && answers_.back().at >= m.at && waited <= 2 * quickest_) {
        const auto gap = std::max<Clock::duration>(now - answers_.back().at, std::chrono::microseconds(1));
        sample = std::max(sample, static_cast<double>(n) / Seconds(gap).count());
    }
    answers_.push_back({now, before, delivered_});
    if (answers_.size() > most_requests_) answers_.pop_front();
    const double grown = 2.0 * static_cast<double>(allowed_);
    const double target = std::max(link_rate(sample, now) * Seconds(quickest_ + queue_).count(),
                                   static_cast<double>(last_round_trip_carried(now)));
    allowed_ = static_cast<std::uint64_t>(
        std::clamp(std::min(target, grown), static_cast<double>(least_), static_cast<double>(most_bytes_)));
}

}  // namespace orv
