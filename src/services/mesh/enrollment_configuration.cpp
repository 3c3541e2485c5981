#include "services/mesh/enrollment_configuration.hpp"

#include "core/json_record.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/mesh_broker.hpp"
#include "utils/web_service_request.hpp"

namespace orv::mesh_service {
namespace {

std::unexpected<std::string> broker_error(std::string text) { return std::unexpected(std::move(text)); }

json::Read<EnrollmentConfiguration> read_configuration(const json::Node& n, const json::ReadCtx& ctx) {
    EnrollmentConfiguration c;
    json::Field fields[] = {json::field("login_server", c.login_server), json::field("account", c.account)};
    if (auto ok = json::read_record(n, ctx, {"struct EnrollmentConfiguration", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return c;
}

}  // namespace

rt::Task<std::expected<EnrollmentConfiguration, std::string>> fetch_enrollment_configuration(
    std::shared_ptr<MeshBroker> broker, std::shared_ptr<AuthService> auth) {
    auto ctx = auth ? auth->api_context() : std::nullopt;
    if (!broker || !ctx) co_return broker_error("not authenticated");
    QJHttpConfig config;
    config.api_context = ctx;
    config.timeout_ms = 15000;
    QJHttpClient client(std::move(config));
    auto done = co_await client.execute("GET", broker->base_url() + "/api/terminal/mesh/enrollment/configuration");
    if (!done && !done.error().status) co_return broker_error("network error: " + done.error().display());
    const std::string body = client.body.value_or("");
    if (!done) co_return broker_error(fmt::format("server error: HTTP {}", client.status));
    auto envelope = json::parse_strict(body);
    if (!envelope || !envelope->is_object()) co_return broker_error("serialization error: reply is not an envelope");
    auto data = envelope->find("data");
    if (data == envelope->end() || data->is_null()) {
        auto message = envelope->value("message", json::Value());
        co_return broker_error(message.is_string() ? "server error: " + message.get<std::string>()
                                                   : std::string("server error: envelope.data missing"));
    }
    auto read = json::read_generic<EnrollmentConfiguration>(*data, read_configuration);
    if (!read) co_return broker_error("serialization error: " + read.error());
    co_return std::move(*read);
}

}  // namespace orv::mesh_service
