// An SFTP version 3 client session over a byte stream. Requests from any number of tasks share the one
// stream: each gets an id, its reply is matched by that id, and many may be outstanding at once (transfers
// keep a window of reads or writes in flight). A request fails with "Timeout" when the request limit (10 s)
// passes without a byte from the server, counted from when the request was written to the stream (while it
// still waits behind others to be written, from the last write that went out): a request queued behind others
// on a slow link is not counted against them. Error texts: "<status name>: <server message>", "I/O: <cause>",
// "Timeout", "Unexpected packet".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sftp/sftp_stream.hpp"
#include "services/sftp/sftp_window.hpp"
#include "services/sftp_wire/sftp_wire.hpp"

namespace orv {

class SftpClient : public std::enable_shared_from_this<SftpClient> {
public:
    struct Options {
        rt::Duration request_timeout = std::chrono::seconds(10);
    };
    struct Reply {
        std::uint8_t type = 0;
        // After the request id; for DATA the data itself, its length field checked and taken off.
        std::string body;
        bool malformed = false;  // a DATA reply whose length field disagrees with the packet
    };
    // What the server states it accepts (limits@openssh.com); 0 is "no limit stated".
    struct Limits {
        std::uint64_t max_packet = 0, max_read = 0, max_write = 0, max_open_handles = 0;
    };
    struct Pending;
    using Ticket = std::shared_ptr<Pending>;

    // Runs the version exchange (SSH_FXP_INIT 3, SSH_FXP_VERSION) on the stream.
    static rt::Task<Result<std::shared_ptr<SftpClient>>> start(std::shared_ptr<ByteStream> stream, Options options);
    static rt::Task<Result<std::shared_ptr<SftpClient>>> start(std::shared_ptr<ByteStream> stream) {
        return start(std::move(stream), Options{});
    }
    // Closes the stream: outstanding and later requests fail with "I/O: ...".
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    std::uint32_t server_version() const { return version_; }
    // None when the server does not offer the limits extension (or its answer was unusable).
    const std::optional<Limits>& limits() const { return limits_; }
    // The size of each read or write of a transfer: at most `largest`, and at most what the server states it
    // accepts; a server that states nothing gets reads of 128 KiB (a shorter answer is asked again for the
    // rest) and writes of 32 KiB, the size every server must accept.
    std::uint32_t read_size(std::uint32_t largest) const;
    std::uint32_t write_size(std::uint32_t largest) const;
    const Options& options() const { return options_; }
    // Drops the wait for a reply (a late reply is then ignored).
    void forget(std::uint32_t id);
    // Takes a request back: true when it had not been written to the stream yet and now never will be; the
    // wait for its reply is dropped either way.
    bool withdraw(const Ticket& t);
    // When the wait for this request's reply ends with "Timeout", as things stand now.
    std::chrono::steady_clock::time_point deadline(const Pending& p) const;
    bool alive() const;
    // What the latest answer to a transfer on this session measured of the link (nothing before the first), from
    // which the next transfer starts.
    LinkMeasure link() const;
    void measured(const LinkMeasure& m);

    // The request layer: a fresh id, a packet sent with it, and the wait for its reply.
    std::uint32_t next_id();
    Ticket submit(std::uint32_t id, std::vector<std::uint8_t> packet);
    rt::Task<Result<Reply>> wait(Ticket t);

    rt::Task<Result<std::string>> realpath(std::string path);
    rt::Task<Result<sftp::Attrs>> stat(std::string path);
    rt::Task<Result<std::string>> open(std::string path, std::uint32_t flags);
    rt::Task<Status> close(std::string handle);
    // The bytes at `offset` (possibly fewer than `len`); none at the end of the file.
    rt::Task<Result<std::optional<std::string>>> read(std::string handle, std::uint64_t offset, std::uint32_t len);
    rt::Task<Status> write(std::string handle, std::uint64_t offset, std::string data);
    // Every entry of a directory (OPENDIR, READDIR until EOF, CLOSE), "." and ".." included.
    rt::Task<Result<std::vector<sftp::NameEntry>>> read_dir(std::string path);
    rt::Task<Status> mkdir(std::string path);
    rt::Task<Status> remove(std::string path);
    rt::Task<Status> rmdir(std::string path);
    rt::Task<Status> rename(std::string from, std::string to);

    Ticket send_read(const std::string& handle, std::uint64_t offset, std::uint32_t len);
    Ticket send_write(const std::string& handle, std::uint64_t offset, std::string_view data);
    // A WRITE built in place: `write_packet` lays out the header for `handle` with room for `capacity` bytes of
    // data, the caller appends the data, and `send_write_packet` fills in id, offset and lengths and sends it.
    static std::vector<std::uint8_t> write_packet(const std::string& handle, std::size_t capacity);
    // length 4, type 1, id 4, handle (4 + its bytes), offset 8, data length 4
    static std::size_t write_header_size(const std::string& handle) { return 25 + handle.size(); }
    Ticket send_write_packet(std::vector<std::uint8_t> packet, std::uint64_t offset);
    // A STATUS reply as success or its error text; any other reply is "Unexpected packet".
    static Status status_of(const Reply& r);
    // Success when the reply is of `type`; a STATUS in its place fails with its error text, anything else
    // (an OK status too) with "Unexpected packet".
    static Status expect(const Reply& r, std::uint8_t type);
    // Whether the reply is the end-of-file STATUS.
    static bool is_eof(const Reply& r);

    struct State;

private:
    SftpClient(std::shared_ptr<State> st, Options o) : st_(std::move(st)), options_(o) {}

    std::shared_ptr<State> st_;
    Options options_;
    std::uint32_t version_ = 0;
    std::optional<Limits> limits_;
};

// The window of one transfer on `client`: its first round trip from what the session measured.
TransferWindow transfer_window(const SftpClient& client, std::uint32_t block, std::size_t window);

// Reads a remote file in order while keeping a window of READ requests in flight: reads of at most `block`
// bytes, at most `window` of them, and no more bytes than the link moves (`TransferWindow`).
class SftpFileReader {
public:
    SftpFileReader(std::shared_ptr<SftpClient> client, std::string handle, std::uint32_t block = 32768,
                   std::size_t window = 64)
        : client_(std::move(client)), handle_(std::move(handle)), window_(transfer_window(*client_, block, window)) {}
    // The next bytes of the file; empty at its end.
    rt::Task<Result<std::string>> next();

private:
    struct Segment {
        std::uint64_t offset;
        std::uint32_t len;
        SftpClient::Ticket ticket;
        TransferWindow::Mark mark;
    };
    void fill();
    Segment ask(std::uint64_t offset, std::uint32_t len);

    std::shared_ptr<SftpClient> client_;
    std::string handle_;
    TransferWindow window_;
    std::uint64_t next_offset_ = 0;
    bool eof_ = false;
    std::deque<Segment> in_flight_;
};

// Writes a remote file in order while keeping a window of WRITE requests in flight (sized as the reader's).
// Bytes are gathered into writes of the window's block size straight in their packets; only the last write
// of a file is shorter.
class SftpFileWriter {
public:
    SftpFileWriter(std::shared_ptr<SftpClient> client, std::string handle, std::uint32_t block = 32768,
                   std::size_t window = 64)
        : client_(std::move(client)), handle_(std::move(handle)), window_(transfer_window(*client_, block, window)) {}
    // Adds the bytes at the current end; each full block leaves at once, waiting only while the window is full.
    rt::Task<Status> write(std::string data);
    // Sends the bytes not yet sent and waits for every write still in flight.
    rt::Task<Status> drain();
    // Sends the bytes not yet sent without waiting for anything (a transfer that stops early).
    void send_rest();
    // Takes back every write not yet written to the stream and drops the bytes not yet sent (a transfer that
    // failed): what the server may still get is only what had already left.
    void stop();
    // Bytes the server has confirmed.
    std::uint64_t confirmed() const { return confirmed_; }

private:
    struct Segment {
        std::uint32_t len;
        SftpClient::Ticket ticket;
        TransferWindow::Mark mark;
    };
    rt::Task<Status> settle_oldest();
    std::size_t gathered() const {
        return packet_.empty() ? 0 : packet_.size() - SftpClient::write_header_size(handle_);
    }

    std::shared_ptr<SftpClient> client_;
    std::string handle_;
    TransferWindow window_;
    std::size_t capacity_ = 0;  // the data size of the packet being gathered
    std::uint64_t next_offset_ = 0;
    std::uint64_t confirmed_ = 0;
    std::deque<Segment> in_flight_;
    std::vector<std::uint8_t> packet_;  // the next WRITE: its header laid out, the data gathered so far
};

}  // namespace orv
