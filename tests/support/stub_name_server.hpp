// A name server on UDP port 53 of a loopback address (in a network namespace of the test's own, see
// private_resolver.hpp) for the system resolver: it answers the names that end in `.ok.test` with 127.0.0.1,
// those that end in `.dual.ok.test` also with ::1 (their other questions with no record), reads every other
// question and never answers it, and keeps which names it was asked. One that refuses answers every question
// with REFUSED, a silent one none; one that loses its first questions reads them and does nothing more.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace orv::testing {

class StubNameServer {
public:
    static constexpr std::string_view kAnswered = ".ok.test";
    static constexpr std::string_view kDual = ".dual.ok.test";

    enum class Kind { Answers, Refuses, Silent };

    explicit StubNameServer(const char* address = "127.0.0.1", Kind kind = Kind::Answers, int lose_first = 0)
        : kind_(kind), lose_first_(lose_first) {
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
    void serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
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
            if (kind_ == Kind::Refuses) {
                // The id, QR|RD|RA with REFUSED, the question counts as asked and nothing else.
                std::string reply(reinterpret_cast<const char*>(q), 2);
                reply += std::string{'\x81', '\x85', 0, 1, 0, 0, 0, 0, 0, 0};
                reply.append(reinterpret_cast<const char*>(q) + 12, question_end - 12);
                (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                continue;
            }
            const bool type_a = q[at + 1] == 0 && q[at + 2] == 1;
            const bool type_aaaa = q[at + 1] == 0 && q[at + 2] == 28 && name.ends_with(kDual);
            if (!name.ends_with(kAnswered)) {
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
            (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    const Kind kind_;
    int lose_first_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::set<std::string> silent_;
    std::set<std::string> answered_;
};

}  // namespace orv::testing
