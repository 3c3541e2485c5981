// A byte stream over two file descriptors, and a local sftp-server started as a child on pipes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "services/sftp/sftp_stream.hpp"

namespace orv {

// Takes ownership of both descriptors (they may be the same socket).
std::shared_ptr<ByteStream> make_fd_stream(int read_fd, int write_fd, rt::Executor ex = rt::executor());

struct ChildStream {
    std::shared_ptr<ByteStream> stream;
    pid_t pid = -1;
};
// Starts `program args...` with its stdin and stdout on a stream; stderr goes to /dev/null. The caller reaps
// the child (waitpid) after closing the stream.
Result<ChildStream> spawn_child_stream(const std::string& program, const std::vector<std::string>& args);

}  // namespace orv
