#include <gtest/gtest.h>

#include <atomic>

#include "auth_fixture.hpp"
#include "support/log_capture.hpp"
#include "utils/web_service_request.hpp"

namespace {

using namespace orv;
using namespace orv::testing;

std::vector<std::string> names_of(const http::Headers& h) {
    std::vector<std::string> out;
    for (const auto& [k, _] : h) out.push_back(k);
    return out;
}

TEST(QJHeaders, CommonHeadersInOrderThenExtrasThenCookie) {
    QJHttpConfig cfg;
    cfg.client_id = "device-1";
    cfg.timestamp = 1700000000;
    cfg.request_id = "req-1";
    cfg.extra_headers = http::Headers{{"OV-Channel", "stable"}, {"X-Extra", "1"}, {"Bad Name", "x"}, {"X-Lf", "a\nb"}};
    cfg.api_context = ApiContext{std::nullopt, "session_id=abc", std::nullopt, 3};
    QJHttpClient client(cfg);
    auto h = qj_http_default_headers(client);
    EXPECT_EQ(names_of(h),
              (std::vector<std::string>{"User-Agent", "OV-AppId", "OV-Client-Id", "OV-Version", "OV-Channel",
                                        "OV-Request-Id", "OV-Timestamp", "X-Extra", "Cookie"}));
    EXPECT_EQ(*http::header(h, "OV-Channel"), "stable");
    EXPECT_EQ(*http::header(h, "OV-Timestamp"), "1700000000");
    EXPECT_EQ(*http::header(h, "OV-Request-Id"), "req-1");
    EXPECT_EQ(*http::header(h, "Cookie"), "session_id=abc");
    EXPECT_EQ(http::header(h, "OV-AppId")->size(), 38u);
    EXPECT_EQ(*http::header(h, "User-Agent"), qj_http_client::user_agent());
    EXPECT_TRUE(qj_http_client::user_agent().starts_with(std::string("OrvantixVoice/") + ORV_VERSION + " "));
    EXPECT_TRUE(qj_http_client::user_agent().find("/2.0 linux/") != std::string::npos);

    QJHttpConfig bare;
    bare.app_headers = false;
    EXPECT_EQ(names_of(qj_http_default_headers(QJHttpClient(bare))), (std::vector<std::string>{"User-Agent"}));
}

TEST(QJHeaders, ARequestIdIsMadeOncePerObject) {
    QJHttpClient a{QJHttpConfig{}}, b{QJHttpConfig{}};
    EXPECT_FALSE(a.request_id.empty());
    EXPECT_NE(a.request_id, b.request_id);
    auto h1 = qj_http_default_headers(a), h2 = qj_http_default_headers(a);
    EXPECT_EQ(http::header(h1, "OV-Request-Id"), http::header(h2, "OV-Request-Id"));
}

TEST(QJHeaders, VaultHeaderSet) {
    http::Headers a, b;
    qj_http_client::vault_request_headers(a, "session_id=x", "dev");
    qj_http_client::vault_request_headers(b, "session_id=x", "dev");
    EXPECT_EQ(names_of(a),
              (std::vector<std::string>{"Cookie", "OV-AppId", "OV-Client-Id", "OV-Version", "OV-Channel",
                                        "OV-Request-Id", "OV-Timestamp", "OV-Vault-Capabilities", "OV-Vault-Formats"}));
    EXPECT_EQ(*http::header(a, "OV-Vault-Capabilities"), "commands-e2ee-1");
    EXPECT_EQ(*http::header(a, "OV-Vault-Formats"), "1,2");
    EXPECT_EQ(http::header(a, "OV-Request-Id")->size(), 36u);
    EXPECT_NE(http::header(a, "OV-Request-Id"), http::header(b, "OV-Request-Id"));
}

TEST(QJUrl, QueryIsPercentEncodedAndRegionalOriginApplied) {
    QJHttpClient plain{QJHttpConfig{}};
    EXPECT_EQ(plain.build_url(web_origin() + "/api/x", QueryMap{{"a b", "x/y"}}), web_origin() + "/api/x?a%20b=x%2Fy");
    EXPECT_EQ(plain.build_url(web_origin() + "/api/x", QueryMap{}), web_origin() + "/api/x");
    QJHttpConfig cfg;
    cfg.api_context = ApiContext{std::nullopt, "session_id=1", "https://" + tenant_host(), 1};
    EXPECT_EQ(QJHttpClient(cfg).build_url(web_origin() + "/api/x"), "https://" + tenant_host() + "/api/x");
    cfg.api_context->api_origin = "https://" + host_in("never-listed");
    EXPECT_EQ(QJHttpClient(cfg).build_url(web_origin() + "/api/x", QueryMap{{"k", "v"}}),
              "regional-session-paused:?k=v");
}

TEST(QJShape, BodyShapesAndStatusTexts) {
    struct Case {
        std::string body, shape;
    } cases[] = {{"", "non_json"},     {"12", "json_scalar"}, {"\"s\"", "json_scalar"}, {"null", "json_scalar"},
                 {"[]", "json_array"}, {"{}", "json_object"}, {"{", "non_json"},        {"<html>", "non_json"}};
    for (const auto& c : cases) EXPECT_EQ(qj_http_client::body_shape(c.body), c.shape) << c.body;
    EXPECT_EQ(qj_http_client::status_text(404), "404 Not Found");
    EXPECT_EQ(qj_http_client::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(qj_http_client::status_text(599), "599 <unknown status code>");
    QJHttpError e{"HTTP 404: 404 Not Found", "HTTP_STATUS_ERROR", "GET", "u", 404, std::nullopt};
    EXPECT_EQ(e.display(), "QJHttpError: HTTP 404: 404 Not Found (code: HTTP_STATUS_ERROR)");
}

TEST(QJJson, ParseJsonBody) {
    QJHttpClient c{QJHttpConfig{}};
    EXPECT_EQ(c.parse_json_body().error(), "No data available");
    c.body = "not json";
    EXPECT_TRUE(c.parse_json_body().error().starts_with("JSON parse failed: "));
    c.body = R"({"a":1})";
    EXPECT_EQ((*c.parse_json_body())["a"], 1);
}

// ---- calls against a live server ----

struct QJCalls : ::testing::Test {
    std::atomic<int> hits{0};
    ServiceServer server{[this](const HttpRequest& r) {
        ++hits;
        if (r.target.starts_with("/api/status500")) return HttpResponse::json(R"({"error":1})", 500);
        if (r.target.starts_with("/api/empty")) return HttpResponse{.status = 200};
        if (r.target.starts_with("/api/expired")) return HttpResponse::json(R"({"status":-5})", 401);
        if (r.target.starts_with("/api/slow-first") && hits.load() == 1) {
            auto slow = HttpResponse::json("{}");
            // Well past the client's limit below, which leaves a loaded machine time for a TLS handshake.
            slow.delay = std::chrono::milliseconds(3000);
            return slow;
        }
        return HttpResponse::json(R"({"ok":true})");
    }};
};

TEST_F(QJCalls, SuccessFillsTheReplyAndLogsTheSteps) {
    LogCapture logs;
    QJHttpConfig cfg;
    cfg.request_id = "rid";
    QJHttpClient c(cfg);
    auto r = run(c.execute("GET", web_origin() + "/api/ok", QueryMap{{"q", "1 2"}}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(c.status, 200);
    EXPECT_TRUE(c.success);
    EXPECT_EQ(c.status_text, "200 OK");
    EXPECT_EQ(c.url, web_origin() + "/api/ok?q=1%202");
    EXPECT_EQ(*c.body, R"({"ok":true})");
    EXPECT_TRUE(c.response_headers.has_value());
    EXPECT_EQ(server->requests().back().target, "/api/ok?q=1%202");
    EXPECT_TRUE(logs.contains("INFO [QJHttpClient] GET " + web_origin() +
                              "/api/ok?q=1%202 | req_id=rid | timeout=10000ms | max_retries=0"));
    EXPECT_TRUE(logs.contains("[QJHttpClient] Response | status=200 | "));
    EXPECT_TRUE(logs.contains("attempt=1/1 | req_id=rid"));
    EXPECT_TRUE(logs.contains("[QJHttpClient] Body parsed | size=11 bytes"));
}

TEST_F(QJCalls, AStatusOutsideTwoHundredsIsNotRetried) {
    LogCapture logs;
    QJHttpConfig cfg;
    cfg.max_retries = 2;
    cfg.retry_delay_ms = 10;
    QJHttpClient c(cfg);
    auto r = run(c.execute("GET", web_origin() + "/api/status500"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "HTTP_STATUS_ERROR");
    EXPECT_EQ(r.error().message, "HTTP 500: 500 Internal Server Error");
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(c.status, 500);
    EXPECT_EQ(*c.body, R"({"error":1})");
    EXPECT_TRUE(logs.contains("ERROR [QJHttpClient] HTTP error status:500 shape:json_object request_id:"));
    EXPECT_FALSE(logs.contains("error\":1")) << "the body is never logged";
}

TEST_F(QJCalls, TransportFailuresAreRetriedWithAFixedPause) {
    LogCapture logs;
    QJHttpConfig cfg;
    cfg.max_retries = 2;
    cfg.retry_delay_ms = 100;
    cfg.timeout_ms = 2000;
    QJHttpClient c(cfg);
    auto start = std::chrono::steady_clock::now();
    auto r = run(c.execute("GET", "https://127.0.0.1:1/api/x"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "REQUEST_FAILED");
    EXPECT_TRUE(r.error().message.starts_with("Request failed: "));
    EXPECT_EQ(r.error().timeout_ms, 2000u);
    EXPECT_FALSE(r.error().status);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_TRUE(logs.contains("WARN [QJHttpClient] Retry 1/2 | GET https://127.0.0.1:1/api/x"));
    EXPECT_TRUE(logs.contains("WARN [QJHttpClient] Retry 2/2 | GET"));
    EXPECT_EQ(logs.count("ERROR [QJHttpClient] Request failed | error="), 3u);
    EXPECT_TRUE(logs.contains("| attempt=3/3 | req_id="));
    EXPECT_EQ(logs.count("[QJHttpClient] All retries exhausted | total_time="), 1u);
}

TEST_F(QJCalls, ARetryThatGetsAReplyLogsItsAttempt) {
    LogCapture logs;
    QJHttpConfig cfg;
    cfg.max_retries = 2;
    cfg.retry_delay_ms = 50;
    cfg.timeout_ms = 1000;
    QJHttpClient c(cfg);
    auto r = run(c.execute("GET", web_origin() + "/api/slow-first"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(logs.count("ERROR [QJHttpClient] Request failed | error="), 1u);
    EXPECT_TRUE(logs.contains("| attempt=1/3 | req_id="));
    EXPECT_TRUE(logs.contains("INFO [QJHttpClient] Response | status=200 | "));
    EXPECT_TRUE(logs.contains("ms | attempt=2/3 | req_id="));
}

TEST_F(QJCalls, APausedRegionalSessionSendsNothing) {
    LogCapture logs;
    QJHttpConfig cfg;
    cfg.max_retries = 1;
    cfg.retry_delay_ms = 10;
    cfg.api_context = ApiContext{std::nullopt, "session_id=s", "https://" + host_in("never-listed"), 1};
    QJHttpClient c(cfg);
    auto r = run(c.execute("GET", web_origin() + "/api/ok"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "REQUEST_FAILED");
    EXPECT_NE(r.error().message.find("regional-session-paused:"), std::string::npos);
    EXPECT_EQ(hits.load(), 0) << "a paused session sends nothing";
}

TEST_F(QJCalls, MethodsOtherThanGetPutPostGoAsGet) {
    QJHttpClient c{QJHttpConfig{}};
    ASSERT_TRUE(run(c.execute("DELETE", web_origin() + "/api/ok")).has_value());
    EXPECT_EQ(server->requests().back().method, "GET");
    ASSERT_TRUE(run(c.execute("post", web_origin() + "/api/ok")).has_value());
    EXPECT_EQ(server->requests().back().method, "GET");
    ASSERT_TRUE(run(c.execute("PUT", web_origin() + "/api/ok", std::nullopt, std::string("x"))).has_value());
    EXPECT_EQ(server->requests().back().method, "PUT");
    EXPECT_EQ(server->requests().back().body, "x");
}

TEST_F(QJCalls, PostJsonSetsAContentTypeThatStays) {
    QJHttpClient c{QJHttpConfig{}};
    ASSERT_TRUE(run(c.post_json(web_origin() + "/api/ok", std::string("{}"))).has_value());
    EXPECT_EQ(server->requests().back().header("content-type"), "application/json");
    EXPECT_EQ(server->requests().back().method, "POST");
    ASSERT_TRUE(
        run(c.post_json(web_origin() + "/api/ok", std::string("zip"), std::string("application/zip"))).has_value());
    EXPECT_EQ(server->requests().back().header("content-type"), "application/zip");
    ASSERT_TRUE(run(c.execute("GET", web_origin() + "/api/ok")).has_value());
    EXPECT_EQ(server->requests().back().header("content-type"), "application/zip");
}

TEST_F(QJCalls, AnEmptyBodyReadsAsEmptyText) {
    LogCapture logs;
    QJHttpClient c{QJHttpConfig{}};
    ASSERT_TRUE(run(c.execute("GET", web_origin() + "/api/empty")).has_value());
    EXPECT_EQ(c.body, "");
    EXPECT_TRUE(logs.contains("[QJHttpClient] Body parsed | size=0 bytes"));
}

TEST_F(QJCalls, TheSessionCookieGoesOnlyToTrustedOrigins) {
    QJHttpConfig cfg;
    cfg.api_context = ApiContext{std::nullopt, "session_id=secret", std::nullopt, 1};
    cfg.extra_headers = http::Headers{{"Cookie", "session_id=secret"}};
    QJHttpClient c(cfg);
    ASSERT_TRUE(run(c.execute("GET", web_origin() + "/api/ok")).has_value());
    EXPECT_EQ(server->requests().back().header("cookie"), "session_id=secret");
    LogCapture logs;
    ASSERT_TRUE(run(c.execute("GET", "https://other.example.net/api/ok")).has_value());
    EXPECT_EQ(server->requests().back().header("cookie"), "");
    EXPECT_TRUE(
        logs.contains("WARN [QJHttpClient] Session cookie withheld from untrusted origin:https://other.example.net"));
}

}  // namespace
