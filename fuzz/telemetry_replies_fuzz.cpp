// Reads arbitrary bytes as the web service's feedback replies (the upload target, the submitted record) and
// as the tracking service's answer to a batch. Besides not crashing: a reply either reads, with what the
// flow needs, or fails with one of the texts the result may carry; the tracking counts stay in range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/telemetry/feedback_replies.hpp"
#include "services/telemetry/tracker_client.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto target = feedback_service::read_upload_url_reply(text);
    if (target) {
        (void)feedback_service::upload_target_allowed(target->upload_url);
    } else {
        check(starts_with_any(target.error(), {"parse get-upload-url response failed category:",
                                               "get-upload-url returned status:", "get-upload-url missing data"}));
    }
    auto submitted = feedback_service::read_submit_reply(text);
    if (!submitted)
        check(
            starts_with_any(submitted.error(), {"parse submit response failed category:", "submit returned status:"}));

    std::string error;
    auto counts = ovx_track::read_batch_reply(text, error);
    if (counts) {
        check(error.empty());
        check(counts->first <= 0xffffffffu && counts->second <= 0xffffffffu);
    } else {
        check(!error.empty());
    }
    return 0;
}
