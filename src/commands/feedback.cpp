// Feedback from the user: feedback_submit.
#include "commands/families.hpp"
#include "core/json_record.hpp"
#include "filelog/log.hpp"
#include "services/telemetry/feedback_service.hpp"

namespace orv {

namespace json {
template <>
struct Decode<feedback_service::FeedbackSubmitRequest> {
    static Result<feedback_service::FeedbackSubmitRequest> from(const Value& v) {
        return read_generic<feedback_service::FeedbackSubmitRequest>(
            v, [](const Node& n, const ReadCtx& ctx) -> Read<feedback_service::FeedbackSubmitRequest> {
                feedback_service::FeedbackSubmitRequest r;
                Field fields[] = {field("description", r.description), field("attach_log", r.attach_log)};
                if (auto ok = read_record(n, ctx, {"struct FeedbackSubmitRequest", true}, fields); !ok)
                    return std::unexpected(std::move(ok.error()));
                return r;
            });
    }
};
}  // namespace json

namespace commands {

void register_feedback_commands(CommandTable& t) {
    t.add_async("feedback_submit", {"request"}, [](App& app, const Args& a) -> rt::Task<Result<json::Value>> {
        ORV_CO_TRY(request, a.get<feedback_service::FeedbackSubmitRequest>("request"));
        log::at(log::Level::Info, "orvantix_terminal::commands::feedback",
                "[Feedback] feedback_submit attach_log:{} description_len:{}", request.attach_log,
                request.description.size());
        feedback_service::FeedbackContext ctx{app.handle.events,
                                              app.state->auth,
                                              app.state->paths ? app.state->paths->data_dir() : std::filesystem::path{},
                                              {}};
        auto result = co_await feedback_service::submit_feedback(std::move(ctx), std::move(request));
        co_return json::in_order(result.to_json());
    });
}

}  // namespace commands
}  // namespace orv
