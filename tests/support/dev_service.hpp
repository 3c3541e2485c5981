// The stand-in web service for end-to-end tests, and the browser sign-in a test performs against it. Header
// only: it is compiled inside each end-to-end binary, which knows where the programs are.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/invoke_driver.hpp"
#include "support/live_process.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_client.hpp"

namespace orv::testing {

// The stand-in service on a free loopback port, and a client of the test's own that reaches it.
class DevService {
public:
    // Certificates go below `dir`; `extra_args` are added to the stand-in's command line (e.g. "--state" FILE).
    explicit DevService(const TempDir& dir, std::vector<std::string> extra_args = {});

    std::string connect_to() const;
    std::string ca_file() const;
    std::string origin() const;
    // The plain-HTTP loopback origin of the shares' live view and publishing.
    std::string share_origin() const;

    http::Reply get(const std::string& url);
    // POST to one of the service's test-only endpoints ("/__dev/..."); its JSON answer.
    json::Value admin(const std::string& path, const std::string& body = "{}");

    // The plain-HTTP control listener on 127.0.0.1: a POST of `body` or a GET; its JSON answer (an
    // {"error": ...} object when it refused the request).
    std::uint16_t control_port() const;
    json::Value control(const std::string& path, const std::string& body = "{}");
    json::Value control_get(const std::string& path);
    // The same exchange as status and body text, for answers that are not JSON.
    std::pair<long, std::string> control_exchange(const std::string& method, const std::string& path,
                                                  const std::string& body);

    // The environment that points a harness at this service.
    InvokeDriver::Env env() const;

    // Signs `account` (the service's default when empty) in through the requests of the browser sign-in, made
    // by the test's own client: the new session's id, for a core in the test's process that is handed its
    // session instead of signing in itself.
    std::string new_session(const std::string& account = "");

private:
    LiveProcess process_;
    json::Value ready_;
    std::shared_ptr<HttpClient> client_;
};

// Runs the browser sign-in through the harness, the test playing the browser; the payload of
// "auth:loggedIn", or none after reporting the failure to the test.
inline std::optional<json::Value> sign_in(InvokeDriver& harness, DevService& svc);

// A signed-in harness against a stand-in service of its own: the common start of end-to-end tests.
struct SignedIn {
    TempDir dir;
    TempDir home;
    DevService svc{dir};
    InvokeDriver harness{home, svc.env()};
    std::optional<json::Value> account = sign_in(harness, svc);

    // The per-user data directory of the signed-in account.
    std::filesystem::path data_dir() const { return home.path() / ".local/share/orvantix-terminal"; }
};

// A second device: its own home and data directory, signed in to the same account of the same service.
struct SecondDevice {
    SecondDevice(DevService& svc, InvokeDriver::Env env) : harness(home, std::move(env)) {
        account = sign_in(harness, svc);
    }
    // The per-user data directory, as for `SignedIn`.
    std::filesystem::path data_dir() const { return home.path() / ".local/share/orvantix-terminal"; }
    TempDir home;
    InvokeDriver harness;
    std::optional<json::Value> account;
};

// ---- definitions

inline std::string devservice_path() {
#ifdef ORV_DEVSERVICE_PATH
    return ORV_DEVSERVICE_PATH;
#else
    return (std::filesystem::path(ORV_INVOKE_PATH).parent_path() / "devservice" / "orv_devservice").string();
#endif
}

inline std::vector<std::string> devservice_args(const TempDir& dir, std::vector<std::string> extra) {
    std::vector<std::string> args{"--port", "0", "--cert-dir", (dir / "certs").string()};
    args.insert(args.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    return args;
}

inline DevService::DevService(const TempDir& dir, std::vector<std::string> extra_args)
    : process_(devservice_path(), devservice_args(dir, std::move(extra_args)), {}) {
    auto line = process_.read_line(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("the stand-in service did not start");
    ready_ = json::parse_strict(*line).value();
    TransportOverrides o;
    o.connect_to = {connect_to()};
    o.extra_ca_file = ca_file();
    set_transport_overrides(o);
    client_ = HttpClient::build({"test-browser", std::chrono::milliseconds(10000), false,
                                 [](const std::vector<std::string>&, const std::string&) {
                                     return http::RedirectDecision{http::RedirectAction::Stop, {}};
                                 }})
                  .value();
}

inline std::string DevService::connect_to() const { return ready_["connect_to"].get<std::string>(); }
inline std::string DevService::ca_file() const { return ready_["ca_file"].get<std::string>(); }
inline std::string DevService::origin() const { return ready_["web_origin"].get<std::string>(); }
inline std::string DevService::share_origin() const { return ready_["share_origin"].get<std::string>(); }

inline http::Reply DevService::get(const std::string& url) { return client_->send_blocking({"GET", url}).value(); }

inline json::Value DevService::admin(const std::string& path, const std::string& body) {
    auto r = client_->send_blocking({"POST", origin() + path, {{"Content-Type", "application/json"}}, body}).value();
    return json::parse_strict(r.body).value();
}

inline std::uint16_t DevService::control_port() const {
    return static_cast<std::uint16_t>(ready_["control_port"].get<std::int64_t>());
}

inline std::pair<long, std::string> DevService::control_exchange(const std::string& method, const std::string& path,
                                                                 const std::string& body) {
    // libcurl directly: the transport overrides send every connection of HttpClient to the TLS listener.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) throw std::runtime_error("curl_easy_init failed");
    auto url = "http://127.0.0.1:" + std::to_string(control_port()) + path;
    std::string out;
    auto sink = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
    };
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &out);
    if (method == "POST") {
        curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (auto rc = curl_easy_perform(c.get()); rc != CURLE_OK)
        throw std::runtime_error(std::string("control port: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    return {status, out};
}

inline json::Value DevService::control(const std::string& path, const std::string& body) {
    return json::parse_strict(control_exchange("POST", path, body).second).value();
}

inline json::Value DevService::control_get(const std::string& path) {
    return json::parse_strict(control_exchange("GET", path, "").second).value();
}

inline InvokeDriver::Env DevService::env() const {
    return {{"ORVTERMINAL_TEST_CONNECT_TO", connect_to()}, {"ORVTERMINAL_TEST_CA_FILE", ca_file()}};
}

// The session id that a reply's "Set-Cookie" sets.
inline std::string session_cookie(const http::Reply& reply) {
    const auto set = http::header(reply.headers, "Set-Cookie").value_or("");
    constexpr std::string_view kName = "session_id=";
    const auto start = set.find(kName);
    if (start == std::string::npos) throw std::runtime_error("no session cookie in the reply: " + reply.body);
    const auto value = start + kName.size();
    return set.substr(value, set.find(';', value) - value);
}

inline std::string DevService::new_session(const std::string& account) {
    auto start = get(origin() + "/api/app_login?provider=google");
    const auto temporary = session_cookie(start);
    auto page_url = origin() + json::parse_strict(start.body).value()["redirect_url"].get<std::string>();
    if (!account.empty()) page_url += "&account=" + account;
    auto page = get(page_url);
    const auto link = http::header(page.headers, "Location").value_or("");
    const auto at = link.find("code=");
    if (at == std::string::npos) throw std::runtime_error("the sign-in page gave no code: " + link);
    const auto code = link.substr(at + 5, link.find('&', at) - (at + 5));
    http::Request exchange{"GET", origin() + "/api/auth?code=" + code, {{"Cookie", "session_id=" + temporary}}};
    return session_cookie(client_->send_blocking(exchange).value());
}

inline std::optional<json::Value> sign_in(InvokeDriver& h, DevService& svc) {
    auto start = h.call("auth_login_start", {{"provider", "google"}});
    if (!start.contains("ok")) {
        ADD_FAILURE() << "auth_login_start: " << start << "\n" << h.log();
        return std::nullopt;
    }
    auto url = start["ok"].get<std::string>();
    EXPECT_TRUE(url.starts_with(svc.origin() + "/")) << url;
    auto page = svc.get(url);
    EXPECT_EQ(page.status, 302);
    auto link = http::header(page.headers, "Location").value_or("");
    EXPECT_TRUE(link.starts_with("orvantixterminal://")) << link;
    int waiting = h.send("auth_await_callback");
    auto delivered = h.deep_link(link);
    if (delivered.contains("err")) {
        ADD_FAILURE() << "deep link refused: " << delivered << "\n" << h.log();
        return std::nullopt;
    }
    auto done = h.answer(waiting);
    if (!done.contains("ok")) {
        ADD_FAILURE() << "auth_await_callback: " << done << "\n" << h.log();
        return std::nullopt;
    }
    auto payload = h.event("auth:loggedIn");
    if (!payload) ADD_FAILURE() << "no auth:loggedIn event\n" << h.log();
    return payload;
}

}  // namespace orv::testing
