// The SFTP version 3 service of one "sftp" channel: requests in, replies out, on this device's files with the
// rights of the user who runs the program. The peer's home is the user's home, only a starting point.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pty.hpp"
#include "services/sftp_wire/sftp_wire.hpp"

namespace orv::mesh_ssh {

inline constexpr std::string_view kSftpTarget = "mesh_ssh::sftp_handler";

// The most one READ answers: a larger request gets a short DATA, as the protocol allows.
inline constexpr std::uint32_t kMaxSftpRead = 256 * 1024;
// A packet longer than this ends the service (the peer sends nothing that large).
inline constexpr std::uint32_t kMaxSftpPacket = 1024 * 1024;

class MeshSftpHandler {
public:
    // `root` is the home: HOME, else "/".
    MeshSftpHandler();
    explicit MeshSftpHandler(std::string root) : root_(std::move(root)) {}

    // Takes bytes from the peer; appends the replies of every complete request to `out`. False once the
    // stream cannot go on (a packet too large to be one).
    bool feed(std::string_view bytes, std::string& out);

    const std::string& root() const { return root_; }
    std::string resolve_path(const std::string& path) const;
    std::string next_handle_name(std::string_view prefix);

private:
    struct Dir {
        std::vector<sftp::NameEntry> entries;
        std::size_t cursor = 0;
    };
    struct Handle {
        platform::UniqueFd file;
        bool appending = false;  // opened for append: every write lands at the end, whatever its offset
        std::unique_ptr<Dir> dir;
    };

    void serve(std::string_view packet, std::string& out);
    void serve_request(std::uint8_t type, std::uint32_t id, sftp::Reader& r, std::string& out);
    void serve_file_request(std::uint8_t type, std::uint32_t id, sftp::Reader& r, std::string& out);
    void serve_path_request(std::uint8_t type, std::uint32_t id, sftp::Reader& r, std::string& out);
    Handle* file_handle(const std::string& name);

    std::string root_;
    std::optional<std::uint32_t> client_version_;
    std::map<std::string, Handle> handles_;
    std::uint64_t next_handle_ = 1;
    std::string in_;
};

// The SFTP status of an operating-system error: 2 for a missing file or path, 3 for denied access, else 4.
std::uint32_t status_for_errno(int err);
// "-rwxrwxrwx 0 0 0 512 Mar 07 2025 14:05 notes.txt".
std::string long_name(const std::string& name, const sftp::Attrs& attrs);

}  // namespace orv::mesh_ssh
