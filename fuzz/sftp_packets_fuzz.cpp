// Runs the SFTP client against a server whose replies are arbitrary bytes: after each request packet the
// client sends, the next reply of the input becomes readable (handed over in pieces of a size the input
// chooses), and a server with nothing more to say ends the stream. A fixed session of requests runs: the
// version exchange, realpath, stat, open, windowed and single reads, a listing, windowed and single writes,
// and the simple requests. Besides not crashing: no request waits for its time limit (a reply that never
// comes ends with the stream) and every failure reads as one of the client's texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/sftp/sftp_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace orv;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Posts before a reader with nothing to read decides that the server is done: enough for the client's own
// hand-offs (reply delivery, next request, writer) to run first.
constexpr int kIdleRounds = 64;

class ScriptedServer : public ByteStream {
public:
    ScriptedServer(asio::io_context& io, std::deque<std::string> replies, std::size_t piece)
        : io_(io), replies_(std::move(replies)), piece_(piece) {}

    rt::Executor executor() override { return io_.get_executor(); }

    rt::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        for (int round = 0; !closed_; ++round) {
            if (readable_.size() > at_) {
                auto n = std::min({buf.size(), readable_.size() - at_, piece_});
                std::copy_n(readable_.data() + at_, n, buf.data());
                at_ += n;
                co_return n;
            }
            if (round == kIdleRounds) break;
            co_await asio::post(io_.get_executor(), asio::use_awaitable);
        }
        co_return std::size_t{0};
    }

    rt::Task<Status> write_all(std::vector<std::vector<std::uint8_t>> parts) override {
        if (closed_) co_return fail("closed");
        for (std::size_t i = 0; i < parts.size() && !replies_.empty(); ++i) {
            readable_ += replies_.front();
            replies_.pop_front();
        }
        co_return Status{};
    }

    void close() override { closed_ = true; }

private:
    asio::io_context& io_;
    std::deque<std::string> replies_;
    std::size_t piece_;
    std::string readable_;
    std::size_t at_ = 0;
    bool closed_ = false;
};

// A status reply's text is its name, alone or followed by the server's message.
bool is_client_text(const std::string& e) {
    for (std::string_view name : {"Ok", "Eof", "No such file", "Permission denied", "Failure", "Bad message",
                                  "No connection", "Connection lost", "Operation unsupported"})
        if (e == name || (e.starts_with(name) && e.substr(name.size()).starts_with(": "))) return true;
    return e.starts_with("I/O: ") || e == "Unexpected packet" || e == "no file";
}

template <typename R>
void check_outcome(const R& r) {
    if (!r) check(is_client_text(r.error()));
}

rt::Task<void> read_windowed(std::shared_ptr<SftpClient> c, std::string handle) {
    SftpFileReader reader(c, handle, 64, 3);
    for (int i = 0; i < 8; ++i) {
        auto piece = co_await reader.next();
        check_outcome(piece);
        if (!piece || piece->empty()) break;
        check(piece->size() <= 64);
    }
}

rt::Task<void> write_windowed(std::shared_ptr<SftpClient> c, std::string handle) {
    SftpFileWriter writer(c, handle, 16, 2);
    auto wrote = co_await writer.write(std::string(40, 'w'));
    check_outcome(wrote);
    auto drained = co_await writer.drain();
    check_outcome(drained);
    check(writer.confirmed() <= 40);
}

rt::Task<void> session(std::shared_ptr<ByteStream> stream) {
    auto started = co_await SftpClient::start(stream, SftpClient::Options{std::chrono::seconds(20)});
    check_outcome(started);
    if (!started) co_return;
    auto c = *started;
    if (c->limits()) check(c->read_size(1u << 20) <= (1u << 20) && c->write_size(1u << 20) <= (1u << 20));
    check_outcome(co_await c->realpath("."));
    check_outcome(co_await c->stat("/f"));
    auto opened = co_await c->open("/f", sftp::kOpenRead);
    check_outcome(opened);
    const std::string handle = opened ? *opened : std::string("h");
    co_await read_windowed(c, handle);
    auto one = co_await c->read(handle, 0, 100);
    check_outcome(one);
    check(!one || !*one || (*one)->size() <= 100);
    check_outcome(co_await c->read_dir("/d"));
    co_await write_windowed(c, handle);
    check_outcome(co_await c->write(handle, 0, "x"));
    check_outcome(co_await c->mkdir("/m"));
    check_outcome(co_await c->remove("/r"));
    check_outcome(co_await c->rmdir("/m"));
    check_outcome(co_await c->rename("/a", "/b"));
    check_outcome(co_await c->close(handle));
}

// The input: one byte for the piece size (0: whole), then replies, each a 16-bit big-endian length and that
// many bytes (the last one cut short by the end of the input).
std::deque<std::string> split_replies(const std::uint8_t* p, std::size_t n) {
    std::deque<std::string> out;
    while (n >= 2) {
        std::size_t len = std::min<std::size_t>(std::size_t(p[0]) << 8 | p[1], n - 2);
        out.emplace_back(reinterpret_cast<const char*>(p + 2), len);
        p += 2 + len;
        n -= 2 + len;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
    asio::io_context io;
    auto stream = std::make_shared<ScriptedServer>(io, split_replies(data + 1, size - 1), piece);
    bool finished = false;
    auto run = [](std::shared_ptr<ByteStream> s, bool* done) -> rt::Task<void> {
        co_await session(std::move(s));
        *done = true;
    };
    asio::co_spawn(io, run(stream, &finished), asio::detached);
    io.run();
    check(finished);
    return 0;
}
