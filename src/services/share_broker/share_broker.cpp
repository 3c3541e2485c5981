#include "services/share_broker/share_broker.hpp"

#include <fmt/format.h>

#include <array>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh_broker/broker_wire.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

using share_broker::kLogTarget;
using Kind = ShareBrokerError::Kind;
using json::Missing;

namespace {

ShareBrokerError error_of(Kind kind, std::string text = {}) { return ShareBrokerError{kind, std::move(text)}; }

template <typename T>
ShareResult<T> record(std::string_view body) {
    auto r = broker_wire::read_envelope_record<T>(
        body, [](const json::Node& n, const json::ReadCtx& ctx) { return T::read(n, ctx); });
    if (!r)
        return std::unexpected(error_of(r.error().serialization ? Kind::Serialization : Kind::Server, r.error().text));
    return std::move(*r);
}

}  // namespace

std::string ShareBrokerError::code() const {
    switch (kind) {
        case Kind::NotAuthenticated:
            return "not_authenticated";
        case Kind::QuotaExceeded:
            return "quota_exceeded";
        case Kind::RateLimited:
            return "rate_limited";
        case Kind::NotFound:
            return "not_found";
        case Kind::StoreUnavailable:
            return "store_unavailable";
        case Kind::Server:
            return "server_error";
        case Kind::Network:
            return "network_error";
        case Kind::Serialization:
            return "serialization_error";
    }
    return "server_error";
}

std::string ShareBrokerError::display() const {
    switch (kind) {
        case Kind::NotAuthenticated:
            return "not authenticated";
        case Kind::QuotaExceeded:
            return fmt::format("active share quota exceeded (limit {})", number);
        case Kind::RateLimited:
            return fmt::format("rate limited \u2014 retry in {}s", number);
        case Kind::NotFound:
            return "share not found";
        case Kind::StoreUnavailable:
            return "share store unavailable";
        case Kind::Server:
            return "server error: " + text;
        case Kind::Network:
            return "network error: " + text;
        case Kind::Serialization:
            return "serialization error: " + text;
    }
    return text;
}

json::Ordered ShareBrokerError::to_json() const {
    json::Ordered o;
    o["code"] = code();
    o["message"] = display();
    return o;
}

namespace share_broker {

Result<CreateShareArgs> CreateShareArgs::from_front_end(const json::Value& v) {
    return json::read_generic<CreateShareArgs>(
        v, [](const json::Node& n, const json::ReadCtx& ctx) -> json::Read<CreateShareArgs> {
            CreateShareArgs a;
            std::array fields{
                json::field("sessionLabel", a.session_label),
                json::field("hostLabel", a.host_label),
                json::field("password", a.password),
                json::field("allowedEmails", a.allowed_emails, Missing::Default),
                json::field("allowedEmailSuffixes", a.allowed_email_suffixes, Missing::Default),
                json::field("allowInput", a.allow_input, Missing::Default),
                json::field("cols", a.cols),
                json::field("rows", a.rows),
            };
            if (auto ok = json::read_record(n, ctx, {"struct CreateShareArgs", true}, fields); !ok)
                return std::unexpected(std::move(ok.error()));
            return a;
        });
}

json::Ordered CreateShareArgs::to_wire() const {
    json::Ordered o;
    o["session_label"] = session_label;
    o["host_label"] = host_label;
    o["password"] = password;
    o["allowed_emails"] = allowed_emails;
    o["allowed_email_suffixes"] = allowed_email_suffixes;
    o["allow_input"] = allow_input;
    o["cols"] = cols;
    o["rows"] = rows;
    return o;
}

json::Read<CreateShareResponse> CreateShareResponse::read(const json::Node& n, const json::ReadCtx& ctx) {
    CreateShareResponse r;
    std::array fields{json::field("share_token", r.share_token), json::field("share_url", r.share_url),
                      json::field("publisher_token", r.publisher_token), json::field("ws_url", r.ws_url)};
    if (auto ok = json::read_record(n, ctx, {"struct CreateShareResponse", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return r;
}

json::Ordered CreateShareResponse::to_json() const {
    json::Ordered o;
    o["share_token"] = share_token;
    o["share_url"] = share_url;
    o["publisher_token"] = publisher_token;
    o["ws_url"] = ws_url;
    return o;
}

json::Read<ShareSummary> ShareSummary::read(const json::Node& n, const json::ReadCtx& ctx) {
    ShareSummary s;
    std::array fields{
        json::field("share_token", s.share_token),
        json::field("share_url", s.share_url),
        json::field("session_label", s.session_label, Missing::Default),
        json::field("host_label", s.host_label, Missing::Default),
        json::field("allow_input", s.allow_input, Missing::Default),
        json::field("created_at", s.created_at, Missing::Default),
        json::field("publisher_online", s.publisher_online, Missing::Default),
    };
    if (auto ok = json::read_record(n, ctx, {"struct ShareSummary", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return s;
}

json::Ordered ShareSummary::to_json() const {
    json::Ordered o;
    o["share_token"] = share_token;
    o["share_url"] = share_url;
    o["session_label"] = session_label;
    o["host_label"] = host_label;
    o["allow_input"] = allow_input;
    o["created_at"] = created_at;
    o["publisher_online"] = publisher_online;
    return o;
}

json::Read<ListSharesResponse> ListSharesResponse::read(const json::Node& n, const json::ReadCtx& ctx) {
    ListSharesResponse r;
    std::array fields{json::field("shares", r.shares)};
    if (auto ok = json::read_record(n, ctx, {"struct ListSharesResponse", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return r;
}

ShareBrokerError parse_error_body(std::uint16_t status, std::string_view body) {
    const auto e = broker_wire::read_error_body(body);
    if (status == 401) return error_of(Kind::NotAuthenticated);
    if (status == 404) return error_of(Kind::NotFound);
    if (status == 409 && e.value && e.value->is_object() && e.code == "share_quota_exceeded") {
        auto err = error_of(Kind::QuotaExceeded);
        err.number = e.low32("limit").value_or(5);
        return err;
    }
    if (status == 429) {
        auto err = error_of(Kind::RateLimited);
        err.number = e.low32("retry_after").value_or(60);
        return err;
    }
    if (status == 503) return error_of(Kind::StoreUnavailable);
    return error_of(Kind::Server, fmt::format("HTTP {}: {}", status, qj_http_client::body_shape(body)));
}

}  // namespace share_broker

Result<std::shared_ptr<ShareBroker>> ShareBroker::build(std::string base_url, std::shared_ptr<AuthService> auth,
                                                        const Paths& paths) {
    auto client = auth_service::build_http_client(kRequestLimit);
    if (!client) return fail("Failed to create HTTP client for ShareBroker: " + client.error());
    auto id = paths::device_id(paths);
    log::at(log::Level::Info, kLogTarget, "[ShareBroker] init client_id:{}", id);
    return std::make_shared<ShareBroker>(std::move(base_url), std::move(id), std::move(*client), std::move(auth));
}

ShareBroker::ShareBroker(std::string base_url, std::string client_id, std::shared_ptr<const HttpClient> client,
                         std::shared_ptr<AuthService> auth)
    : base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      client_(std::move(client)),
      auth_(std::move(auth)) {}

rt::Task<ShareResult<std::string>> ShareBroker::exchange(std::string method, std::string path,
                                                         std::optional<std::string> body) const {
    broker_wire::BrokerRequest req{std::move(method), base_url_ + path, std::move(body), client_id_};
    auto sent = co_await broker_wire::send_for_account(client_, *auth_, std::move(req));
    if (sent.signed_out) co_return std::unexpected(error_of(Kind::NotAuthenticated));
    if (!sent.reply) co_return std::unexpected(error_of(Kind::Network, std::move(sent.transport_error)));
    if (sent.reply->status < 200 || sent.reply->status > 299)
        co_return std::unexpected(share_broker::parse_error_body(sent.reply->status, sent.reply->body));
    co_return std::move(sent.reply->body);
}

rt::Task<ShareResult<share_broker::CreateShareResponse>> ShareBroker::create(share_broker::CreateShareArgs args) const {
    log::at(log::Level::Info, kLogTarget, "[ShareBroker] create host_label:{} allow_input:{} emails:{} suffixes:{}",
            args.host_label, args.allow_input, args.allowed_emails.size(), args.allowed_email_suffixes.size());
    auto body = co_await exchange("POST", "/api/terminal/share/create", json::compact(args.to_wire()));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return record<share_broker::CreateShareResponse>(*body);
}

rt::Task<ShareResult<std::vector<share_broker::ShareSummary>>> ShareBroker::list() const {
    auto body = co_await exchange("GET", "/api/terminal/share/list", std::nullopt);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto list = record<share_broker::ListSharesResponse>(*body);
    if (!list) co_return std::unexpected(std::move(list.error()));
    log::at(log::Level::Info, kLogTarget, "[ShareBroker] list count:{}", list->shares.size());
    co_return std::move(list->shares);
}

rt::Task<ShareResult<void>> ShareBroker::revoke(std::string share_token) const {
    log::at(log::Level::Info, kLogTarget, "[ShareBroker] revoke token:{}", broker_wire::token_prefix(share_token));
    json::Ordered body;
    body["share_token"] = share_token;
    auto reply = co_await exchange("POST", "/api/terminal/share/revoke", json::compact(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto data = broker_wire::read_envelope(*reply);
    if (!data)
        co_return std::unexpected(
            error_of(data.error().serialization ? Kind::Serialization : Kind::Server, data.error().text));
    co_return ShareResult<void>{};
}

}  // namespace orv
