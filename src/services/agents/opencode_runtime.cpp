/*
 * Finds the agent's executables, unpacking the shipped archive first when needed. extract()
 * prefers a development tree; otherwise it resolves the resource and data folders and hands over
 * to extract_from(), which compares the version inside the archive with the ".version" stamp of
 * the unpacked tree. Without a match the old tree is deleted, the archive unpacked and the stamp
 * written after everything else. The comparison and the work that follows run under one
 * process-wide mutex. Both routes rely on runtime_executables() to decide whether a tree is
 * usable.
 */
#include "services/agents/opencode_runtime.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/agents/agent_paths.hpp"

namespace orv {

namespace fs = std::filesystem;

std::string OpencodeRuntimeError::display() const {
    switch (kind) {
        case Kind::TarballMissing:
            return "bundled-resources tarball not found at " + detail;
        case Kind::BinaryMissing:
            return "bundled-resources extracted but orvcode binary missing for linux-x86_64";
        case Kind::Io:
            return "io error: " + detail;
        case Kind::Path:
            return detail;
        case Kind::UnsupportedPlatform:
            return "could not determine host platform/arch combination";
    }
    return detail;
}

namespace opencode_runtime {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_runtime";
using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

OpencodeRuntimeError io_error(std::string text) { return {OpencodeRuntimeError::Kind::Io, std::move(text)}; }

// A file system error, such as a folder that may not be searched, counts as absent and raises no
// exception.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The log form of an optional: none gives None, 1.2 gives Some("1.2"), with quotes and backslashes
// escaped.
std::string debug_opt(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (char c : *v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

std::string archive_text(archive* a) {
    const char* t = archive_error_string(a);
    return t ? t : "unknown archive error";
}

// Gives an empty reader when the handle cannot be created or the file cannot be opened. The failed
// handle is freed along with its error text, so callers can only name the path.
Reader open_tarball(const fs::path& archive_path) {
    Reader in(archive_read_new(), archive_read_free);
    if (!in) return in;
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return {nullptr, archive_read_free};
    return in;
}

// The entry's path inside the destination: leading separators and "." parts dropped; none when a ".." part
// would climb out.
std::optional<fs::path> safe_relative(std::string_view name) {
    fs::path out;
    // Counts the parts held in `out`: "a/../b" goes 1, 0, 1 and gives "b", while "a/../../b"
    // reaches -1 and is refused. A name that reduces to nothing, such as "./", also gives none.
    int depth = 0;
    for (const auto& part : fs::path(std::string(name))) {
        auto p = part.string();
        if (p.empty() || p == "." || p == "/") continue;
        if (p == "..") {
            if (--depth < 0) return std::nullopt;
            out = out.parent_path();
            continue;
        }
        ++depth;
        out /= p;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Status copy_data(archive* in, archive* out) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        // libarchive's warnings are below ARCHIVE_OK too, so they end the copy just as errors do.
        if (r < ARCHIVE_OK) return fail(archive_text(in));
        // The offset travels with the block, so a sparse file's data lands in the right place even
        // where holes were left out.
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK) return fail(archive_text(out));
    }
}

// Unpacks regular files and folders only: links (symbolic or hard) and special files are refused, paths that
// would leave the destination are skipped, and permissions are masked to 0755.
Status unpack(const fs::path& archive_path, const fs::path& dest) {
    Reader in = open_tarball(archive_path);
    if (!in) return fail("could not open " + archive_path.string());
    Writer out(archive_write_disk_new(), archive_write_free);
    if (!out) return fail("could not create the archive writer");
    // Paths are made absolute beneath the destination above; these keep libarchive from following a way out.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_OK) return fail(archive_text(in.get()));
        const char* raw = archive_entry_pathname(e);
        auto rel = safe_relative(raw ? raw : "");
        auto type = archive_entry_filetype(e);
        bool link = archive_entry_hardlink(e) != nullptr || type == AE_IFLNK;
        // A refused entry does not stop the unpacking; reading the next header passes over its
        // data.
        if (!rel || link || (type != AE_IFREG && type != AE_IFDIR)) {
            log::at(log::Level::Warn, kTarget, "[OpencodeRuntime] skipping archive entry:{}", raw ? raw : "");
            continue;
        }
        archive_entry_set_pathname(e, (dest / *rel).c_str());
        // 0777 becomes 0755 and 0644 stays as it is; the setuid, setgid and sticky bits fall away.
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        if (archive_write_header(out.get(), e) < ARCHIVE_OK) return fail(archive_text(out.get()));
        if (type == AE_IFREG && archive_entry_size(e) > 0)
            if (auto ok = copy_data(in.get(), out.get()); !ok) return ok;
        if (archive_write_finish_entry(out.get()) < ARCHIVE_OK) return fail(archive_text(out.get()));
    }
    // libarchive may put off folder permissions until the close, so its result is part of whether
    // the unpacking succeeded.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_text(out.get()));
    return {};
}

std::optional<std::string> read_stamp(const fs::path& root) {
    std::ifstream f(root / ".version", std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::nullopt;
    // Surrounding whitespace does not count: a stamp of "1.2.0\n" still matches a shipped "1.2.0".
    return std::string(text::trim(ss.str()));
}

// One unpacking at a time, from the stamp comparison to the end, so a second caller finds the new stamp
// instead of deleting the tree the first is writing.
std::mutex& unpack_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The agent is required and the tool optional: without the agent there is no result, without ovx
// only ovx_bin stays empty. Existence is tested, not whether the files can be run.
std::optional<OpencodeRuntimePaths> runtime_executables(const fs::path& root) {
    auto agent = root / "node_modules" / "@orvantix" / "orvcode-linux-x64" / "bin" / "orvcode";
    if (!present(agent)) return std::nullopt;
    OpencodeRuntimePaths out{agent, std::nullopt};
    if (auto tool = root / "bin" / "ovx"; present(tool)) out.ovx_bin = tool;
    return out;
}

std::optional<fs::path> find_dev_source_root() {
    auto candidate_of = [](const fs::path& dir) { return dir / "resources" / "bundled-resources"; };
    if (const char* manifest = std::getenv("ORVTERMINAL_DEV_MANIFEST_DIR"); manifest != nullptr && *manifest != '\0') {
        fs::path dir(manifest);
        if (dir.has_parent_path()) {
            // The search starts beside the manifest folder, not in it: "/w/app/src" leads to
            // "/w/app/resources/bundled-resources".
            auto c = candidate_of(dir.parent_path());
            if (present(c / "node_modules")) return c;
        }
    }
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Climbs from the program's folder up to the root. The root is tried as well, because the exit
    // test comes after the candidate check; that test is needed since the parent of "/" is "/"
    // again.
    for (auto dir = exe.parent_path();; dir = dir.parent_path()) {
        if (auto c = candidate_of(dir); present(c / "node_modules")) return c;
        if (dir == dir.root_path() || dir.empty()) break;
    }
    return std::nullopt;
}

std::optional<std::string> peek_tarball_version(const fs::path& archive_path) {
    Reader in = open_tarball(archive_path);
    if (!in) return std::nullopt;
    for (;;) {
        archive_entry* e = nullptr;
        // The end of the archive also lands here, so an archive without a matching package.json
        // gives none, as a damaged one does.
        if (archive_read_next_header(in.get(), &e) != ARCHIVE_OK) return std::nullopt;
        const char* raw = archive_entry_pathname(e);
        if (raw == nullptr) return std::nullopt;
        fs::path p(raw);
        std::size_t parts = 0;
        // "bundled-resources/package.json" has two parts and matches; the package files of modules
        // lie deeper and are passed over. The name of the first part is not compared.
        for (const auto& part : p)
            if (!part.empty()) ++parts;
        if (p.filename() != "package.json" || parts != 2) continue;
        std::string body;
        char buf[8192];
        for (;;) {
            auto n = archive_read_data(in.get(), buf, sizeof buf);
            if (n < 0) return std::nullopt;
            // Zero marks the end of this entry's data, not of the archive.
            if (n == 0) break;
            body.append(buf, static_cast<std::size_t>(n));
        }
        auto doc = json::parse_strict(body);
        if (!doc || !doc->is_object()) return std::nullopt;
        auto v = doc->find("version");
        if (v == doc->end() || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    }
}

Status write_version_stamp(const fs::path& root, const std::string& version) {
    std::ofstream f(root / ".version", std::ios::binary | std::ios::trunc);
    if (!f) return fail(std::string("could not open ") + (root / ".version").string());
    f << version;
    // Buffered text may reach the disk only at the close, so the stream is tested once more
    // afterwards; a full disk could otherwise go unnoticed.
    f.close();
    if (!f) return fail(std::string("could not write ") + (root / ".version").string());
    return {};
}

RuntimeResult<OpencodeRuntimePaths> extract_from(const fs::path& resource_dir, const fs::path& app_data_dir) {
    const auto archive_path = resource_dir / kTarball;
    if (!present(archive_path))
        return std::unexpected(OpencodeRuntimeError{OpencodeRuntimeError::Kind::TarballMissing, archive_path.string()});
    const auto target = app_data_dir / kRootName;
    std::lock_guard lock(unpack_mutex());
    auto shipped = peek_tarball_version(archive_path);
    auto on_disk = read_stamp(target);
    // `shipped` is tested on its own because two empty optionals compare equal: a tree without a
    // stamp would otherwise be reused for an archive whose version cannot be read.
    if (shipped && on_disk == shipped) {
        log::at(log::Level::Info, kTarget, "[OpencodeRuntime] reusing extracted runtime version:{}",
                debug_opt(shipped));
    } else {
        log::at(log::Level::Info, kTarget, "[OpencodeRuntime] extraction required on_disk:{} shipped:{}",
                debug_opt(on_disk), debug_opt(shipped));
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link is found and removed too; a
        // plain exists() on the path would follow it and report nothing there.
        if (fs::exists(fs::symlink_status(target, ec))) {
            fs::remove_all(target, ec);
            if (ec) return std::unexpected(io_error(ec.message()));
        }
        fs::create_directories(app_data_dir, ec);
        if (ec) return std::unexpected(io_error(ec.message()));
        log::at(log::Level::Info, kTarget, "[OpencodeRuntime] extracting tarball src:{} dst:{}", archive_path.string(),
                app_data_dir.string());
        if (auto ok = unpack(archive_path, app_data_dir); !ok) return std::unexpected(io_error(ok.error()));
        // Unpacking can succeed and still leave no target, when the archive's top folder has
        // another name.
        if (!present(target)) return std::unexpected(io_error("tarball did not contain bundled-resources/ root"));
        if (!shipped) {
            log::at(log::Level::Warn, kTarget,
                    "[OpencodeRuntime] skipping .version stamp because tarball version could not be peeked");
            // A stamp that came out of the archive is dropped, since the version could not be
            // confirmed. With no stamp, the next call unpacks again.
            fs::remove(target / ".version", ec);
        } else if (auto st = write_version_stamp(target, *shipped); !st) {
            log::at(log::Level::Warn, kTarget, "[OpencodeRuntime] could not write .version stamp: {}", st.error());
        }
    }
    // Both branches end here, so a reused tree is checked for its agent as well.
    if (auto found = runtime_executables(target)) return *found;
    return std::unexpected(OpencodeRuntimeError{OpencodeRuntimeError::Kind::BinaryMissing, {}});
}

RuntimeResult<OpencodeRuntimePaths> extract() {
    if (auto dev = find_dev_source_root()) {
        log::at(log::Level::Info, kTarget, "[OpencodeRuntime] using dev source root:{}", dev->string());
        // A development tree is used as it stands, without a version check, unpacking or the
        // mutex.
        if (auto found = runtime_executables(*dev)) return *found;
        log::at(log::Level::Warn, kTarget,
                "[OpencodeRuntime] dev source present but missing @orvantix/orvcode-linux-x64 — falling through to "
                "packaged tarball");
    }
    auto resources = agent_paths::framework_resource_dir();
    if (!resources) return std::unexpected(OpencodeRuntimeError{OpencodeRuntimeError::Kind::Path, resources.error()});
    auto archive_path = *resources / kTarball;
    // Tested here as well as in extract_from(), so a missing archive is reported ahead of trouble
    // with the data folder.
    if (!present(archive_path))
        return std::unexpected(OpencodeRuntimeError{OpencodeRuntimeError::Kind::TarballMissing, archive_path.string()});
    auto data = agent_paths::framework_app_data_dir();
    if (!data) return std::unexpected(OpencodeRuntimeError{OpencodeRuntimeError::Kind::Path, data.error()});
    return extract_from(*resources, *data);
}

}  // namespace opencode_runtime
}  // namespace orv
