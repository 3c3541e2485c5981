#include "services/sftp/sftp_window.hpp"

#include <algorithm>

namespace orv {

TransferWindow::TransferWindow(std::uint32_t largest_block, std::size_t most_requests, Clock::duration queue)
    : largest_(std::max<std::uint32_t>(largest_block, 1)),
      least_(std::min(kLeastBlock, largest_)),
      most_requests_(std::max<std::size_t>(most_requests, 1)),
      most_bytes_(std::uint64_t(largest_) * most_requests_),
      queue_(queue),
      allowed_(std::min(most_bytes_, std::uint64_t(least_) * kFirstRequests)) {}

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
    return {now, bytes_};
}

void TransferWindow::dropped(std::uint32_t n) {
    bytes_ -= std::min<std::uint64_t>(bytes_, n);
    if (requests_ > 0) --requests_;
}

void TransferWindow::answered(std::uint32_t n, const Mark& m, Clock::time_point now) {
    dropped(n);
    const auto waited = std::max<Clock::duration>(now - m.at, std::chrono::microseconds(1));
    quickest_ = std::min(quickest_, waited);
    using Seconds = std::chrono::duration<double>;
    const double rate = static_cast<double>(m.ahead) / Seconds(waited).count();
    const double target = rate * Seconds(quickest_ + queue_).count();
    const double grown = 2.0 * static_cast<double>(allowed_);
    allowed_ = static_cast<std::uint64_t>(
        std::clamp(std::min(target, grown), static_cast<double>(least_), static_cast<double>(most_bytes_)));
}

}  // namespace orv
