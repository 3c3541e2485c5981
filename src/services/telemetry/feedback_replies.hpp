// The web service's two replies to a feedback: the upload target of the archive and the new record's id.
// Read strictly; an error names the reader's class of fault and the body's shape, never the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace orv::feedback_service {

struct UploadUrlData {
    std::string upload_url;
    std::string private_storage_url;

    static json::Read<UploadUrlData> read(const json::Node& n, const json::ReadCtx& ctx);
};

// The upload-URL reply: its data, or "parse get-upload-url response failed category:{} shape:{}",
// "get-upload-url returned status:{} message:{}", "get-upload-url missing data".
Result<UploadUrlData> read_upload_url_reply(std::string_view body);

// The refusal of an upload URL that would send the archive in the clear.
inline constexpr std::string_view kNotHttpsUpload = "Azure upload refused: the upload URL is not https";

// Whether the archive may go to that URL: https, or plain http only to an address of this machine that the
// URL itself names (a stand-in on loopback).
bool upload_target_allowed(const std::string& upload_url);

// The submit reply: the record's id (none when it names none), or "parse submit response failed category:{}
// shape:{}", "submit returned status:{} message:{}".
Result<std::optional<std::string>> read_submit_reply(std::string_view body);

}  // namespace orv::feedback_service
