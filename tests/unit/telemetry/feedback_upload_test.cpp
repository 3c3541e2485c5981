// The archive's PUT to blob storage: its headers, one try after an answer or a timeout, three tries with a
// pause for connections that fail; and the description rules of a feedback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "services/telemetry/feedback_service.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "utils/http_client.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using namespace feedback_service;

FeedbackTimings quick(std::chrono::milliseconds timeout = 10s) {
    FeedbackTimings t;
    t.blob_timeout = timeout;
    t.blob_retry_wait = 200ms;
    return t;
}

// A plain HTTP listener that resets the first `resets` connections once their request has arrived, then
// answers 201.
class ResettingServer {
public:
    explicit ResettingServer(int resets) : resets_(resets) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResettingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feedback-logs/a.zip?sig=x"; }
    int connections() const { return connections_; }
    std::vector<std::size_t> body_sizes() const { return bodies_; }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            auto request = read_request(c);
            bodies_.push_back(request.size() - request.find("\r\n\r\n") - 4);
            if (connections_++ < resets_) {
                linger hard{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            } else {
                std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::write(c, reply.data(), reply.size());
            }
            ::close(c);
        }
    }
    static std::string read_request(int c) {
        std::string in;
        char buf[65536];
        for (;;) {
            auto head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto at = in.find("Content-Length: ");
                std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
                if (in.size() >= head_end + 4 + length) return in;
            }
            auto n = ::read(c, buf, sizeof buf);
            if (n <= 0) return in;
            in.append(buf, static_cast<std::size_t>(n));
        }
    }

    int resets_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::vector<std::size_t> bodies_;
    std::thread thread_;
};

class BlobUpload : public ::testing::Test {
protected:
    BlobUpload() {
        TransportOverrides o;
        o.extra_ca_file = server.ca_file().string();
        set_transport_overrides(std::move(o));
    }
    ~BlobUpload() override { set_transport_overrides({}); }

    HttpsServer server{[](const HttpRequest&) { return HttpResponse{201, {}, ""}; }};
    LogCapture logs;
    const std::string archive = std::string("PK\x03\x04", 4) + std::string(100000, 'z');
};

TEST_F(BlobUpload, ThePutCarriesTheArchiveWithTheBlobHeadersAndNothingOfTheWebService) {
    auto done = rt::block_on(upload_blob(server.origin("localhost") + "/feedback-logs/a.zip?sig=x", archive, quick()));
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(server.request_count(), 1u);
    auto r = server.requests().front();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/feedback-logs/a.zip?sig=x");
    EXPECT_EQ(r.header("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    EXPECT_EQ(r.body, archive);
    for (const auto& [name, value] : r.headers) {
        EXPECT_NE(http::iequals(name, "Cookie"), true) << value;
        EXPECT_FALSE(name.starts_with("OV-") || name.starts_with("ov-")) << name;
    }
}

TEST_F(BlobUpload, AnAnswerOutsideSuccessIsFinalAndNamesOnlyTheBodysShape) {
    server.set_handler([](const HttpRequest&) {
        return HttpResponse{
            403, {{"Content-Type", "application/xml"}}, "<Error><Code>AuthenticationFailed</Code></Error>"};
    });
    auto done = rt::block_on(upload_blob(server.origin("localhost") + "/b.zip", archive, quick()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Azure upload HTTP 403 body:non_json");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(BlobUpload, ATimeoutIsNotTriedAgain) {
    server.set_handler([](const HttpRequest&) {
        HttpResponse r{201, {}, ""};
        r.delay = 2500ms;
        return r;
    });
    const auto start = std::chrono::steady_clock::now();
    auto done = rt::block_on(upload_blob(server.origin("localhost") + "/c.zip", archive, quick(1s)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Azure upload request failed: ")) << done.error();
    // A second try would take another whole limit.
    EXPECT_LT(took, 1900ms);
    EXPECT_LE(server.request_count(), 1u);
    EXPECT_EQ(logs.count("[Feedback] azure upload"), 1u);
    EXPECT_TRUE(logs.contains("WARN [Feedback] azure upload timed out attempt:1 \u2014 not retrying error:"));
}

TEST(BlobUploadRetries, ConnectionsResetTwiceThenTheThirdTryStoresTheWholeArchive) {
    LogCapture logs;
    ResettingServer server(2);
    const std::string archive(50000, 'a');
    const auto start = std::chrono::steady_clock::now();
    auto done = rt::block_on(upload_blob(server.url(), archive, quick()));
    ASSERT_TRUE(done) << done.error();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "two pauses between the tries";
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.body_sizes(), (std::vector<std::size_t>{archive.size(), archive.size(), archive.size()}));
    EXPECT_TRUE(logs.contains("WARN [Feedback] azure upload transport error attempt:1 max:3 error:"));
    EXPECT_TRUE(logs.contains("WARN [Feedback] azure upload transport error attempt:2 max:3 error:"));
    EXPECT_FALSE(logs.contains("attempt:3"));
}

TEST(BlobUploadRetries, AStorageThatRefusesEveryConnectionFailsAfterThreeTries) {
    LogCapture logs;
    std::string url;
    {
        ResettingServer gone(0);
        url = gone.url();
    }
    auto done = rt::block_on(upload_blob(url, "zip", quick()));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Azure upload request failed: ")) << done.error();
    EXPECT_EQ(logs.count("azure upload transport error"), 3u);
    EXPECT_TRUE(logs.contains("WARN [Feedback] azure upload transport error attempt:3 max:3 error:"));
}

// The logs never travel in the clear: https anywhere, plain http only to this machine.
TEST(BlobUploadTarget, OnlyHttpsOrALoopbackStandInIsUploadedTo) {
    const std::pair<const char*, bool> cases[] = {
        {"https://blob.example.net/a.zip?sig=x", true},
        {"HTTPS://blob.example.net/a.zip", true},
        {"http://127.0.0.1:8080/a.zip", true},
        {"http://localhost/a.zip", true},
        {"http://[::1]:9/a.zip", true},
        {"http://blob.example.net/a.zip", false},
        {"http://192.0.2.7/a.zip", false},
        {"http://127.0.0.1.example.net/a.zip", false},
        {"http://127.0.0.1@192.0.2.7/a.zip", false},
        {"ftp://127.0.0.1/a.zip", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(upload_target_allowed(url), allowed) << url;
    LogCapture logs;
    auto done = rt::block_on(upload_blob("http://192.0.2.7/feedback-logs/a.zip?sig=x", "zip", quick()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), kNotHttpsUpload);
    EXPECT_FALSE(logs.contains("azure upload transport error")) << "nothing was sent";
}

TEST(FeedbackDescription, RequiredAndAtMostFiveThousandBytesBeforeTrimming) {
    std::string euro = "\xE2\x82\xAC";
    std::string two_thousand_euros;
    for (int i = 0; i < 2000; ++i) two_thousand_euros += euro;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", "Description is required"},
        {" \n\t\u3000", "Description is required"},
        {std::string(5000, 'a'), std::nullopt},
        {std::string(5001, 'a'), "Description too long (max 5000 chars)"},
        {two_thousand_euros, "Description too long (max 5000 chars)"},
        {std::string(4990, 'a') + std::string(20, ' '), "Description too long (max 5000 chars)"},
    };
    for (const auto& [text, error] : cases) {
        auto r = validate_description(text);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), error) << text.size() << " bytes";
    }
    EXPECT_EQ(validate_description("  It froze\n\n").value(), "It froze");
}

}  // namespace
}  // namespace orv::testing
