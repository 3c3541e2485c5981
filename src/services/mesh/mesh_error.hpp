// The errors of the mesh service, with the texts the front end shows (the mesh broker's own error is in
// services/mesh_broker).
#pragma once

#include <expected>
#include <string>

#include "services/mesh_broker/mesh_broker_error.hpp"

namespace orv {

struct MeshError {
    enum class Kind {
        AlreadyEnabled,
        NotEnabled,
        SidecarNotFound,
        Spawn,
        LocalApi,
        Registration,
        SshServer,
        Io,
        AccountChanged,
        AccessPolicy,
        NotImplemented
    };
    Kind kind = Kind::Io;
    std::string text;
    // The texts the mesh commands return, "mesh is already enabled" ... "not implemented yet — see follow-up
    // issue"; the kinds with a detail put it in place of "{}".
    std::string display() const {
        switch (kind) {
            case Kind::AlreadyEnabled:
                return "mesh is already enabled";
            case Kind::NotEnabled:
                return "mesh is not enabled";
            case Kind::SidecarNotFound:
                return "tailscaled sidecar binary not found at " + text;
            case Kind::Spawn:
                return "failed to spawn tailscaled: " + text;
            case Kind::LocalApi:
                return "LocalAPI request failed: " + text;
            case Kind::Registration:
                return "registration with control server failed: " + text;
            case Kind::SshServer:
                return "ssh server failure: " + text;
            case Kind::Io:
                return "IO error: " + text;
            case Kind::AccountChanged:
                return "Mesh account changed or is not signed in";
            case Kind::AccessPolicy:
                return "Mesh SSH access policy: " + text;
            case Kind::NotImplemented:
                return "not implemented yet — see follow-up issue";
        }
        return text;
    }
    static MeshError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static MeshError registration(std::string t) { return {Kind::Registration, std::move(t)}; }
    static MeshError of(Kind k, std::string t = {}) { return {k, std::move(t)}; }
};

template <typename T>
using MeshResult = std::expected<T, MeshError>;

}  // namespace orv
