// Shared pieces of the account tests: a loopback HTTPS server that answers for the web-service host names,
// the transport pointed at it, and a small application state around a real account service and database.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/runtime.hpp"
#include "env/region_directory.hpp"
#include "env/service_environment.hpp"
#include "flows/session_expiry.hpp"
#include "services/auth/auth_background.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "support/event_recorder.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

namespace orv::testing {

inline const std::string& primary_domain() { return default_service_settings().primary_domain; }
inline const std::string& secondary_domain() { return default_service_settings().secondary_domain; }
inline std::string www() { return "www." + primary_domain(); }
inline std::string web_origin() { return "https://" + www(); }
inline std::string host_in(const std::string& label) { return label + "." + primary_domain(); }
// The first built-in tenant host of the primary domain.
inline std::string tenant_host() { return default_service_settings().tenant_labels.front() + "." + primary_domain(); }

// Runs a task to its end from the test thread.
template <typename T>
T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
}

// An HTTPS server that answers for the service's names; the transport sends those names (port 443) to it.
class ServiceServer {
public:
    explicit ServiceServer(HttpHandler handler = {})
        : server_(std::move(handler), {"www." + primary_domain(), "*." + primary_domain(), "www." + secondary_domain(),
                                       "*." + secondary_domain(), "other.example.net"}) {
        // Every name goes to the server (nothing leaves the machine), except the port the tests keep closed.
        TransportOverrides o;
        o.connect_to = {"127.0.0.1:1:127.0.0.1:1", "::127.0.0.1:" + std::to_string(server_.port())};
        o.extra_ca_file = server_.ca_file().string();
        set_transport_overrides(std::move(o));
        native_waf::pass_cache().clear();
    }
    // Background work of the account code (a token mint after a sign-in, a credits refresh) still talks to
    // this server: it ends before the server does.
    ~ServiceServer() {
        auth::wait_background_idle(std::chrono::seconds(20));
        set_transport_overrides({});
    }

    HttpsServer& operator*() { return server_; }
    HttpsServer* operator->() { return &server_; }

    // Requests whose target begins with `path`.
    std::vector<HttpRequest> requests_to(const std::string& path) const {
        std::vector<HttpRequest> out;
        for (auto& r : server_.requests())
            if (r.target.rfind(path, 0) == 0) out.push_back(r);
        return out;
    }

private:
    HttpsServer server_;
};

// A pass token of the right form.
inline std::string pass_token(char fill = 'A') { return "1234567890-" + std::string(43, fill); }

inline HttpResponse pass_reply(const std::string& token = pass_token()) {
    return HttpResponse::json(R"({"data":{"token":")" + token + R"("}})");
}

// Lists `hosts` (regional hosts of the primary domain) in the process-wide region directory.
inline void list_regional_hosts(const std::vector<std::string>& hosts, std::uint64_t revision = 1) {
    std::string list;
    for (const auto& label : default_service_settings().tenant_labels)
        list += "\"" + label + "." + primary_domain() + "\",";
    std::string extra;
    for (const auto& h : hosts) extra += (extra.empty() ? "" : ",") + std::string("\"") + h + "\"";
    std::string doc =
        R"({"schema_version":1,"environment":"prod","revision":)" + std::to_string(revision) +
        R"(,"ttl_seconds":300,"canonical_origin":")" + web_origin() +
        R"(","regions":[{"code":"tenants","sso_only":false,"login_path":"/login_sso","hosts":[)" +
        list.substr(0, list.size() - 1) + "]}" +
        (extra.empty() ? std::string()
                       : R"(,{"code":"extra","sso_only":true,"login_path":"/login_sso","hosts":[)" + extra + "]}") +
        "]}";
    auto ok = region_directory::validate_region_directory(doc, ServiceEnvironment::primary);
    ASSERT_TRUE(ok.has_value()) << ok.error();
}

// An application state with a real account service, paths and database in a temp data directory.
struct AppFixture {
    TempDir dir;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    App app;

    explicit AppFixture(AuthTimings timings = {}) {
        auto paths = std::make_shared<Paths>(dir.path());
        auto db = init_open((dir.path() / "data.db").string());
        if (!db) throw std::runtime_error(db.error());
        app.state = std::make_shared<AppState>();
        app.state->paths = paths;
        app.state->db = *db;
        app.state->auth = auth_restore_session(dir.path(), web_origin(), timings);
        app.state->tracking = std::make_shared<OnceCell<TrackingState>>();
        app.handle.events->attach(events);
        app.state->auth->set_app_link(AppLink{app.handle.events, app.state});
        set_reply_observer(session_expiry::check_response);
    }
    ~AppFixture() { app.handle.events->detach(); }

    std::shared_ptr<AuthService> auth() const { return app.state->auth; }
    std::filesystem::path session_file() const { return dir.path() / "session.json"; }
    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& e : events->events())
            if (e.name == event) ++n;
        return n;
    }
};

// Waits (briefly polling) until `pred` holds.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace orv::testing
