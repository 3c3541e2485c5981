// Single-file transfers over an SFTP session, with progress events and cancellation at chunk boundaries.
// Both directions keep a window of requests in flight; the local side is streamed in chunks (an upload
// never holds the whole file in memory).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/files/local_files.hpp"
#include "services/sftp/sftp_service.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::sftp_service";
using Clock = std::chrono::steady_clock;

// A local file descriptor shared with the blocking jobs that use it. A download's file is a temporary sibling
// of its target (`partial`), removed unless it was moved into place.
struct LocalFile {
    int fd = -1;
    std::string partial;
    ~LocalFile() { discard(); }
    void discard() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
        if (!partial.empty()) ::unlink(std::exchange(partial, {}).c_str());
    }
    Status close_now() {
        int f = std::exchange(fd, -1);
        if (f >= 0 && ::close(f) != 0) return fail(last_os_error());
        return {};
    }
};

// Closes a download's file, and removes it unless it was moved into place, when the download ends: the blocking
// jobs that used it may still hold it for a moment after the answer has gone out.
struct DiscardOnExit {
    std::shared_ptr<LocalFile> file;
    ~DiscardOnExit() { file->discard(); }
};

// Marks the hidden sibling a download is written to: ".<name>.ot-download-XXXXXX".
constexpr std::string_view kPartialTag = ".ot-download-";

// Room left in a file name for the dot, the tag and the random suffix.
constexpr std::size_t kPartialNameBytes = 200;

// A write that failed (most often one the server left unanswered for the request limit) says what the remote
// file may hold: the writes that had left before the failure may still reach the server, each whole or not at
// all, once the link carries them again, so the file may hold part of what was sent or all of it.
std::string remote_write_failure(const std::string& error) {
    return "Failed to write remote chunk: " + error + "; the remote file may hold part or all of what was sent";
}

// The file the bytes finally go to: a link is followed, so that its target is replaced as before.
std::filesystem::path download_target(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path) : resolved;
}

// Creates the private (0600) sibling in the target's folder, so that the final rename stays on one file system
// and an existing target keeps its content until the download is complete.
Status create_partial(LocalFile& f, const std::filesystem::path& target) {
    if (target.empty()) return fail(os_error_text(ENOENT));
    struct stat st {};
    if (!target.has_filename() || (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return fail(os_error_text(EISDIR));
    auto name = target.filename().string();
    auto partial = fmt::format(".{}{}XXXXXX", utf8::truncate(name, kPartialNameBytes), kPartialTag);
    auto path = (target.parent_path() / partial).string();
    f.fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (f.fd < 0) return fail(last_os_error());
    f.partial = std::move(path);
    return {};
}

mode_t current_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// Moves the finished sibling into place without replacing a file of the target's name, whenever that one
// appeared: the system refuses the move itself rather than a check made before it. A file system without such a
// move links the sibling in (which refuses the same way) and removes its own name. Answers 0 or the error number.
int move_without_replacing(const std::string& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Flushes the finished sibling, gives it the replaced file's mode (or a new file's), and moves it into place;
// without `replace` a file already there stays as it is.
Status commit_partial(LocalFile& f, const std::filesystem::path& target, bool replace) {
    struct stat st {};
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~current_umask());
    if (::fchmod(f.fd, mode) != 0 || ::fsync(f.fd) != 0) {
        auto error = last_os_error();
        f.close_now();
        return fail("Failed to flush local file: " + error);
    }
    if (auto closed = f.close_now(); !closed) return fail("Failed to flush local file: " + closed.error());
    if (!replace) {
        int error = move_without_replacing(f.partial, target);
        if (error == EEXIST) return fail("Local file already exists: " + target.string());
        if (error != 0) return fail("Failed to save local file: " + os_error_text(error));
    } else if (::rename(f.partial.c_str(), target.c_str()) != 0) {
        return fail("Failed to replace local file: " + last_os_error());
    }
    f.partial.clear();
    return {};
}

// Writes the parts in order with as few calls as the system allows.
Status write_all(int fd, const std::vector<std::string>& parts) {
    std::size_t part = 0, offset = 0;
    std::vector<iovec> iov;
    while (part < parts.size()) {
        iov.clear();
        for (std::size_t i = part; i < parts.size() && iov.size() < IOV_MAX; ++i) {
            std::size_t skip = i == part ? offset : 0;
            iov.push_back({const_cast<char*>(parts[i].data()) + skip, parts[i].size() - skip});
        }
        auto n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) return fail("write accepted no bytes");
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            std::size_t rest = parts[part].size() - offset;
            std::size_t used = std::min(left, rest);
            left -= used;
            offset += used;
            if (offset == parts[part].size()) {
                ++part;
                offset = 0;
            }
        }
    }
    return {};
}

Result<std::string> read_up_to(int fd, std::size_t max) {
    std::string buf(max, '\0');
    std::size_t got = 0;
    while (got < max) {
        auto n = ::read(fd, buf.data() + got, max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return buf;
}

rt::Task<void> close_remote(std::shared_ptr<SftpClient> c, std::string handle) { co_await c->close(handle); }

// Emits at most one event per interval; the first chunk always reports.
struct Progress {
    std::shared_ptr<EventEmitter> events;
    std::string task_id, operation;
    std::chrono::milliseconds interval;
    Clock::time_point last = Clock::now() - interval;

    void maybe(std::uint64_t transferred, std::uint64_t total, bool force = false) {
        auto now = Clock::now();
        if (!force && now - last < interval) return;
        sftp_service::emit_transfer_progress(events, task_id, operation, transferred, total);
        last = now;
    }
};

}  // namespace

namespace sftp_service {

std::string expand_local_path(const std::string& path) {
    if (path != "~" && !path.starts_with("~/")) return path;
    auto home = fs::home_dir();
    if (!home) return path;
    auto rest = std::string_view(path).substr(1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return *home;
    return (std::filesystem::path(*home) / rest).string();
}

void emit_transfer_progress(const std::shared_ptr<EventEmitter>& events, const std::string& task_id,
                            const std::string& operation, std::uint64_t transferred, std::uint64_t total) {
    if (!events) return;
    events->emit(
        "sftp:transferProgress",
        json::Value{{"taskId", task_id}, {"operation", operation}, {"transferred", transferred}, {"total", total}});
}

}  // namespace sftp_service

rt::Task<std::shared_ptr<std::atomic<bool>>> SftpService::register_transfer(std::string task_id) {
    return register_transfer_impl(shared_from_this(), std::move(task_id));
}

rt::Task<std::shared_ptr<std::atomic<bool>>> SftpService::register_transfer_impl(std::shared_ptr<SftpService> self,
                                                                                 std::string task_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto g = co_await self->transfers_m_.lock();
    self->transfers_[task_id] = flag;
    co_return flag;
}

rt::Task<void> SftpService::unregister_transfer(std::string task_id) {
    return unregister_transfer_impl(shared_from_this(), std::move(task_id));
}

rt::Task<void> SftpService::unregister_transfer_impl(std::shared_ptr<SftpService> self, std::string task_id) {
    auto g = co_await self->transfers_m_.lock();
    self->transfers_.erase(task_id);
}

rt::Task<void> SftpService::cancel_transfer(std::string task_id) {
    return cancel_transfer_impl(shared_from_this(), std::move(task_id));
}

rt::Task<void> SftpService::cancel_transfer_impl(std::shared_ptr<SftpService> self, std::string task_id) {
    auto g = co_await self->transfers_m_.lock();
    auto it = self->transfers_.find(task_id);
    if (it != self->transfers_.end()) {
        it->second->store(true);
        log::at(log::Level::Info, kTarget, "[SFTP] cancel_transfer task:{} signalled", task_id);
    } else {
        log::at(log::Level::Info, kTarget, "[SFTP] cancel_transfer task:{} no longer registered (finished?)", task_id);
    }
}

rt::Task<Status> SftpService::upload(std::shared_ptr<EventEmitter> events, std::string sftp_id, std::string task_id,
                                     std::string local_path, std::string remote_path) {
    return upload_impl(shared_from_this(), std::move(events), std::move(sftp_id), std::move(task_id),
                       std::move(local_path), std::move(remote_path));
}

rt::Task<Status> SftpService::upload_impl(std::shared_ptr<SftpService> self, std::shared_ptr<EventEmitter> events,
                                          std::string sftp_id, std::string task_id, std::string local_path,
                                          std::string remote_path) {
    auto flag = co_await self->register_transfer(task_id);
    auto r = co_await self->upload_steps(events, sftp_id, task_id, local_path, remote_path, flag);
    co_await self->unregister_transfer(task_id);
    co_return r;
}

rt::Task<Status> SftpService::download(std::shared_ptr<EventEmitter> events, std::string sftp_id, std::string task_id,
                                       std::string remote_path, std::string local_path, bool replace) {
    return download_impl(shared_from_this(), std::move(events), std::move(sftp_id), std::move(task_id),
                         std::move(remote_path), std::move(local_path), replace);
}

rt::Task<Status> SftpService::download_impl(std::shared_ptr<SftpService> self, std::shared_ptr<EventEmitter> events,
                                            std::string sftp_id, std::string task_id, std::string remote_path,
                                            std::string local_path, bool replace) {
    auto flag = co_await self->register_transfer(task_id);
    auto r = co_await self->download_steps(events, sftp_id, task_id, remote_path, local_path, replace, flag);
    co_await self->unregister_transfer(task_id);
    co_return r;
}

rt::Task<Status> SftpService::upload_steps(std::shared_ptr<EventEmitter> events, std::string sftp_id,
                                           std::string task_id, std::string local_path, std::string remote_path,
                                           std::shared_ptr<std::atomic<bool>> cancel) {
    return upload_steps_impl(shared_from_this(), std::move(events), std::move(sftp_id), std::move(task_id),
                             std::move(local_path), std::move(remote_path), std::move(cancel));
}

rt::Task<Status> SftpService::upload_steps_impl(std::shared_ptr<SftpService> self, std::shared_ptr<EventEmitter> events,
                                                std::string sftp_id, std::string task_id, std::string local_path,
                                                std::string remote_path, std::shared_ptr<std::atomic<bool>> cancel) {
    auto path = sftp_service::expand_local_path(local_path);
    auto local = std::make_shared<LocalFile>();
    auto open_local = [path, local]() -> Result<std::uint64_t> {
        local->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (local->fd < 0) return fail(last_os_error());
        struct stat st {};
        if (::fstat(local->fd, &st) != 0) return fail(last_os_error());
        if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto opened = co_await fs::blocking(std::move(open_local), "background task failed");
    if (!opened) co_return fail("Failed to read local file: " + opened.error());
    const std::uint64_t total = *opened;
    if (cancel->load()) {
        log::at(log::Level::Info, kTarget, "[SFTP] [{}] upload task:{} cancelled during local read (read {} bytes)",
                sftp_id, task_id, 0);
        co_return fail("cancelled");
    }
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    auto handle = co_await c->open(remote_path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    if (!handle) co_return fail("Failed to create remote file: " + handle.error());

    Progress progress{events, task_id, "upload", self->timings_.progress_interval};
    progress.maybe(0, total, true);
    SftpFileWriter writer(c, *handle, c->write_size(self->timings_.write_block), self->timings_.write_window);
    std::uint64_t sent = 0;
    std::optional<std::string> error;
    for (;;) {
        auto read_chunk = [local, n = self->timings_.chunk_size] { return read_up_to(local->fd, n); };
        auto chunk = co_await fs::blocking(std::move(read_chunk), "background task failed");
        if (!chunk) {
            error = "Failed to read local file: " + chunk.error();
            break;
        }
        if (chunk->empty()) break;
        if (cancel->load()) {
            log::at(log::Level::Info, kTarget, "[SFTP] [{}] upload task:{} cancelled at {}/{} bytes", sftp_id, task_id,
                    writer.confirmed(), total);
            error = "cancelled";
            break;
        }
        sent += chunk->size();
        auto wrote = co_await writer.write(std::move(*chunk));
        if (!wrote) {
            error = remote_write_failure(wrote.error());
            break;
        }
        progress.maybe(writer.confirmed(), total);
    }
    if (error) {
        // A cancelled upload still writes the chunks handed over so far; a failed one takes back the writes that
        // have not left yet, so that the file it reports as failed does not fill up behind its back.
        if (*error == "cancelled")
            writer.send_rest();
        else
            writer.stop();
        rt::spawn(close_remote(c, *handle));
        co_return fail(*error);
    }
    auto drained = co_await writer.drain();
    if (!drained) {
        writer.stop();
        rt::spawn(close_remote(c, *handle));
        co_return fail(remote_write_failure(drained.error()));
    }
    if (sent > 0) progress.maybe(writer.confirmed(), total, true);
    auto closed = co_await c->close(*handle);
    if (!closed) co_return fail("Failed to flush remote file: " + closed.error());
    co_return Status{};
}

rt::Task<Status> SftpService::download_steps(std::shared_ptr<EventEmitter> events, std::string sftp_id,
                                             std::string task_id, std::string remote_path, std::string local_path,
                                             bool replace, std::shared_ptr<std::atomic<bool>> cancel) {
    return download_steps_impl(shared_from_this(), std::move(events), std::move(sftp_id), std::move(task_id),
                               std::move(remote_path), std::move(local_path), replace, std::move(cancel));
}

rt::Task<Status> SftpService::download_steps_impl(std::shared_ptr<SftpService> self,
                                                  std::shared_ptr<EventEmitter> events, std::string sftp_id,
                                                  std::string task_id, std::string remote_path, std::string local_path,
                                                  bool replace, std::shared_ptr<std::atomic<bool>> cancel) {
    auto first = co_await self->get_session(sftp_id);
    if (!first) co_return fail(first.error());
    auto first_client = *first;
    auto attrs = co_await first_client->stat(remote_path);
    const std::uint64_t total = attrs && attrs->size ? *attrs->size : 0;
    auto path = download_target(sftp_service::expand_local_path(local_path));
    auto local = std::make_shared<LocalFile>();
    DiscardOnExit discard{local};
    auto create = [path, local] { return create_partial(*local, path); };
    auto created = co_await fs::blocking(std::move(create), "background task failed");
    if (!created) co_return fail("Failed to create local file: " + created.error());
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    auto handle = co_await c->open(remote_path, sftp::kOpenRead);
    if (!handle) co_return fail("Failed to open remote file: " + handle.error());

    Progress progress{events, task_id, "download", self->timings_.progress_interval};
    progress.maybe(0, total, true);
    SftpFileReader reader(c, *handle, c->read_size(self->timings_.block), self->timings_.window);
    std::uint64_t transferred = 0;
    std::optional<std::string> error;
    bool at_end = false;
    std::string carry;  // a block read that did not fit in the chunk before
    while (!at_end) {
        if (cancel->load()) {
            log::at(log::Level::Info, kTarget, "[SFTP] [{}] download task:{} cancelled at {}/{} bytes", sftp_id,
                    task_id, transferred, total);
            error = "cancelled";
            break;
        }
        // One chunk: the next blocks in file order, up to the chunk size, written without joining them.
        std::vector<std::string> chunk;
        std::size_t n = carry.size();
        if (!carry.empty()) chunk.push_back(std::exchange(carry, {}));
        while (n < self->timings_.chunk_size) {
            auto block = co_await reader.next();
            if (!block) {
                error = "Failed to read remote chunk: " + block.error();
                break;
            }
            if (block->empty()) {
                at_end = true;
                break;
            }
            if (n > 0 && n + block->size() > self->timings_.chunk_size) {
                carry = std::move(*block);
                break;
            }
            n += block->size();
            chunk.push_back(std::move(*block));
        }
        if (error) break;
        if (chunk.empty()) break;
        auto write_chunk = [local, chunk = std::move(chunk)] { return write_all(local->fd, chunk); };
        auto wrote = co_await fs::blocking(std::move(write_chunk), "background task failed");
        if (!wrote) {
            error = "Failed to write local chunk: " + wrote.error();
            break;
        }
        transferred += n;
        progress.maybe(transferred, total);
    }
    if (error) {
        rt::spawn(close_remote(c, *handle));
        co_return fail(*error);
    }
    auto commit = [local, path, replace] { return commit_partial(*local, path, replace); };
    auto committed = co_await fs::blocking(std::move(commit), "Failed to flush local file: background task failed");
    if (!committed) {
        rt::spawn(close_remote(c, *handle));
        co_return fail(committed.error());
    }
    progress.maybe(transferred, total, true);
    co_await c->close(*handle);
    co_return Status{};
}

}  // namespace orv
