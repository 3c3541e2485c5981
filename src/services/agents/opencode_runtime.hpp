// The agent runtime: the coding agent and the command-line tool, shipped packed as
// "bundled-resources.tar.gz" and unpacked once per version into the application data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace orv {

struct OpencodeRuntimePaths {
    std::filesystem::path orvcode_bin;
    std::optional<std::filesystem::path> ovx_bin;
};

struct OpencodeRuntimeError {
    enum class Kind { TarballMissing, BinaryMissing, Io, Path, UnsupportedPlatform };
    Kind kind = Kind::Io;
    // The archive path (TarballMissing), the error's text (Io, Path).
    std::string detail;
    std::string display() const;
};

template <typename T>
using RuntimeResult = std::expected<T, OpencodeRuntimeError>;

namespace opencode_runtime {

inline constexpr std::string_view kTarball = "bundled-resources.tar.gz";
inline constexpr std::string_view kRootName = "bundled-resources";
inline constexpr std::string_view kAgentPackage = "@orvantix/orvcode-linux-x64";

// Finds the development root or unpacks the shipped archive when the unpacked copy is missing or of another
// version; blocking. Unpacking calls are serialised process-wide.
RuntimeResult<OpencodeRuntimePaths> extract();
// The same with the resource and application data folders given.
RuntimeResult<OpencodeRuntimePaths> extract_from(const std::filesystem::path& resource_dir,
                                                 const std::filesystem::path& app_data_dir);

std::optional<OpencodeRuntimePaths> runtime_executables(const std::filesystem::path& root);
std::optional<std::filesystem::path> find_dev_source_root();
std::optional<std::string> peek_tarball_version(const std::filesystem::path& archive);
Status write_version_stamp(const std::filesystem::path& root, const std::string& version);

}  // namespace opencode_runtime

}  // namespace orv
