// Browsing and changing the remote file system of an open SFTP session.
#include <fmt/format.h>

#include <algorithm>

#include "filelog/log.hpp"
#include "services/files/drive_roots.hpp"
#include "services/sftp/sftp_service.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::sftp_service";

// A coroutine of its own, so that the client pointer and the path live in its frame while the
// listing runs under with_timeout.
rt::Task<Result<std::vector<sftp::NameEntry>>> read_dir_of(std::shared_ptr<SftpClient> c, std::string path) {
    co_return co_await c->read_dir(std::move(path));
}

// One letter's probe: whether "<L>:\" can be listed in time.
rt::Task<void> probe_letter(std::shared_ptr<SftpClient> c, std::string root, rt::Duration limit,
                            std::shared_ptr<std::vector<bool>> found, std::size_t index,
                            std::shared_ptr<rt::Semaphore> done) {
    // Two layers of result: the outer one is empty when the limit passed, the inner one holds the
    // server's refusal. Either way the letter counts as not found.
    auto listed = co_await rt::with_timeout(limit, read_dir_of(c, root));
    (*found)[index] = listed.has_value() && listed->has_value();
    // Comes after the result is stored and on refusal and timeout alike, because drives_impl waits
    // for one release per letter before it reads `found`.
    done->release();
}

}  // namespace

// Attributes the server left out are written as 0, so a reader cannot tell them from a real 0, and
// longname repeats the filename.
json::Value to_json(const SftpFileEntry& e) {
    const auto& a = e.attrs;
    json::Value attrs = {{"size", a.size.value_or(0)},
                         {"uid", a.uid.value_or(0)},
                         {"gid", a.gid.value_or(0)},
                         {"mode", a.permissions.value_or(0)},
                         {"atime", static_cast<std::uint64_t>(a.atime.value_or(0))},
                         {"mtime", static_cast<std::uint64_t>(a.mtime.value_or(0))}};
    return json::Value{{"filename", e.filename},        {"longname", e.filename}, {"attrs", std::move(attrs)},
                       {"isDirectory", e.is_directory}, {"isFile", e.is_file},    {"isSymlink", e.is_symlink}};
}

namespace sftp_service {

SftpFileEntry file_entry(const sftp::NameEntry& n) {
    SftpFileEntry e;
    e.filename = n.filename;
    e.attrs = n.attrs;
    // Keeps the file type bits of a POSIX mode. 0x41ED (octal 040755) gives 0x4000, a directory;
    // 0x81A4 (octal 0100644) gives 0x8000, a regular file. Without permissions, or for another
    // type such as a socket, all three flags stay false.
    auto type = n.attrs.permissions.value_or(0) & 0xF000;
    e.is_directory = n.attrs.permissions && type == 0x4000;
    e.is_file = n.attrs.permissions && type == 0x8000;
    e.is_symlink = n.attrs.permissions && type == 0xA000;
    return e;
}

// Directories come first, then names in byte order, so "Zeta" stands before "alpha". A symbolic
// link sorts among the files even if it leads to a directory, since its own type decides.
void sort_entries(std::vector<SftpFileEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const SftpFileEntry& a, const SftpFileEntry& b) {
        if (a.is_directory != b.is_directory) return a.is_directory;
        return a.filename < b.filename;
    });
}

}  // namespace sftp_service

// Not a coroutine itself: it takes a shared_ptr to the service at once and hands it to the _impl
// coroutine, whose frame keeps the service alive across each suspension. The other public
// operations here do the same, so the service must be owned by a shared_ptr, or shared_from_this
// throws.
rt::Task<Result<std::vector<SftpFileEntry>>> SftpService::list_dir(std::string sftp_id, std::string path) {
    return list_dir_impl(shared_from_this(), std::move(sftp_id), std::move(path));
}

rt::Task<Result<std::vector<SftpFileEntry>>> SftpService::list_dir_impl(std::shared_ptr<SftpService> self,
                                                                        std::string sftp_id, std::string path) {
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    auto names = co_await c->read_dir(path);
    // A failed session lookup is passed on unchanged above; the prefix marks an error of the
    // listing itself.
    if (!names) co_return fail("List failed: " + names.error());
    std::vector<SftpFileEntry> out;
    // Servers commonly list the directory itself and its parent; neither is an entry to show.
    for (const auto& n : *names)
        if (n.filename != "." && n.filename != "..") out.push_back(sftp_service::file_entry(n));
    sftp_service::sort_entries(out);
    co_return out;
}

rt::Task<Result<std::string>> SftpService::home(std::string sftp_id) {
    return home_impl(shared_from_this(), std::move(sftp_id));
}

rt::Task<Result<std::string>> SftpService::home_impl(std::shared_ptr<SftpService> self, std::string sftp_id) {
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    // A relative path is resolved from the directory the server starts the session in, usually the
    // user's home, so "." yields that directory in absolute form.
    auto path = co_await c->realpath(".");
    if (!path) co_return fail("realpath failed: " + path.error());
    co_return std::move(*path);
}

rt::Task<Status> SftpService::probe(std::string sftp_id) { return probe_impl(shared_from_this(), std::move(sftp_id)); }

rt::Task<Status> SftpService::probe_impl(std::shared_ptr<SftpService> self, std::string sftp_id) {
    // Resolving the home directory needs no path from the caller and still takes an answer from
    // the server. The path is dropped, and an error keeps the text that home gave it.
    auto h = co_await self->home(std::move(sftp_id));
    if (!h) co_return fail(h.error());
    co_return Status{};
}

rt::Task<Result<std::vector<std::string>>> SftpService::drives(std::string sftp_id) {
    return drives_impl(shared_from_this(), std::move(sftp_id));
}

rt::Task<Result<std::vector<std::string>>> SftpService::drives_impl(std::shared_ptr<SftpService> self,
                                                                    std::string sftp_id) {
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    std::vector<std::string> roots;
    auto root_listing = co_await rt::with_timeout(self->timings_.root_listing_limit, read_dir_of(c, "/"));
    // A timeout or a refused listing is no error here; it leaves `roots` empty, and the letters
    // are probed instead.
    if (root_listing && *root_listing) {
        for (const auto& n : **root_listing) {
            if (n.filename == "." || n.filename == "..") continue;
            // Names that are not recognised as a drive are skipped, so an ordinary root directory
            // can also end in the probing below.
            if (auto r = sftp_service::drive_root_from_name(n.filename)) roots.push_back(*r);
        }
    }
    if (roots.empty()) {
        // Every letter at once on the one session; each finishes or times out on its own.
        auto found = std::make_shared<std::vector<bool>>(26, false);
        // Starts at 0, so that each acquire below waits for a probe to finish. Both objects are
        // shared with the spawned tasks, which run apart from this coroutine.
        auto done = std::make_shared<rt::Semaphore>(0);
        for (std::size_t i = 0; i < 26; ++i) {
            std::string root = fmt::format("{}:\\", static_cast<char>('A' + i));
            rt::spawn(probe_letter(c, root, self->timings_.drive_probe_limit, found, i, done));
        }
        // One acquire per probe, 26 in all, so `found` is complete when it is read. As the probes
        // run side by side, the wait is bounded by about one drive_probe_limit rather than 26 of
        // them.
        for (int i = 0; i < 26; ++i) {
            auto got = co_await done->acquire();
            (void)got;
        }
        for (std::size_t i = 0; i < 26; ++i)
            if ((*found)[i]) roots.push_back(fmt::format("{}:\\", static_cast<char>('A' + i)));
    }
    // unique drops only neighbouring duplicates, so the sort has to come first: C, D, C becomes C,
    // C, D and then C, D.
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    log::at(log::Level::Info, kTarget, "[SFTP] [{}] drives count:{}", sftp_id, roots.size());
    // An empty list is a success: no drive was found by either way.
    co_return roots;
}

rt::Task<Status> SftpService::mkdir(std::string sftp_id, std::string path) {
    return mkdir_impl(shared_from_this(), std::move(sftp_id), std::move(path));
}

rt::Task<Status> SftpService::mkdir_impl(std::shared_ptr<SftpService> self, std::string sftp_id, std::string path) {
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    auto made = co_await c->mkdir(path);
    if (!made) co_return fail("mkdir failed: " + made.error());
    co_return Status{};
}

rt::Task<Status> SftpService::remove(std::string sftp_id, std::string path) {
    return remove_impl(shared_from_this(), std::move(sftp_id), std::move(path));
}

rt::Task<Status> SftpService::remove_impl(std::shared_ptr<SftpService> self, std::string sftp_id, std::string path) {
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    // The caller does not say whether the path is a file or a directory, and SFTP has a separate
    // request for each, so the file request is tried first.
    auto removed = co_await c->remove(path);
    if (removed) co_return Status{};
    // Not a file (or not removable as one): try it as an empty directory; only that error is reported.
    auto gone = co_await c->rmdir(path);
    if (!gone) co_return fail("Delete failed: " + gone.error());
    co_return Status{};
}

rt::Task<Status> SftpService::rename(std::string sftp_id, std::string old_path, std::string new_path) {
    return rename_impl(shared_from_this(), std::move(sftp_id), std::move(old_path), std::move(new_path));
}

rt::Task<Status> SftpService::rename_impl(std::shared_ptr<SftpService> self, std::string sftp_id, std::string old_path,
                                          std::string new_path) {
    auto session = co_await self->get_session(sftp_id);
    if (!session) co_return fail(session.error());
    auto c = *session;
    // Nothing is looked up beforehand; whether the new path may already exist is left to this
    // request.
    auto moved = co_await c->rename(old_path, new_path);
    if (!moved) co_return fail("Rename failed: " + moved.error());
    co_return Status{};
}

}  // namespace orv
