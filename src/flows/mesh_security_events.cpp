/*
 * Sends queued enrolment cancellations to the broker and reads and acknowledges security events.
 * `events` calls `deliver_outbox` before it looks at the account, and an unreadable outbox ends
 * the call before anything is fetched. It then brackets the request with two readings of account
 * and generation. `acknowledge` stands alone and relies on the account and cursor its caller
 * passes in.
 */
#include "flows/mesh_security_events.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/mesh/enrollment_lock.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"

namespace orv::mesh_security {
namespace {

using mesh_broker::kLogTarget;
using mesh_ssh::PendingCancellation;

// The entry is shared so that the job on the blocking thread owns it too. Returned errors and
// exceptions both end in a warning, so one failed clean-up does not keep the later entries from
// being sent.
rt::Task<void> finish(std::shared_ptr<PendingCancellation> entry) {
    auto job = [entry] { return mesh_ssh::enrollment_outbox::finish_acknowledged(std::move(*entry)); };
    std::string error;
    try {
        auto done = co_await rt::spawn_blocking(std::move(job));
        if (!done) error = done.error();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        log::at(log::Level::Warn, kLogTarget, "[MeshBroker] Cancellation acknowledgment failed error:{}", error);
}

}  // namespace

std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 when shifted. The byte
    // 0xC3 becomes "%C3", and a multi-byte character is written byte by byte.
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

rt::Task<Status> deliver_outbox(std::shared_ptr<MeshBroker> broker, std::filesystem::path outbox) {
    auto entries = co_await mesh_ssh::enrollment_outbox::run_blocking(std::move(outbox), broker->base_url());
    if (!entries) co_return fail("server error: " + entries.error());
    for (auto& entry : *entries) {
        auto sent = co_await mesh_broker::cancel_enrollment_request(*broker, entry.cancellation());
        if (sent) {
            co_await finish(std::make_shared<PendingCancellation>(std::move(entry)));
            continue;
        }
        log::at(log::Level::Warn, kLogTarget, "[MeshBroker] Cancellation remains queued error:{}",
                sent.error().display());
        // Closed without `finish_acknowledged`, which is what leaves it queued; the loop goes on
        // with the next entry.
        entry.close();
    }
    co_return Status{};
}

rt::Task<Result<json::Value>> events(std::shared_ptr<AppState> state, std::uint64_t cursor,
                                     std::optional<std::string> expected_account) {
    auto broker = state->mesh_broker;
    const auto outbox = state->paths->data_dir() / mesh_ssh::enrollment_outbox::kOutboxFolder;
    if (auto delivered = co_await deliver_outbox(broker, outbox); !delivered) co_return fail(delivered.error());
    const auto account = state->paths->current_account_id();
    const auto generation = state->mesh->account_generation();
    if (!account) co_return fail(std::string(kAccountMoved));
    // A cursor belongs to the account it was read for. If the caller expected another account, or
    // named none, reading starts at 0.
    if (expected_account != account) cursor = 0;
    auto url = fmt::format("{}/api/terminal/mesh/enrollment/security-events?cursor={}&expected_account={}",
                           broker->base_url(), cursor, form_encode(*account));
    auto data = co_await broker->get(std::move(url));
    if (!data) co_return fail(data.error().display());
    const auto after = state->paths->current_account_id();
    if (!after) co_return fail(std::string(kAccountMoved));
    // The generation is compared beside the id, so a move is noticed even when the same account is
    // current again by now.
    if (after != account || state->mesh->account_generation() != generation)
        co_return fail(std::string(kAccountChanged));
    json::Ordered out;
    out["account"] = *account;
    out["data"] = json::Ordered(std::move(*data));
    co_return json::in_order(out);
}

rt::Task<Status> acknowledge(std::shared_ptr<AppState> state, std::string account, std::uint64_t cursor) {
    const auto current = state->paths->current_account_id();
    if (!current) co_return fail(std::string(kAccountMoved));
    // Compared before sending, so a cursor read for one account is not acknowledged while another
    // is signed in.
    if (*current != account) co_return fail(std::string(kAccountChanged));
    auto broker = state->mesh_broker;
    json::Value body{{"account", account}, {"cursor", cursor}, {"receiver", broker->client_id()}};
    auto sent = co_await broker->build_request(broker->base_url() + "/api/terminal/mesh/enrollment/security-events/ack",
                                               std::move(body));
    if (!sent) co_return fail(sent.error().display());
    co_return Status{};
}

}  // namespace orv::mesh_security
