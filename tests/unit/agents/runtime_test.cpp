// Unpacking the shipped agent runtime: once per version, and never a link, a way out of the folder or a
// permission bit beyond 0755.
#include <thread>

#include "agents_fixture.hpp"

namespace orv::testing {
namespace {

namespace rtm = opencode_runtime;

// Builds bundled-resources.tar.gz in the resource folder with Python's tarfile, hostile entries included.
constexpr const char* kMakeTarball = R"PY(
import io, sys, tarfile
out, version = sys.argv[1], sys.argv[2]
t = tarfile.open(out, 'w:gz')
def add(name, data=b'', mode=0o644, kind=tarfile.REGTYPE, link=''):
    i = tarfile.TarInfo(name); i.mode = mode; i.type = kind; i.linkname = link; i.size = len(data)
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
add('bundled-resources', kind=tarfile.DIRTYPE, mode=0o777)
if version != '-':
    add('bundled-resources/package.json', ('{"name":"r","version":"%s"}' % version).encode())
add('bundled-resources/node_modules/@orvantix/orvcode-linux-x64/bin/orvcode', b'#!/bin/sh\necho agent\n', 0o4777)
add('bundled-resources/bin/ovx', b'#!/bin/sh\n', 0o777)
add('bundled-resources/evil-link', kind=tarfile.SYMTYPE, link='/etc')
add('bundled-resources/evil-hard', kind=tarfile.LNKTYPE, link='/etc/passwd')
add('bundled-resources/../../escape.txt', b'out')
add('/absolute-escape.txt', b'out')
t.close()
)PY";

class Runtime : public AgentsApp {
protected:
    void make_tarball(const std::string& version) {
        ProcessOptions o;
        o.args = {"python3", "-c", kMakeTarball, (dir_.path() / "resources" / "bundled-resources.tar.gz").string(),
                  version};
        auto r = run_process("/usr/bin/env", o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    std::filesystem::path root() const { return app_data() / "bundled-resources"; }
};

TEST_F(Runtime, UnpacksOncePerVersionWithoutLinksEscapesOrSpecialBits) {
    make_tarball("1.2.3");
    LogCapture logs;
    auto first = rtm::extract();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->orvcode_bin, root() / "node_modules/@orvantix/orvcode-linux-x64/bin/orvcode");
    ASSERT_TRUE(first->ovx_bin);
    EXPECT_EQ(read_file(root() / ".version"), "1.2.3");
    EXPECT_TRUE(logs.contains("extraction required on_disk:None shipped:Some(\"1.2.3\")"));
    EXPECT_EQ(mode_of(first->orvcode_bin), 0755u);
    EXPECT_EQ(mode_of(*first->ovx_bin), 0755u);
    EXPECT_EQ(mode_of(root()), 0755u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root() / "evil-link")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root() / "evil-hard")));
    EXPECT_FALSE(std::filesystem::exists(app_data().parent_path() / "escape.txt"));

    write_file(root() / "user-file", "x");
    write_file(root() / ".version", "1.2.3 \n");
    auto again = rtm::extract();
    ASSERT_TRUE(again);
    EXPECT_TRUE(logs.contains("reusing extracted runtime version:Some(\"1.2.3\")"));
    EXPECT_TRUE(std::filesystem::exists(root() / "user-file"));

    make_tarball("1.2.4");
    ASSERT_TRUE(rtm::extract());
    EXPECT_FALSE(std::filesystem::exists(root() / "user-file"));
    EXPECT_EQ(read_file(root() / ".version"), "1.2.4");

    std::filesystem::remove(root() / "node_modules/@orvantix/orvcode-linux-x64/bin/orvcode");
    EXPECT_EQ(rtm::extract().error().display(),
              "bundled-resources extracted but orvcode binary missing for linux-x86_64");
}

TEST_F(Runtime, ConcurrentCallsSerialiseTheUnpackingAndAllFindTheRuntime) {
    make_tarball("2.0.0");
    LogCapture logs;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (rtm::extract()) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(logs.count("extraction required"), 1u);
    EXPECT_EQ(read_file(root() / ".version"), "2.0.0");
}

TEST_F(Runtime, AnArchiveWithoutAVersionUnpacksEveryTimeAndKeepsNoStamp) {
    make_tarball("-");
    std::filesystem::create_directories(root());
    write_file(root() / ".version", "old");
    LogCapture logs;
    ASSERT_TRUE(rtm::extract());
    EXPECT_FALSE(std::filesystem::exists(root() / ".version"));
    ASSERT_TRUE(rtm::extract());
    EXPECT_EQ(logs.count("skipping .version stamp because tarball version could not be peeked"), 2u);
    std::filesystem::remove(dir_.path() / "resources" / "bundled-resources.tar.gz");
    EXPECT_EQ(rtm::extract().error().display(), "bundled-resources tarball not found at " +
                                                    (dir_.path() / "resources" / "bundled-resources.tar.gz").string());
}

}  // namespace
}  // namespace orv::testing
