// A name server on UDP port 53 of a loopback address (in a network namespace of the test's own, see
// private_resolver.hpp) for the system resolver: it answers the names that end in `.ok.test` with 127.0.0.1,
// those that end in `.dual.ok.test` also with ::1 (their other questions with no record), reads every other
// question and never answers it, and keeps which names it was asked. One that refuses answers every question
// with REFUSED, a silent one none; one that loses its first questions reads them and does nothing more. One
// that denies answers the other names with NXDOMAIN instead of silence; one without AAAA never answers an AAAA
// question. With a delay, every answer leaves that long after its question came.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

class StubNameServer {
public:
    static constexpr std::string_view kAnswered = ".ok.test";
    static constexpr std::string_view kDual = ".dual.ok.test";

    enum class Kind { Answers, Refuses, Silent, Denies, WithoutAaaa };

    explicit StubNameServer(const char* address = "127.0.0.1", Kind kind = Kind::Answers, int lose_first = 0,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : kind_(kind), lose_first_(lose_first), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) throw std::runtime_error("stub name server: address");
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("stub name server: bind");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StubNameServer() {
        (void)::write(stop_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    StubNameServer(const StubNameServer&) = delete;
    StubNameServer& operator=(const StubNameServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The names it was asked and did not answer, each counted once.
    std::size_t silent_names() const {
        std::lock_guard l(m_);
        return silent_.size();
    }
    std::size_t answered_names() const {
        std::lock_guard l(m_);
        return answered_.size();
    }

private:
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::string reply;
        sockaddr_in to;
    };

    // Sends `reply` to `to` now, or after the delay.
    void answer(std::string reply, const sockaddr_in& to) {
        if (delay_.count() > 0) {
            due_.push_back({std::chrono::steady_clock::now() + delay_, std::move(reply), to});
            return;
        }
        (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Sends the delayed answers whose time has come; the wait until the next, in ms (-1: none waits).
    int send_due() {
        const auto now = std::chrono::steady_clock::now();
        int wait = -1;
        std::vector<Due> later;
        for (auto& d : due_) {
            if (d.at <= now) {
                (void)::sendto(fd_, d.reply.data(), d.reply.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
                               sizeof d.to);
                continue;
            }
            const auto ms =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d.at - now).count()) + 1;
            wait = wait < 0 ? ms : std::min(wait, ms);
            later.push_back(std::move(d));
        }
        due_.swap(later);
        return wait;
    }

    void serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, send_due()) < 0 || (p[1].revents & POLLIN) != 0) return;
            if ((p[0].revents & POLLIN) == 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            std::string name;
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(n) && q[at] != 0 && at + 1 + q[at] <= static_cast<std::size_t>(n)) {
                if (!name.empty()) name += '.';
                for (std::size_t i = 1; i <= q[at]; ++i) name += static_cast<char>(std::tolower(q[at + i]));
                at += 1 + q[at];
            }
            if (at + 5 > static_cast<std::size_t>(n)) continue;
            const std::size_t question_end = at + 5;
            if (lose_first_ > 0) {
                --lose_first_;
                continue;
            }
            if (kind_ == Kind::Silent) continue;
            const bool denied = kind_ == Kind::Denies && !name.ends_with(kAnswered);
            if (kind_ == Kind::Refuses || denied) {
                // The id, QR|RD|RA with REFUSED (or NXDOMAIN), the question counts as asked and nothing else.
                std::string reply(reinterpret_cast<const char*>(q), 2);
                reply += std::string{'\x81', denied ? '\x83' : '\x85', 0, 1, 0, 0, 0, 0, 0, 0};
                reply.append(reinterpret_cast<const char*>(q) + 12, question_end - 12);
                answer(std::move(reply), from);
                continue;
            }
            const bool type_a = q[at + 1] == 0 && q[at + 2] == 1;
            const bool asks_aaaa = q[at + 1] == 0 && q[at + 2] == 28;
            const bool type_aaaa = asks_aaaa && name.ends_with(kDual);
            if (!name.ends_with(kAnswered) || (asks_aaaa && kind_ == Kind::WithoutAaaa)) {
                std::lock_guard l(m_);
                silent_.insert(name);
                continue;
            }
            {
                std::lock_guard l(m_);
                answered_.insert(name);
            }
            // The id, QR|RD|RA, one question, one answer for A (none for other types), the question itself.
            std::string reply(reinterpret_cast<const char*>(q), 2);
            reply += std::string{'\x81', '\x80', 0, 1, 0, static_cast<char>(type_a || type_aaaa ? 1 : 0), 0, 0, 0, 0};
            reply.append(reinterpret_cast<const char*>(q) + 12, question_end - 12);
            if (type_a) reply += std::string{'\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            if (type_aaaa) {
                reply += std::string{'\xc0', 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
                reply += std::string(15, '\0') + '\x01';
            }
            answer(std::move(reply), from);
        }
    }

    const Kind kind_;
    int lose_first_;
    const std::chrono::milliseconds delay_;
    std::vector<Due> due_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::set<std::string> silent_;
    std::set<std::string> answered_;
};

}  // namespace orv::testing
