// The share broker's records and refusals: the front end's create arguments with their defaults and type
// checks, the list entries with theirs, and the mapping of each failed reply to its code and text.
#include <gtest/gtest.h>

#include "services/mesh_broker/broker_wire.hpp"
#include "services/share_broker/share_broker.hpp"

namespace orv::share_broker {
namespace {

TEST(ShareArgs, DefaultsAndRefusals) {
    // The front end's keys are in camel case and the broker's in snake case; to_wire makes the
    // change. The unlisted "extra" is ignored even though it is null, and an empty password is a
    // valid value.
    auto args = CreateShareArgs::from_front_end(
        json::parse_strict(R"({"sessionLabel":"s","hostLabel":"h","password":"","cols":80,"rows":24,"extra":null})")
            .value());
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(json::compact(args->to_wire()),
              R"({"session_label":"s","host_label":"h","password":"","allowed_emails":[],"allowed_email_suffixes":[],)"
              R"("allow_input":false,"cols":80,"rows":24})");
    // The absent cols shows that the size has no default. A null is refused even for
    // allowedEmails, which may be left out altogether. 4294967296 is 2^32, one past the largest
    // unsigned 32-bit number, and is refused rather than cut down to 0, unlike the quota limit in
    // an error body.
    const char* bad[] = {
        R"({"sessionLabel":"s","hostLabel":"h","password":"","rows":24})",
        R"({"sessionLabel":"s","hostLabel":"h","password":null,"cols":80,"rows":24})",
        R"({"sessionLabel":"s","hostLabel":"h","password":"","cols":80,"rows":24,"allowedEmails":null})",
        R"({"sessionLabel":"s","hostLabel":"h","password":"","cols":80,"rows":24,"allowInput":"yes"})",
        R"({"sessionLabel":"s","hostLabel":"h","password":"","cols":4294967296,"rows":24})",
        R"({"sessionLabel":"s","hostLabel":"h","password":"","cols":-1,"rows":24})",
        R"({"sessionLabel":"s","hostLabel":"h","password":"","cols":80,"rows":24,"allowedEmails":[1]})",
    };
    for (const char* text : bad)
        EXPECT_FALSE(CreateShareArgs::from_front_end(json::parse_strict(text).value())) << text;
}

TEST(ShareRecords, ListEntriesTakeDefaultsAndRefuseNullsAndRepeats) {
    // The shares are joined with nothing between them, so a reply with one share gives just that
    // share's text.
    auto read = [](const std::string& body) -> std::string {
        auto r = broker_wire::read_envelope_record<ListSharesResponse>(
            body, [](const json::Node& n, const json::ReadCtx& ctx) { return ListSharesResponse::read(n, ctx); });
        if (!r) return "error: " + r.error().text;
        std::string out;
        for (const auto& s : r->shares) out += json::compact(s.to_json());
        return out;
    };
    // Token and URL are the only members a share must have. The others show up in the output with
    // their defaults, and the unlisted "other" is gone.
    EXPECT_EQ(read(R"({"data":{"shares":[{"share_token":"t","share_url":"u","other":1}]}})"),
              R"({"share_token":"t","share_url":"u","session_label":"","host_label":"","allow_input":false,)"
              R"("created_at":0,"publisher_online":false})");
    // One fault at a time: no list, no URL, a null where absence would be fine, a repeated member,
    // and a time that is not whole.
    for (const char* body : {R"({"data":{}})", R"({"data":{"shares":[{"share_token":"t"}]}})",
                             R"({"data":{"shares":[{"share_token":"t","share_url":"u","session_label":null}]}})",
                             R"({"data":{"shares":[{"share_token":"t","share_url":"u","share_url":"v"}]}})",
                             R"({"data":{"shares":[{"share_token":"t","share_url":"u","created_at":1.5}]}})"})
        EXPECT_TRUE(read(body).starts_with("error: ")) << body;
}

TEST(ShareErrors, EachFailedReplyHasItsCodeAndText) {
    // A 409 is a quota refusal only if its error says share_quota_exceeded; any other one is a
    // plain server error. The limit keeps its low 32 bits, so 4294967298, which is 2^32 + 2, reads
    // as 2. The retry time falls back to 60 seconds when the body isn't JSON. Only 503 means the
    // store is unavailable, while 500 and 403 have no code of their own and are described by the
    // shape of the body.
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* code;
        const char* text;
    } cases[] = {
        {401, "", "not_authenticated", "not authenticated"},
        {404, "", "not_found", "share not found"},
        {409, R"({"error":"share_quota_exceeded"})", "quota_exceeded", "active share quota exceeded (limit 5)"},
        {409, R"({"error":"share_quota_exceeded","limit":4294967298})", "quota_exceeded",
         "active share quota exceeded (limit 2)"},
        {409, R"({"error":"other"})", "server_error", "server error: HTTP 409: json_object"},
        {429, "plain", "rate_limited", "rate limited \u2014 retry in 60s"},
        {429, R"({"retry_after":7})", "rate_limited", "rate limited \u2014 retry in 7s"},
        {503, "", "store_unavailable", "share store unavailable"},
        {500, "<html>", "server_error", "server error: HTTP 500: non_json"},
        {403, "[1]", "server_error", "server error: HTTP 403: json_array"},
        {302, "true", "server_error", "server error: HTTP 302: json_scalar"},
    };
    for (const auto& c : cases) {
        auto e = parse_error_body(c.status, c.body);
        EXPECT_EQ(e.code(), c.code) << c.status << c.body;
        EXPECT_EQ(e.display(), c.text) << c.status << c.body;
    }
    // The front end gets the code to branch on and the display text as the message.
    EXPECT_EQ(json::compact(parse_error_body(404, "").to_json()),
              R"({"code":"not_found","message":"share not found"})");
    // A token shorter than the prefix comes back whole, and a longer one is cut to its first eight
    // characters, so the 40-character token gives eight.
    EXPECT_EQ(broker_wire::token_prefix("abcde"), "abcde");
    EXPECT_EQ(broker_wire::token_prefix(std::string(40, 'x')), "xxxxxxxx");
}

}  // namespace
}  // namespace orv::share_broker
