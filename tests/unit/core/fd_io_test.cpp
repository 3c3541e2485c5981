// Reading a whole file: its bytes, or the error number of the open or the read, never an exception.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/fd_io.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

TEST(ReadWholeFile, GivesTheBytesOrTheErrorOfTheOpenOrTheRead) {
    TempDir dir;
    const std::string bytes("line\n\0binary\xff", 13);
    write_file(dir / "file", bytes);
    std::string big(300'000, 'x');
    write_file(dir / "big", big);
    EXPECT_EQ(read_whole_file(dir / "file"), bytes);
    EXPECT_EQ(read_whole_file(dir / "big"), big);
    write_file(dir / "empty", "");
    EXPECT_EQ(read_whole_file(dir / "empty"), std::string());
    EXPECT_EQ(read_whole_file(dir / "missing"), std::unexpected(ENOENT));
    // A folder opens, and its first read fails.
    EXPECT_EQ(read_whole_file(dir.path()), std::unexpected(EISDIR));
}

}  // namespace
}  // namespace orv::testing
