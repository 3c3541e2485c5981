#include "services/mesh_broker/broker_wire.hpp"

#include <array>
#include <set>

#include "ids/ids.hpp"
#include "services/auth/auth_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::broker_wire {
namespace {

using json::Field;
using json::Missing;
using json::Node;

EnvelopeFault serialization(std::string text) { return EnvelopeFault{true, std::move(text)}; }

}  // namespace

std::expected<Node, EnvelopeFault> read_envelope(std::string_view body) {
    auto tree = json::parse_tree(body, json::kMaxDepth);
    if (!tree)
        return std::unexpected(serialization(json::with_position(tree.error().message, body, tree.error().offset)));
    std::uint16_t status = 0;
    std::optional<std::string> message;
    std::optional<Node> data;
    std::array<Field, 3> fields{
        json::field("status", status, Missing::Default),
        json::field("message", message, Missing::Default),
        json::custom("data", Missing::Default,
                     [&data](const Node& n, const json::ReadCtx&) -> json::Read<void> {
                         if (!n.is_null()) data = n;
                         return {};
                     }),
    };
    json::ReadCtx ctx{json::Source::Text};
    auto r = json::read_record(*tree, ctx, {"struct Envelope", true}, fields);
    if (!r) {
        if (r.error().offset == Node::npos) r.error().offset = tree->end;
        return std::unexpected(serialization(json::error_text(r.error(), body)));
    }
    if (!data) return std::unexpected(EnvelopeFault{false, message.value_or("envelope.data missing")});
    return std::move(*data);
}

bool has_repeated_key(const Node& n) {
    if (n.is_array()) {
        for (const auto& item : n.items)
            if (has_repeated_key(item)) return true;
        return false;
    }
    if (!n.is_object()) return false;
    std::set<std::string_view> keys;
    for (const auto& m : n.members) {
        if (!keys.insert(m.key).second || has_repeated_key(m.value)) return true;
    }
    return false;
}

std::expected<json::Value, EnvelopeFault> read_envelope_value(std::string_view body) {
    auto data = read_envelope(body);
    if (!data) return std::unexpected(std::move(data.error()));
    if (has_repeated_key(*data)) return std::unexpected(serialization("duplicate key in data"));
    return json::to_value(*data);
}

std::optional<std::uint32_t> ErrorBody::low32(std::string_view key) const {
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find(key);
    if (it == value->end() || !it->is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffffULL);
}

ErrorBody read_error_body(std::string_view body) {
    ErrorBody out;
    auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!v) return out;
    out.is_json = true;
    if (v->is_object()) {
        if (auto it = v->find("error"); it != v->end() && it->is_string()) out.code = it->get<std::string>();
        if (auto it = v->find("detail"); it != v->end() && it->is_string()) out.detail = it->get<std::string>();
    }
    out.value = std::move(*v);
    return out;
}

rt::Task<Result<http::Reply>> send(std::shared_ptr<const HttpClient> client, const ApiContext& ctx,
                                   BrokerRequest request) {
    http::Request req;
    req.method = request.method;
    req.url = native_waf::regional_session_error(ctx, request.url);
    req.headers.emplace_back("Cookie", ctx.cookie);
    if (request.body) req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("OV-AppId", std::string(qj_http_client::kAppId));
    req.headers.emplace_back("OV-Client-Id", request.client_id);
    req.headers.emplace_back("OV-Version", ORV_VERSION);
    req.headers.emplace_back("OV-Channel", std::string(qj_http_client::kChannel));
    req.headers.emplace_back("OV-Request-Id", ids::new_session_id());
    req.body = std::move(request.body);
    auto reply = co_await native_waf::native_waf_pass(std::move(client), std::move(req));
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->body_error) co_return fail(*reply->body_error);
    co_return std::move(*reply);
}

rt::Task<AccountReply> send_for_account(std::shared_ptr<const HttpClient> client, const AuthService& auth,
                                        BrokerRequest request) {
    auto ctx = auth.api_context();
    if (!ctx) co_return AccountReply{std::nullopt, true, {}};
    auto reply = co_await send(std::move(client), *ctx, std::move(request));
    if (!reply) co_return AccountReply{std::nullopt, false, std::move(reply.error())};
    observe_reply(*ctx, reply->status, reply->body, false);
    co_return AccountReply{std::move(*reply), false, {}};
}

std::string body_text(const json::Value& v) { return json::compact(v); }

std::string token_prefix(std::string_view token) { return std::string(token.substr(0, 8)); }

}  // namespace orv::broker_wire
