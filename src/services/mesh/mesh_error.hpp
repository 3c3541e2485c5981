// The errors of the mesh service and of the mesh broker's calls, with the texts the front end shows.
#pragma once

#include <expected>
#include <string>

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

struct MeshBrokerError {
    enum class Kind { LocalIo, AuthorityRejected };
    Kind kind = Kind::LocalIo;
    std::string text;
    // "local I/O error: {}" or "authority rejected: {}".
    std::string display() const {
        return (kind == Kind::LocalIo ? "local I/O error: " : "authority rejected: ") + text;
    }
};

template <typename T>
using MeshResult = std::expected<T, MeshError>;

}  // namespace orv
