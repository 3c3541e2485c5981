// What the mesh broker and the share broker have in common on the wire: the reply wrapper (`Envelope`) read
// strictly (a listed member given twice, a number out of range or anything after the object refuses the
// reply), the lenient error body of a failed reply, and the one way a broker request is formed and sent
// (URL on the account's regional origin, the header set in its fixed order, the firewall pass).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "utils/api_context.hpp"
#include "utils/http_client.hpp"

namespace orv {
class AuthService;
}

namespace orv::broker_wire {

// Why a 2xx body gives no data: it is not a readable envelope (serialization), or it holds no data (server,
// with the envelope's message or "envelope.data missing").
struct EnvelopeFault {
    bool serialization = false;
    std::string text;
};

// The envelope's `data` as a tree, for a record reader; null counts as missing.
std::expected<json::Node, EnvelopeFault> read_envelope(std::string_view body);
// The envelope's `data` as free JSON; a key given twice anywhere in it refuses the reply as well.
std::expected<json::Value, EnvelopeFault> read_envelope_value(std::string_view body);
// The envelope's `data` read as one record by `reader` (a json::Read<T>(const Node&, const ReadCtx&)).
template <typename T, typename F>
std::expected<T, EnvelopeFault> read_envelope_record(std::string_view body, F&& reader) {
    auto data = read_envelope(body);
    if (!data) return std::unexpected(std::move(data.error()));
    json::ReadCtx ctx{json::Source::Text};
    json::Read<T> r = reader(*data, ctx);
    if (!r) return std::unexpected(EnvelopeFault{true, json::error_text(r.error(), body)});
    return std::move(*r);
}

// Whether a tree holds an object with a key given twice, at any depth.
bool has_repeated_key(const json::Node& n);

// The error body of a failed reply, read leniently: members missing or of another type count as absent.
struct ErrorBody {
    bool is_json = false;
    std::optional<json::Value> value;
    std::string code;  // `error` when it is a string, else empty
    std::optional<std::string> detail;
    // A non-negative integer member, its low 32 bits; none when missing, negative, fractional or not a number.
    std::optional<std::uint32_t> low32(std::string_view key) const;
};
ErrorBody read_error_body(std::string_view body);

// The parts of one broker request.
struct BrokerRequest {
    std::string method = "GET";
    std::string url;                  // broker origin and path; moved onto the regional origin when the context has one
    std::optional<std::string> body;  // JSON text; a body adds Content-Type after the Cookie
    std::string client_id;
};

// Sends one request with the account's cookie and the common header set, in the order Cookie,
// [Content-Type], OV-AppId, OV-Client-Id, OV-Version, OV-Channel, OV-Request-Id; the reply (its body error
// already turned into a transport error) or the transport error text.
rt::Task<Result<http::Reply>> send(std::shared_ptr<const HttpClient> client, const ApiContext& ctx,
                                   BrokerRequest request);

// One request for the signed-in account, its reply already shown to the session-expiry check: the reply, or
// why there is none (nobody signed in, or the transport error's text).
struct AccountReply {
    std::optional<http::Reply> reply;
    bool signed_out = false;
    std::string transport_error;
};
rt::Task<AccountReply> send_for_account(std::shared_ptr<const HttpClient> client, const AuthService& auth,
                                        BrokerRequest request);

// Object members in ascending key order, compact, for request bodies.
std::string body_text(const json::Value& v);

// The first 8 characters of a token (all of it when shorter), for the logs.
std::string token_prefix(std::string_view token);

}  // namespace orv::broker_wire
