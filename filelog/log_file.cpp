/*
 * Gathers appended bytes in memory and hands them to the descriptor when they would overflow the
 * buffer, on flush, or on close. Each descriptor has one owner; -1 marks an object that owns none,
 * so closing a moved-from object does nothing.
 */
#include "filelog/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace filelog {

BufferedFile::BufferedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) { buffer_.reserve(kWriteBufferSize); }

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), buffer_(std::move(other.buffer_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

BufferedFile::~BufferedFile() { close(); }

void BufferedFile::close() {
    if (fd_ < 0) return;
    flush();
    ::close(fd_);
    fd_ = -1;
}

void BufferedFile::write(std::string_view data) {
    size_ += data.size();
    // Flushing first keeps the bytes in order: with 65000 held and 600 arriving, 65600 exceeds
    // 65536, so the 65000 go out and the 600 are buffered.
    if (buffer_.size() + data.size() > kWriteBufferSize) flush();
    if (data.size() >= kWriteBufferSize) {
        write_out(data);
        return;
    }
    buffer_.append(data);
}

void BufferedFile::flush() {
    if (buffer_.empty()) return;
    write_out(buffer_);
    buffer_.clear();
}

void BufferedFile::write_out(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        // An interrupted call is retried and a short write continues with the rest; any other
        // failure drops what is left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string os_error_text(int errnum) {
    char buf[256];
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

void create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        // An existing parent gives EEXIST and the walk goes on: for /a/b it tries /, /a, then
        // /a/b.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

Expected<BufferedFile> open_append(const std::filesystem::path& dir) {
    const auto path = dir / kLogFileName;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat st {};
    // Appending continues an existing file, so its length is the starting size; it counts as 0 if
    // fstat fails.
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return BufferedFile(fd, size);
}

}  // namespace filelog
