// The mesh SFTP handler fed packets directly: handle names, batches, long names and the answers to odd input.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/mesh_ssh/sftp_handler.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace orv::sftp;
using mesh_ssh::MeshSftpHandler;

struct Reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t code = 0;   // for a status
    std::string text;         // a handle, a status text, the data
    std::uint32_t count = 0;  // names in a NAME reply
    std::vector<NameEntry> names;
};

std::vector<Reply> parse(const std::string& out) {
    std::vector<Reply> replies;
    std::size_t at = 0;
    while (at + 4 <= out.size()) {
        auto* p = reinterpret_cast<const unsigned char*>(out.data() + at);
        std::uint32_t len = static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        Reader r(std::string_view(out).substr(at + 4, len));
        Reply rep;
        r.u8(rep.type);
        if (rep.type != kVersion) r.u32(rep.id);
        if (rep.type == kStatus) {
            r.u32(rep.code);
            r.str(rep.text);
        } else if (rep.type == kHandle || rep.type == kData) {
            r.str(rep.text);
        } else if (rep.type == kName) {
            r.u32(rep.count);
            for (std::uint32_t i = 0; i < rep.count; ++i) {
                NameEntry e;
                r.str(e.filename);
                r.str(e.longname);
                r.attrs(e.attrs);
                rep.names.push_back(e);
            }
        }
        replies.push_back(rep);
        at += 4 + len;
    }
    return replies;
}

Reply ask(MeshSftpHandler& h, std::vector<std::uint8_t> packet) {
    std::string out;
    EXPECT_TRUE(h.feed(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()), out));
    auto replies = parse(out);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies[0];
}

TEST(MeshSftpHandler, HandlesCountUpAcrossKindsAndDirectoriesComeInBatchesOfAHundred) {
    TempDir dir;
    for (int i = 0; i < 250; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
    MeshSftpHandler h(dir.path().string());
    EXPECT_EQ(ask(h, Writer(kInit).u32(3).finish()).type, kVersion);
    auto second = ask(h, Writer(kInit).u32(3).finish());
    EXPECT_EQ(second.type, kStatus);
    EXPECT_EQ(second.id, 0u);
    EXPECT_EQ(second.code, kConnectionLost);

    auto d = ask(h, Writer(kOpendir).u32(1).str(".").finish());
    EXPECT_EQ(d.text, "d:1");
    auto f = ask(h, Writer(kOpen).u32(2).str("f0").u32(kOpenRead).attrs({}).finish());
    EXPECT_EQ(f.text, "f:2");
    auto missing = ask(h, Writer(kOpen).u32(3).str("nope").u32(kOpenRead).attrs({}).finish());
    EXPECT_EQ(missing.code, kNoSuchFile);
    EXPECT_EQ(missing.text, "No such file");
    EXPECT_EQ(ask(h, Writer(kOpendir).u32(4).str(".").finish()).text, "d:3");  // a failure used no number

    std::vector<std::uint32_t> batches;
    for (;;) {
        auto r = ask(h, Writer(kReaddir).u32(5).str("d:1").finish());
        if (r.type != kName) {
            EXPECT_EQ(r.code, kEof);
            break;
        }
        batches.push_back(r.count);
        for (const auto& e : r.names) EXPECT_TRUE(e.filename != "." && e.filename != "..");
    }
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{100, 100, 50}));
    EXPECT_EQ(ask(h, Writer(kReaddir).u32(6).str("d:1").finish()).code, kEof);
    // The other kind of handle, or none: a failure that leaves the handle usable.
    EXPECT_EQ(ask(h, Writer(kReaddir).u32(7).str("f:2").finish()).code, kFailure);
    EXPECT_EQ(ask(h, Writer(kRead).u32(8).str("d:1").u64(0).u32(10).finish()).code, kFailure);
    EXPECT_EQ(ask(h, Writer(kRead).u32(9).str("f:2").u64(0).u32(10).finish()).text, "x");
    EXPECT_EQ(ask(h, Writer(kClose).u32(10).str("never").finish()).code, kOk);
}

TEST(MeshSftpHandler, ReadsStopAtTheEndAndAreCappedAndWritesReportTheirErrors) {
    TempDir dir;
    write_file(dir / "big", std::string(600 * 1024, 'b'));
    MeshSftpHandler h(dir.path().string());
    auto f = ask(h, Writer(kOpen).u32(1).str("big").u32(kOpenRead).attrs({}).finish());
    auto huge = ask(h, Writer(kRead).u32(2).str(f.text).u64(0).u32(0xffffffffu).finish());
    EXPECT_EQ(huge.text.size(), mesh_ssh::kMaxSftpRead);
    EXPECT_EQ(ask(h, Writer(kRead).u32(3).str(f.text).u64(600 * 1024 - 3).u32(10).finish()).text, "bbb");
    EXPECT_EQ(ask(h, Writer(kRead).u32(4).str(f.text).u64(600 * 1024).u32(10).finish()).code, kEof);
    EXPECT_EQ(ask(h, Writer(kRead).u32(5).str(f.text).u64(0).u32(0).finish()).code, kEof);
    // Writing through a handle opened for reading fails on that request.
    std::string data = "abc";
    auto w = ask(
        h,
        Writer(kWrite).u32(6).str(f.text).u64(0).bytes(reinterpret_cast<const std::uint8_t*>(data.data()), 3).finish());
    EXPECT_EQ(w.code, kFailure);
    // READ with CREAT but without WRITE cannot be opened; CREAT alone opens for writing.
    EXPECT_EQ(ask(h, Writer(kOpen).u32(7).str("n").u32(kOpenRead | kOpenCreate).attrs({}).finish()).code, kFailure);
    EXPECT_EQ(ask(h, Writer(kOpen).u32(8).str("n").u32(kOpenCreate).attrs({}).finish()).type, kHandle);
    EXPECT_EQ(ask(h, Writer(kOpen).u32(9).str(".").u32(kOpenRead).attrs({}).finish()).code, kFailure);
    EXPECT_EQ(ask(h, Writer(kSetstat).u32(10).str("n").attrs({}).finish()).code, kOpUnsupported);
    EXPECT_EQ(ask(h, Writer(kExtended).u32(11).str("posix-rename@openssh.com").finish()).code, kOpUnsupported);
    auto bad = ask(h, Writer(kStatus).u32(12).finish());
    EXPECT_EQ(bad.id, 0u);
    EXPECT_EQ(bad.code, kBadMessage);
}

TEST(MeshSftpHandler, RequestsSplitAnywhereOrSentTogetherAreServedInOrder) {
    TempDir dir;
    auto bytes = [](std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 4096u}) {
        MeshSftpHandler h(dir.path().string());
        const std::string name = "f" + std::to_string(piece);
        auto f = ask(h, Writer(kOpen).u32(1).str(name).u32(kOpenRead | kOpenWrite | kOpenCreate).attrs({}).finish());
        ASSERT_EQ(f.type, kHandle);
        std::string stream;
        for (const auto& packet : {Writer(kWrite).u32(2).str(f.text).u64(0).bytes(bytes("hello "), 6).finish(),
                                   Writer(kWrite).u32(3).str(f.text).u64(6).bytes(bytes("world"), 5).finish(),
                                   Writer(kRead).u32(4).str(f.text).u64(0).u32(100).finish(),
                                   Writer(kRead).u32(5).str(f.text).u64(11).u32(100).finish()})
            stream.append(reinterpret_cast<const char*>(packet.data()), packet.size());
        std::string out;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            ASSERT_TRUE(h.feed(std::string_view(stream).substr(at, piece), out));
        auto replies = parse(out);
        ASSERT_EQ(replies.size(), 4u) << piece;
        EXPECT_EQ(replies[0].code, kOk);
        EXPECT_EQ(replies[1].code, kOk);
        EXPECT_EQ(replies[2].type, kData);
        EXPECT_EQ(replies[2].id, 4u);
        EXPECT_EQ(replies[2].text, "hello world");
        EXPECT_EQ(replies[3].code, kEof);
        EXPECT_EQ(read_file(dir / name), "hello world");
    }
    // A length beyond any packet ends the stream, also when it arrives split after a packet begun earlier.
    for (std::size_t piece : {1u, 3u, 4096u}) {
        MeshSftpHandler h(dir.path().string());
        auto init = Writer(kInit).u32(3).finish();
        std::string stream(reinterpret_cast<const char*>(init.data()), init.size());
        stream += std::string("\x00\x10\x00\x01", 4) + std::string(32, 'x');
        std::string out;
        bool ok = true;
        for (std::size_t at = 0; at < stream.size() && ok; at += piece)
            ok = h.feed(std::string_view(stream).substr(at, piece), out);
        EXPECT_FALSE(ok) << piece;
        ASSERT_EQ(parse(out).size(), 1u) << piece;
        EXPECT_EQ(parse(out)[0].type, kVersion);
    }
}

struct NulPathCase {
    std::string name;
    std::vector<std::uint8_t> packet;
};

// The system takes a path up to its first NUL byte: served as it came, "victim\0.txt" would remove, rename or
// open "victim". Every path request with such a path fails and the files stay as they were.
TEST(MeshSftpHandler, APathWithANulByteFailsAndTouchesNothing) {
    TempDir dir;
    write_file(dir / "victim", "keep");
    std::filesystem::create_directory(dir / "vdir");
    std::filesystem::create_symlink("victim", dir / "link");
    auto nul = [](std::string_view head) { return std::string(head) + std::string(1, '\0') + ".txt"; };
    std::vector<NulPathCase> cases = {
        {"remove", Writer(kRemove).u32(1).str(nul("victim")).finish()},
        {"rmdir", Writer(kRmdir).u32(2).str(nul("vdir")).finish()},
        {"mkdir", Writer(kMkdir).u32(3).str(nul("made")).attrs({}).finish()},
        {"open to create", Writer(kOpen).u32(4).str(nul("made")).u32(kOpenWrite | kOpenCreate).attrs({}).finish()},
        {"open to read", Writer(kOpen).u32(5).str(nul("victim")).u32(kOpenRead).attrs({}).finish()},
        {"opendir", Writer(kOpendir).u32(6).str(nul("vdir")).finish()},
        {"stat", Writer(kStat).u32(7).str(nul("victim")).finish()},
        {"lstat", Writer(kLstat).u32(8).str(nul("link")).finish()},
        {"realpath", Writer(kRealpath).u32(9).str(nul("victim")).finish()},
        {"readlink", Writer(19).u32(10).str(nul("link")).finish()},
        {"rename from", Writer(kRename).u32(11).str(nul("victim")).str("moved").finish()},
        {"rename to", Writer(kRename).u32(12).str("victim").str(nul("moved")).finish()},
    };
    MeshSftpHandler h(dir.path().string());
    for (const auto& c : cases) {
        auto r = ask(h, c.packet);
        EXPECT_EQ(r.type, kStatus) << c.name;
        EXPECT_EQ(r.code, kFailure) << c.name;
    }
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "vdir"));
    EXPECT_FALSE(std::filesystem::exists(dir / "made"));
    EXPECT_FALSE(std::filesystem::exists(dir / "moved"));
    // The same requests without the NUL still work.
    EXPECT_EQ(ask(h, Writer(kStat).u32(13).str("victim").finish()).type, kAttrs);
    EXPECT_EQ(ask(h, Writer(kRename).u32(14).str("victim").str("moved").finish()).code, kOk);
    EXPECT_EQ(read_file(dir / "moved"), "keep");
}

TEST(MeshSftpHandler, PathsResolveAgainstTheHomeAndLongNamesHaveTheFixedForm) {
    MeshSftpHandler h("/home/ann");
    EXPECT_EQ(h.resolve_path(""), "/home/ann");
    EXPECT_EQ(h.resolve_path("."), "/home/ann");
    EXPECT_EQ(h.resolve_path("~"), "/home/ann");
    EXPECT_EQ(h.resolve_path("~/docs"), "/home/ann/docs");
    EXPECT_EQ(h.resolve_path("docs/a.txt"), "/home/ann/docs/a.txt");
    EXPECT_EQ(h.resolve_path("/tmp/x"), "/tmp/x");
    Attrs a;
    a.size = 512;
    a.uid = 0;
    a.gid = 0;
    a.permissions = 0100777;
    a.mtime = 1741356300;  // 2025-03-07 14:05 UTC
    EXPECT_EQ(mesh_ssh::long_name("notes.txt", a), "-rwxrwxrwx 0 0 0 512 Mar 07 2025 14:05 notes.txt");
    EXPECT_EQ(mesh_ssh::long_name("x", {}), "---------- 0 0 0 0 Jan 01 1970 00:00 x");
}

}  // namespace
}  // namespace orv::testing
