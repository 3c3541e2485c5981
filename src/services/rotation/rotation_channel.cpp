/*
 * Sends a rotation request as a POST and repeats it while the error text reads as transient.
 * rotation_request drives the loop; attempt prepares the body, checks the account, adds the
 * session headers and hands the reply to the functions that read answers. Errors travel as plain
 * texts and retryable judges them by wording alone, so the texts and the matching must change
 * together.
 */
#include "services/rotation/rotation_channel.hpp"

#include <fmt/format.h>

#include <chrono>

#include "services/auth/auth_service.hpp"
#include "services/rotation/rotation_answer.hpp"
#include "services/store/database.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::vault_rotation {
namespace {

// A held change of another account must never reach the server under this account's session.
Status account_guard(const SyncService& sync) {
    auto t = sync.rotation_transition();
    // Without a held change nothing is compared, so a caller that works from the file alone, as
    // roll_back_with_old_password does, has to check the account itself.
    if (!t) return {};
    if (t->account != sync.auth()->tarsel_id()) return fail(std::string(kAccountChanged));
    return {};
}

rt::Task<Result<json::Value>> attempt(std::shared_ptr<SyncService> sync, const std::string& path,
                                      const json::Value& body) {
    auto prepared = sync_service::prepare_request_body(*sync->db(), body, stamped(path));
    if (!prepared) co_return fail(std::move(prepared.error()));
    // Runs on every attempt, because the account can change during the wait between two of them.
    if (auto st = account_guard(*sync); !st) co_return fail(std::move(st.error()));
    auto ctx = sync->auth()->api_context();
    if (!ctx) co_return fail("Authentication required");
    http::Request req;
    req.method = "POST";
    req.url = native_waf::regional_session_error(*ctx, sync->base_url() + std::string(kRotationPath) + path);
    qj_http_client::vault_request_headers(req.headers, ctx->cookie, sync->client_id());
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("OV-Vault-Ready", "");
    req.body = json::compact(*prepared);
    if (!sync->http()) co_return fail("Rotation network failure; retry to reconcile");
    auto reply = co_await native_waf::native_waf_pass(sync->http(), std::move(req));
    if (!reply) co_return fail("Rotation network failure; retry to reconcile");
    if (reply->status >= 200 && reply->status <= 299)
        co_return read_rotation_answer(reply->body_error ? std::nullopt : std::optional<std::string_view>(reply->body));
    // A failing reply whose body could not be read whole counts as empty, so the refusal text
    // rests on the status.
    const std::string text = reply->body_error ? std::string() : reply->body;
    observe_reply(*ctx, reply->status, text, false);
    co_return fail(rotation_refusal_text(reply->status, text));
}

}  // namespace

// The match is exact: "requests/r1/cancel" is not "requests" and gets three attempts.
int attempts_for(std::string_view path) { return path == "begin" || path == "requests" ? 1 : 3; }

bool stamped(std::string_view path) { return !path.ends_with("/status") && path != "inventory"; }

bool retryable(std::string_view error) {
    // "HTTP 5" covers the whole 5xx range, for example "Rotation request failed HTTP 503".
    return error.find("network failure") != std::string_view::npos || error.find("HTTP 5") != std::string_view::npos ||
           error.find("HTTP 409") != std::string_view::npos;
}

rt::Task<Result<json::Value>> rotation_request(std::shared_ptr<SyncService> sync, std::string path, json::Value body,
                                               std::chrono::milliseconds retry_base) {
    const int attempts = attempts_for(path);
    for (int i = 0;; ++i) {
        auto answer = co_await attempt(sync, path, body);
        if (answer || !retryable(answer.error()) || i + 1 >= attempts) co_return answer;
        // With the default base the waits are 1 s and 2 s; a third failure is returned at once.
        co_await rt::sleep(retry_base * (1 << i));
    }
}

Status check_approval_url(std::string_view url, std::string_view request_id, std::string_view origin) {
    // The id is tested before it becomes part of the expected address, so an id with a slash
    // cannot alter the path.
    const bool id_ok =
        request_id.size() == 32 && request_id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!id_ok || url != fmt::format("{}/terminal/vault/rotate/{}", origin, request_id))
        return fail("Untrusted approval URL");
    return {};
}

}  // namespace orv::vault_rotation
