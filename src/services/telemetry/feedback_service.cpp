/*
 * Sends a user's feedback to the web service, with a zip of logs if asked. submit_feedback
 * validates the text, has archive_phase build, upload and delete the zip, and then submits a
 * record that points to the stored blob. A failed archive or upload does not stop the feedback:
 * its error goes into the result and the record is sent without a blob. The steps are coroutines
 * that take the context by reference, so it must live until they finish. Progress is reported
 * through the event emitter along the way.
 */
#include "services/telemetry/feedback_service.hpp"

#include <fmt/format.h>

#include <iterator>
#include <sstream>

#include "core/fd_io.hpp"
#include "core/json_record.hpp"
#include "core/utf8.hpp"
#include "env/env.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"
#include "services/telemetry/feedback_bundle.hpp"
#include "services/telemetry/feedback_replies.hpp"
#include "utils/web_service_request.hpp"

namespace orv::feedback_service {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::feedback_service";
// Counts the first try too, so there are at most two retries.
constexpr int kBlobTries = 3;

// The text goes in as an argument, not as the format, so braces in an error message are printed as
// they are.
void warn_line(std::string text) { log::at(log::Level::Warn, kTarget, "{}", text); }

// ---- the web-service calls ----

QJHttpConfig web_call_settings(const ApiContext& api, const FeedbackTimings& t) {
    QJHttpConfig cfg;
    cfg.api_context = api;
    cfg.timeout_ms = t.web_timeout_ms;
    cfg.retry_delay_ms = t.web_retry_delay_ms;
    cfg.max_retries = 2;
    cfg.app_headers = true;
    // The session cookie is for the web service alone; upload_blob must not be given these
    // settings.
    cfg.extra_headers = http::Headers{{"Cookie", api.cookie}, {"OV-Channel", env::current_update_channel()}};
    return cfg;
}

// Exists only once the storage has accepted the archive, so its presence tells feedback_metadata
// that there is a blob to name.
struct Uploaded {
    std::string blob_path;
    std::uint64_t dump_count = 0;
    std::uint64_t log_file_count = 0;
};

rt::Task<Result<UploadUrlData>> get_upload_url(const FeedbackContext& ctx, const ApiContext& api) {
    QJHttpClient client(web_call_settings(api, ctx.timings));
    auto url = ctx.auth->default_origin() + "/api/voice-realtime/feedback/get-upload-url";
    std::optional<QueryMap> query = QueryMap{{"file_type", "log"}};
    auto done = co_await client.execute("GET", std::move(url), std::move(query));
    if (!done) co_return fail("get-upload-url request failed: " + done.error().display());
    // A missing body is read as empty text, so it takes the same error path as any other
    // unreadable reply.
    co_return read_upload_url_reply(client.body.value_or(""));
}

Result<std::string> read_whole(const stdfs::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(os_error_text(bytes.error()));
    return std::move(*bytes);
}

// Steps from the upload URL to the stored archive; the archive file is the caller's to remove.
rt::Task<Result<Uploaded>> upload_bundle(const FeedbackContext& ctx, const BundleResult& bundle) {
    // The sign-in and the upload URL come before the file is read, so a refusal there costs no
    // loading of the archive into memory.
    auto api = ctx.auth->api_context();
    if (!api) co_return fail(std::string("Not authenticated"));
    auto target = co_await get_upload_url(ctx, *api);
    if (!target) co_return fail(std::move(target.error()));
    auto bytes = read_whole(bundle.zip_path);
    if (!bytes) co_return fail("Read zip failed: " + bytes.error());
    auto sent = co_await upload_blob(target->upload_url, std::move(*bytes), ctx.timings);
    if (!sent) co_return fail(std::move(sent.error()));
    // The record gets the private storage URL, not the upload URL the bytes were sent to.
    co_return Uploaded{target->private_storage_url, bundle.dump_count, bundle.log_file_count};
}

rt::Task<Result<Uploaded>> archive_phase(const FeedbackContext& ctx, const std::string& description) {
    const auto* events = ctx.events.get();
    emit_progress(events, "preparing");
    emit_progress(events, "findingFiles");
    // The data folder and the description are copied into the task, while the emitter is a bare
    // pointer owned by ctx. Awaiting the task below keeps ctx alive until the task is done.
    auto gather = [data_dir = ctx.data_dir, description, events] {
        return gather_bundle(data_dir, description, [events] { emit_progress(events, "compressing"); });
    };
    auto bundle = co_await rt::spawn_blocking(std::move(gather));
    // There is no file to remove here, as a failed gathering hands over no path.
    if (!bundle) co_return fail(std::move(bundle.error()));
    emit_progress(events, "uploading", 0);

    auto uploaded = co_await upload_bundle(ctx, *bundle);
    // The archive holds the user's logs: it is removed whether or not it reached the storage, so failed
    // uploads leave nothing behind in the temporary folder.
    std::error_code ec;
    stdfs::remove(bundle->zip_path, ec);
    // 100 is sent only after a successful upload; after a failure the last progress event stays at
    // 0.
    if (uploaded) emit_progress(events, "uploading", 100);
    co_return uploaded;
}

// The record the service stores. The live session id stays out of it: the request's cookie already tells the
// service who sends it, and a stored record would keep the session usable beyond the feedback.
json::Ordered feedback_metadata(const FeedbackContext& ctx, const std::string& description,
                                const std::optional<Uploaded>& uploaded) {
    json::Ordered m;
    m["feedback_type"] = "debug_log";
    // A fresh id made for this record alone.
    m["session_id"] = ids::new_session_id();
    m["description"] = description;
    // Without an upload the two keys are left out, whereas the counts below are still written, as
    // 0.
    if (uploaded) {
        m["blob_path"] = uploaded->blob_path;
        m["file_format"] = "zip";
    }
    m["app_id"] = qj_http_client::kAppId;
    if (auto account = ctx.auth->tarsel_id()) m["client_id"] = *account;
    m["app_version"] = ORV_VERSION;
    m["platform"] = "linux";
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative number, which would turn into a huge unsigned one;
    // the key is left out instead.
    if (seconds >= 0) m["created_at"] = static_cast<std::uint64_t>(seconds);
    m["crash_count"] = uploaded ? uploaded->dump_count : 0;
    m["log_file_count"] = uploaded ? uploaded->log_file_count : 0;
    return m;
}

// The feedback id the service gave, or none.
rt::Task<Result<std::optional<std::string>>> submit_metadata(const FeedbackContext& ctx, const std::string& description,
                                                             const std::optional<Uploaded>& uploaded) {
    // Asked for again, not passed on from the upload, because the sign-in may have changed while
    // the archive was being sent.
    auto api = ctx.auth->api_context();
    if (!api) co_return fail(std::string("Not authenticated"));
    auto body = json::compact(feedback_metadata(ctx, description, uploaded));
    QJHttpClient client(web_call_settings(*api, ctx.timings));
    auto url = ctx.auth->default_origin() + "/api/voice-realtime/feedback/submit";
    auto done = co_await client.post_json(std::move(url), std::move(body));
    if (!done) co_return fail("submit request failed: " + done.error().display());
    co_return read_submit_reply(client.body.value_or(""));
}

// Gives an explicit null, so the key stays in the JSON when there is no value.
json::Ordered optional_text(const std::optional<std::string>& v) {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace

json::Ordered FeedbackSubmitResult::to_json() const {
    json::Ordered out;
    out["success"] = success;
    out["feedback_id"] = optional_text(feedback_id);
    out["error"] = optional_text(error);
    // Unlike feedback_id and error, this key appears only when set.
    if (log_upload_error) out["log_upload_error"] = *log_upload_error;
    out["dump_count"] = dump_count;
    return out;
}

Result<std::string> validate_description(std::string_view description) {
    auto trimmed = utf8::trim(description);
    if (trimmed.empty()) return fail(std::string("Description is required"));
    // The limit counts bytes of the text as given, surrounding blanks included, and a length equal
    // to it passes. A letter that takes two bytes in UTF-8 counts twice.
    if (description.size() > kMaxDescriptionBytes) return fail(std::string("Description too long (max 5000 chars)"));
    return std::string(trimmed);
}

void emit_progress(const EventEmitter* events, std::string_view stage, std::optional<std::uint32_t> percent,
                   std::optional<std::string> error) {
    // A null emitter is allowed and means nobody is listening.
    if (!events) return;
    json::Value payload = {{"type", stage}};
    // Tests whether a percent was given, not its value, so the 0 that starts an upload is sent.
    if (percent) payload["percent"] = *percent;
    if (error) payload["error"] = *error;
    events->emit(kProgressEvent, payload);
}

// The parameters are taken by value so that the coroutine owns them across its waits. Only
// transport errors are retried; an HTTP answer, good or bad, ends the loop.
rt::Task<Status> upload_blob(std::string upload_url, std::string bytes, FeedbackTimings timings) {
    // Checked before a client is built, so no byte of the archive leaves for a refused URL.
    if (!upload_target_allowed(upload_url)) co_return fail(std::string(kNotHttpsUpload));
    // A client of its own: blob storage gets no cookie and none of the web service's headers.
    auto client = HttpClient::build({std::string(), timings.blob_timeout, false, {}});
    if (!client) co_return fail("client build failed: " + client.error());
    for (int attempt = 1; attempt <= kBlobTries; ++attempt) {
        http::Request req{.method = "PUT",
                          .url = upload_url,
                          .headers = {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/zip"}}};
        // Every try sends the whole archive; the last one takes the buffer itself.
        req.body = attempt < kBlobTries ? bytes : std::move(bytes);
        // A steady clock, so a change of the system time during the upload cannot distort the
        // measured wait.
        const auto started = std::chrono::steady_clock::now();
        auto reply = co_await (*client)->send(std::move(req));
        if (reply) {
            if (reply->status >= 200 && reply->status <= 299) co_return Status{};
            // If reading the body failed, what arrived may be partial, so the shape of an empty
            // text is reported.
            auto body = reply->body_error ? std::string() : reply->body;
            co_return fail(
                fmt::format("Azure upload HTTP {} body:{}", reply->status, qj_http_client::body_shape(body)));
        }
        // The time spent tells a timeout from a quick failure such as a refused connection. A try
        // that used up the whole timeout is not repeated, or three tries could keep the user
        // waiting three times as long.
        if (std::chrono::steady_clock::now() - started >= timings.blob_timeout) {
            warn_line(fmt::format("[Feedback] azure upload timed out attempt:{} \u2014 not retrying error:{}", attempt,
                                  reply.error()));
            co_return fail("Azure upload request failed: " + reply.error());
        }
        warn_line(fmt::format("[Feedback] azure upload transport error attempt:{} max:{} error:{}", attempt, kBlobTries,
                              reply.error()));
        // Comes before the sleep, so the last failure returns without another wait.
        if (attempt == kBlobTries) co_return fail("Azure upload request failed: " + reply.error());
        co_await rt::sleep(timings.blob_retry_wait);
    }
    co_return fail(std::string("Azure upload request failed"));
}

// Context and request are taken by value: they live in this coroutine's frame, which keeps the
// references passed to the awaited steps valid.
rt::Task<FeedbackSubmitResult> submit_feedback(FeedbackContext ctx, FeedbackSubmitRequest request) {
    // Logs the length of the description, never its text.
    log::at(log::Level::Info, kTarget, "[Feedback] submit attach_log:{} description_len:{}", request.attach_log,
            request.description.size());
    FeedbackSubmitResult result;
    auto description = validate_description(request.description);
    // Returns before any file is read or request sent.
    if (!description) {
        result.error = std::move(description.error());
        co_return result;
    }
    std::optional<Uploaded> uploaded;
    if (request.attach_log) {
        auto archive = co_await archive_phase(ctx, *description);
        if (archive) {
            log::at(log::Level::Info, kTarget,
                    "[Feedback] logs uploaded blob_path_set:true log_file_count:{} dump_count:{}",
                    archive->log_file_count, archive->dump_count);
            uploaded = std::move(*archive);
        } else {
            // The error is logged before the next line moves it out; the other order would log a
            // moved-from text.
            warn_line(fmt::format("[Feedback] log upload failed (continuing without logs) error:{}", archive.error()));
            result.log_upload_error = std::move(archive.error());
        }
    }
    // `uploaded` is still empty here if no log was asked for or the archive phase failed.
    auto submitted = co_await submit_metadata(ctx, *description, uploaded);
    if (submitted) {
        // Success depends on the record alone, so a result can be successful and still carry a
        // log_upload_error.
        result.success = true;
        result.feedback_id = std::move(*submitted);
        log::at(log::Level::Info, kTarget, "[Feedback] submit ok feedback_id:{}", result.feedback_id.value_or("none"));
    } else {
        log::at(log::Level::Error, kTarget, "[Feedback] submit failed error:{}", submitted.error());
        result.error = std::move(submitted.error());
    }
    // Set even when the submit failed, since the crash report has reached the storage by then.
    result.dump_count = uploaded ? uploaded->dump_count : 0;
    co_return result;
}

}  // namespace orv::feedback_service
