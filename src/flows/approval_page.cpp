#include "flows/approval_page.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/auth/auth_login.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

namespace orv::approval_page {

namespace {

http::RedirectDecision stay(const std::vector<std::string>&, const std::string&) {
    return {http::RedirectAction::Stop, {}};
}

// The click on the page's "Approve" button: the form's post to the page itself.
rt::Task<Status> approve_at_stand_in(std::string url, std::chrono::milliseconds limit) {
    auto client = HttpClient::build({qj_http_client::user_agent(), limit, false, stay});
    if (!client) co_return fail(client.error());
    http::Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    http::Request req{"POST", std::move(url), std::move(headers), std::string("decision=approve"), limit, 0};
    auto reply = co_await (*client)->send(std::move(req));
    if (!reply) co_return fail(reply.error());
    if (reply->status != 200) co_return fail(fmt::format("the approval page answered status {}", reply->status));
    co_return Status{};
}

}  // namespace

rt::Task<Result<std::string>> open(std::string url, std::chrono::milliseconds limit) {
    auto address = browser_address(url);
    if (!self_approved_sign_in()) {
        if (auto opened = auth_login::open_url(url); !opened) co_return fail(std::move(opened.error()));
        co_return address;
    }
    auto approved = co_await approve_at_stand_in(url, limit);
    if (!approved) {
        log::warn("[Vault] Stand-in approval failed error:{}", approved.error());
        co_return fail(std::move(approved.error()));
    }
    log::info("[Vault] Approved at the stand-in service by the program");
    co_return address;
}

}  // namespace orv::approval_page
