// The byte stream an SFTP client session runs over: an SSH channel in the program, a pair of pipes to a
// local sftp-server in tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The executor that reads and writes are started from (a strand of the stream's own).
    virtual rt::Executor executor() = 0;
    // Reads at least one byte into `buf` (which the caller keeps alive until the read completes); 0 is the
    // end of the stream. Only one read is outstanding at a time.
    virtual rt::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    // Writes every byte of the parts, in order. Only one write is outstanding at a time.
    virtual rt::Task<Status> write_all(std::vector<std::vector<std::uint8_t>> parts) = 0;
    // Ends both directions; an outstanding read then completes. Safe from any thread, more than once.
    virtual void close() = 0;
};

}  // namespace orv
