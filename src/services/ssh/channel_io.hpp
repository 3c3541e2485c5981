// Moving a channel's data to a local socket in few system calls: the data messages already queued behind
// the first one are taken together, and the socket gets as much as it takes at once before the reactor
// waits for the rest.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/runtime.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv {

// Data queued behind the first message goes out in the same write (never waiting for more), up to this many
// bytes: one system call instead of one per SSH packet.
inline constexpr std::size_t kChannelGatherLimit = 1u << 20;

// Puts `first` and the data messages queued right behind it into `parts` (emptied first), up to
// `kChannelGatherLimit` bytes; a message that is not data is kept in `held` for the caller. The byte count.
std::size_t gather_channel_data(SshChannel& channel, std::vector<std::uint8_t> first,
                                std::vector<std::vector<std::uint8_t>>& parts, std::optional<ChannelMessage>& held);

// Writes all of `buffers` (`total` bytes) to the socket, which is in non-blocking mode: as much as the socket
// takes at once, which is usually all of it, then the rest through the reactor. An asynchronous write alone
// costs a round through the runtime's threads for every chunk, even when the socket has room. False on an
// error or when nothing could be written at all.
rt::Task<bool> write_all_now(boost::asio::ip::tcp::socket& socket, std::vector<boost::asio::const_buffer>& buffers,
                             std::size_t total);

}  // namespace orv
