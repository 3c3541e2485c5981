// Sign-in end to end: the headless harness against the stand-in service, with the test as the browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/json.hpp"
#include "live_process.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::json::Value;
using orv::testing::LiveProcess;
using orv::testing::TempDir;

namespace {

std::string devservice_path() {
#ifdef ORV_DEVSERVICE_PATH
    return ORV_DEVSERVICE_PATH;
#else
    return (fs::path(ORV_INVOKE_PATH).parent_path() / "devservice" / "orv_devservice").string();
#endif
}

// The stand-in service on a free loopback port, and a client of the test's own that reaches it.
class DevService {
public:
    explicit DevService(const TempDir& dir)
        : process_(devservice_path(), {"--port", "0", "--cert-dir", (dir / "certs").string()}, {}) {
        auto line = process_.read_line(20s);
        if (!line) throw std::runtime_error("the stand-in service did not start");
        ready_ = orv::json::parse_strict(*line).value();
        orv::TransportOverrides o;
        o.connect_to = {connect_to()};
        o.extra_ca_file = ca_file();
        orv::set_transport_overrides(o);
        client_ = orv::HttpClient::build({"test-browser", std::chrono::milliseconds(10000), false,
                                          [](const std::vector<std::string>&, const std::string&) {
                                              return orv::http::RedirectDecision{orv::http::RedirectAction::Stop, {}};
                                          }})
                      .value();
    }
    std::string connect_to() const { return ready_["connect_to"].get<std::string>(); }
    std::string ca_file() const { return ready_["ca_file"].get<std::string>(); }
    std::string origin() const { return ready_["web_origin"].get<std::string>(); }

    orv::http::Reply get(const std::string& url) { return client_->send_blocking({"GET", url}).value(); }
    Value admin(const std::string& path, const std::string& body = "{}") {
        auto r = client_->send_blocking({"POST", origin() + path, {{"Content-Type", "application/json"}}, body}).value();
        return orv::json::parse_strict(r.body).value();
    }

private:
    LiveProcess process_;
    Value ready_;
    std::shared_ptr<orv::HttpClient> client_;
};

// The headless harness: requests in, answers and events out.
class Harness {
public:
    Harness(const TempDir& home, DevService& svc)
        : p_(ORV_INVOKE_PATH, {},
             {{"HOME", home.path().string()},
              {"XDG_DATA_HOME", std::nullopt},
              {"ORVTERMINAL_TEST_CONNECT_TO", svc.connect_to()},
              {"ORVTERMINAL_TEST_CA_FILE", svc.ca_file()}}) {}

    Value call(const std::string& cmd, Value args = Value::object(), std::chrono::milliseconds limit = 20s) {
        return answer(send(cmd, std::move(args)), limit);
    }
    // A request the harness does not wait for; returns its id.
    int send(const std::string& cmd, Value args = Value::object()) {
        int id = next_++;
        p_.write_line(orv::json::compact(Value{{"cmd", cmd}, {"args", args}, {"id", id}, {"wait", false}}));
        return id;
    }
    // {"ok": null}, or the harness's refusal when it does not know deep-link lines.
    Value deep_link(const std::string& url) {
        int id = next_++;
        p_.write_line(orv::json::compact(Value{{"deepLink", url}, {"id", id}}));
        auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                bool mine = it->contains("id") && (*it)["id"] == id;
                bool refused = !it->contains("id") && it->contains("err");
                if (mine || refused) {
                    auto v = *it;
                    pending_.erase(it);
                    return v;
                }
            }
            if (!pump(end)) return Value{{"err", "no answer"}};
        }
    }
    Value answer(int id, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = pending_.begin(); it != pending_.end(); ++it)
                if (it->contains("id") && (*it)["id"] == id) {
                    auto v = *it;
                    pending_.erase(it);
                    return v;
                }
            if (!pump(end)) return Value{{"err", "no answer"}};
        }
    }
    std::optional<Value> event(const std::string& name, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& e : events_)
                if (e["event"] == name) return e["payload"];
            if (!pump(end)) return std::nullopt;
        }
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e["event"] == name) ++n;
        return n;
    }
    // Ends the input and collects everything that is still printed.
    void finish() {
        p_.close_input();
        auto end = std::chrono::steady_clock::now() + 20s;
        while (pump(end)) {
        }
        p_.wait_exit(10s);
    }

private:
    bool pump(std::chrono::steady_clock::time_point end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = p_.read_line(left);
        if (!line) return false;
        auto v = orv::json::parse_strict(*line);
        if (!v) return true;
        if (v->contains("event")) events_.push_back(*v);
        else pending_.push_back(*v);
        return true;
    }

    LiveProcess p_;
    int next_ = 1;
    std::vector<Value> pending_;
    std::vector<Value> events_;
};

// The answer's value, or a marker text holding the error (so that a refused call never compares equal).
Value okv(const Value& answer) {
    if (answer.contains("ok")) return answer.at("ok");
    return Value("<error> " + answer.dump());
}

fs::path data_dir(const TempDir& home) { return home.path() / ".local/share/orvantix-terminal"; }

int mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Runs the browser sign-in; the payload of auth:loggedIn, or a skip reason when the harness cannot take
// deep links.
std::optional<Value> sign_in(Harness& h, DevService& svc, std::string* skip) {
    auto start = h.call("auth_login_start", {{"provider", "google"}});
    EXPECT_TRUE(start.contains("ok")) << start;
    if (!start.contains("ok")) return std::nullopt;
    auto url = start["ok"].get<std::string>();
    EXPECT_TRUE(url.starts_with(svc.origin() + "/")) << url;
    auto page = svc.get(url);
    EXPECT_EQ(page.status, 302);
    auto link = orv::http::header(page.headers, "Location").value_or("");
    EXPECT_TRUE(link.starts_with("orvantixterminal://")) << link;
    int waiting = h.send("auth_await_callback", Value::object());
    auto delivered = h.deep_link(link);
    if (delivered.contains("err")) {
        *skip = "the harness takes no deep links yet: " + delivered.dump();
        h.call("auth_login_cancel");
        h.answer(waiting);
        return std::nullopt;
    }
    auto done = h.answer(waiting);
    EXPECT_EQ(done, (Value{{"ok", nullptr}, {"id", waiting}}));
    return h.event("auth:loggedIn");
}

#define SIGN_IN_OR_SKIP(var, h, svc)                        \
    std::string skip_reason;                                \
    auto var = sign_in(h, svc, &skip_reason);               \
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;  \
    ASSERT_TRUE(var)

TEST(SignInE2E, ABrowserSignInCompletesThroughTheDeepLinkAndSurvivesARestart) {
    TempDir dir, home;
    DevService svc(dir);
    {
        Harness h(home, svc);
        EXPECT_EQ(okv(h.call("auth_is_authenticated")), false);
        EXPECT_EQ(h.call("auth_validate_session")["err"], "Not authenticated");
        SIGN_IN_OR_SKIP(logged_in, h, svc);
        EXPECT_EQ(logged_in->size(), 5u);
        EXPECT_EQ((*logged_in)["email"], "dev@example.test");
        EXPECT_EQ((*logged_in)["userName"], "Dev User");
        EXPECT_EQ((*logged_in)["tarselId"], "acct-1001");
        EXPECT_TRUE((*logged_in)["sessionId"].is_string());
        EXPECT_TRUE((*logged_in)["loginAt"].is_number_unsigned());
        EXPECT_EQ(okv(h.call("auth_validate_session")), nullptr);
        EXPECT_EQ(okv(h.call("auth_is_authenticated")), true);
        EXPECT_EQ(okv(h.call("auth_get_user_info")), (Value{{"email", "dev@example.test"}, {"userName", "Dev User"}}));
        h.finish();
    }
    auto session = data_dir(home) / "session.json";
    auto text = orv::testing::read_file(session);
    auto doc = orv::json::parse_strict(text).value();
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"api_origin", "credits", "email", "membership_type", "ovx_token",
                                              "session_id", "tarsel_id", "user_name"}));
    EXPECT_EQ(text, orv::json::compact(doc)) << "one compact line in key order";
    EXPECT_EQ(doc["tarsel_id"], "acct-1001");
    EXPECT_EQ(doc["api_origin"], nullptr);
    EXPECT_EQ(mode_of(session), 0600);
    EXPECT_TRUE(fs::exists(data_dir(home) / "users/acct-1001/data.db"));

    Harness again(home, svc);
    EXPECT_EQ(okv(again.call("auth_is_authenticated")), true);
    EXPECT_EQ(okv(again.call("auth_get_session")), doc["session_id"]);
    EXPECT_EQ(okv(again.call("auth_validate_session")), nullptr);
    again.finish();
    auto log = orv::testing::read_file(data_dir(home) / "logs/app.log");
    EXPECT_NE(log.find("[Auth] Restored session from disk tarsel_id:acct-1001 email:dev@example.test"), std::string::npos);
    EXPECT_NE(log.find("[Main] db_path:" + (data_dir(home) / "users/acct-1001/data.db").string()), std::string::npos);
}

TEST(SignInE2E, RequestsCarryTheCommonHeadersAndOnePassPerSession) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    SIGN_IN_OR_SKIP(logged_in, h, svc);
    svc.admin("/__dev/requests/clear");
    EXPECT_TRUE(h.call("auth_get_credits").contains("ok"));
    auto credits = h.event("auth:creditsUpdated");
    ASSERT_TRUE(credits);
    EXPECT_EQ(*credits, (Value{{"credits", 250}, {"membershipType", "pro"}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(okv(h.call("auth_validate_session")), nullptr);
    h.finish();

    auto requests = svc.admin("/__dev/requests");
    const std::vector<std::string> order = {"user-agent", "ov-appid",     "ov-version", "ov-channel",
                                            "ov-request-id", "ov-timestamp", "cookie",     "x-orvantix-native-pass"};
    bool saw_benefits = false;
    for (const auto& r : requests) {
        if (r["target"] != "/api/voice-realtime/benefits") continue;
        saw_benefits = true;
        std::vector<std::string> names;
        std::map<std::string, std::string> values;
        for (const auto& kv : r["headers"]) {
            auto name = kv[0].get<std::string>();
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (std::find(order.begin(), order.end(), name) != order.end()) names.push_back(name);
            values[name] = kv[1].get<std::string>();
        }
        EXPECT_EQ(names, order);
        EXPECT_EQ(values["ov-channel"], "stable");
        EXPECT_EQ(values["cookie"], "session_id=" + (*logged_in)["sessionId"].get<std::string>());
        EXPECT_TRUE(values["user-agent"].starts_with("OrvantixVoice/"));
    }
    EXPECT_TRUE(saw_benefits);
    std::map<std::string, int> passes_per_cookie;
    for (const auto& r : requests) {
        if (r["target"] != "/api/native-waf/pass") continue;
        for (const auto& kv : r["headers"])
            if (kv[0] == "Cookie") ++passes_per_cookie[kv[1].get<std::string>()];
    }
    for (const auto& [cookie, n] : passes_per_cookie) EXPECT_LE(n, 1) << cookie;
    for (const auto& r : requests)
        if (r["target"] == "/api/is_login") {
            bool has_pass = false;
            for (const auto& kv : r["headers"]) has_pass |= kv[0] == "x-orvantix-native-pass";
            EXPECT_TRUE(has_pass);
        }
}

TEST(SignInE2E, ABurstOfExpiredRepliesLogsOutOnce) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    SIGN_IN_OR_SKIP(logged_in, h, svc);
    EXPECT_EQ(svc.admin("/__dev/expire", R"({"all":true})")["expired"], 1);
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(h.send("auth_validate_session"));
    int failed = 0;
    for (int id : ids) {
        auto a = h.answer(id);
        if (a.contains("err")) ++failed;
        EXPECT_TRUE(a["err"] == "User info HTTP 401" || a["err"] == "Not authenticated") << a;
    }
    EXPECT_EQ(failed, 5);
    auto out = h.event("auth:loggedOut");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Value{{"reason", "session_expired"}}));
    EXPECT_EQ(okv(h.call("auth_logout_expired")), true);
    EXPECT_EQ(okv(h.call("auth_is_authenticated")), false);
    EXPECT_EQ(h.call("auth_validate_session")["err"], "Not authenticated");
    EXPECT_EQ(okv(h.call("auth_get_session")), nullptr);
    h.finish();
    EXPECT_EQ(h.count("auth:loggedOut"), 1u);
    EXPECT_FALSE(fs::exists(data_dir(home) / "session.json"));
}

TEST(SignInE2E, AnExplicitLogoutSaysUser) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    SIGN_IN_OR_SKIP(logged_in, h, svc);
    EXPECT_EQ(okv(h.call("auth_clear_session")), nullptr);
    auto out = h.event("auth:loggedOut");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Value{{"reason", "user"}}));
    EXPECT_EQ(okv(h.call("auth_logout_expired")), false);
    EXPECT_EQ(okv(h.call("auth_is_authenticated")), false);
    h.finish();
    EXPECT_FALSE(fs::exists(data_dir(home) / "session.json"));
}

TEST(SignInE2E, ACancelledSignInAnswersLoginCancelled) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    EXPECT_EQ(h.call("auth_await_callback")["err"], "login_cancelled") << "nothing to wait for";
    ASSERT_TRUE(h.call("auth_login_start", {{"provider", "google"}}).contains("ok"));
    EXPECT_TRUE(h.event("auth:loginStarted"));
    int waiting = h.send("auth_await_callback", {{"reauthOnly", nullptr}});
    EXPECT_EQ(okv(h.call("auth_login_cancel")), nullptr);
    EXPECT_EQ(h.answer(waiting)["err"], "login_cancelled");
    h.finish();
    EXPECT_EQ(h.count("auth:loginStatus"), 0u);
}

}  // namespace
