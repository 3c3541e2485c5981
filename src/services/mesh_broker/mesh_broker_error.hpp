// The error of every mesh broker operation, with the texts the front end shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace orv {

struct MeshBrokerError {
    enum class Kind {
        NotAuthenticated,
        FeatureDisabled,
        QuotaExceeded,
        RateLimited,
        HeadscaleUnavailable,
        NotFound,
        Server,
        AuthorityRejected,
        DeviceRevoked,
        Io,
        Network,
        Serialization,
    };
    Kind kind = Kind::Io;
    // The text payload (Server, AuthorityRejected, Io, Network, Serialization).
    std::string text;
    // The limit of QuotaExceeded, the seconds of RateLimited.
    std::uint32_t number = 0;
    // An Io error of the kind "invalid input" (a saved enrolment that does not fit): a definitive failure.
    bool invalid_input = false;

    std::string display() const;

    static MeshBrokerError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
    static MeshBrokerError server(std::string text) { return of(Kind::Server, std::move(text)); }
    static MeshBrokerError rejected(std::string text) { return of(Kind::AuthorityRejected, std::move(text)); }
    static MeshBrokerError network(std::string text) { return of(Kind::Network, std::move(text)); }
    static MeshBrokerError serialization(std::string text) { return of(Kind::Serialization, std::move(text)); }
};

template <typename T>
using BrokerResult = std::expected<T, MeshBrokerError>;

}  // namespace orv
