#include "services/mesh_ssh/enrollment_outbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_io.hpp"
#include "core/json.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::mesh_ssh {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "mesh_ssh::enrollment_outbox";

Result<std::string> read_fd(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(last_os_error());
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Takes an exclusive lock on the whole file; `wait` false gives EWOULDBLOCK when another holder has it.
int lock_file(int fd, bool wait) {
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

enrollment_outbox::ReadFault fault_at(std::string_view text, std::string message, std::size_t offset) {
    auto pos = json::position_at(text, offset == json::Node::npos ? 0 : offset);
    return {std::move(message), pos.line, pos.column};
}

}  // namespace

namespace enrollment_outbox {

bool valid_id(std::string_view id) {
    if (id.size() < 32 || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string to_json(const Cancellation& c) {
    std::string out = "{\"id\":";
    json::append_string(out, c.id);
    out += ",\"account\":";
    json::append_string(out, c.account);
    out += ",\"signature\":";
    json::append_string(out, c.signature);
    out += ",\"origin\":";
    json::append_string(out, c.origin);
    out += "}";
    return out;
}

std::expected<Cancellation, ReadFault> read_cancellation(std::string_view text, std::string_view default_origin) {
    auto tree = json::parse_tree(text);
    if (!tree) return std::unexpected(fault_at(text, tree.error().message, tree.error().offset));
    const json::Node& root = *tree;
    Cancellation c;
    c.origin = std::string(default_origin);
    std::string* slots[] = {&c.id, &c.account, &c.signature, &c.origin};
    constexpr std::string_view kNames[] = {"id", "account", "signature", "origin"};
    if (root.is_array()) {
        if (root.items.size() < 3 || root.items.size() > 4)
            return std::unexpected(fault_at(text, "expected an array of 3 or 4 strings", root.begin));
        for (std::size_t i = 0; i < root.items.size(); ++i) {
            if (!root.items[i].is_string())
                return std::unexpected(fault_at(text, "expected a string", root.items[i].begin));
            *slots[i] = root.items[i].text;
        }
        return c;
    }
    if (!root.is_object()) return std::unexpected(fault_at(text, "expected an object", root.begin));
    bool seen[4] = {false, false, false, false};
    for (const auto& m : root.members) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (m.key != kNames[i]) continue;
            if (seen[i]) return std::unexpected(fault_at(text, "duplicate field `" + m.key + "`", m.value.begin));
            if (!m.value.is_string()) return std::unexpected(fault_at(text, "expected a string", m.value.begin));
            seen[i] = true;
            *slots[i] = m.value.text;
        }
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i])
            return std::unexpected(fault_at(text, "missing field `" + std::string(kNames[i]) + "`", root.end));
    return c;
}

Result<PendingCancellation> enqueue(const fs::path& folder, const Cancellation& cancellation) {
    if (!valid_id(cancellation.id)) return fail("Invalid cancellation id");
    if (auto made = identity::ensure_state_dir(folder); !made) return fail(made.error());
    const auto target = folder / (cancellation.id + ".json");
    const auto tmp = folder / (vault::new_uuid_v4() + ".tmp");
    platform::UniqueFd file(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return fail(last_os_error());
    const int fd = file.get();
    if (int err = lock_file(fd, true); err != 0) return fail(os_error_text(err));
    if (auto w = write_all(fd, to_json(cancellation)); !w) return fail(w.error());
    if (::fsync(fd) != 0) return fail(last_os_error());
    // The descriptor stays open and locked across the rename, so the queued name is held from its first moment.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_os_error());
    sync_directory(folder);
    return PendingCancellation(target, cancellation, std::move(file));
}

Result<std::vector<PendingCancellation>> scan(const fs::path& folder, std::string_view default_origin) {
    std::vector<PendingCancellation> kept;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return kept;
        return fail(os_error_text(ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log::at(log::Level::Warn, kTarget, "[MeshOutbox] Cannot inspect cancellation entry error:{}",
                    os_error_text(ec.value()));
            break;
        }
        const auto path = it->path();
        std::error_code sec;
        auto status = it->symlink_status(sec);
        if (sec) {
            log::at(log::Level::Warn, kTarget, "[MeshOutbox] Cannot inspect cancellation entry error:{}",
                    os_error_text(sec.value()));
            continue;
        }
        if (!fs::is_regular_file(status) || path.extension() != ".json") continue;
        platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        const int fd = file.get();
        if (!file) {
            if (errno != ENOENT)
                log::at(log::Level::Warn, kTarget, "[MeshOutbox] Cannot open cancellation path:{} error:{}",
                        path.string(), last_os_error());
            continue;
        }
        if (int err = lock_file(fd, false); err != 0) {
            if (err != EWOULDBLOCK)
                log::at(log::Level::Warn, kTarget, "[MeshOutbox] Cannot lock cancellation path:{} error:{}",
                        path.string(), os_error_text(err));
            continue;
        }
        // Finished (renamed away) or replaced while we waited: what we hold is no longer the queued file.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            continue;
        auto text = read_fd(fd);
        if (!text) {
            log::at(log::Level::Warn, kTarget, "[MeshOutbox] Invalid cancellation retained path:{} line:{} column:{}",
                    path.string(), 0, 0);
            continue;
        }
        auto c = read_cancellation(*text, default_origin);
        if (!c) {
            log::at(log::Level::Warn, kTarget, "[MeshOutbox] Invalid cancellation retained path:{} line:{} column:{}",
                    path.string(), c.error().line, c.error().column);
            continue;
        }
        if (!valid_id(c->id) || c->id != path.stem().string()) {
            log::at(log::Level::Warn, kTarget, "[MeshOutbox] Invalid cancellation id retained path:{}", path.string());
            continue;
        }
        kept.emplace_back(path, std::move(*c), std::move(file));
    }
    return kept;
}

Status finish_acknowledged(PendingCancellation entry) {
    auto done = entry.path();
    done.replace_extension(vault::new_uuid_v4() + ".done");
    if (::rename(entry.path().c_str(), done.c_str()) != 0) return fail(last_os_error());
    entry.close();
    if (::unlink(done.c_str()) != 0)
        log::at(log::Level::Warn, kTarget, "[MeshOutbox] Acknowledged cancellation cleanup deferred error:{}",
                last_os_error());
    else
        sync_directory(done.parent_path());
    return {};
}

Result<std::pair<std::string, std::uint64_t>> next_counter(const fs::path& mesh_state, std::string_view account) {
    const auto lock_path = mesh_state / kCounterLockFile;
    platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(last_os_error());
    if (int err = lock_file(lock.get(), true); err != 0) return fail(os_error_text(err));
    const auto record_path = mesh_state / kEnrollmentFile;
    platform::UniqueFd record_file(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!record_file) return fail(last_os_error());
    auto text = read_fd(record_file.get());
    if (!text) return fail(text.error());
    auto record = json::parse_strict(*text);
    if (!record) return fail(record.error());
    if (!record->is_object()) return fail("Invalid enrollment record");
    auto acc = record->find("account");
    if (acc == record->end() || !acc->is_string() || acc->get_ref<const std::string&>() != account)
        return fail("Enrollment account mismatch");
    auto dev = record->find("device_id");
    if (dev == record->end() || !dev->is_string()) return fail("Missing enrollment id");
    auto counter = record->find("counter");
    if (counter == record->end() || !counter->is_number_integer() ||
        (counter->is_number_unsigned() ? false : counter->get<std::int64_t>() < 0) ||
        counter->get<std::uint64_t>() > kMaxCounter - 1)
        return fail("Invalid enrollment counter");
    const std::uint64_t next = counter->get<std::uint64_t>() + 1;
    *counter = next;
    if (auto w = write_private_file_atomic(record_path, json::compact(*record)); !w) return fail(w.error());
    return std::pair{dev->get<std::string>(), next};
}

}  // namespace enrollment_outbox
}  // namespace orv::mesh_ssh
