/*
 * Compares vault metadata with the format floor stored in a small file and refuses metadata that
 * is older. read_floor gives the stored number, check_floor holds the metadata's effective format
 * against it, and check_and_raise then writes the file when it let a format of 2 or above through.
 * The file is the only state and is read again on each call. check_meta_at and check_unproven_at
 * wrap the two checks and turn their typed error into text.
 */
#include "services/vault_crypto/vault_format_floor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::vault_format_floor {
namespace fs = std::filesystem;
namespace {

std::unexpected<FloorError> db_error(std::string text) {
    return std::unexpected(FloorError{FloorError::Kind::Database, std::move(text)});
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Sets fd_ to -1 after closing, so the destructor closes nothing after an explicit call, and a
    // second call just returns 0.
    int close() {
        if (fd_ < 0) return 0;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Written whole through the one private file writer: the old floor stays on any failure.
Status write_floor_file(const fs::path& floor_file) {
    if (!floor_file.has_filename() || floor_file.parent_path().empty()) return fail("Invalid floor path");
    return write_private_file_atomic(floor_file, "2");
}

}  // namespace

std::string FloorError::display() const {
    if (kind == Kind::DowngradeRejected) return std::string(kDowngradeText);
    return "Database error: " + detail;
}

// Replaces the last extension only: "a.db.vault-transition" gives "a.db.vault-floor", the same
// path floor_path_for_database gets by appending to "a.db". The two must agree, or one account
// would have two floors.
fs::path floor_path_from_transition(const fs::path& transition_path) {
    fs::path p = transition_path;
    p.replace_extension(".vault-floor");
    return p;
}

fs::path floor_path_for_database(const fs::path& db_path) { return fs::path(db_path.string() + ".vault-floor"); }

Result<std::uint32_t> read_floor(const fs::path& floor_file) {
    int fd = ::open(floor_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as floor 1. Any other open error is reported, because taking
        // it for 1 would let older metadata through.
        if (errno == ENOENT) return 1u;
        return fail(last_os_error());
    }
    Fd file(fd);
    std::string content;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    if (!utf8::is_valid(content)) return fail("stream did not contain valid UTF-8");
    auto text = utf8::trim(content);
    if (text == "2") return 2u;
    if (text == "1") return 1u;
    // An empty file ends here too: its text matches neither number, so it fails instead of
    // counting as 1.
    return fail("Invalid vault format floor");
}

std::uint32_t effective_format(const vault::VaultMeta& meta) {
    const std::uint32_t raw = std::max(meta.verifier_v, meta.format);
    return raw == 0 ? 1 : raw;
}

std::expected<std::uint32_t, FloorError> check_floor(const fs::path& floor_file, const vault::VaultMeta& meta) {
    auto floor = read_floor(floor_file);
    if (!floor) return db_error(std::move(floor.error()));
    const std::uint32_t got = effective_format(meta);
    // With floor 2, metadata with verifier_v 1 and format 1 gives 1 and is refused; an equal
    // format passes.
    if (got < *floor) {
        log::warn("[Vault] vault meta downgrade rejected floor:{} got:{} vault_id:{}", *floor, got, meta.vault_id);
        return std::unexpected(FloorError{FloorError::Kind::DowngradeRejected, {}});
    }
    return *floor;
}

std::expected<void, FloorError> check_and_raise(const fs::path& floor_file, const vault::VaultMeta& meta) {
    auto floor = check_floor(floor_file, meta);
    if (!floor) return std::unexpected(std::move(floor.error()));
    // A floor already at 2 is not written again. A failed write fails the whole call, so format-2
    // metadata is not accepted while the floor still says 1.
    if (std::max(meta.verifier_v, meta.format) >= 2 && *floor < 2) {
        if (auto st = write_floor_file(floor_file); !st) return db_error(std::move(st.error()));
    }
    return {};
}

Status check_meta_at(const fs::path& floor_file, const vault::VaultMeta& meta) {
    auto r = check_and_raise(floor_file, meta);
    if (!r) return fail(r.error().display());
    return {};
}

Status check_unproven_at(const fs::path& floor_file, const vault::VaultMeta& meta) {
    auto r = check_floor(floor_file, meta);
    if (!r) return fail(r.error().display());
    return {};
}

}  // namespace orv::vault_format_floor
