// A fresh directory under the system temp folder, removed with its contents at the end of the test.
#pragma once

#include <filesystem>
#include <string>

namespace orv::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
// A log file that a writer thread appends to behind the program's answers: read once it has stopped growing
// for a moment (or at the limit).
std::string read_log(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// `n` bytes from a generator seeded with `seed`: the same content for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace orv::testing
