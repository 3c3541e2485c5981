// Backups of large files in the program (the harness): a file of 2 GiB of random bytes passes through the
// compressor a piece at a time, so the harness's peak memory stays far below the file's size, and its restore
// gives the same bytes; an archive past 4 GiB takes the Zip64 end records its offsets need and reads back in
// unzip, bsdtar and the restore; a file larger than a zip entry without the large-file extension holds is
// refused before anything is written, with its path and the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/invoke_driver.hpp"
#include "support/process.hpp"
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

// Reads a backup's directory as zipfile does: every entry's name, its size and its local header's offset, and
// whether the local header carries a Zip64 field; the entries one per line.
constexpr const char* kZip64Listing = R"PY(
import struct, sys, zipfile
path = sys.argv[1]
z = zipfile.ZipFile(path)
with open(path, 'rb') as f:
    for i in z.infolist():
        f.seek(i.header_offset)
        head = f.read(30)
        assert head[:4] == b'PK\x03\x04', i.filename
        name_len, extra_len = struct.unpack('<HH', head[26:30])
        f.seek(name_len, 1)
        extra = f.read(extra_len)
        ids = []
        while len(extra) >= 4:
            hid, size = struct.unpack('<HH', extra[:4])
            ids.append(hid)
            extra = extra[4 + size:]
        print(i.filename, i.file_size, i.header_offset, 'zip64' if 1 in ids else 'plain')
)PY";

// Runs a program with its arguments; its exit code, output and errors.
ProcessResult run(const std::string& program, std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    o.timeout = std::chrono::minutes(5);
    return run_process(program, o);
}

// A workspace whose archive passes 4 GiB: nine names of one 512 MiB random file (links, so that the disk holds it
// once) and small files among them. Whatever the listing's order, the last entry's local header lies past 4 GiB,
// so the directory needs Zip64 offsets and end records; no entry is marked as a large file. unzip, bsdtar,
// zipfile and the program's own restore read it, and the restore gives the same bytes.
TEST_F(LargeFileBackups, AnArchivePastFourGibibytesTakesZip64EndRecordsAndRestoresByteEqual) {
    constexpr int kLinks = 9;
    constexpr std::uint64_t kPiece = 512ULL << 20;
    fs::create_directories(ws / "images");
    const auto first = ws / "images" / "part0.bin";
    write_random_file(first, kPiece, 97);
    for (int i = 1; i < kLinks; ++i) fs::create_hard_link(first, ws / "images" / ("part" + std::to_string(i) + ".bin"));
    write_file(ws / "README", "the small files between the big ones");
    write_file(ws / "images" / "index.txt", "nine parts");
    const auto zip = home / "ws.zip";
    const auto target = home / "restored";
    {
        InvokeDriver h(home);
        const auto id = workspace(h);
        auto backed = h.call("opencode_workspace_backup", {{"id", id}, {"destPath", zip.string()}}, 480s);
        ASSERT_TRUE(backed.contains("ok")) << backed;
        EXPECT_TRUE(backed["ok"]["skipped"].empty() && backed["ok"]["sizeChanged"].empty()) << backed;
        EXPECT_GT(fs::file_size(zip), 4294967295ULL);
        auto restored =
            h.call("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}}, 300s);
        ASSERT_TRUE(restored.contains("ok")) << restored;
        h.finish();
    }
    auto listing = run("/usr/bin/python3", {"-c", kZip64Listing, zip.string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    int past = 0, entries = 0;
    for (const auto& line : split_lines(listing.out)) {
        ++entries;
        EXPECT_TRUE(line.ends_with(" plain")) << "a large-file marking: " << line;
        std::istringstream in(line);
        std::string name;
        std::uint64_t size = 0, offset = 0;
        in >> name >> size >> offset;
        if (offset > 4294967295ULL) ++past;
    }
    EXPECT_EQ(entries, kLinks + 3) << listing.out;  // the files and the folder "images/"
    EXPECT_GE(past, 1) << listing.out;
    auto tested = run("/usr/bin/unzip", {"-tq", zip.string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
    auto listed = run("/usr/bin/bsdtar", {"-tf", zip.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(split_lines(listed.out).size(), static_cast<std::size_t>(kLinks + 3)) << listed.out;
    for (int i = 0; i < kLinks; ++i) {
        const auto part = target / "images" / ("part" + std::to_string(i) + ".bin");
        EXPECT_TRUE(same_bytes(first, part)) << part;
        fs::remove(part);
    }
    EXPECT_EQ(read_file(target / "README"), "the small files between the big ones");
    EXPECT_EQ(read_file(target / "images" / "index.txt"), "nine parts");
    fs::remove(zip);
    fs::remove_all(ws / "images");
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
