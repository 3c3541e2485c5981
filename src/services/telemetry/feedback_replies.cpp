/*
 * Turns the web service's JSON replies into values or error texts, and decides which upload URLs
 * are acceptable. Both replies pass through read_reply, which parses the body and hands the tree
 * to a record reader; the public functions then look at the status and last at the data. Error
 * texts carry the service's status and message or the body's shape, but not the raw body.
 */
#include "services/telemetry/feedback_replies.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/text.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

namespace orv::feedback_service {

json::Read<UploadUrlData> UploadUrlData::read(const json::Node& n, const json::ReadCtx& ctx) {
    UploadUrlData d;
    // The fields are tied to the members of `d`, so read_record fills the record in place.
    json::Field fields[] = {json::field("upload_url", d.upload_url),
                            json::field("private_storage_url", d.private_storage_url)};
    if (auto ok = json::read_record(n, ctx, {"struct UploadUrlData"}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return d;
}

namespace {

// Both replies of the web service: a status (0 is success), maybe a message, maybe the data.
template <typename Data>
struct StatusReply {
    std::int32_t status = 0;
    std::optional<std::string> message;
    std::optional<Data> data;

    static json::Read<StatusReply> read(const json::Node& n, const json::ReadCtx& ctx) {
        StatusReply r;
        // Message and data may be absent, so a refusal that carries just a status is still read
        // and reported by its number.
        json::Field fields[] = {json::field("status", r.status),
                                json::field("message", r.message, json::Missing::Optional),
                                json::field("data", r.data, json::Missing::Optional)};
        if (auto ok = json::read_record(n, ctx, {"struct StatusReply"}, fields); !ok)
            return std::unexpected(std::move(ok.error()));
        return r;
    }
};

struct SubmitMetadataData {
    std::optional<std::string> feedback_id;

    static json::Read<SubmitMetadataData> read(const json::Node& n, const json::ReadCtx& ctx) {
        SubmitMetadataData d;
        json::Field fields[] = {json::field("feedback_id", d.feedback_id, json::Missing::Optional)};
        if (auto ok = json::read_record(n, ctx, {"struct SubmitMetadataData"}, fields); !ok)
            return std::unexpected(std::move(ok.error()));
        return d;
    }
};

using GetUploadUrlResponse = StatusReply<UploadUrlData>;
using SubmitMetadataResponse = StatusReply<SubmitMetadataData>;

// A reply body as T; the error names the reader's class of fault ("Syntax", "Data" or "Eof") and the body's
// shape, never the body.
template <typename T>
Result<T> read_reply(std::string_view body, std::string_view what) {
    // Stays "Data" when the body is valid JSON but does not fit T.
    std::string_view category = "Data";
    auto tree = json::parse_tree(body, json::kMaxDepth);
    if (!tree) {
        // The parser's wording is the only sign of a body that was cut short, so this prefix must
        // match its message.
        category = tree.error().message.starts_with("EOF while parsing") ? "Eof" : "Syntax";
    } else {
        auto r = T::read(*tree, json::ReadCtx{json::Source::Text});
        if (r) return std::move(*r);
    }
    return fail(
        fmt::format("parse {} response failed category:{} shape:{}", what, category, qj_http_client::body_shape(body)));
}

}  // namespace

Result<UploadUrlData> read_upload_url_reply(std::string_view body) {
    auto reply = read_reply<GetUploadUrlResponse>(body, "get-upload-url");
    if (!reply) return fail(std::move(reply.error()));
    // The status is checked before the data: a reply with status 7 and nothing else gives
    // "get-upload-url returned status:7 message:", not the missing-data error.
    if (reply->status != 0)
        return fail(
            fmt::format("get-upload-url returned status:{} message:{}", reply->status, reply->message.value_or("")));
    if (!reply->data) return fail(std::string("get-upload-url missing data"));
    return std::move(*reply->data);
}

bool upload_target_allowed(const std::string& upload_url) {
    const auto lower = text::ascii_lower(upload_url.substr(0, 8));
    if (lower.starts_with("https://")) return true;
    return lower.starts_with("http://") && names_loopback(upload_url);
}

Result<std::optional<std::string>> read_submit_reply(std::string_view body) {
    auto reply = read_reply<SubmitMetadataResponse>(body, "submit");
    if (!reply) return fail(std::move(reply.error()));
    if (reply->status != 0)
        return fail(fmt::format("submit returned status:{} message:{}", reply->status, reply->message.value_or("")));
    // Unlike the upload reply, missing data is no error here: the submit succeeded, only without
    // an id.
    return reply->data ? reply->data->feedback_id : std::nullopt;
}

}  // namespace orv::feedback_service
