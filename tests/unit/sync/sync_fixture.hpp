// Shared pieces of the sync tests: a signed-in account, a real database, vault and sync service, and a
// loopback HTTPS server standing in for the sync endpoint with scripted replies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "commands/families.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"
#include "unit/auth/auth_fixture.hpp"

namespace orv::testing {

// A pull result with nothing in it; `extra` members are added to it.
inline std::string pull_item(const std::string& extra = "") {
    return R"({"action":"pull","hosts":[],"identities":[],"groups":[],"snippets":[])" +
           (extra.empty() ? "" : "," + extra) + "}";
}
inline std::string answer(const std::string& items) { return R"({"status":0,"data":[)" + items + "]}"; }

// The sync endpoint's reply to one request body.
using SyncHandler = std::function<HttpResponse(const std::string& body)>;

// Gives the fixture's state a real vault and a sync service for the test service's origin, and signs account
// "acct-1" in.
inline void add_sync_service(AppFixture& fx) {
    auto state = fx.app.state;
    state->vault = std::make_shared<VaultService>(state->db);
    auto http = auth_service::build_http_client(std::chrono::seconds(30));
    EXPECT_TRUE(http.has_value());
    state->sync =
        std::make_shared<SyncService>(web_origin(), http.value_or(nullptr), state->db, state->vault, state->auth, "d");
    state->sync->app_handle().set(fx.app.handle.events);
    state->auth->set_session("session-1", std::nullopt);
    state->auth->set_tarsel_id("acct-1");
}

class SyncTest : public ::testing::Test {
protected:
    SyncTest()
        : server_([this](const HttpRequest& r) {
              if (r.target.rfind(native_waf::kPassPath, 0) == 0) return pass_reply();
              std::lock_guard l(m_);
              return handler_ ? handler_(r.body) : HttpResponse::json(answer(pull_item()));
          }) {
        add_sync_service(fx_);
    }

    void on_sync(SyncHandler h) {
        std::lock_guard l(m_);
        handler_ = std::move(h);
    }
    std::vector<HttpRequest> sync_requests() const { return server_.requests_to("/api/terminal/sync"); }

    void create_vault() {
        auto created = vault().create("correct horse battery staple", 15);
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    std::shared_ptr<SyncService> sync() { return fx_.app.state->sync; }
    VaultService& vault() { return *fx_.app.state->vault; }
    Database& db() { return *fx_.app.state->db; }
    std::size_t count(const std::string& event) const { return fx_.count(event); }
    std::vector<RecordedEvent> events() const { return fx_.events->events(); }

    // Declared before the server, whose threads call the handler until it stops.
    std::mutex m_;
    SyncHandler handler_;
    AppFixture fx_;
    ServiceServer server_;
};

// The commands through the command table, as the front end calls them.
class SyncCommands : public SyncTest {
protected:
    SyncCommands() {
        commands::register_unbuilt(table_);
        commands::register_all_families(table_);
    }

    // The answer as a generic value (keys sorted); `answer_text` keeps the answer's own key order.
    Result<json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
        auto r = raw_answer(name, std::move(args));
        if (!r) return r;
        return json::plain(*r);
    }
    // The answer's text as the front end receives it.
    std::string answer_text(const std::string& name, json::Value args = json::Value::object()) {
        auto r = raw_answer(name, std::move(args));
        return r ? json::compact(*r) : "error: " + r.error();
    }
    Result<json::Value> raw_answer(const std::string& name, json::Value args) {
        auto done = std::make_shared<std::promise<Result<json::Value>>>();
        auto respond = [done](Result<json::Value> r) { done->set_value(std::move(r)); };
        EXPECT_TRUE(commands::invoke_handler(table_, fx_.app, commands::Invocation{name, std::move(args), respond}));
        auto f = done->get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        return f.get();
    }
    std::string setting(const std::string& key) { return db().get_setting(key).value().value_or("<none>"); }

    commands::CommandTable table_;
};

}  // namespace orv::testing
