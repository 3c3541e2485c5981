// Sending feedback: the description is checked, the diagnostics archive (when asked for) is uploaded to
// blob storage through a pre-signed URL the web service hands out, and the feedback record is submitted.
// The archive is best effort: its failure goes into `log_upload_error` and the text is still sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/auth/auth_service.hpp"
#include "services/telemetry/feedback_replies.hpp"

namespace orv::feedback_service {

inline constexpr std::size_t kMaxDescriptionBytes = 5000;
inline constexpr std::string_view kProgressEvent = "feedback:upload-progress";

struct FeedbackSubmitRequest {
    std::string description;
    bool attach_log = false;
};

struct FeedbackSubmitResult {
    bool success = false;
    std::optional<std::string> feedback_id;
    std::optional<std::string> error;
    std::optional<std::string> log_upload_error;
    std::uint64_t dump_count = 0;

    // The command's answer, keys in the result's own order.
    json::Ordered to_json() const;
};

// Time values of the flow; tests shorten them.
struct FeedbackTimings {
    std::chrono::milliseconds blob_timeout = std::chrono::seconds(900);
    std::chrono::milliseconds blob_retry_wait = std::chrono::milliseconds(800);
    std::uint64_t web_timeout_ms = 15000;
    std::uint64_t web_retry_delay_ms = 800;
};

struct FeedbackContext {
    std::shared_ptr<EventEmitter> events;
    std::shared_ptr<AuthService> auth;
    // Where the logs and the crash reports are.
    std::filesystem::path data_dir;
    FeedbackTimings timings;
};

// "Description is required", "Description too long (max 5000 chars)", or the trimmed text.
Result<std::string> validate_description(std::string_view description);

// Emits one "feedback:upload-progress" stage.
void emit_progress(const EventEmitter* events, std::string_view stage, std::optional<std::uint32_t> percent = {},
                   std::optional<std::string> error = {});

// PUTs the archive to the pre-signed URL: up to three tries for connection failures, none after a timeout or
// an answer. The errors are "Azure upload HTTP {} body:{}", "Azure upload request failed: {}" and
// "client build failed: {}".
rt::Task<Status> upload_blob(std::string upload_url, std::string bytes, FeedbackTimings timings);

// The whole submission; always gives a result.
rt::Task<FeedbackSubmitResult> submit_feedback(FeedbackContext ctx, FeedbackSubmitRequest request);

}  // namespace orv::feedback_service
