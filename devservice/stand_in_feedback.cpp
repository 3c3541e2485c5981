// Feedback at the stand-in: the upload URL the service hands out, the blob storage behind it (one PUT per
// archive), and the feedback records. Everything that arrived is kept for the control listener.
#include <openssl/rand.h>

#include "stand_in.hpp"

namespace devservice {

namespace {

using json = nlohmann::json;

// Both prefixes end in a slash, and what follows one is the operation or the blob's name. A client
// asks for an upload URL under the first, PUTs its archive under the second, then posts the record
// to "submit". The code does not check that order: a record is taken without an upload before it.
constexpr std::string_view kFeedbackApi = "/api/voice-realtime/feedback/";
constexpr std::string_view kBlobPath = "/feedback-logs/";

// Gives two lower-case digits per byte, so random_hex(8) is 16 characters long. The high half of a
// byte comes first: 0xa7 becomes "a7".
std::string random_hex(std::size_t bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(bytes));
    std::string out;
    for (auto b : raw) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// The answer for a feedback call without a live session; blob PUTs do not get it, since they are
// let in by their signature.
Response ended() { return Response::json(R"({"status":-5,"message":"session expired"})", 401); }

// The code is put into the XML unescaped, so callers must pass plain names without markup
// characters, as the literals in blob_put are.
Response blob_error(unsigned status, const std::string& code) {
    return Response{status,
                    {{"Content-Type", "application/xml"}},
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + code + "</Code></Error>"};
}

// Header names are lowered so that a reader of the records finds a header under one spelling,
// however the client wrote it.
json lower_headers(const Request& req) {
    json named = json::object();
    for (const auto& [k, v] : req.headers) {
        std::string lower;
        // The loop variable is unsigned char because std::tolower is undefined for negative
        // values, which a plain char can hold.
        for (unsigned char c : k) lower.push_back(static_cast<char>(std::tolower(c)));
        // Names that differ only in case share one member, and the one met later replaces the
        // earlier value.
        named[lower] = v;
    }
    return named;
}

}  // namespace

// Looks at the path alone. A request here with a method other than PUT still reaches
// feedback_endpoint and gets its 404.
bool StandIn::is_blob_request(const Request& req) { return req.path().starts_with(kBlobPath); }

Response StandIn::feedback_endpoint(const Request& req) {
    auto path = req.path();
    // Must come before the session check: an upload carries no session, just the signature in its
    // URL.
    if (req.method == "PUT" && path.starts_with(kBlobPath)) return blob_put(req);
    if (!path.starts_with(kFeedbackApi)) return Response::json(R"({"status":404,"message":"not found"})", 404);
    const auto* s = live_session(req);
    if (!s) return ended();
    // For "/api/voice-realtime/feedback/submit" this leaves "submit".
    auto op = path.substr(kFeedbackApi.size());
    if (req.method == "GET" && op == "get-upload-url") {
        if (req.query("file_type") != "log")
            return Response::json(R"({"status":400,"message":"unknown file_type"})", 400);
        // The name is kept without its leading slash, as "feedback-logs/<account>/<16 hex
        // digits>.zip"; blobs_ uses the same form as its key.
        auto blob = std::string(kBlobPath.substr(1)) + s->account + "/" + random_hex(8) + ".zip";
        auto signature = random_hex(16);
        // Stored with the slash put back, because blob_put looks it up by the request's path.
        upload_signatures_["/" + blob] = signature;
        // An origin set through the control listener wins over the blob host; it should come
        // without a trailing slash, since one is added next.
        auto origin = upload_origin_.empty() ? "https://blob." + settings_.primary_domain : upload_origin_;
        // Of these parameters blob_put compares only sig; the others are there for the client to
        // carry along.
        auto url = origin + "/" + blob + "?sv=2024-05-04&sr=b&sp=cw&sig=" + signature;
        return Response::json(
            json{{"status", 0}, {"message", "ok"}, {"data", {{"upload_url", url}, {"private_storage_url", blob}}}}
                .dump());
    }
    if (req.method == "POST" && op == "submit") {
        // With exceptions off, a broken body parses to a discarded value, which is not an object
        // and so ends in the 400 below.
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("description") || !body["description"].is_string())
            return Response::json(R"({"status":400,"message":"description missing"})", 400);
        auto id = "fb_" + random_hex(6);
        // The whole body is kept, members other than the description included, so the control
        // listener can show just what the client sent.
        feedback_records_.push_back(
            {{"feedback_id", id}, {"account", s->account}, {"headers", lower_headers(req)}, {"body", body}});
        return Response::json(json{{"status", 0}, {"message", "ok"}, {"data", {{"feedback_id", id}}}}.dump());
    }
    return Response::json(R"({"status":404,"message":"not found"})", 404);
}

// The blob storage: a signed URL takes one archive; a failure set by the control listener answers first.
Response StandIn::blob_put(const Request& req) {
    // Each way out of this function adds its status to this entry and stores it, so a PUT leaves
    // exactly one record, refused or not. The record has the size, not the bytes.
    json seen = {{"path", req.path()}, {"headers", lower_headers(req)}, {"size", req.body.size()}};
    // A queued failure is used up by one PUT and leaves the signature in place. With 503 queued
    // twice, two PUTs to a URL get 503 and the third goes on to the checks below.
    if (!blob_failures_.empty()) {
        auto status = blob_failures_.front();
        blob_failures_.pop_front();
        seen["answered"] = status;
        blob_attempts_.push_back(std::move(seen));
        return blob_error(status, "AuthorizationFailure");
    }
    auto signed_for = upload_signatures_.find(req.path());
    // The end() test must stay first, as the second half reads through the iterator. An unknown
    // path and a wrong signature get the same answer.
    if (signed_for == upload_signatures_.end() || req.query("sig") != signed_for->second) {
        seen["answered"] = 403;
        blob_attempts_.push_back(std::move(seen));
        return blob_error(403, "AuthenticationFailed");
    }
    // The signature is not spent here, so the client can repeat the PUT to the same URL with the
    // header added.
    if (req.header("x-ms-blob-type") != "BlockBlob") {
        seen["answered"] = 400;
        blob_attempts_.push_back(std::move(seen));
        return blob_error(400, "MissingRequiredHeader");
    }
    seen["answered"] = 201;
    blob_attempts_.push_back(std::move(seen));
    blobs_[req.path().substr(1)] = req.body;
    // Spends the URL: a second PUT to it finds no signature and gets 403.
    upload_signatures_.erase(signed_for);
    return Response{201, {{"Content-Type", "application/xml"}}, ""};
}

// GET /feedback: the records and every blob PUT (path, headers, size, answer).
// GET /feedback/blob?path=P: the stored archive's bytes.
// POST /feedback/upload_fail {"status": 403, "count": 1}: the next blob PUTs answer with that status.
// POST /feedback/upload_origin {"origin": "http://..."}: upload URLs name that origin ("" for the blob host).
Response StandIn::feedback_control(const Request& req) {
    auto path = req.path();
    if (req.method == "GET" && path == "/feedback")
        return Response::json(json{{"records", feedback_records_}, {"blob_puts", blob_attempts_}}.dump());
    if (req.method == "GET" && path == "/feedback/blob") {
        // The path is the private_storage_url handed out earlier, without a leading slash.
        auto it = blobs_.find(req.query("path"));
        if (it == blobs_.end()) return Response::json(R"({"error":"no such blob"})", 404);
        return Response{200, {{"Content-Type", "application/zip"}}, it->second};
    }
    if (req.method == "POST" && path == "/feedback/upload_fail") {
        // An empty body counts as {}, whose missing status becomes 0 and fails the range check
        // below, as does a body that is not an object.
        auto body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
        auto status = body.is_object() ? body.value("status", 0) : 0;
        auto count = body.is_object() ? body.value("count", 1) : 0;
        if (status < 100 || status > 599 || count < 1 || count > 100)
            return Response::json(R"({"error":"upload_fail needs a status from 100 to 599 and a count from 1 to 100"})",
                                  400);
        // One entry per PUT to fail, added behind those still waiting; the answer gives the length
        // of the whole queue.
        for (int i = 0; i < count; ++i) blob_failures_.push_back(static_cast<unsigned>(status));
        return Response::json(json{{"queued", blob_failures_.size()}}.dump());
    }
    if (req.method == "POST" && path == "/feedback/upload_origin") {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("origin") || !body["origin"].is_string())
            return Response::json(R"({"error":"upload_origin needs an origin text"})", 400);
        // An empty text is accepted and brings the default blob host back.
        upload_origin_ = body["origin"].get<std::string>();
        return Response::json(json{{"origin", upload_origin_}}.dump());
    }
    return Response::json(R"({"error":"unknown control path"})", 404);
}

}  // namespace devservice
