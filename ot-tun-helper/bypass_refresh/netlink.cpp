// rtnetlink dumps of the route table, the links and their IPv4 addresses.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "bypass_refresh/routes.hpp"

namespace ottun {
namespace {

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Sends one dump request and hands every answer message to `each`; the error is the system's text.
    Status dump(std::uint16_t type, std::uint8_t family, const std::function<void(const nlmsghdr*)>& each) {
        if (fd_ < 0) return fail(errno_text(errno));
        struct {
            nlmsghdr hdr;
            rtgenmsg gen;
            char pad[16];
        } req{};
        std::size_t body = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                           : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                 : sizeof(rtmsg);
        req.hdr.nlmsg_len = NLMSG_LENGTH(body);
        req.hdr.nlmsg_type = type;
        req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.hdr.nlmsg_seq = ++seq_;
        req.gen.rtgen_family = family;
        if (::send(fd_, &req, req.hdr.nlmsg_len, 0) < 0) return fail(errno_text(errno));
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno_text(errno));
            }
            auto len = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != seq_) continue;
                if (h->nlmsg_type == NLMSG_DONE) return {};
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    if (e->error == 0) return {};
                    return fail(errno_text(-e->error));
                }
                each(h);
            }
        }
    }

private:
    int fd_;
    std::uint32_t seq_ = 0;
};

template <typename T>
T attr_value(const rtattr* a) {
    T v{};
    std::memcpy(&v, RTA_DATA(a), std::min<std::size_t>(sizeof v, RTA_PAYLOAD(a)));
    return v;
}

Ipv4 attr_ipv4(const rtattr* a) { return Ipv4{ntohl(attr_value<std::uint32_t>(a))}; }

struct RawRoute {
    Result<RouteRow> row = fail("");
    bool keep = false;
};

RawRoute convert_route(const nlmsghdr* h) {
    RawRoute out;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET) {
        out.keep = true;
        out.row = fail("non-IPv4 row in IPv4 route table");
        return out;
    }
    std::uint32_t table = rt->rtm_table;
    RouteRow row;
    Ipv4 dst;
    bool multipath = false;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (const auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case RTA_TABLE:
                table = attr_value<std::uint32_t>(a);
                break;
            case RTA_DST:
                dst = attr_ipv4(a);
                break;
            case RTA_GATEWAY:
                row.next_hop = attr_ipv4(a);
                break;
            case RTA_OIF:
                row.if_index = attr_value<std::uint32_t>(a);
                break;
            case RTA_PRIORITY:
                row.metric = attr_value<std::uint32_t>(a);
                break;
            case RTA_MULTIPATH:
                multipath = true;
                break;
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN || multipath) return out;
    out.keep = true;
    auto parsed = BypassCidr::parse(dst.text() + "/" + std::to_string(rt->rtm_dst_len));
    if (!parsed) {
        out.row = fail("invalid IPv4 network: " + parsed.error());
        return out;
    }
    row.destination = *parsed;
    bool loopback = rt->rtm_type == RTN_LOCAL;
    row.live = !loopback && rt->rtm_type == RTN_UNICAST && !(rt->rtm_flags & RTNH_F_LINKDOWN);
    row.is_static = rt->rtm_protocol == RTPROT_STATIC;
    out.row = row;
    return out;
}

}  // namespace

Result<std::vector<RouteRow>> read_ipv4_routes() {
    NetlinkSocket nl;
    std::vector<RouteRow> rows;
    std::optional<std::string> bad;
    auto each = [&](const nlmsghdr* h) {
        if (bad) return;
        auto raw = convert_route(h);
        if (!raw.keep) return;
        if (!raw.row)
            bad = raw.row.error();
        else
            rows.push_back(*raw.row);
    };
    if (auto st = nl.dump(RTM_GETROUTE, AF_INET, each); !st) return fail("route table dump error:" + st.error());
    if (bad) return fail(*bad);
    return rows;
}

namespace {

bool excluded_link_type(unsigned type) {
    switch (type) {
        case ARPHRD_PPP:
        case ARPHRD_LOOPBACK:
        case ARPHRD_NONE:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
            return true;
        default:
            return false;
    }
}

AdapterInfo convert_link(const nlmsghdr* h) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    AdapterInfo a;
    a.if_index = static_cast<std::uint32_t>(ifi->ifi_index);
    a.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    a.loopback = ifi->ifi_type == ARPHRD_LOOPBACK;
    a.excluded_type = excluded_link_type(ifi->ifi_type);
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (const auto* at = IFLA_RTA(ifi); RTA_OK(at, len); at = RTA_NEXT(at, len)) {
        if (at->rta_type == IFLA_IFNAME) a.name = static_cast<const char*>(RTA_DATA(at));
        if (at->rta_type == IFLA_IFALIAS && RTA_PAYLOAD(at) > 1) {
            a.other_names.emplace_back(static_cast<const char*>(RTA_DATA(at)));
        }
    }
    return a;
}

}  // namespace

std::vector<AdapterInfo> enumerate_adapters() {
    NetlinkSocket nl;
    std::vector<AdapterInfo> adapters;
    auto links = [&](const nlmsghdr* h) { adapters.push_back(convert_link(h)); };
    if (!nl.dump(RTM_GETLINK, AF_UNSPEC, links)) return {};
    std::map<std::uint32_t, Ipv4> first_v4;
    auto addrs = [&](const nlmsghdr* h) {
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (ifa->ifa_family != AF_INET || ifa->ifa_prefixlen > 32 || first_v4.contains(ifa->ifa_index)) return;
        std::optional<Ipv4> local, address;
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (const auto* at = IFA_RTA(ifa); RTA_OK(at, len); at = RTA_NEXT(at, len)) {
            if (at->rta_type == IFA_LOCAL) local = attr_ipv4(at);
            if (at->rta_type == IFA_ADDRESS) address = attr_ipv4(at);
        }
        if (auto ip = local ? local : address) first_v4.emplace(ifa->ifa_index, *ip);
    };
    if (!nl.dump(RTM_GETADDR, AF_INET, addrs)) return {};
    auto routes = read_ipv4_routes();
    for (auto& a : adapters) {
        if (auto it = first_v4.find(a.if_index); it != first_v4.end()) a.ipv4 = it->second;
        if (!routes) continue;
        for (const auto& r : *routes) {
            if (r.if_index == a.if_index && r.destination.prefix == 0 && r.next_hop.value != 0) {
                a.gateway = r.next_hop;
                break;
            }
        }
    }
    return adapters;
}

}  // namespace ottun
