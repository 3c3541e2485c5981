// What the managed-session and forward end-to-end tests share: a signed-in harness beside a real sshd, the
// start arguments, and readers of the `ssh_status` events and the session's terminal text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/dev_service.hpp"
#include "support/sshd_server.hpp"
#include "support/text_count.hpp"

namespace orv::testing {

// Password login with no script or startup command; tests add those keys, or overwrite the port,
// on the returned value.
inline json::Value session_args(const SshdServer& sshd, const std::string& id) {
    return {{"sessionId", id},
            {"host", "127.0.0.1"},
            {"port", sshd.port()},
            {"username", sshd.user().name},
            {"password", sshd.user().password},
            {"cols", 100},
            {"rows", 30}};
}

// Keeps the order in which the harness recorded the events, which the sequence comparisons depend
// on. An event without a sessionId is passed over.
inline std::vector<json::Value> statuses(const InvokeDriver& h, const std::string& id) {
    std::vector<json::Value> out;
    for (auto& e : h.events("ssh_status"))
        if (e.value("sessionId", "") == id) out.push_back(e);
    return out;
}

// "status/attempt/phase-or-reason" lines, compact enough to compare whole sequences.
inline std::vector<std::string> status_line(const std::vector<json::Value>& events) {
    // Null phase and nextRetryMs are left out while a null attempt is written as "null": attempt 0
    // with a wait of 2000 gives "reconnecting/0/2000". The reason is not included, so tests check
    // it on the event itself.
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string s = e["status"].get<std::string>();
        s += "/" + (e["attempt"].is_null() ? std::string("null") : std::to_string(e["attempt"].get<int>()));
        if (!e["phase"].is_null()) s += "/" + e["phase"].get<std::string>();
        if (!e["nextRetryMs"].is_null()) s += "/" + std::to_string(e["nextRetryMs"].get<long>());
        out.push_back(s);
    }
    return out;
}

inline bool wait_status(InvokeDriver& h, const std::string& id, std::size_t n, std::chrono::milliseconds limit) {
    return h.wait_until([&] { return statuses(h, id).size() >= n; }, limit);
}

inline bool wait_status_of(InvokeDriver& h, const std::string& id, const std::string& status, std::size_t nth,
                           std::chrono::milliseconds limit) {
    return h.wait_until(
        [&] {
            // Recounts the whole history on every poll, so a status that has already passed still
            // counts. For the same reason nth is cumulative: after a reconnect, wait for the
            // second "connected", not the first.
            std::size_t n = 0;
            for (const auto& e : statuses(h, id))
                if (e["status"] == status) ++n;
            return n >= nth;
        },
        limit);
}

inline std::string app_log(const SignedIn& s) { return read_log(s.data_dir() / "logs/app.log"); }

}  // namespace orv::testing
