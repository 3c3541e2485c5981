// Registry records as the front end sends them, for end-to-end tests.
#pragma once

#include <string>

#include "core/json.hpp"

namespace orv::testing {

// A host at 192.0.2.7:22 for user "deploy"; with a password when one is given.
inline json::Value host_record(const std::string& id, const std::string& password = "") {
    json::Value ssh{{"port", 22}, {"username", "deploy"}};
    if (!password.empty()) ssh["password"] = password;
    return json::Value{{"id", id},       {"label", "web " + id}, {"address", "192.0.2.7"}, {"port", 22},
                       {"createdAt", 1}, {"updatedAt", 2},       {"sshConfig", ssh}};
}

}  // namespace orv::testing
