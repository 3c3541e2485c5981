// Enrolment requests this device gave up, queued as files until the mesh broker has acknowledged their
// cancellation, and the counter of the enrolled device's signed heartbeats. A queued file is held by one
// holder at a time through an exclusive `flock` on the open file, across threads and processes; the
// operating system drops the lock with the descriptor, so a killed holder leaves its file queued.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/pty.hpp"

namespace orv::mesh_ssh {

struct Cancellation {
    std::string id;
    std::string account;
    std::string signature;
    std::string origin;
};

// A queued cancellation taken by one holder: its file stays locked until this is finished or dropped.
class PendingCancellation {
public:
    PendingCancellation(std::filesystem::path path, Cancellation cancellation, platform::UniqueFd file)
        : path_(std::move(path)), cancellation_(std::move(cancellation)), file_(std::move(file)) {}

    const std::filesystem::path& path() const { return path_; }
    const Cancellation& cancellation() const { return cancellation_; }
    int fd() const { return file_.get(); }
    // Releases the lock; the file stays queued.
    void close() { file_.reset(); }

private:
    std::filesystem::path path_;
    Cancellation cancellation_;
    platform::UniqueFd file_;
};

namespace enrollment_outbox {

inline constexpr std::string_view kOutboxFolder = "mesh-cancellations";
inline constexpr std::string_view kEnrollmentFile = "enrollment.json";
inline constexpr std::string_view kCounterLockFile = "enrollment-counter.lock";
// The largest safe integer of an IEEE 754 double.
inline constexpr std::uint64_t kMaxCounter = 9007199254740991ULL;

// 32 to 64 characters, each a letter, a digit, "-" or "_".
bool valid_id(std::string_view id);
// The compact file text: {"id":…,"account":…,"signature":…,"origin":…}.
std::string to_json(const Cancellation& c);
// The object form or an array of three or four strings; a missing origin reads as `default_origin`.
// Errors carry "line:L column:C".
struct ReadFault {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
};
std::expected<Cancellation, ReadFault> read_cancellation(std::string_view text, std::string_view default_origin);

Result<PendingCancellation> enqueue(const std::filesystem::path& folder, const Cancellation& cancellation);
// Every queued file no one else holds, taken and locked, in directory order.
Result<std::vector<PendingCancellation>> scan(const std::filesystem::path& folder, std::string_view default_origin);
Status finish_acknowledged(PendingCancellation entry);
// Advances `counter` of the saved enrolment record under the counter's lock file: (device id, new counter).
Result<std::pair<std::string, std::uint64_t>> next_counter(const std::filesystem::path& mesh_state,
                                                           std::string_view account);

}  // namespace enrollment_outbox
}  // namespace orv::mesh_ssh
