// The open log file behind its write buffer, and the small file-system helpers of the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace filelog {

template <typename T>
using Expected = std::expected<T, std::string>;

inline constexpr std::size_t kWriteBufferSize = 65536;
inline constexpr std::string_view kLogFileName = "app.log";

// An append-only file descriptor with a 64 KiB buffer. Write errors are dropped: a log line is not worth
// failing the writer for.
class BufferedFile {
public:
    // `size`: the bytes the file already holds.
    explicit BufferedFile(int fd, std::uint64_t size = 0);
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    // Writes out what is buffered, then closes.
    ~BufferedFile();

    void write(std::string_view data);
    void flush();
    // The file's length once the buffer is written out.
    std::uint64_t size() const { return size_; }

private:
    void write_out(std::string_view data);
    void close();

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string buffer_;
};

struct OpenLog {
    BufferedFile file;
    std::string stamp;  // local hour in which the file was opened, "%Y%m%d%H"
};

// "<description> (os error N)".
std::string os_error_text(int errnum);

// Creates `dir` and its missing parents with mode 0700; a failure is left to the open that follows.
void create_private_dirs(const std::filesystem::path& dir);

// Opens `app.log` in `dir` with create (0600) and append.
Expected<BufferedFile> open_append(const std::filesystem::path& dir);

}  // namespace filelog
