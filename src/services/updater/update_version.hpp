// Version texts of the update channel: the semantic-version order the check uses, the plain dotted order the
// package cache uses, and the check's request URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::updater {

// Semantic-version order (major, minor, patch, then pre-release, then build metadata): negative, 0 or
// positive; none when either text is not a semantic version.
std::optional<int> compare_semver(std::string_view a, std::string_view b);

// Whether a cached package's version is newer than the running one. Both are read as dot-separated
// unsigned numbers (a shorter list that is a prefix of the longer is older); when either does not read so,
// the cached one counts as newer unless the two texts are identical.
bool cached_version_is_newer(std::string_view cached, std::string_view running);

// "<base>/<platform>/last.yml?version=<v>[&channel=<c>]"; the base and the platform are not encoded.
std::string check_url(std::string_view base_url, std::string_view platform, std::string_view version,
                      const std::optional<std::string>& channel);

}  // namespace orv::updater
