// The browser-approved enrolment of this device in the account's mesh: the daemon's registration address
// becomes a pending request at the mesh broker, a cancellation of it is staged in the outbox, the device
// proves its SSH identity and the daemon's machine key, the user approves in the browser, and the approval is
// redeemed and written down as `enrollment.json`. A device with a saved enrolment only waits for the daemon
// to reconnect and tells the broker it is alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/mesh/mesh_error.hpp"
#include "services/mesh_broker/mesh_broker.hpp"
#include "services/mesh_daemon/local_api.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"

namespace orv {

class MeshService;

// What the enable needs beyond the mesh service to enrol: the broker, the events to the window, and the
// browser that shows the approval page.
struct EnrollmentContext {
    std::shared_ptr<MeshBroker> broker;
    std::shared_ptr<EventEmitter> events;
    // Opens the approval page; the error's text when it could not.
    std::function<rt::Task<Status>(std::string url)> open_url;
    // The address a person opens in a browser for the approval page (the window shows it to open and copy);
    // the page's own address without it.
    std::function<std::string(const std::string& url)> page_address;
    // Cancelled when whoever asked for the enable has gone away: the enable is then rolled back.
    rt::CancelToken caller;
    // True when `open_url` approves the page itself instead of a person in a browser (the stand-in's test
    // setting); the window says so instead of "approved in the browser".
    bool program_approves = false;
};

namespace mesh_service {

inline constexpr std::string_view kEnrollmentPendingEvent = "mesh-enrollment-pending";
inline constexpr std::string_view kEnrollPagePath = "/mesh/enroll/";
// The platform this device names itself by to the broker and its peers.
inline constexpr std::string_view kMeshPlatform = "linux-x64";

struct EnrollmentInputs {
    std::optional<std::uint32_t> sidecar_pid;
    std::string device_label;
    std::string login_server;
    bool saved = false;
    std::shared_ptr<MeshService> mesh;
    mesh_daemon::LocalApiClient client;
    EnrollmentContext context;
    std::string account;
    std::uint64_t generation = 0;
};

// Nothing after a saved enrolment reconnected; the staged cancellation after a fresh enrolment.
rt::Task<MeshResult<std::optional<mesh_ssh::PendingCancellation>>> mesh_enrollment_request(EnrollmentInputs in);

// The auth id of a registration address on the login server's origin, or the error's text.
Result<std::string> registration_auth_id(std::string_view auth_url, std::string_view login_server);
// Whether the approval address is the account's web host's page of request `id`; "Invalid approval URL" or
// "Untrusted approval URL" otherwise.
Status check_approval_url(std::string_view url, std::string_view expected_host, std::string_view id);
// The host approval pages must be on: that of the session's https API origin, else the built-in web host.
std::string approval_host(const MeshBroker& broker);

}  // namespace mesh_service
}  // namespace orv
