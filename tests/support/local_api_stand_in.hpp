// A small stand-in of the mesh daemon's local API on its Unix socket, for tests that run the mesh service in
// their own process.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

namespace fs = std::filesystem;

// Answers every request on the daemon's socket with `status`, keeping each request's text. Like the daemon, it
// answers a read of the serve configuration with the last one posted ("{}" before any).
class LocalApiStandIn {
public:
    explicit LocalApiStandIn(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        ::unlink(socket.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalApiStandIn() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::atomic<int> status{200};
    std::vector<std::string> requests() {
        std::lock_guard l(m_);
        return requests_;
    }
    // Forgets the forward, as when the daemon lost its serve configuration.
    void forget_serve_config() {
        std::lock_guard l(m_);
        serve_config_ = "{}";
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            std::size_t want = std::string::npos;
            while (req.size() < want) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
                if (auto end = req.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
                    auto at = req.find("Content-Length: ");
                    want = end + 4 + (at == std::string::npos ? 0 : std::stoul(req.substr(at + 16)));
                }
            }
            {
                std::lock_guard l(m_);
                requests_.push_back(req);
            }
            const std::string body = status == 200 ? answer(req) : R"({"error":"refused"})";
            auto reply = "HTTP/1.1 " + std::to_string(status.load()) +
                         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                         body;
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }
    std::string answer(const std::string& req) {
        if (!req.starts_with("GET /localapi/v0/serve-config ") && !req.starts_with("POST /localapi/v0/serve-config "))
            return "{}";
        std::lock_guard l(m_);
        if (req.starts_with("POST")) serve_config_ = req.substr(req.find("\r\n\r\n") + 4);
        return req.starts_with("GET") ? serve_config_ : "{}";
    }
    std::string serve_config_ = "{}";
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> requests_;
};

}  // namespace orv::testing
