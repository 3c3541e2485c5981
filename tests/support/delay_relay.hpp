// A link of long round trips on this machine: a TCP relay on a free loopback port that joins every connection
// to `host`:`port` and hands on each byte it reads `delay` later, both ways, at no rate limit (what it reads it
// keeps until then). An end of stream is handed on as late as the bytes before it. Connections are served side
// by side; everything stops, and every thread is joined, with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

// Accepts connections on its own thread, dials the target for each and keeps the pair as a
// Connection made of two Directions. In a Direction a reader thread queues what it receives with a
// due time, and a writer thread sends it once that time comes. With a delay of 50 ms a request and
// its reply together take at least 100 ms longer. Connections stay in the list until the
// destructor stops them, so sockets and threads add up over the object's life.
class DelayRelay {
public:
    using Clock = std::chrono::steady_clock;

    DelayRelay(std::string host, std::uint16_t port, Clock::duration delay)
        : host_(std::move(host)), target_port_(port), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind picks a free one; getsockname then reads it back for
        // port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("delay relay bind");
        port_ = ntohs(a.sin_port);
        // Started last, because the loop uses the listener and the other members at once.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~DelayRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        // Shutting the listener down makes accept4 fail, which ends the loop. The join comes
        // before m_ is taken, since the loop may still need that lock to add its last connection;
        // afterwards the list can no longer grow.
        accept_thread_.join();
        ::close(listener_);
        std::lock_guard l(m_);
        for (auto& c : connections_) c->stop();
        connections_.clear();
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    std::uint16_t port() const { return port_; }

private:
    // One direction of one connection: a reader that stamps what it reads with the time it is due, and a
    // writer that hands it on then.
    class Direction {
    public:
        Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {
            reader_ = std::thread([this] { read_loop(); });
            writer_ = std::thread([this] { write_loop(); });
        }
        // The flag only wakes the writer. A reader blocked in recv returns when its socket is shut
        // down, so the owner must do that first or the join can hang.
        ~Direction() {
            {
                std::lock_guard l(m_);
                stopped_ = true;
            }
            cv_.notify_all();
            reader_.join();
            writer_.join();
        }
        Direction(const Direction&) = delete;
        Direction& operator=(const Direction&) = delete;

    private:
        struct Piece {
            Clock::time_point due;
            std::string bytes;  // empty: the end of stream
        };
        void read_loop() {
            for (;;) {
                std::string buf(65536, '\0');
                auto n = ::recv(from_, buf.data(), buf.size(), 0);
                // End of stream and a receive error both leave an empty string, the marker that
                // write_loop takes as the end.
                buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                {
                    std::lock_guard l(m_);
                    // The delay is constant and the clock never goes back, so due times never
                    // decrease and the front piece is the next one due.
                    queue_.push_back({Clock::now() + delay_, std::move(buf)});
                }
                cv_.notify_all();
                if (n <= 0) return;
            }
        }
        void write_loop() {
            std::unique_lock l(m_);
            for (;;) {
                cv_.wait(l, [&] { return stopped_ || !queue_.empty(); });
                if (stopped_) return;
                const auto due = queue_.front().due;
                // New pieces also notify cv_, but the predicate looks only at stopped_, so they
                // can't release the front piece early. Pieces read at 0 and 10 ms with a 50 ms
                // delay leave at about 50 and 60 ms; the delays overlap rather than add up.
                if (cv_.wait_until(l, due, [&] { return stopped_; })) return;
                auto piece = std::move(queue_.front());
                queue_.pop_front();
                // Sending without the lock lets the reader go on stamping pieces on time while
                // send blocks.
                l.unlock();
                // Only the write side is shut, so the opposite direction can still deliver its
                // data.
                if (piece.bytes.empty()) {
                    ::shutdown(to_, SHUT_WR);
                    return;
                }
                for (std::size_t done = 0; done < piece.bytes.size();) {
                    // send may take only part of a piece, hence the loop. MSG_NOSIGNAL turns a
                    // closed peer into an error return instead of a SIGPIPE that would end the
                    // test process.
                    auto n = ::send(to_, piece.bytes.data() + done, piece.bytes.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    done += static_cast<std::size_t>(n);
                }
                l.lock();
            }
        }

        int from_, to_;
        Clock::duration delay_;
        std::mutex m_;
        std::condition_variable cv_;
        std::deque<Piece> queue_;
        bool stopped_ = false;
        std::thread reader_, writer_;
    };

    struct Connection {
        Connection(int client, int upstream, Clock::duration delay)
            : client_(client),
              upstream_(upstream),
              up_(std::make_unique<Direction>(client, upstream, delay)),
              down_(std::make_unique<Direction>(upstream, client, delay)) {}
        // The order matters: the shutdowns wake threads blocked in recv or send, the resets join
        // them, and only then are the descriptors closed, so no thread can touch a number the
        // system has reused.
        void stop() {
            ::shutdown(client_, SHUT_RDWR);
            ::shutdown(upstream_, SHUT_RDWR);
            up_.reset();
            down_.reset();
            ::close(client_);
            ::close(upstream_);
        }
        int client_, upstream_;
        std::unique_ptr<Direction> up_, down_;
    };

    // Returns a connected socket that the caller must close, or -1 when the connect fails.
    int dial() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target_port_);
        ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void accept_loop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int upstream = dial();
            // The client is already connected to the relay by now, so an unreachable target shows
            // up as a closed connection, not as a refused connect.
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            std::lock_guard l(m_);
            connections_.push_back(std::make_unique<Connection>(client, upstream, delay_));
        }
    }

    std::string host_;
    std::uint16_t target_port_;
    Clock::duration delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    std::mutex m_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace orv::testing
