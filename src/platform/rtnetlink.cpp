#include "platform/rtnetlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/pty.hpp"

namespace orv::rtnl {
namespace {

// Sends one dump request on a fresh socket and hands every answer message to `each`.
Status dump(std::uint16_t type, std::uint8_t family, const std::function<void(const nlmsghdr*)>& each) {
    platform::UniqueFd owned(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!owned) return fail(os_error_text(errno));
    const int fd = owned.get();
    // The body is as long as the longest of the three requests (a link request's is the longest).
    struct {
        nlmsghdr hdr;
        union {
            rtmsg route;
            ifinfomsg link;
            ifaddrmsg addr;
        } body;
    } req{};
    const std::size_t body = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                             : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                   : sizeof(rtmsg);
    req.hdr.nlmsg_len = NLMSG_LENGTH(body);
    req.hdr.nlmsg_type = type;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = 1;
    req.body.route.rtm_family = family;  // the family is the first byte of each request body
    if (::send(fd, &req, req.hdr.nlmsg_len, 0) < 0) return fail(os_error_text(errno));
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("netlink socket closed during a dump");
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (e->error == 0) return {};
                return fail(os_error_text(-e->error));
            }
            each(h);
        }
    }
}

template <typename T>
T attr_value(const rtattr* a) {
    T v{};
    std::memcpy(&v, RTA_DATA(a), std::min<std::size_t>(sizeof v, RTA_PAYLOAD(a)));
    return v;
}

std::string attr_text(const rtattr* a) {
    const auto* p = static_cast<const char*>(RTA_DATA(a));
    return std::string(p, ::strnlen(p, RTA_PAYLOAD(a)));
}

Link to_link(const nlmsghdr* h) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.index = static_cast<std::uint32_t>(ifi->ifi_index);
    l.type = ifi->ifi_type;
    l.flags = ifi->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (const auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME) l.name = attr_text(a);
        if (a->rta_type == IFLA_IFALIAS && RTA_PAYLOAD(a) > 1) l.alias = attr_text(a);
    }
    return l;
}

std::optional<Address> to_address(const nlmsghdr* h) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
    Address out;
    out.index = ifa->ifa_index;
    out.family = ifa->ifa_family;
    out.prefix = ifa->ifa_prefixlen;
    const std::size_t size = ifa->ifa_family == AF_INET ? 4 : 16;
    bool found = false;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (const auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // IFA_LOCAL is the interface's own address on point-to-point links; IFA_ADDRESS elsewhere.
        const bool local = a->rta_type == IFA_LOCAL;
        if ((local || (a->rta_type == IFA_ADDRESS && !found)) && RTA_PAYLOAD(a) >= size) {
            std::memcpy(out.bytes.data(), RTA_DATA(a), size);
            found = true;
            if (local) break;
        }
    }
    if (!found) return std::nullopt;
    return out;
}

std::optional<Route> to_route(const nlmsghdr* h) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    Route r;
    r.family = rt->rtm_family;
    r.dst_len = rt->rtm_dst_len;
    r.type = rt->rtm_type;
    r.flags = rt->rtm_flags;
    std::uint32_t table = rt->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (const auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case RTA_TABLE:
                table = attr_value<std::uint32_t>(a);
                break;
            case RTA_GATEWAY:
                r.gateway_family = RTA_PAYLOAD(a) == 4 ? AF_INET : AF_INET6;
                if (RTA_PAYLOAD(a) == 4) r.gateway_be = attr_value<std::uint32_t>(a);
                break;
            case RTA_VIA:
                r.gateway_family = AF_INET6;
                break;
            case RTA_OIF:
                r.oif = attr_value<std::uint32_t>(a);
                break;
            case RTA_PRIORITY:
                r.priority = attr_value<std::uint32_t>(a);
                break;
            case RTA_MULTIPATH:
                r.multipath = true;
                break;
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN) return std::nullopt;
    return r;
}

// Every row of one dump that `convert` makes something of.
template <typename Convert, typename Row = typename std::invoke_result_t<Convert, const nlmsghdr*>::value_type>
Result<std::vector<Row>> collect(std::uint16_t type, std::uint8_t family, Convert convert) {
    std::vector<Row> out;
    auto each = [&](const nlmsghdr* h) {
        if (auto row = convert(h)) out.push_back(std::move(*row));
    };
    if (auto st = dump(type, family, each); !st) return fail(st.error());
    return out;
}

}  // namespace

Result<std::vector<Link>> links() {
    return collect(RTM_GETLINK, AF_UNSPEC, [](const nlmsghdr* h) { return std::optional<Link>(to_link(h)); });
}

Result<std::vector<Address>> addresses() { return collect(RTM_GETADDR, AF_UNSPEC, to_address); }

Result<std::vector<Route>> ipv4_routes() { return collect(RTM_GETROUTE, AF_INET, to_route); }

}  // namespace orv::rtnl
