// A small HTTP/1.0 server on a free loopback port for forward tests: "/" answers a fixed text, "/bytes/<n>"
// streams n bytes, "/echo" sends the request body back. One thread per connection; stops with the object.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

// Binds a loopback listener in the constructor and hands it to an accept thread, which starts one
// worker thread per connection. Each worker reads a request head, picks a reply by path, sends it
// and closes the socket, so a connection carries a single request. The destructor ends the accept
// thread first and then joins the workers, so it waits for replies still under way.
class HttpFixture {
public:
    explicit HttpFixture(std::string text = "hello through the tunnel\n") : text_(std::move(text)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port in `a` is still zero here, so the kernel picks a free one; getsockname below
        // reads back which.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("http fixture bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~HttpFixture() {
        // Set before the shutdown, so that when accept fails the loop sees the flag and returns
        // instead of retrying.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Once this join returns, no new worker can be added, so the swap below takes the complete
        // list.
        accept_thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard l(m_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& text() const { return text_; }

private:
    void accept_loop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard l(m_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    static bool send_all(int c, const char* p, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would by default
            // end the whole test process.
            auto w = ::send(c, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve(int c) {
        std::string req;
        char buf[65536];
        std::size_t head_end;
        // Searches all of `req` after each read, because the blank line may arrive split between
        // two reads.
        while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            req.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = req.find(' ');
        const auto sp2 = req.find(' ', sp1 + 1);
        // For "GET /bytes/5 HTTP/1.0" the spaces are at 3 and 12, giving 8 characters from index
        // 4: "/bytes/5".
        const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        if (path.starts_with("/bytes/")) {
            const std::uint64_t total = std::stoull(path.substr(7));
            std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
            if (!send_all(c, head.data(), head.size())) return close_fd(c);
            std::vector<char> block(1 << 20, 'x');
            for (std::uint64_t left = total; left > 0;) {
                // The last piece may be short: 2,500,000 bytes go out as two blocks of 1,048,576
                // and one of 402,848.
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                if (!send_all(c, block.data(), n)) break;
                left -= n;
            }
        } else if (path == "/echo") {
            // The head's last read may already have brought part of the body, which must be kept.
            std::string body = req.substr(head_end + 4);
            const auto cl = req.find("Content-Length: ");
            // A match beyond the head belongs to the body and counts as no length; 16 skips the
            // header name, colon and space.
            const std::size_t want = cl == std::string::npos || cl > head_end ? 0 : std::stoul(req.substr(cl + 16));
            while (body.size() < want) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                body.append(buf, static_cast<std::size_t>(n));
            }
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            send_all(c, reply.data(), reply.size());
        } else {
            std::string reply =
                "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(text_.size()) + "\r\n\r\n" + text_;
            send_all(c, reply.data(), reply.size());
        }
        close_fd(c);
    }
    static void close_fd(int c) {
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    std::string text_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread writes it while the accept thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex m_;
    std::vector<std::thread> workers_;
};

}  // namespace orv::testing
