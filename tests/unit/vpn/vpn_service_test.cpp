// The VPN service on its own: the stopped status, the events through the first attached handle only, a
// failed bind, a start that replaces the running session and the stop that closes its port.
#include <gtest/gtest.h>

#include <mutex>

#include "core/events.hpp"
#include "services/vpn/vpn_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

class Recorder : public EventSink {
public:
    void emit(std::string_view, std::string_view name, const json::Value& payload) override {
        std::lock_guard l(m_);
        if (name == "vpn:status") seen_.push_back(payload);
    }
    std::vector<json::Value> seen() const {
        std::lock_guard l(m_);
        return seen_;
    }

private:
    mutable std::mutex m_;
    std::vector<json::Value> seen_;
};

struct Service {
    TempDir dir;
    std::shared_ptr<VpnService> svc = std::make_shared<VpnService>(
        dir.path(), std::make_shared<TunManager>(dir.path()), nullptr, VpnTimings{std::chrono::hours(1), 30, 2000ms});
};

ProxyConfig direct(std::uint16_t port = 0) {
    ProxyConfig c;
    c.listen_host = "127.0.0.1";
    c.port = port;
    return c;
}

bool port_accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

}  // namespace

TEST(VpnService, StoppedStatusHasAllThirteenKeys) {
    Service s;
    auto st = rt::block_on(vpn_service::current_status(s.svc)).to_json();
    EXPECT_EQ(json::compact(st),
              R"({"state":"stopped","mode":"proxyOnly","listenAddr":null,"egressType":"direct",)"
              R"("egressHostId":null,"egressLabel":null,"egressState":{"kind":"direct"},"activeConnections":0,)"
              R"("bytesUp":0,"bytesDown":0,"authEnabled":false,"systemProxyApplied":false,"lastError":null})");
}

TEST(VpnService, EventsGoThroughTheFirstHandleOnly) {
    Service s;
    auto started = rt::block_on(vpn_service::start(s.svc, direct(), "proxyOnly"));
    ASSERT_TRUE(started) << started.error();
    auto first = std::make_shared<EventEmitter>();
    auto first_sink = std::make_shared<Recorder>();
    first->attach(first_sink);
    auto second = std::make_shared<EventEmitter>();
    auto second_sink = std::make_shared<Recorder>();
    second->attach(second_sink);
    s.svc->attach_app_handle(first);
    s.svc->attach_app_handle(second);
    started = rt::block_on(vpn_service::start(s.svc, direct(), "proxyOnly"));
    ASSERT_TRUE(started) << started.error();
    rt::block_on(s.svc->tun_helper_stop());
    auto seen = first_sink->seen();
    ASSERT_EQ(seen.size(), 3u);  // the replaced session's stop, the new start, the stop
    EXPECT_EQ(json::plain(seen[0])["state"], "stopped");
    EXPECT_EQ(seen[1], started->to_json());
    EXPECT_EQ(json::plain(seen[2])["state"], "stopped");
    EXPECT_TRUE(second_sink->seen().empty());
}

TEST(VpnService, ABusyPortFailsTheStartAndTheStopClosesThePort) {
    Service s;
    LogCapture log;
    auto started = rt::block_on(vpn_service::start(s.svc, direct(), "proxyOnly"));
    ASSERT_TRUE(started) << started.error();
    const auto addr = *started->listen_addr;
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    EXPECT_TRUE(port_accepts(port));
    EXPECT_TRUE(
        log.contains("[VPN] started listen:" + addr + " egress:direct auth:false system_proxy:false tun:false"));

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::address_v4::loopback(), 0});
    auto taken = busy.local_endpoint().port();
    auto refused = rt::block_on(vpn_service::start(s.svc, direct(taken), "proxyOnly"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "bind 127.0.0.1:" + std::to_string(taken) + " failed: Address already in use (os error 98)");
    // The start got as far as tearing the running session down.
    EXPECT_FALSE(port_accepts(port));
    EXPECT_EQ(rt::block_on(vpn_service::current_status(s.svc)).state, VpnState::Stopped);
    EXPECT_TRUE(log.contains("[VPN] stopped"));
}

TEST(VpnService, OnlyTheBuiltModesStart) {
    Service s;
    const std::pair<const char*, const char*> cases[] = {
        {"TUN", "VPN mode 'TUN' is not implemented yet"},
        {"systemproxy", "VPN mode 'systemproxy' is not implemented yet"},
        {"tun", "TUN mode needs an SSH exit (Direct would loop the tunnel through itself)"},
    };
    for (const auto& [mode, error] : cases) {
        auto r = rt::block_on(vpn_service::start(s.svc, direct(), mode));
        ASSERT_FALSE(r) << mode;
        EXPECT_EQ(r.error(), error);
    }
    auto zero = direct();
    zero.listen_host = "::1";
    EXPECT_EQ(rt::block_on(vpn_service::start(s.svc, zero, "proxyOnly")).error(),
              "listen host must be 127.0.0.1 or 0.0.0.0, got '::1'");
    zero.listen_host = "0.0.0.0";
    LogCapture log;
    auto open = rt::block_on(vpn_service::start(s.svc, zero, "proxyOnly"));
    ASSERT_TRUE(open) << open.error();
    EXPECT_TRUE(
        log.contains("WARN [VPN] proxy listening on 0.0.0.0 WITHOUT auth — any host on the LAN can use this exit"));
    rt::block_on(vpn_service::shutdown(s.svc));
}
