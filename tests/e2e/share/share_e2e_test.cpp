// Terminal share links against the stand-in service: create (with the defaults filled in), list, revoke,
// the rejections as {code, message}, and the shares of this run revoked when the program quits, within the
// exit pass's limit also when the service is slow.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Leaves out allowInput, allowedEmails and the email suffixes, so a create with these arguments
// shows the defaults filled in. cols is required: a call without it is refused further down.
Value share_args(const std::string& label) {
    return Value{{"sessionLabel", label}, {"hostLabel", "web-1"}, {"password", ""}, {"cols", 120}, {"rows", 40}};
}

// The rejection of a share command, read as the object it carries.
Value rejection(const Value& answer) {
    // Error text that is strict JSON becomes the object that tests compare with {code, message}.
    // Other text is kept as a plain string value, so a failed comparison still shows what was
    // answered.
    auto parsed = json::parse_strict(err(answer));
    return parsed ? *parsed : Value(err(answer));
}

// Picks from the service's record the requests whose path matches exactly, in recorded order.
// Requests the service refused count too, which the totals below rely on.
std::vector<Value> requests_to(DevService& svc, const std::string& path) {
    std::vector<Value> out;
    for (const auto& r : svc.control_get("/requests"))
        if (r["path"] == path) out.push_back(r);
    return out;
}

// The steps build on each other: two shares are created and the first is revoked, which leaves one
// active for the quota step and for the log checks at the end.
TEST(ShareCommands, CreateListRevokeAndTheirRejections) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto first = ok(s.harness.call("share_create", {{"args", share_args("tab one")}}));
    // The fourth field is share_token, which the revoke calls below use.
    EXPECT_EQ(first.size(), 4u);
    for (const char* key : {"share_url", "publisher_token", "ws_url"}) EXPECT_TRUE(first[key].is_string()) << key;
    auto creates = requests_to(s.svc, "/api/terminal/share/create");
    ASSERT_EQ(creates.size(), 1u);
    // The body is compared as text, so field order and the written-out defaults are pinned too:
    // empty lists for both address filters and false for allow_input.
    EXPECT_EQ(creates[0]["body"],
              R"({"session_label":"tab one","host_label":"web-1","password":"","allowed_emails":[],)"
              R"("allowed_email_suffixes":[],"allow_input":false,"cols":120,"rows":40})");
    auto args = share_args("tab two");
    args["allowInput"] = true;
    args["allowedEmails"] = Value::array({"a@example.com"});
    auto second = ok(s.harness.call("share_create", {{"args", args}}));

    auto list = ok(s.harness.call("share_list"));
    ASSERT_EQ(list.size(), 2u);
    for (const auto& share : list) {
        EXPECT_EQ(share.size(), 7u);
        EXPECT_EQ(share["publisher_online"], false);
    }
    // A successful revoke answers null. Repeating it with the same token is refused as not_found,
    // so revoking is not silently repeatable.
    EXPECT_EQ(ok(s.harness.call("share_revoke", {{"shareToken", first["share_token"]}})), nullptr);
    EXPECT_EQ(ok(s.harness.call("share_list")).size(), 1u);
    EXPECT_EQ(rejection(s.harness.call("share_revoke", {{"shareToken", first["share_token"]}})),
              (Value{{"code", "not_found"}, {"message", "share not found"}}));

    // "tab two" is still active, so with a quota of 1 the next create is already one too many.
    s.svc.control("/share/config", R"({"quota":1})");
    EXPECT_EQ(rejection(s.harness.call("share_create", {{"args", share_args("three")}})),
              (Value{{"code", "quota_exceeded"}, {"message", "active share quota exceeded (limit 1)"}}));
    struct Case {
        int status;
        const char* body;
        // Null means only the code serialization_error is compared, not the message. That covers a
        // 200 answer whose data repeats the key "shares" or lacks it.
        Value expected;
    } cases[] = {
        {429, "slow", Value{{"code", "rate_limited"}, {"message", "rate limited \u2014 retry in 60s"}}},
        {503, "", Value{{"code", "store_unavailable"}, {"message", "share store unavailable"}}},
        {500, "<html>", Value{{"code", "server_error"}, {"message", "server error: HTTP 500: non_json"}}},
        {409, R"({"error":"other"})",
         Value{{"code", "server_error"}, {"message", "server error: HTTP 409: json_object"}}},
        {200, R"({"data":{"shares":[],"shares":[]}})", Value()},
        {200, R"({"data":{}})", Value()},
        {200, R"({"message":"later","data":null})",
         Value{{"code", "server_error"}, {"message", "server error: later"}}},
    };
    for (const auto& c : cases) {
        // Set right before the one list call that is to receive it, so each case meets its own
        // status and body.
        s.svc.control("/inject",
                      Value{{"path", "/api/terminal/share/list"}, {"status", c.status}, {"body", c.body}}.dump());
        auto got = rejection(s.harness.call("share_list"));
        if (c.expected.is_null())
            EXPECT_EQ(got["code"], "serialization_error") << c.body;
        else
            EXPECT_EQ(got, c.expected) << c.body;
    }
    // A call the framework cannot decode is refused with its own text, and nothing is sent.
    auto no_cols = share_args("x");
    no_cols.erase("cols");
    EXPECT_TRUE(err(s.harness.call("share_create", {{"args", no_cols}})).find("missing field `cols`") !=
                std::string::npos);
    // An explicit null is not the same as a missing field: without allowedEmails the create goes
    // out with an empty list, with null it is refused.
    auto null_emails = share_args("x");
    null_emails["allowedEmails"] = nullptr;
    EXPECT_TRUE(err(s.harness.call("share_create", {{"args", null_emails}})).starts_with("invalid args"));
    // The three are "tab one", "tab two" and the "three" refused for quota, so neither undecodable
    // call reached the service.
    EXPECT_EQ(requests_to(s.svc, "/api/terminal/share/create").size(), 3u);
    // Share tokens reach the log by their first 8 characters only; the password and the addresses never.
    const auto token = second["share_token"].get<std::string>();
    ok(s.harness.call("share_revoke", {{"shareToken", token}}));
    // Reads every file in the log folder, so the checks don't depend on which file a line went to.
    auto log_text = [&] {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(s.data_dir() / "logs")) {
            std::ifstream in(e.path());
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    };
    // Polls, as the line may reach the file after the command has answered. The newline in the
    // searched text proves that nothing follows the first 8 characters of the token.
    EXPECT_TRUE(eventually([&] {
        return log_text().find("[ShareBroker] revoke token:" + token.substr(0, 8) + "\n") != std::string::npos;
    }));
    const auto logged = log_text();
    EXPECT_NE(logged.find("[Share] share_revoke token:" + token.substr(0, 8) + "\n"), std::string::npos);
    EXPECT_NE(logged.find("[ShareBroker] create host_label:web-1 allow_input:true emails:1 suffixes:0"),
              std::string::npos);
    EXPECT_EQ(logged.find(token), std::string::npos);
    EXPECT_EQ(logged.find("a@example.com"), std::string::npos);
}

TEST(ShareCommands, SignedOutEveryCommandIsRefusedAsNotAuthenticated) {
    // Destruction runs in reverse order: the driver goes first, then the service it talks to, then
    // the folders they were given.
    TempDir dir, home;
    DevService svc{dir};
    InvokeDriver h{home, svc.env()};
    const Value expected{{"code", "not_authenticated"}, {"message", "not authenticated"}};
    EXPECT_EQ(rejection(h.call("share_create", {{"args", share_args("x")}})), expected);
    EXPECT_EQ(rejection(h.call("share_list")), expected);
    // The made-up token is answered with not_authenticated rather than not_found, so the missing
    // sign-in is what decides.
    EXPECT_EQ(rejection(h.call("share_revoke", {{"shareToken", "abc"}})), expected);
    EXPECT_TRUE(requests_to(svc, "/api/terminal/share/list").empty());
}

TEST(ShareExit, QuittingRevokesTheSharesOfThisRunOnly) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto a = ok(s.harness.call("share_create", {{"args", share_args("a")}}))["share_token"].get<std::string>();
    auto b = ok(s.harness.call("share_create", {{"args", share_args("b")}}))["share_token"].get<std::string>();
    auto c = ok(s.harness.call("share_create", {{"args", share_args("c")}}))["share_token"].get<std::string>();
    // Revoked by hand before the quit, so the exit pass should have only a and b left to revoke.
    ok(s.harness.call("share_revoke", {{"shareToken", c}}));
    s.harness.finish(30s);
    EXPECT_EQ(s.harness.exit_code(), 0);
    auto state = s.svc.control_get("/share/state");
    EXPECT_TRUE(state["shares"].empty()) << state;
    // A set, as the order in which the exit pass revokes doesn't matter. It would also hide a
    // token revoked twice, which the request count below catches: one by command plus two at exit
    // makes 3.
    std::set<std::string> revoked;
    for (const auto& t : state["revoked"]) revoked.insert(t.get<std::string>());
    EXPECT_EQ(revoked, (std::set<std::string>{a, b, c}));
    EXPECT_EQ(requests_to(s.svc, "/api/terminal/share/revoke").size(), 3u) << "each share is revoked once";
}

TEST(ShareExit, ASlowServiceDoesNotHoldTheQuitPastTheLimit) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    for (const char* label : {"a", "b"}) ok(s.harness.call("share_create", {{"args", share_args(label)}}));
    // One delayed answer for each of the two shares. At 20 s, waiting for even one of them would
    // break the 12 s bound below.
    s.svc.control("/inject", Value{{"path", "/api/terminal/share/revoke"}, {"delay_ms", 20000}, {"count", 2}}.dump());
    const auto quit = std::chrono::steady_clock::now();
    // Waits far longer than the bound, so that a quit that takes too long can still be timed and
    // reported by the comparison below.
    s.harness.finish(40s);
    const auto took = std::chrono::steady_clock::now() - quit;
    EXPECT_EQ(s.harness.exit_code(), 0);
    // The revoke pass is bounded by 3 s; the rest of the quit takes well under the remainder.
    EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace orv::testing
