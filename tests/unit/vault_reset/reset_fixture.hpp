// A signed-in account with a real database, vault, sync service and reset slot, a loopback HTTPS server
// answering the sync, rotation and reset endpoints by path, and the commands as the front end calls them.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/families.hpp"
#include "services/auth/auth_login.hpp"
#include "services/coverage/operation_secret.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/device_label.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_reset/vault_reset.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "unit/sync/sync_fixture.hpp"

namespace orv::testing {

// The trailing slash is needed: `on` and `to` append relative paths such as `requests` directly to
// it.
inline constexpr const char* kRotationPath = "/api/terminal/vault/rotation/";
inline constexpr const char* kResetPath = "/api/terminal/vault/reset";
inline constexpr const char* kNewPassword = "Fresh-Vault-Password-42";

// `data` is pasted in as it stands, so it must already be valid JSON.
inline HttpResponse envelope(const std::string& data) {
    return HttpResponse::json(R"({"status":0,"data":)" + data + "}");
}
// With the default fill this is 32 lower-case hex digits, the form the approval URL check accepts.
inline std::string hex_id(char fill = 'a') { return std::string(32, fill); }
// The answer of a browser-path reset request for `id` under the test service's web origin.
inline std::string request_answer(const std::string& id = hex_id(), const std::string& code = R"("042917")") {
    // `code` goes in without added quotes, so a caller passes `"042917"` with its quotes for text,
    // or a bare `42917` to send a number.
    return R"({"request_id":")" + id + R"(","approval_url":")" + web_origin() + "/terminal/vault/rotate/" + id +
           R"(","pairing_code":)" + code + "}";
}

// The error text of a refused call; a failed expectation when it succeeded.
inline std::string err_text(const Result<json::Value>& r) {
    // The streamed part is evaluated only when the expectation fails, that is when `r` holds a
    // value, so dereferencing it there is valid.
    EXPECT_FALSE(r.has_value()) << json::compact(*r);
    return r ? std::string() : r.error();
}

// Tests script replies with `on`, run commands with `call`, and inspect what was sent through
// `to`. The server and the URL opener call back into this object, so the state they share is
// guarded by `m_`.
class ResetTest : public ::testing::Test {
protected:
    ResetTest()
        : server_([this](const HttpRequest& r) {
              // The pass endpoint is answered before the script is consulted, so tests need not
              // script it and it uses up no reply.
              if (r.target.rfind(native_waf::kPassPath, 0) == 0) return pass_reply();
              std::lock_guard l(m_);
              auto it = replies_.find(r.target);
              // A path with no script gets an ordinary pull answer, which lets syncs that a test
              // does not care about succeed.
              if (it == replies_.end() || it->second.empty()) return HttpResponse::json(answer(pull_item()));
              auto reply = it->second.front();
              // Replies are used up until one is left, and that one repeats. With two failures and
              // a success, the first two calls fail and each later one succeeds.
              if (it->second.size() > 1) it->second.erase(it->second.begin());
              return reply;
          }) {
        add_sync_service(fx_);
        auto state = fx_.app.state;
        // The short timings of 600 ms and 20 ms let the flow tests require a withdrawal to end
        // within 1500 ms.
        state->vault_reset = std::make_shared<vault_reset::ResetState>(
            state->sync, vault_reset::ResetTimings{std::chrono::milliseconds(600), std::chrono::milliseconds(20)});
        // The opener is set globally and captures `this`, so the destructor has to reset it, or it
        // would point at a destroyed fixture. The URL is recorded before a scripted error is
        // returned, so failed attempts show up too.
        auth_login::set_url_opener([this](const std::string& url) -> Status {
            std::lock_guard l(m_);
            opened_.push_back(url);
            if (opener_error_) return fail(*opener_error_);
            return {};
        });
        commands::register_unbuilt(table_);
        commands::register_all_families(table_);
    }
    ~ResetTest() override { auth_login::set_url_opener({}); }

    // Replies for a path below the rotation endpoint ("requests", "requests/<id>/status") or a full path, in
    // order; the last one stays.
    void on(const std::string& path, std::vector<HttpResponse> replies) {
        // A new script replaces what was left of the earlier one for that path.
        std::lock_guard l(m_);
        replies_[path.starts_with("/") ? path : kRotationPath + path] = std::move(replies);
    }
    void fail_opener(std::string text) {
        std::lock_guard l(m_);
        opener_error_ = std::move(text);
    }
    std::vector<std::string> opened() const {
        std::lock_guard l(m_);
        return opened_;
    }
    std::vector<HttpRequest> to(const std::string& path) const {
        return server_.requests_to(path.starts_with("/") ? path : kRotationPath + path);
    }

    Result<json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
        // A promise cannot be copied, so the responder shares it through a pointer. The call then
        // blocks until the command answers, which lets tests treat asynchronous commands as plain
        // functions.
        auto done = std::make_shared<std::promise<Result<json::Value>>>();
        auto respond = [done](Result<json::Value> r) { done->set_value(std::move(r)); };
        EXPECT_TRUE(commands::invoke_handler(table_, fx_.app, commands::Invocation{name, std::move(args), respond}));
        auto f = done->get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        return f.get();
    }
    Result<json::Value> begin() {
        return call("vault_reset_begin", {{"password", kNewPassword}, {"timeoutMinutes", 15}});
    }

    std::shared_ptr<vault_reset::ResetState> reset() { return fx_.app.state->vault_reset; }
    std::shared_ptr<SyncService> sync() { return fx_.app.state->sync; }
    VaultService& vault() { return *fx_.app.state->vault; }
    CloudVaultStatus vault_rotation_snapshot() { return vault_rotation::cloud_state_snapshot(*sync()); }

    // The mutex, replies and opener state are declared before `server_`, so they exist before its
    // handler can run and are destroyed after it.
    mutable std::mutex m_;
    std::map<std::string, std::vector<HttpResponse>> replies_;
    std::vector<std::string> opened_;
    std::optional<std::string> opener_error_;
    AppFixture fx_;
    ServiceServer server_;
    commands::CommandTable table_;
};

}  // namespace orv::testing
