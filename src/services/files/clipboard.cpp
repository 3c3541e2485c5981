/*
 * Hands out one process-wide clipboard backend and turns what it holds into a JSON answer for
 * uploading. Data runs in two steps: read_files_or_image asks the backend for copied files and,
 * failing those, for an image; prepare_uploadable then lists the files, or writes the image's PNG
 * bytes to the temporary directory and describes the new file. Both kinds pass through
 * entry_for_path, so sizes come from the file system.
 */
#include "services/files/clipboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "core/utf8.hpp"
#include "filelog/log.hpp"

namespace orv::clipboard {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::clipboard";

std::mutex g_m;
std::shared_ptr<Backend> g_backend;

// The caller must make sure that four bytes exist from `at`. The bytes 00 00 01 90 give 400. Going
// through unsigned char keeps a byte such as 0x90 from being sign-extended over the higher bits.
std::uint32_t be32(std::string_view s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

Status write_private_png(const std::filesystem::path& path, const std::string& png) {
    // Replaces an earlier file of the name, never following a link planted there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_os_error());
    std::size_t done = 0;
    while (done < png.size()) {
        auto n = ::write(fd, png.data() + done, png.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error is taken before close, which may overwrite errno. A write of 0 bytes also
            // ends here, or the loop could spin without progress.
            auto err = last_os_error();
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(last_os_error());
    return {};
}

json::Value none() { return json::Value{{"kind", "none"}}; }

}  // namespace

void install(std::shared_ptr<Backend> b) {
    std::lock_guard l(g_m);
    g_backend = std::move(b);
}

std::shared_ptr<Backend> backend() {
    std::lock_guard l(g_m);
    // Created under the lock, so threads making the first call together share one fallback. A
    // later install replaces it, while callers still holding the old pointer keep it alive.
    if (!g_backend) g_backend = make_tool_backend();
    return g_backend;
}

json::Value to_json(const UploadableEntry& e) {
    return json::Value{{"path", e.path}, {"name", e.name}, {"size", e.size}, {"isTemp", e.is_temp}};
}

std::optional<UploadableEntry> entry_for_path(const std::string& path, bool is_temp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
    UploadableEntry e;
    e.path = utf8::decode_lossy(path, utf8::Replace::EachByte);
    auto name = std::filesystem::path(path).filename().string();
    e.name =
        (name.empty() || name == "." || name == "..") ? "upload" : utf8::decode_lossy(name, utf8::Replace::EachByte);
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.is_temp = is_temp;
    return e;
}

FilesOrImage read_files_or_image(Backend& b) {
    std::vector<UploadableEntry> entries;
    for (const auto& p : b.get_files())
        if (auto e = entry_for_path(p, false)) entries.push_back(std::move(*e));
    // Copied directories or vanished files alone leave the list empty, and the image gets its
    // turn.
    if (!entries.empty()) return entries;
    auto image = b.get_image();
    // The backend's error is dropped here: an unsupported clipboard and one without an image look
    // the same to the caller.
    if (!image) return std::monostate{};
    return std::move(*image);
}

json::Value prepare_uploadable(FilesOrImage found, const Result<std::filesystem::path>& temp_dir,
                               std::int64_t unix_nanos) {
    if (auto* files = std::get_if<std::vector<UploadableEntry>>(&found)) {
        log::at(log::Level::Info, kTarget, "[Clipboard] clipboard_read_uploadable kind:files count:{}", files->size());
        json::Value list = json::Value::array();
        for (const auto& e : *files) list.push_back(to_json(e));
        return json::Value{{"kind", "files"}, {"entries", std::move(list)}};
    }
    auto* image = std::get_if<Image>(&found);
    if (!image || image->width == 0 || image->height == 0) return none();
    // A failure is answered like an empty clipboard; its reason goes to the log only.
    auto failed = [](const std::string& why) {
        log::at(log::Level::Warn, kTarget, "[Clipboard] clipboard image read failed error:encode png: {}", why);
        return none();
    };
    if (!image->encode_error.empty()) return failed(image->encode_error);
    if (!temp_dir) return failed(temp_dir.error());
    auto path = *temp_dir / image_file_name(unix_nanos);
    auto written = write_private_png(path, image->png);
    if (!written) return failed(written.error());
    auto entry = entry_for_path(path.string(), true);
    if (!entry) return none();
    log::at(log::Level::Info, kTarget, "[Clipboard] clipboard_read_uploadable kind:image name:{} size:{}", entry->name,
            entry->size);
    return json::Value{{"kind", "image"}, {"entry", to_json(*entry)}};
}

std::string image_file_name(std::int64_t unix_nanos) {
    return fmt::format("clipboard-image-{}.png", unix_nanos < 0 ? 0 : unix_nanos);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // The length check comes first because it covers every later read: type at 12 to 15, width at
    // 16 to 19, height at 20 to 23.
    if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") return std::nullopt;
    return std::pair{be32(png, 16), be32(png, 20)};
}

}  // namespace orv::clipboard
