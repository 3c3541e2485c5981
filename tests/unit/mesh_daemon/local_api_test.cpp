// The local API client's own HTTP reading (status line, chunked bodies, error statuses), the exact request
// text, and the summary of the daemon's status.
#include <gtest/gtest.h>

#include "services/mesh_daemon/local_api.hpp"

namespace orv::mesh_daemon {
namespace {

TEST(LocalApiRequest, TheRequestTextCarriesOnlyTheFixedHeadersAndTheBodyLength) {
    // The head ends with the blank line and does not contain the body. The body is passed in only
    // so that its length can be stated.
    EXPECT_EQ(request_head("PATCH", "/localapi/v0/prefs", std::string(kWantRunningOffBody)),
              "PATCH /localapi/v0/prefs HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n"
              "Content-Type: application/json\r\nContent-Length: 43\r\n\r\n");
    // Pins the length that is written out as a literal in the expected heads, so a changed body
    // fails here first.
    EXPECT_EQ(kWantRunningOffBody.size(), 43u);
    // No body and an empty body differ: nullopt leaves out both content headers, while the empty
    // string in the next case still sends the type and a length of 0.
    EXPECT_EQ(request_head("GET", "/localapi/v0/status", std::nullopt),
              "GET /localapi/v0/status HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(request_head("POST", "/x", std::string()),
              "POST /x HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\nContent-Type: "
              "application/json\r\nContent-Length: 0\r\n\r\n");
}

// An empty error marks a case that must succeed. The 204 row, with both texts empty, therefore
// expects success with an empty body.
struct ReplyCase {
    std::string data;
    std::string body;   // when it succeeds
    std::string error;  // the error's text otherwise
};

TEST(LocalApiResponse, RepliesAreReadAsTheClientSpecifies) {
    // Content-Length is not applied: the first row declares 2 bytes and gets all of {}extra.
    // Statuses up to 399 succeed and 400 fails, with the error telling only whether the body was a
    // JSON object. "Chunked" matches in any case, but without the space after the colon the header
    // is not recognised and the raw body comes back. In the last row the chunk fault wins over the
    // status 500. A bad status line followed by another header keeps its carriage return in the
    // error text.
    const ReplyCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}extra", "{}extra", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
        {"HTTP/1.1 399 Odd\r\n\r\nok", "ok", ""},
        {"HTTP/1.0 +200\r\n\r\nplus", "plus", ""},
        {"HTTP/1.1 400 Bad\r\n\r\n{}", "", "http status 400: json_object"},
        {"HTTP/1.1 404 NF\r\n\r\n{\"a\":1}", "", "http status 404: json_object"},
        {"HTTP/1.1 500 E\r\n\r\noops", "", "http status 500: non_json"},
        {"HTTP/1.1 abc OK\r\n\r\n", "", "malformed response: bad status line: HTTP/1.1 abc OK"},
        {"HTTP/1.1 abc OK\r\nX: y\r\n\r\n", "", "malformed response: bad status line: HTTP/1.1 abc OK\r"},
        {"HTTP/1.1\r\n\r\n", "", "malformed response: bad status line: HTTP/1.1"},
        {"HTTP/1.1 70000 X\r\n\r\n", "", "malformed response: bad status line: HTTP/1.1 70000 X"},
        {"HTTP", "", "malformed response: missing header terminator"},
        {"HTTP/1.1 200 OK\r\nX: y\r\n", "", "malformed response: missing header terminator"},
        {"\xff\xfe 200\r\n\r\n", "", "malformed response: status line not utf8"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n", "Wikipedia",
         ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n4\r\nWiki\r\n", "4\r\nWiki\r\n", ""},
        {"HTTP/1.1 500 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", "malformed response: bad chunk size: zz"},
    };
    for (const auto& c : cases) {
        auto r = read_response(c.data);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(r.has_value()) << c.data << " -> " << r.error().display();
            EXPECT_EQ(*r, c.body) << c.data;
        } else {
            ASSERT_FALSE(r.has_value()) << c.data;
            EXPECT_EQ(r.error().display(), c.error) << c.data;
        }
    }
}

TEST(LocalApiResponse, ChunkedBodiesDecodeOrFailWithTheirFault) {
    // Chunk sizes are hexadecimal, may carry an extension after a semicolon, and allow outer
    // spaces and a plus sign: " +a " means 10 bytes. Input that ends right after a complete chunk
    // is accepted without the zero chunk, and trailers after it are dropped. Sixteen zeros after a
    // 1 make 2^64, one more than 64 bits hold, so that size is refused. A size line without its
    // line end is a different fault from data that runs short.
    const ReplyCase cases[] = {
        {"4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n", "Wikipedia", ""},
        {"4\r\nWiki\r\n5\r\npedia\r\n", "Wikipedia", ""},
        {"4\r\nWiki\r\n0\r\ntrailer: x\r\n\r\n", "Wiki", ""},
        {" +a \r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
        {"4\r\nWi", "", "malformed response: chunk truncated"},
        {"zz\r\n", "", "malformed response: bad chunk size: zz"},
        {"-1\r\n", "", "malformed response: bad chunk size: -1"},
        {"+\r\n", "", "malformed response: bad chunk size: +"},
        {"\r\n", "", "malformed response: bad chunk size: "},
        {"10000000000000000\r\n", "", "malformed response: bad chunk size: 10000000000000000"},
        {"4", "", "malformed response: chunk size missing CRLF"},
        {"4\r\nWiki\r\n4", "", "malformed response: chunk size missing CRLF"},
        {"\xff\r\n", "", "malformed response: chunk size not utf8"},
    };
    for (const auto& c : cases) {
        auto r = decode_chunked(c.data);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.data << " -> " << r.error().display();
            EXPECT_EQ(*r, c.body);
        } else {
            ASSERT_FALSE(r.has_value()) << c.data;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(LocalApiErrors, TheTextsNameWhatFailed) {
    // Built field by field, with the socket path last, because the path is the part of this error
    // that its text shows.
    EXPECT_EQ((LocalApiError{LocalApiError::Kind::SocketMissing, {}, 0, {}, "/run/x.sock"}).display(),
              "LocalAPI socket not present at /run/x.sock — tailscaled not running?");
    EXPECT_EQ(LocalApiError::io("Broken pipe").display(), "io: Broken pipe");
}

TEST(LocalApiStatusSummary, PeersAreOrderedByKeyAndDescribeHowTheyAreReached) {
    // The peers are written in the order b, a, c, d, so the checks by index below hold only if the
    // summary sorts them by key. The peers differ in which of CurAddr and Relay they carry, which
    // decides the method.
    auto wire = read_status(R"({"BackendState":"Running","TailscaleIPs":["100.64.0.2","fd7a::2"],
        "Self":{"HostName":"me","ID":"n1","Relay":"","DNSName":"me.mesh."},
        "CurrentTailnet":{"ControlURL":"https://ctl"},"ControlURL":"https://top",
        "Peer":{"b":{"TailscaleIPs":["100.64.0.3"],"HostName":"bee","Online":true,"CurAddr":"[fd00::1]:41641"},
                "a":{"TailscaleIPs":["100.64.0.4","x"],"HostName":"ay","CurAddr":"1.2.3.4:41641","Relay":"fra",
                     "LastHandshake":"1970-01-01T00:00:01.5Z"},
                "c":{"Relay":"nyc","CurAddr":"","LastHandshake":"not a date"},
                "d":{}},
        "Health":["h1"]})");
    ASSERT_TRUE(wire) << wire.error();
    auto s = summarise(*wire);
    EXPECT_EQ(s.backend_state.kind, BackendState::Kind::Running);
    EXPECT_EQ(s.tailscale_ips.size(), 2u);
    // The address inside CurrentTailnet wins over the one at the top level when both are present.
    EXPECT_EQ(s.control_url, "https://ctl");
    // An empty Relay string is reported as no relay, not as an empty name.
    EXPECT_EQ(s.self_relay, std::nullopt);
    EXPECT_EQ(s.self_dns_name, "me.mesh.");
    ASSERT_EQ(s.peers.size(), 4u);
    EXPECT_EQ(s.peers[0].hostname, "ay");
    // The first address in the list is taken; the second entry, "x", is passed over.
    EXPECT_EQ(s.peers[0].tailnet_ip, "100.64.0.4");
    EXPECT_EQ(s.peers[0].method, "direct");
    EXPECT_EQ(s.peers[0].direct_address_family, "v4");
    // Peer a also names the relay fra, but a non-empty CurAddr makes it direct, and a direct peer
    // reports no region.
    EXPECT_EQ(s.peers[0].relay_region, std::nullopt);
    // 1.5 seconds after the epoch gives 1500 ms.
    EXPECT_EQ(s.peers[0].last_handshake_ms, 1500);
    // The bracketed form [fd00::1]:41641 is an IPv6 address with its port.
    EXPECT_EQ(s.peers[1].direct_address_family, "v6");
    EXPECT_TRUE(s.peers[1].online);
    // An empty CurAddr counts as none, so the relay decides the method here.
    EXPECT_EQ(s.peers[2].method, "derp");
    EXPECT_EQ(s.peers[2].relay_region, "nyc");
    // A date that cannot be read becomes 0 and does not fail the summary.
    EXPECT_EQ(s.peers[2].last_handshake_ms, 0);
    // With neither an address nor a relay there is no method at all. The empty object also shows
    // that each peer field may be missing.
    EXPECT_EQ(s.peers[3].method, std::nullopt);
    EXPECT_FALSE(s.peers[3].online);

    // Without CurrentTailnet the top-level address is used. The missing BackendState reads as an
    // unknown state with empty text.
    auto top = read_status(R"({"ControlURL":"https://top"})");
    ASSERT_TRUE(top);
    EXPECT_EQ(summarise(*top).control_url, "https://top");
    EXPECT_EQ(summarise(*top).backend_state.debug(), "Other(\"\")");
}

TEST(LocalApiStatusSummary, HandshakeTimesReadAsRfc3339Only) {
    EXPECT_EQ(rfc3339_ms("2026-01-01T00:00:00Z"), 1767225600000);
    // One o'clock at an offset of +01:00 is midnight UTC, the same instant as the line above. A
    // space is accepted in place of the T.
    EXPECT_EQ(rfc3339_ms("2026-01-01 01:00:00+01:00"), 1767225600000);
    // Lower-case t and z are accepted, and the fraction is cut to whole milliseconds: .123456 adds
    // 123.
    EXPECT_EQ(rfc3339_ms("2026-01-01t00:00:00.123456z"), 1767225600123);
    EXPECT_EQ(rfc3339_ms("1970-01-01T00:00:00Z"), 0);
    // A time before the epoch gives 0 and not a negative number. Callers cannot tell 0 for the
    // epoch from 0 for an early or unreadable time.
    EXPECT_EQ(rfc3339_ms("0001-01-01T00:00:00Z"), 0);
    // A time without an offset is refused, because it does not name one instant.
    EXPECT_EQ(rfc3339_ms("2026-01-01T00:00:00"), 0);
    EXPECT_EQ(rfc3339_ms("2026-13-01T00:00:00Z"), 0);
    EXPECT_EQ(rfc3339_ms(""), 0);
}

}  // namespace
}  // namespace orv::mesh_daemon
