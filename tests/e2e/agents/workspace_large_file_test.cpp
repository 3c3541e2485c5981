// Backups of large files in the program (the harness): a file of 2 GiB of random bytes passes through the
// compressor a piece at a time, so the harness's peak memory stays far below the file's size, and its restore
// gives the same bytes; a file larger than a zip entry without the large-file extension holds is refused
// before anything is written, with its path and the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/invoke_driver.hpp"
#include "support/temp_dir.hpp"

using namespace orv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Writes `size` bytes of a fast generator's output (splitmix64: nothing deflate can shrink) to `path`.
void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& word : block) {
            std::uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
        const auto n = std::min<std::uint64_t>(size - done, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    ASSERT_TRUE(out.good()) << path;
}

// Whether two files hold the same bytes, read a piece at a time.
bool same_bytes(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return fa.eof() && fb.eof();
}

// The process's peak resident memory in KiB, from its status.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

class LargeFileBackups : public ::testing::Test {
protected:
    TempDir home;
    fs::path ws = home / "ws";

    std::string workspace(InvokeDriver& h) {
        auto made = h.call("opencode_workspace_create", {{"label", "W"}, {"path", ws.string()}});
        EXPECT_TRUE(made.contains("ok")) << made;
        return made.contains("ok") ? made["ok"]["id"].get<std::string>() : "";
    }
};

TEST_F(LargeFileBackups, ATwoGibibyteFileStreamsUnderFlatMemoryAndRestoresByteEqual) {
    fs::create_directories(ws / "data");
    const auto big = ws / "data" / "disk.img";
    write_random_file(big, 2ULL << 30, 92);
    write_file(ws / "notes.txt", "beside the image");
    const auto zip = home / "out" / "ws.zip";
    const auto target = home / "restored";
    {
        InvokeDriver h(home);
        const auto id = workspace(h);
        const long before = peak_kib(h.pid());
        auto backed = h.call("opencode_workspace_backup", {{"id", id}, {"destPath", zip.string()}}, 600s);
        ASSERT_TRUE(backed.contains("ok")) << backed;
        const long peak = peak_kib(h.pid());
        ASSERT_GT(before, 0);
        // The file is 2,097,152 KiB; read whole it took the harness past that.
        EXPECT_LT(peak, 512 * 1024) << "peak " << peak << " KiB, " << before << " KiB before the backup";
        auto restored =
            h.call("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}}, 600s);
        ASSERT_TRUE(restored.contains("ok")) << restored;
        h.finish();
    }
    EXPECT_TRUE(same_bytes(big, target / "data" / "disk.img"));
    EXPECT_EQ(read_file(target / "notes.txt"), "beside the image");
    for (const auto& p : {big, zip, target / "data" / "disk.img"}) fs::remove(p);
}

TEST_F(LargeFileBackups, AFileOverWhatAZipEntryHoldsIsRefusedBeforeAnythingIsWritten) {
    fs::create_directories(ws / "images");
    write_file(ws / "a.txt", "small");
    // Sparse: 4 GiB and one byte, on disk a few blocks.
    const auto huge = ws / "images" / "huge.raw";
    {
        std::ofstream(huge).put('\0');
        ASSERT_EQ(::truncate(huge.c_str(), 4294967296LL), 0);
    }
    InvokeDriver h(home);
    const auto id = workspace(h);
    // Into a folder that is not there yet, and over an earlier backup.
    const auto fresh = home / "out" / "new.zip";
    const auto earlier = home / "earlier.zip";
    write_file(earlier, "an earlier backup");
    for (const auto& dest : {fresh, earlier}) {
        auto a = h.call("opencode_workspace_backup", {{"id", id}, {"destPath", dest.string()}}, 60s);
        ASSERT_TRUE(a.contains("err")) << a;
        const auto err = a["err"].get<std::string>();
        EXPECT_TRUE(err.starts_with("io: " + huge.string() + ": ")) << err;
        EXPECT_NE(err.find("4294967296 bytes"), std::string::npos) << err;
        EXPECT_NE(err.find("4294967295 bytes (4 GiB)"), std::string::npos) << err;
    }
    EXPECT_FALSE(fs::exists(home / "out"));
    EXPECT_EQ(read_file(earlier), "an earlier backup");
    for (const auto& e : fs::directory_iterator(home.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    h.finish();
}

}  // namespace
