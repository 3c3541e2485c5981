// The enrolment cancellation: sent to the origin recorded with the request, proven by the stored signature,
// with no session cookie, so that it can be delivered long after the request, whoever is signed in.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "services/mesh_broker/mesh_broker.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::mesh_broker {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool trusted_origin(const boost::urls::url_view& u) {
    const auto scheme = lower(u.scheme());
    const auto host = lower(u.encoded_host());
    if (host.empty()) return false;
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (scheme != "https" && !(scheme == "http" && loopback)) return false;
    if (!u.encoded_user().empty() || u.has_password() || u.has_query() || u.has_fragment()) return false;
    const auto path = u.encoded_path();
    return path.empty() || path == "/";
}

}  // namespace

BrokerResult<std::string> cancellation_url(const mesh_ssh::Cancellation& c) {
    auto parsed = boost::urls::parse_uri(c.origin);
    if (!parsed || !parsed->has_authority())
        return std::unexpected(MeshBrokerError::server("Invalid cancellation origin"));
    if (!trusted_origin(*parsed)) return std::unexpected(MeshBrokerError::server("Untrusted cancellation origin"));
    if (!mesh_ssh::enrollment_outbox::valid_id(c.id))
        return std::unexpected(MeshBrokerError::server("Invalid enrollment id"));
    std::string_view origin = c.origin;
    while (origin.ends_with('/')) origin.remove_suffix(1);
    return std::string(origin) + "/api/terminal/mesh/enrollment/requests/" + c.id + "/cancel";
}

rt::Task<BrokerResult<void>> cancel_enrollment_request(const MeshBroker& broker, mesh_ssh::Cancellation c) {
    auto url = cancellation_url(c);
    if (!url) co_return std::unexpected(std::move(url.error()));
    json::Ordered body;
    body["account"] = c.account;
    body["signature"] = c.signature;
    http::Request req;
    req.method = "POST";
    req.url = std::move(*url);
    req.headers.emplace_back("OV-AppId", std::string(qj_http_client::kAppId));
    req.headers.emplace_back("OV-Client-Id", broker.client_id());
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::compact(body);
    auto reply = co_await native_waf::native_waf_pass(broker.client(), std::move(req));
    if (!reply) co_return std::unexpected(MeshBrokerError::network(reply.error()));
    if (reply->body_error) co_return std::unexpected(MeshBrokerError::network(*reply->body_error));
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(parse_error_body(reply->status, reply->body));
    auto data = unwrap_data(reply->body);
    if (!data) co_return std::unexpected(std::move(data.error()));
    co_return BrokerResult<void>{};
}

}  // namespace orv::mesh_broker
