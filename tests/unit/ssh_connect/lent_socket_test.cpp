// The socket a connection lends to libssh: closed afterwards when libssh left it open, and never a descriptor
// that took its number after libssh closed it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "services/ssh/lent_socket.hpp"

namespace orv::testing {
namespace {

using sshc::LentSocket;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// What the peer of a socket pair reads: 0 once the other end is closed, -1 (EAGAIN) while it is open.
ssize_t peer_read(int peer) {
    char c = 0;
    return ::recv(peer, &c, 1, MSG_DONTWAIT);
}

struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~Pair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int fds[2] = {-1, -1};
};

enum class Meanwhile { Nothing, LibraryClosedIt, LibraryClosedItAndTheNumberWasReused };

TEST(LentSocket, ClosesOnlyTheSocketItWasGiven) {
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool closes;
    };
    const Case cases[] = {
        {"left open", Meanwhile::Nothing, true},
        {"closed by the library", Meanwhile::LibraryClosedIt, false},
        {"number reused", Meanwhile::LibraryClosedItAndTheNumberWasReused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair lent;
        Pair other;
        const int fd = std::exchange(lent.fds[0], -1);
        LentSocket socket(fd);
        ASSERT_TRUE(socket.still_ours());
        if (c.meanwhile != Meanwhile::Nothing) ::close(fd);
        if (c.meanwhile == Meanwhile::LibraryClosedItAndTheNumberWasReused) {
            ASSERT_EQ(::dup2(other.fds[0], fd), fd);  // another thread's descriptor under the same number
        }

        EXPECT_EQ(socket.close(), c.closes);
        EXPECT_EQ(socket.fd(), -1);
        EXPECT_EQ(peer_read(lent.fds[1]), 0) << "the lent socket is closed in every case";
        if (c.meanwhile == Meanwhile::LibraryClosedItAndTheNumberWasReused) {
            EXPECT_TRUE(is_open(fd)) << "the reused number is not ours to close";
            EXPECT_EQ(::send(fd, "x", 1, MSG_DONTWAIT), 1);
            ::close(fd);
        } else {
            EXPECT_FALSE(is_open(fd));
        }
        EXPECT_FALSE(socket.close()) << "a second close does nothing";
    }
}

TEST(LentSocket, TheLastOwnerClosesItAndShutdownWakesTheReader) {
    Pair a;
    const int fd = std::exchange(a.fds[0], -1);
    {
        LentSocket first(fd);
        LentSocket second(std::move(first));
        EXPECT_EQ(first.fd(), -1);
        EXPECT_FALSE(first.close());
        second.shutdown();
        EXPECT_TRUE(is_open(fd)) << "a shutdown keeps the descriptor";
        EXPECT_EQ(peer_read(a.fds[1]), 0) << "the peer sees the end";
        EXPECT_TRUE(second.still_ours());
    }
    EXPECT_FALSE(is_open(fd));

    LentSocket none(-1);
    EXPECT_FALSE(none.still_ours());
    EXPECT_FALSE(none.close());
}

}  // namespace
}  // namespace orv::testing
