// The mesh broker's answers as the client reads them: the envelope, the records with their strict rules
// (repeated members, integers out of range, null where it is no value), the lenient error body with every
// refusal kind, the public-key lists and the cancellation's origin checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flows/mesh_security_events.hpp"
#include "services/mesh_broker/mesh_broker.hpp"

namespace orv::mesh_broker {
namespace {

using json::Value;

// The display text of a reply's outcome: the record's front-end form, or the error text.
template <typename T>
std::string read_as(const std::string& body) {
    // The reader passed in runs on the envelope's data node, so a fault in the envelope and a
    // fault in the record come back through the same error. Its serialization flag tells an
    // unreadable reply from one in which the broker reported a failure.
    auto r = broker_wire::read_envelope_record<T>(
        body, [](const json::Node& n, const json::ReadCtx& ctx) { return T::read(n, ctx); });
    if (!r) return (r.error().serialization ? "serialization error: " : "server error: ") + r.error().text;
    // A record without to_json yields only "ok", so for such types a test shows that the reply was
    // read, not which values it gave.
    if constexpr (requires { r->to_json(); })
        return json::compact(r->to_json());
    else
        return "ok";
}

// This is the untyped way in: the data value is returned as it stands, and display() puts the
// error's prefix on, which read_as has to add by hand.
std::string data_of(const std::string& body) {
    auto r = unwrap_data(body);
    return r ? json::compact(*r) : r.error().display();
}

TEST(BrokerEnvelope, DataStatusAndTrailingText) {
    // Null data counts as absent. The error is then the envelope's message if it has one, so
    // {"message":"busy","data":null} gives "busy", and otherwise the fixed text about missing
    // data. A repeated key the envelope doesn't list, such as "other", does no harm.
    struct Case {
        const char* body;
        const char* outcome;
    } cases[] = {
        {R"({"data":{}})", "{}"},
        {R"({"status":65535,"data":1})", "1"},
        {R"({"status":0,"message":null,"data":[1]} )", "[1]"},
        {R"({"message":"busy"})", "server error: busy"},
        {R"({"message":"busy","data":null})", "server error: busy"},
        {R"({"data":null})", "server error: envelope.data missing"},
        {R"({})", "server error: envelope.data missing"},
        {R"({"other":1,"other":2,"data":true})", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_of(c.body), c.outcome) << c.body;
    // The status must be a whole number from 0 to 65535: the table above accepts both ends, while
    // -1, 65536, 1.5 and null fail here. Listed members may not repeat even with equal values, and
    // unlike the skipped "other", an object inside data may not repeat a key either. Blanks after
    // the closing brace pass, further text does not.
    const char* unreadable[] = {
        R"({"status":null,"data":1})",
        R"({"status":-1,"data":1})",
        R"({"status":65536,"data":1})",
        R"({"status":1.5,"data":1})",
        R"({"data":1,"data":2})",
        R"({"data":1} x)",
        R"({"message":5,"data":1})",
        R"([1])",
        R"(not json)",
        R"({"data":{"a":1,"a":2}})",
        R"({"status":0,"status":0,"data":1})",
    };
    // Only the prefix is compared, so the wording of the parser's own messages can change without
    // breaking these cases.
    for (const char* body : unreadable)
        EXPECT_TRUE(data_of(body).starts_with("serialization error: ")) << body << " -> " << data_of(body);
}

TEST(BrokerRecords, StatusAndEnrollmentConfiguration) {
    // Only healthy is required. The rest take defaults when absent, and the front-end form still
    // writes every key, with null for an absent string.
    EXPECT_EQ(read_as<StatusResponse>(R"({"data":{"healthy":true}})"),
              R"({"healthy":true,"login_server":null,"feature_enabled":false,"headscale_error":null})");
    // An explicit null is accepted for the two optional strings, and the unlisted "x" is dropped
    // from the output.
    EXPECT_EQ(
        read_as<StatusResponse>(
            R"({"data":{"healthy":false,"login_server":"https://hs","feature_enabled":true,"headscale_error":null,"x":null}})"),
        R"({"healthy":false,"login_server":"https://hs","feature_enabled":true,"headscale_error":null})");
    // The flag feature_enabled may be left out but not be null: a default covers absence only. The
    // number 1 is not taken for true.
    for (const char* bad : {R"({"data":{}})", R"({"data":{"healthy":true,"feature_enabled":null}})",
                            R"({"data":{"healthy":true,"healthy":true}})", R"({"data":{"healthy":1}})",
                            R"({"data":{"healthy":true,"login_server":3}})"})
        EXPECT_TRUE(read_as<StatusResponse>(bad).starts_with("serialization error: ")) << bad;
    EXPECT_EQ(read_as<EnrollmentConfiguration>(R"({"data":{"login_server":"https://hs","account":"a"}})"), "ok");
    // The message names the missing field, and the text up to that name is part of what this test
    // fixes.
    EXPECT_TRUE(read_as<EnrollmentConfiguration>(R"({"data":{"login_server":"https://hs"}})")
                    .starts_with("serialization error: missing field `account`"));
}

TEST(BrokerRecords, DevicesKeepTheirOrderAndRefuseABadElement) {
    // The members stand in the order to_json writes them, because the result is compared as text
    // with this very string. The negative registered_at shows that times are signed.
    const std::string full =
        R"({"id":"n1","name":"laptop","tailnet_ip":"100.64.0.1","tailnet_ip_v6":"fd7a::1","platform":"linux-x64",)"
        R"("client_version":"1.2","registered_at":-5,"last_seen":1700000000,"online":true,"pubkey_sha256":"ab"})";
    // Here tailnet_ip_v6 comes after platform on purpose: the output below puts it back before
    // platform, so the order written doesn't depend on the order received.
    const std::string bare =
        R"({"id":"n2","name":"desk","tailnet_ip":"100.64.0.2","platform":"win-x64","tailnet_ip_v6":null})";
    auto list = broker_wire::read_envelope_record<ListDevicesResponse>(
        R"({"data":{"devices":[)" + full + "," + bare + "]}}",
        [](const json::Node& n, const json::ReadCtx& ctx) { return ListDevicesResponse::read(n, ctx); });
    ASSERT_TRUE(list) << list.error().text;
    ASSERT_EQ(list->devices.size(), 2u);
    EXPECT_EQ(json::compact(list->devices[0].to_json()), full);
    EXPECT_EQ(json::compact(list->devices[1].to_json()),
              R"({"id":"n2","name":"desk","tailnet_ip":"100.64.0.2","tailnet_ip_v6":null,"platform":"win-x64",)"
              R"("client_version":"","registered_at":0,"last_seen":0,"online":false,"pubkey_sha256":null})");
    // Each member spoils an otherwise good device. 9223372036854775808 is one more than a signed
    // 64-bit integer can hold, and "name" fails as a repeat because the bare device already has
    // one.
    const std::string bad_members[] = {
        R"("registered_at":1.5)", R"("online":"yes")", R"("client_version":null)", R"("last_seen":9223372036854775808)",
        R"("name":"again")",      R"("online":null)",
    };
    for (const auto& member : bad_members) {
        // Cutting the last character takes off the closing brace, so the bad member lands inside
        // the second device. The first device stays good, which shows that one bad element refuses
        // the whole list instead of being skipped.
        auto body = R"({"data":{"devices":[)" + full + "," + bare.substr(0, bare.size() - 1) + "," + member + "}]}}";
        EXPECT_TRUE(read_as<ListDevicesResponse>(body).starts_with("serialization error: ")) << member;
    }
    // The devices list must be present, but it may be empty.
    EXPECT_TRUE(read_as<ListDevicesResponse>(R"({"data":{}})").starts_with("serialization error: missing field"));
    EXPECT_EQ(read_as<ListDevicesResponse>(R"({"data":{"devices":[]}})"), "ok");
}

TEST(BrokerErrorBody, EveryRefusalKind) {
    // The status picks the kind first, and the body only refines it, so a body that can't be read
    // never turns into a serialization error here. For 403 the detail is looked at before the
    // error: "device_revoked" wins over "feature_disabled" when both are there. A quota limit
    // keeps its low 32 bits, so 4294967299, which is 2^32 + 3, reads as 3, while -1 and 2.5 fall
    // back to 25. Statuses such as 304 and 600 get a text naming the body's shape, and an empty
    // body counts as non_json.
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* text;
    } cases[] = {
        {401, "", "not authenticated"},
        {401, R"({"status":-5})", "not authenticated"},
        {403, R"({"error":"feature_disabled","detail":"device_revoked"})", "mesh device revoked"},
        {403, R"({"error":"feature_disabled"})", "mesh feature disabled for this account"},
        {403, "", "authority rejected: HTTP 403"},
        {403, R"({"error":42})", "authority rejected: HTTP 403"},
        {404, "", "not found"},
        {409, R"({"error":"node_quota_exceeded"})", "device quota exceeded (limit 25)"},
        {409, R"({"error":"node_quota_exceeded","limit":3})", "device quota exceeded (limit 3)"},
        {409, R"({"error":"node_quota_exceeded","limit":4294967299})", "device quota exceeded (limit 3)"},
        {409, R"({"error":"node_quota_exceeded","limit":-1})", "device quota exceeded (limit 25)"},
        {409, R"({"error":"node_quota_exceeded","limit":2.5})", "device quota exceeded (limit 25)"},
        {409, R"({"error":"Node_quota_exceeded"})", "authority rejected: HTTP 409"},
        {409, "", "authority rejected: HTTP 409"},
        {429, "slow down", "rate limited \u2014 retry in 60s"},
        {429, R"({"retry_after":5})", "rate limited \u2014 retry in 5s"},
        {418, "", "authority rejected: HTTP 418"},
        {500, "<html>", "headscale unavailable"},
        {503, "", "headscale unavailable"},
        {304, "", "server error: HTTP 304: non_json"},
        {302, "[]", "server error: HTTP 302: json_array"},
        {600, "1", "server error: HTTP 600: json_scalar"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error_body(c.status, c.body).display(), c.text) << c.status << c.body;
}

TEST(BrokerPubkeys, OnlyStringKeysOfObjectsAndThePlatformListUnlessOptedOut) {
    // Entries that are not objects, or whose key is not a string, are passed over without an
    // error. The platform value is a single object here instead of a list, so it adds nothing even
    // though the platform keys are not opted out.
    auto data = json::parse_strict(
                    R"({"pubkeys":[{"mesh_pubkey":"ssh-ed25519 A"},{"other":1},"ssh-ed25519 B",{"mesh_pubkey":7}],)"
                    R"("platform_pubkeys":{"mesh_pubkey":"ssh-ed25519 C"}})")
                    .value();
    EXPECT_EQ(collect_pubkeys(data, false), std::vector<std::string>{"ssh-ed25519 A"});
    // Repeats are kept and the account's own keys come before the platform's. Passing true drops
    // the platform list alone.
    auto both =
        json::parse_strict(
            R"({"pubkeys":[{"mesh_pubkey":"k1"},{"mesh_pubkey":"k1"}],"platform_pubkeys":[{"mesh_pubkey":"p1"}]})")
            .value();
    EXPECT_EQ(collect_pubkeys(both, false), (std::vector<std::string>{"k1", "k1", "p1"}));
    EXPECT_EQ(collect_pubkeys(both, true), (std::vector<std::string>{"k1", "k1"}));
    EXPECT_TRUE(collect_pubkeys(Value::object(), false).empty());
}

TEST(BrokerDefinitive, WhichFailuresStopTheRefresh) {
    using K = MeshBrokerError::Kind;
    // Trying again can't change these outcomes by itself, so they end the refresh. The kinds in
    // the next loop, such as a rate limit or a network failure, leave it running.
    for (auto k : {K::NotAuthenticated, K::FeatureDisabled, K::QuotaExceeded, K::NotFound, K::AuthorityRejected,
                   K::DeviceRevoked})
        EXPECT_TRUE(is_definitive(MeshBrokerError::of(k)));
    for (auto k : {K::RateLimited, K::HeadscaleUnavailable, K::Server, K::Network, K::Serialization, K::Io})
        EXPECT_FALSE(is_definitive(MeshBrokerError::of(k)));
    // The kind alone doesn't settle it: Io is not definitive in the loop above, yet the
    // invalid_input flag makes this one so. Code that builds such an error must set the flag
    // itself.
    auto invalid = MeshBrokerError::of(K::Io, "Enrollment account mismatch");
    invalid.invalid_input = true;
    EXPECT_TRUE(is_definitive(invalid));
}

TEST(BrokerCancellation, OriginAndIdChecks) {
    // The id is 32 characters long, the shortest length these cases accept.
    const std::string id(32, 'a');
    struct Case {
        std::string origin, id, outcome;
    } cases[] = {
        {"https://svc.example", id, "https://svc.example/api/terminal/mesh/enrollment/requests/" + id + "/cancel"},
        {"https://svc.example/", id, "https://svc.example/api/terminal/mesh/enrollment/requests/" + id + "/cancel"},
        {"https://svc.example:8443", id,
         "https://svc.example:8443/api/terminal/mesh/enrollment/requests/" + id + "/cancel"},
        {"http://127.0.0.1:9999", id, "http://127.0.0.1:9999/api/terminal/mesh/enrollment/requests/" + id + "/cancel"},
        {"http://localhost", id, "http://localhost/api/terminal/mesh/enrollment/requests/" + id + "/cancel"},
        {"http://[::1]:80/", id, "http://[::1]:80/api/terminal/mesh/enrollment/requests/" + id + "/cancel"},
        {"not a url", id, "server error: Invalid cancellation origin"},
        {"http://svc.example", id, "server error: Untrusted cancellation origin"},
        {"ftp://svc.example", id, "server error: Untrusted cancellation origin"},
        {"https://svc.example/x", id, "server error: Untrusted cancellation origin"},
        {"https://svc.example/?q", id, "server error: Untrusted cancellation origin"},
        {"https://svc.example/#f", id, "server error: Untrusted cancellation origin"},
        {"https://user@svc.example/", id, "server error: Untrusted cancellation origin"},
        {"https://svc.example", std::string(31, 'a'), "server error: Invalid enrollment id"},
        {"https://svc.example", std::string(65, 'a'), "server error: Invalid enrollment id"},
        {"https://svc.example", std::string(64, '-'),
         "https://svc.example/api/terminal/mesh/enrollment/requests/" + std::string(64, '-') + "/cancel"},
        {"https://svc.example", std::string(31, 'a') + ".", "server error: Invalid enrollment id"},
        {"http://svc.example", std::string(3, 'a'), "server error: Untrusted cancellation origin"},
    };
    for (const auto& c : cases) {
        // The members are filled by position, with the id first and the origin last, so reordering
        // that struct would silently change what is tested here.
        auto url = cancellation_url(mesh_ssh::Cancellation{c.id, "acct", "sig", c.origin});
        EXPECT_EQ(url ? *url : url.error().display(), c.outcome) << c.origin << " " << c.id;
    }
}

TEST(BrokerPaths, NodeIdStaysOneSegment) {
    // The slash, question mark and hash are escaped, since left bare they would start another
    // segment, a query or a fragment. A space becomes %20 here.
    EXPECT_EQ(path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
    EXPECT_EQ(path_segment("node-1_x.y~"), "node-1_x.y~");
}

}  // namespace
}  // namespace orv::mesh_broker

namespace orv::mesh_security {
namespace {

TEST(SecurityEventsQuery, AccountIsFormEncoded) {
    // Form encoding differs from path_segment in two ways seen here: a space becomes a plus sign,
    // and the tilde is escaped, so the two functions can't stand in for each other.
    EXPECT_EQ(form_encode("acct 1&x=y"), "acct+1%26x%3Dy");
    EXPECT_EQ(form_encode("a-b_c.d*e~"), "a-b_c.d*e%7E");
    // The input is one character in two UTF-8 bytes. Escaping works byte by byte, with upper-case
    // hex digits.
    EXPECT_EQ(form_encode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace orv::mesh_security
