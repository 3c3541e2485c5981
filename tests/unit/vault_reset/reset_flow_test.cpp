// The reset commands against a scripted service: what the begin sends and refuses, the approval poll and
// the reset call's refusals, and the withdrawal with its time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "unit/vault_reset/reset_fixture.hpp"
#include "utils/http_client.hpp"

namespace orv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Both paths are relative to the rotation endpoint and carry the default `hex_id()`, the id that
// `request_answer()` gives unless told otherwise.
const std::string kStatus = "requests/" + hex_id() + "/status";
const std::string kCancel = "requests/" + hex_id() + "/cancel";

Value body_of(const HttpRequest& r) { return Value::parse(r.body); }

TEST_F(ResetTest, BeginSendsTheRequestAndOpensTheCheckedPage) {
    on("requests", {envelope(request_answer())});
    auto started = begin();
    ASSERT_TRUE(started) << started.error();
    // The page checked against the account's origin goes to the opener; the answer names it where a browser
    // reaches it (the stand-in's own address on loopback), as the window shows it.
    const std::string page = web_origin() + "/terminal/vault/rotate/" + hex_id();
    // The whole answer is compared, so any extra member, the secret above all, would fail here.
    EXPECT_EQ(json::compact(*started), R"({"approval_url":")" + browser_address(page) +
                                           R"(","pairing_code":"042917","request_id":")" + hex_id() +
                                           R"(","state":"pending"})");
    EXPECT_EQ(opened(), std::vector<std::string>{page});
    auto sent = to("requests");
    ASSERT_EQ(sent.size(), 1u);
    auto body = body_of(sent[0]);
    EXPECT_EQ(body["kind"], "reset");
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["new_format"], 1);
    EXPECT_EQ(body["label"], sync_service::device_label());
    // The begin sends the hash of the secret; the secret itself goes out later, in the status and
    // cancel bodies.
    EXPECT_EQ(body["secret_hash"].get<std::string>().size(), 64u);
    EXPECT_EQ(sent[0].header("OV-Vault-Ready"), "");
    auto held = reset()->copy();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->request_id, hex_id());
    // The held secret must match the hash just sent, or the service could not link later calls to
    // this request.
    EXPECT_EQ(vault_coverage::sha256_hex(held->secret), body["secret_hash"]);
    EXPECT_TRUE(sync()->reset_requested());
    // The slot holds one request at a time, so a second begin is refused while the first is
    // pending.
    EXPECT_EQ(err_text(begin()), "Finish or cancel the active reset first");
}

// Every refusal of the answer: its text, nothing stored, nothing opened, no further request.
TEST_F(ResetTest, BeginRefusesAnUntrustedAnswerAndSendsNothingMore) {
    const std::string page = web_origin() + "/terminal/vault/rotate/";
    struct Case {
        std::string answer, error;
    };
    // The fourth case replaces the 9 characters `/terminal` with `/terminal/`, which gives a
    // doubled slash before `vault`. The case with the `A` id has a URL that agrees with its id, so
    // the letter case is what fails. The bare `42917` is a number, refused although it consists of
    // digits.
    const std::vector<Case> cases = {
        {R"({"approval_url":")" + page + hex_id() + R"(","pairing_code":"042917"})", "Missing request ID"},
        {R"({"request_id":7,"approval_url":")" + page + hex_id() + R"(","pairing_code":"042917"})",
         "Missing request ID"},
        {R"({"request_id":")" + hex_id() + R"(","pairing_code":"042917"})", "Missing approval URL"},
        {request_answer(hex_id()).replace(request_answer().find("/terminal"), 9, "/terminal/"),
         "Untrusted approval URL"},
        {R"({"request_id":")" + hex_id() + R"(","approval_url":"https://evil.example.net/terminal/vault/rotate/)" +
             hex_id() + R"(","pairing_code":"042917"})",
         "Untrusted approval URL"},
        {R"({"request_id":")" + std::string(32, 'A') + R"(","approval_url":")" + page + std::string(32, 'A') +
             R"(","pairing_code":"042917"})",
         "Untrusted approval URL"},
        {request_answer(hex_id(), R"("04291")"), "Invalid pairing code"},
        {request_answer(hex_id(), R"("0429177")"), "Invalid pairing code"},
        {request_answer(hex_id(), R"("04a917")"), "Invalid pairing code"},
        {request_answer(hex_id(), "42917"), "Invalid pairing code"},
        {R"({"request_id":")" + hex_id() + R"(","approval_url":")" + page + hex_id() + R"("})", "Invalid pairing code"},
    };
    for (const auto& c : cases) {
        // Recorded requests are cleared for each case, so the count of one below belongs to this
        // begin.
        server_->clear_requests();
        on("requests", {envelope(c.answer)});
        EXPECT_EQ(err_text(begin()), c.error) << c.answer;
        // The slot, the requested mark and the in-progress flag must all be released after a
        // refusal; anything left behind would block the next begin in this loop.
        EXPECT_FALSE(reset()->occupied()) << c.answer;
        EXPECT_FALSE(sync()->reset_requested());
        EXPECT_FALSE(sync()->reset_in_progress.load());
        EXPECT_EQ(to("requests").size(), 1u) << c.answer;
        // No status or cancel call follows, not even where the answer contained a usable id.
        EXPECT_TRUE(to("requests/").empty()) << c.answer;
    }
    EXPECT_TRUE(opened().empty());
}

// These checks come before any network call, which the empty request list at the end confirms.
TEST_F(ResetTest, BeginRefusesBeforeAskingTheService) {
    EXPECT_EQ(err_text(call("vault_reset_begin", {{"password", "short"}, {"timeoutMinutes", 15}})),
              "PASSWORD_TOO_SHORT");
    // The test takes the permit itself to play a coverage run in progress. It must be released
    // again, or the next begin would still answer `COVERAGE_BUSY` and never reach the flag check.
    ASSERT_TRUE(sync()->coverage_permit().try_acquire());
    EXPECT_EQ(err_text(begin()), "COVERAGE_BUSY");
    sync()->coverage_permit().release();
    sync()->reset_in_progress = true;
    EXPECT_EQ(err_text(begin()), "Vault reset operation in progress");
    EXPECT_TRUE(sync()->reset_in_progress.load());  // not this call's flag to clear
    sync()->reset_in_progress = false;
    // A negative timeout is refused; the wording of that error is not fixed here.
    EXPECT_FALSE(call("vault_reset_begin", {{"password", kNewPassword}, {"timeoutMinutes", -1}}));
    EXPECT_TRUE(to(kRotationPath).empty());
    EXPECT_TRUE(opened().empty());
}

// A 400 or 422 is read as a service that does not know this kind of request, and the begin still
// succeeds, in the `legacy` state. A 404 stays an error.
TEST_F(ResetTest, ServiceWithoutBrowserResetsTakesTheLegacyPath) {
    for (unsigned status : {400u, 422u}) {
        on("requests", {HttpResponse::json(R"({"message":"unknown kind"})", status)});
        auto started = begin();
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(json::compact(*started), R"({"state":"legacy"})");
        auto held = reset()->copy();
        // The legacy request occupies the slot like any other, but has no id because the service
        // issued none.
        ASSERT_TRUE(held);
        EXPECT_TRUE(held->legacy);
        EXPECT_TRUE(held->request_id.empty());
        ASSERT_TRUE(call("vault_reset_cancel"));  // a legacy request has nothing to withdraw on the server
        EXPECT_FALSE(reset()->occupied());
    }
    on("requests", {HttpResponse::json(R"({"message":"gone"})", 404)});
    EXPECT_EQ(err_text(begin()), "Rotation request failed HTTP 404");
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(to("requests/").empty());
}

// The service has already created the request by the time the opener fails, so it is withdrawn
// before the opener's error is returned. Without that, a request nobody can see would stay open on
// the server.
TEST_F(ResetTest, OpenerFailureWithdrawsTheRequest) {
    on("requests", {envelope(request_answer())});
    on(kCancel, {envelope(R"({"state":"cancelled"})")});
    fail_opener("no browser here");
    EXPECT_EQ(err_text(begin()), "no browser here");
    EXPECT_FALSE(reset()->occupied());
    auto cancels = to(kCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(body_of(cancels[0]).contains("secret"));
}

// Each test starts with a pending request in the slot; approval comes later, from the status reply
// the test scripts.
class ApprovedReset : public ResetTest {
protected:
    void SetUp() override {
        // This reply stays in place as the last of its script, so a test that begins again gets
        // the same id and `kStatus` and `kCancel` still fit.
        on("requests", {envelope(request_answer())});
        ASSERT_TRUE(begin());
    }
};

TEST_F(ApprovedReset, PollAnswersPendingThenRefusalsOfTheStatus) {
    on(kStatus, {envelope(R"({"state":"pending"})")});
    EXPECT_EQ(json::compact(call("vault_reset_poll").value()), R"({"state":"pending"})");
    // The flag covers a single poll; left set, it would make later calls answer that an operation
    // is in progress.
    EXPECT_FALSE(sync()->reset_in_progress.load());
    EXPECT_TRUE(body_of(to(kStatus).at(0)).contains("secret"));
    // A grant that is not text counts as missing, so the approval is not acted on.
    on(kStatus, {envelope(R"({"state":"approved","grant":7})")});
    EXPECT_EQ(err_text(call("vault_reset_poll")), "Missing reset grant");
    on(kStatus, {envelope(R"({"state":"paused"})")});
    EXPECT_EQ(err_text(call("vault_reset_poll")), "Invalid reset approval state");
    // A malformed or unknown status leaves the request in the slot for another poll, and the reset
    // endpoint has not been called.
    EXPECT_TRUE(reset()->occupied());
    EXPECT_TRUE(to(kResetPath).empty());
    // `expired` is final: the poll reports the rejection and empties the slot, so the next poll
    // finds no active reset.
    on(kStatus, {envelope(R"({"state":"expired"})")});
    EXPECT_EQ(err_text(call("vault_reset_poll")), "VAULT_RESET_REJECTED");
    EXPECT_FALSE(reset()->occupied());
    EXPECT_EQ(err_text(call("vault_reset_poll")), "No active reset");
}

// Once approved, a poll goes on to the reset call. A gateway error says nothing about whether the
// reset happened, so the request is kept for a retry; the explicit refusals below drop it.
TEST_F(ApprovedReset, RefusalsOfTheResetCallDecideWhetherTheRequestStays) {
    on(kStatus, {envelope(R"({"state":"approved","grant":"g-1"})")});
    struct Case {
        unsigned status;
        std::string body, error;
        bool kept;
    };
    const std::vector<Case> cases = {
        {502, "<html>bad gateway</html>", "Server error: HTTP 502 shape:non_json", true},
        {403, R"({"status":-27})", "This reset needs approval in your browser — update OrvTerminal", false},
        {403, R"({"status":-1})", "Invalid request: VAULT_RESET_REJECTED", false},
        {409, R"({"detail":"rotation_request_expired"})", "Invalid request: VAULT_RESET_REJECTED", false},
        {426, "{}", "This account's vault needs a newer OrvTerminal — update to keep syncing", false},
    };
    for (const auto& c : cases) {
        // The order of the cases matters. The 502 case keeps its request and the second case
        // reuses it; the second, third and fourth drop theirs, so the cases after them begin anew.
        if (!reset()->occupied()) {
            ASSERT_TRUE(begin());
        }
        on(kResetPath, {HttpResponse::json(c.body, c.status)});
        auto polled = call("vault_reset_poll");
        ASSERT_FALSE(polled) << c.status;
        EXPECT_EQ(polled.error(), c.error) << c.status;
        EXPECT_EQ(reset()->occupied(), c.kept) << c.status;
        EXPECT_FALSE(sync()->reset_in_progress.load());
        if (c.kept) {
            // An approved request whose completion started cannot be withdrawn any more.
            EXPECT_EQ(err_text(call("vault_reset_cancel")), "Reset started; retry to reconcile");
            // The grant is kept with the started mark, so a retry has what the reset call needs.
            EXPECT_TRUE(reset()->copy()->started);
            EXPECT_EQ(reset()->copy()->grant, "g-1");
        }
    }
    // None of the refusals may install a vault on this device.
    EXPECT_EQ(vault().status(), VaultStatus::NotSetup);
}

// The service is gone again after the reset call: the fresh generation is installed all the same, and the
// failed pull is reported beside the finished reset.
TEST_F(ApprovedReset, FinishedResetInstallsTheFreshGenerationAfterNetworkRetries) {
    on(kStatus, {envelope(R"({"state":"approved","grant":"g-1"})")});
    // The body is cut at byte 0, so the client receives a broken reply. Two of these and then a
    // good one mean three calls within a single poll.
    HttpResponse cut = HttpResponse::json(R"({"status":0})");
    cut.cut_body_at = 0;
    on(kResetPath, {cut, cut, envelope(R"({"cleared":{"hosts":2,"notes":"3"}})")});
    // The sync endpoint fails, so the pull that follows the reset cannot succeed.
    on("/api/terminal/sync", {HttpResponse::json("{}", 503)});
    // The metadata is copied before the poll because a finished reset empties the slot it comes
    // from.
    const auto fresh = reset()->copy()->meta;
    auto polled = call("vault_reset_poll");
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ((*polled)["state"], "finished");
    // The text `"3"` counts as 0, while the integer 2 is passed on.
    EXPECT_EQ(json::compact((*polled)["cleared"]), R"({"hosts":2,"notes":0})");
    ASSERT_TRUE((*polled)["pull_error"].is_string()) << *polled;
    auto calls = to(kResetPath);
    ASSERT_EQ(calls.size(), 3u);
    // The last of the three calls is examined, which shows that a retry still carries the grant
    // and the same new vault.
    auto body = body_of(calls[2]);
    EXPECT_EQ(body["grant"], "g-1");
    EXPECT_EQ(body["request_id"], hex_id());
    EXPECT_EQ(body["vault_id"], fresh.vault_id);
    EXPECT_EQ(body["platform"], "linux");
    // The new vault is unlocked with no further password entry, and the cloud state names the same
    // generation, so local and remote metadata agree even though the pull failed.
    EXPECT_EQ(vault().status(), VaultStatus::Unlocked);
    EXPECT_EQ(vault().vault_id(), fresh.vault_id);
    auto cloud = vault_rotation_snapshot();
    EXPECT_EQ(cloud.cloud_vault_meta, fresh);
    EXPECT_FALSE(cloud.requires_password);
    EXPECT_FALSE(reset()->occupied());
    EXPECT_FALSE(sync()->reset_requested());
    // A failed pull must not announce completion.
    EXPECT_EQ(fx_.count("sync:pullCompleted"), 0u);
}

TEST_F(ApprovedReset, CancelWithdrawsOnTheServerOrLeavesItToExpire) {
    on(kCancel, {envelope(R"({"state":"cancelled"})")});
    ASSERT_TRUE(call("vault_reset_cancel"));
    EXPECT_EQ(to(kCancel).size(), 1u);
    EXPECT_FALSE(reset()->occupied());
    EXPECT_FALSE(sync()->reset_requested());
    ASSERT_TRUE(call("vault_reset_cancel"));  // nothing held: success, nothing sent
    EXPECT_EQ(to(kCancel).size(), 1u);

    struct Case {
        const char* why;
        HttpResponse reply;
    };
    // The reply takes 2 s, longer than the 1500 ms allowed below, so passing requires that the
    // cancel stops waiting.
    HttpResponse slow = envelope(R"({"state":"cancelled"})");
    slow.delay = 2s;
    // In both cases the user's cancel succeeds and the slot is emptied; the server's copy is left
    // to expire, and a log line says so.
    const std::vector<Case> cases = {{"error answers", HttpResponse::json("{}", 503)}, {"too slow", slow}};
    for (const auto& c : cases) {
        ASSERT_TRUE(begin());
        on(kCancel, {c.reply});
        // A capture made inside the loop starts empty, so each case must produce the log line
        // exactly once.
        LogCapture logs;
        // The clock starts after `begin`, so the limit measures the cancel alone.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(call("vault_reset_cancel")) << c.why;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.why;
        EXPECT_FALSE(reset()->occupied()) << c.why;
        EXPECT_EQ(logs.count("[VaultReset] Server cancellation deferred to expiry request_id:" + hex_id()), 1u)
            << c.why;
    }
}

// `cancel_at_quit` is checked through its effects: the time taken, the emptied slot, the request
// that reached the server and the log line. A 3 s reply must not hold up the exit.
TEST_F(ApprovedReset, QuitCancellationWithdrawsWithinItsLimit) {
    HttpResponse slow = envelope(R"({"state":"cancelled"})");
    slow.delay = 3s;
    on(kCancel, {slow});
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    vault_reset::cancel_at_quit(reset());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(reset()->occupied());
    // The request did arrive, although its reply was not waited for.
    EXPECT_EQ(to(kCancel).size(), 1u);
    EXPECT_EQ(logs.count("[VaultReset] Server cancellation deferred to expiry request_id:" + hex_id()), 1u);

    // Nothing pending: nothing sent, at once.
    vault_reset::cancel_at_quit(reset());
    EXPECT_EQ(to(kCancel).size(), 1u);
}

TEST_F(ApprovedReset, AnotherAccountsRequestIsDroppedWithoutAsking) {
    // The account changes after the request was made, so the held request belongs to the previous
    // one.
    fx_.app.state->auth->set_tarsel_id("acct-2");
    EXPECT_EQ(err_text(call("vault_reset_poll")), "Account changed during reset");
    // The poll refuses but leaves the slot occupied; it takes a cancel to empty it.
    EXPECT_TRUE(reset()->occupied());
    ASSERT_TRUE(call("vault_reset_cancel"));
    EXPECT_FALSE(reset()->occupied());
    // Neither call contacted the service, so the earlier account's secret was not sent under the
    // new account's session.
    EXPECT_TRUE(to("requests/").empty());
}

}  // namespace
}  // namespace orv::testing
