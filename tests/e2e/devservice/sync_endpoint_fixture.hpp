// The sync endpoint tests' fixture: the stand-in with a state file, a client signed in through the browser
// flow, and the request bodies the client builds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/sync_wire/sync_wire.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_client.hpp"

namespace orv::testing {

using json::Value;

inline const std::string kSync = "/api/terminal/sync";
inline const std::string kAccount = "acct-1001";

inline const Value kPull = {{"action", "pull"}};

// A body as the client builds it: the actions and, when given, the vault id.
inline std::string batch(std::vector<Value> actions, const std::string& vault_id = "") {
    Value body = {{"actions", std::move(actions)}};
    if (!vault_id.empty()) body["vault_id"] = vault_id;
    return body.dump();
}

// The stand-in with a state file, and a client signed in to the default account through the browser flow.
class SyncEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        start();
        client_ = HttpClient::build({"devservice-test", std::chrono::milliseconds(20000), true,
                                     [](const std::vector<std::string>&, const std::string&) {
                                         return http::RedirectDecision{http::RedirectAction::Stop, {}};
                                     }})
                      .value();
        sign_in();
    }

    void start() { svc_ = std::make_unique<DevService>(dir_, std::vector<std::string>{"--state", state_file()}); }
    void restart() {
        svc_.reset();
        start();
    }
    std::string state_file() const { return (dir_ / "state.json").string(); }

    http::Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
        http::Request r{method, svc_->origin() + path, {{"Content-Type", "application/json"}}, std::nullopt};
        if (method == "POST") r.body = body;
        return client_->send_blocking(r).value();
    }

    // Signs the client in to `account` (the service's default when empty), ending the session before it.
    void sign_in(const std::string& account = "") {
        auto start = json::parse_strict(send("GET", "/api/app_login?provider=google").body).value();
        auto url = start["redirect_url"].get<std::string>();
        if (!account.empty()) url += "&account=" + account;
        auto page = send("GET", url);
        ASSERT_EQ(page.status, 302);
        auto link = http::header(page.headers, "Location").value_or("");
        auto code = link.substr(link.find("code=") + 5);
        code = code.substr(0, code.find('&'));
        auto done = send("GET", "/api/auth?code=" + code);
        ASSERT_EQ(done.status, 200) << done.body;
    }

    // A 200 answer of the endpoint, checked to read with the program's own reader.
    Value sync_ok(const std::string& body) {
        auto r = send("POST", kSync, body);
        EXPECT_EQ(r.status, 200) << r.body;
        auto decoded = SyncResponse::deserialize(r.body);
        EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message) << "\n" << r.body;
        return json::parse_strict(r.body).value();
    }

    Value pull() {
        auto answer = sync_ok(batch({kPull}));
        return answer["data"].at(0);
    }

    Value state(const std::string& account = kAccount) { return svc_->control_get("/state?account=" + account); }

    TempDir dir_;
    std::unique_ptr<DevService> svc_;
    std::shared_ptr<HttpClient> client_;
};

}  // namespace orv::testing
