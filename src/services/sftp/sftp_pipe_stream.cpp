#include "services/sftp/sftp_pipe_stream.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

extern char** environ;

namespace orv {

namespace {

namespace asio = boost::asio;

class FdStream : public ByteStream, public std::enable_shared_from_this<FdStream> {
public:
    FdStream(int rfd, int wfd, rt::Executor ex) : strand_(asio::make_strand(ex)), in_(strand_), out_(strand_) {
        in_.assign(rfd);
        if (wfd == rfd) wfd = ::dup(rfd);
        out_.assign(wfd);
    }

    rt::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto self = shared_from_this();
        if (!in_.is_open()) co_return fail("stream closed");
        auto [ec, n] =
            co_await in_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return fail(ec.message());
        co_return n;
    }

    rt::Task<Status> write_all(std::vector<std::vector<std::uint8_t>> parts) override {
        auto self = shared_from_this();
        if (!out_.is_open()) co_return fail("stream closed");
        std::vector<asio::const_buffer> buffers;
        for (const auto& p : parts) buffers.push_back(asio::buffer(p));
        auto [ec, n] = co_await asio::async_write(out_, buffers, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return fail(ec.message());
        co_return Status{};
    }

    rt::Executor executor() override { return strand_; }

    void close() override {
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            boost::system::error_code ec;
            self->in_.close(ec);
            self->out_.close(ec);
        });
    }

private:
    asio::strand<rt::Executor> strand_;
    asio::posix::stream_descriptor in_;
    asio::posix::stream_descriptor out_;
};

}  // namespace

std::shared_ptr<ByteStream> make_fd_stream(int read_fd, int write_fd, rt::Executor ex) {
    return std::make_shared<FdStream>(read_fd, write_fd, ex);
}

Result<ChildStream> spawn_child_stream(const std::string& program, const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return fail(last_os_error());
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        auto err = last_os_error();
        ::close(to_child[0]);
        ::close(to_child[1]);
        return fail(err);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return fail(os_error_text(rc));
    }
    return ChildStream{make_fd_stream(from_child[0], to_child[1]), pid};
}

}  // namespace orv
