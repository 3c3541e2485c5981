#include "services/ssh/channel_io.hpp"

namespace orv {

namespace asio = boost::asio;

std::size_t gather_channel_data(SshChannel& channel, std::vector<std::uint8_t> first,
                                std::vector<std::vector<std::uint8_t>>& parts, std::optional<ChannelMessage>& held) {
    parts.clear();
    std::size_t total = first.size();
    parts.push_back(std::move(first));
    ChannelMessage next;
    while (total < kChannelGatherLimit && channel.try_recv(next) == SshChannel::Poll::Message) {
        auto* more = std::get_if<ChannelData>(&next);
        if (!more) {
            held = std::move(next);
            break;
        }
        total += more->bytes.size();
        parts.push_back(std::move(more->bytes));
    }
    return total;
}

rt::Task<bool> write_all_now(asio::ip::tcp::socket& socket, std::vector<asio::const_buffer>& buffers,
                             std::size_t total) {
    boost::system::error_code ec;
    std::size_t done = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        done = 0;
    else if (ec)
        co_return false;
    if (done == total) co_return true;
    // Drop what went out from the front of the list.
    std::size_t skip = done;
    auto first = buffers.begin();
    while (first != buffers.end() && skip >= first->size()) skip -= (first++)->size();
    buffers.erase(buffers.begin(), first);
    if (!buffers.empty()) buffers.front() += skip;
    auto [wec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
    co_return !wec && done + n > 0;
}

}  // namespace orv
