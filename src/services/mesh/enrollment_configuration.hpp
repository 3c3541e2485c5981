// The account's enrolment configuration (its control server and account id), which the enable command reads
// from the mesh broker before it starts the daemon.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/runtime.hpp"

namespace orv {
class AuthService;
class MeshBroker;
}  // namespace orv

namespace orv::mesh_service {

struct EnrollmentConfiguration {
    std::string login_server;
    std::string account;
};

// GET of "/api/terminal/mesh/enrollment/configuration" on the broker's origin for the signed-in account; the
// error is the broker error's text ("not authenticated", "server error: ...", "network error: ...").
rt::Task<std::expected<EnrollmentConfiguration, std::string>> fetch_enrollment_configuration(
    std::shared_ptr<MeshBroker> broker, std::shared_ptr<AuthService> auth);

}  // namespace orv::mesh_service
