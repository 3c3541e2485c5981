// The errors of the mesh service, with the texts the front end shows (the mesh broker's own error is in
// services/mesh_broker).
#pragma once

#include <expected>
#include <string>

#include "services/mesh_broker/mesh_broker_error.hpp"

namespace orv {

struct MeshError {
    enum class Kind { Io, Registration };
    Kind kind = Kind::Io;
    std::string text;
    // "IO error: {}" or "registration with control server failed: {}".
    std::string display() const {
        return (kind == Kind::Io ? "IO error: " : "registration with control server failed: ") + text;
    }
    static MeshError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static MeshError registration(std::string t) { return {Kind::Registration, std::move(t)}; }
};

template <typename T>
using MeshResult = std::expected<T, MeshError>;

}  // namespace orv
