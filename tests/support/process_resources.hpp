// What a running process holds, read from /proc: its open descriptors, its TCP sockets and its resident memory.
// Tests that start and end many sessions compare these before and after.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::testing {

// One TCP socket of the process, as the kernel's socket table shows it.
struct TcpSocket {
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::string state;  // "ESTABLISHED", "CLOSE_WAIT", "LISTEN", ...
};

// Open descriptors of `pid` (every entry of /proc/<pid>/fd).
std::size_t open_fd_count(pid_t pid);
// The TCP sockets (IPv4 and IPv6) whose descriptors `pid` holds.
std::vector<TcpSocket> tcp_sockets_of(pid_t pid);
// Those of them that talk to `remote_port` (a server's port), whatever their state.
std::vector<TcpSocket> tcp_sockets_to(pid_t pid, std::uint16_t remote_port);
// Threads of `pid` (every entry of /proc/<pid>/task).
std::size_t thread_count(pid_t pid);
// Resident memory of `pid` in KiB (VmRSS).
std::size_t resident_kib(pid_t pid);
// "ESTABLISHED:3 CLOSE_WAIT:1", for failure messages.
std::string describe(const std::vector<TcpSocket>& sockets);
// Raises this process's soft limit of open descriptors to at least `want` (within the hard limit), as the
// program raises its own at start: a login shell's soft limit is often 1024. False when the hard limit is lower.
bool raise_fd_limit(std::size_t want);

}  // namespace orv::testing
