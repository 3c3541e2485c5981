// The host record a device of the mesh publishes for itself in the account's sync, as other devices read it
// for the key that may log in to their mesh SSH servers.
#pragma once

#include <string>

#include "services/sync_wire/sync_wire_host.hpp"

namespace orv::testing {

inline WireHost mesh_host_record(const std::string& id, const std::string& owner, const std::string& key,
                                 const std::string& type = "orvantix-mesh") {
    WireHost h;
    h.id = id;
    h.label = id;
    h.address = "100.64.0.9";
    h.port = 22;
    h.ssh_config.username = "mesh";
    h.extra["host_type"] = type;
    h.extra["mesh_pubkey"] = key;
    h.extra["mesh_owner_tarsel"] = owner;
    return h;
}

}  // namespace orv::testing
