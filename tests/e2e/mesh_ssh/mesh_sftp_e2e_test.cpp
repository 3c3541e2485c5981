// The mesh SFTP service against OpenSSH's sftp and scp.
#include <cstdlib>

#include "mesh_ssh_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

class MeshSftp : public MeshSshFixture {
protected:
    ProcessResult sftp_batch(const std::string& batch) {
        write_file(dir / "batch", batch);
        ProcessOptions o;
        auto args = ssh_args({});
        // sftp takes the port with -P and the user in the destination.
        std::vector<std::string> a{"-F", "/dev/null", "-P", std::to_string(port), "-b", (dir / "batch").string()};
        for (std::size_t i = 4; i + 1 < args.size(); i += 2)
            if (args[i] == "-o") a.insert(a.end(), {args[i], args[i + 1]});
        a.insert(a.end(), {"-i", client.private_path.string(), "mesh@127.0.0.1"});
        o.args = a;
        o.env = {{"HOME", (dir / "home").string()}};
        o.timeout = 60s;
        return run_process("/usr/bin/sftp", o);
    }
};

TEST_F(MeshSftp, UploadListRenameDownloadAndRemoveAFileInTheHome) {
    auto home = dir / "served";
    std::filesystem::create_directories(home);
    EnvGuard env;
    env.set("HOME", home.string());
    LogCapture logs(log::Level::Info);
    auto content = random_bytes(1024 * 1024 + 17, 3);
    write_file(dir / "up.bin", content);
    write_file(home / "old.txt", "old");
    auto r = sftp_batch("pwd\nmkdir d\nput " + (dir / "up.bin").string() +
                        " d/new.bin\nls -l d\n"
                        "rename d/new.bin old.txt\nget old.txt " +
                        (dir / "down.bin").string() +
                        "\n"
                        "-put -p " +
                        (dir / "up.bin").string() + " kept.bin\nrm old.txt\nrmdir d\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Remote working directory: " + home.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-rwxrwxrwx 0 0 0 1048593 "), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir / "down.bin") == content);
    EXPECT_TRUE(read_file(home / "kept.bin") == content);  // the refused attributes left the data whole
    EXPECT_FALSE(std::filesystem::exists(home / "old.txt"));
    EXPECT_FALSE(std::filesystem::exists(home / "d"));
    EXPECT_TRUE(logs.contains("[MeshSFTP] init client_version:3"));
    EXPECT_TRUE(logs.contains("[MeshSFTP] new_handler root:" + home.string()));
}

// The SHA-256 of a file as `sha256sum` reports it.
std::string file_digest(const std::filesystem::path& file) {
    ProcessOptions o;
    o.args = {file.string()};
    o.timeout = 120s;
    auto r = run_process("/usr/bin/sha256sum", o);
    return r.exit_code == 0 ? r.out.substr(0, r.out.find(' ')) : "sha256sum failed: " + r.err;
}

TEST_F(MeshSftp, ALargeFileRoundTripsByteForByte) {
    // Many windows and many requests in flight each way: pipelined READs and WRITEs at every offset.
    auto home = dir / "served";
    std::filesystem::create_directories(home);
    EnvGuard env;
    env.set("HOME", home.string());
    write_file(dir / "big.bin", random_bytes(64u << 20, 11));
    auto r =
        sftp_batch("put " + (dir / "big.bin").string() + " big.bin\nget big.bin " + (dir / "back.bin").string() + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto sent = file_digest(dir / "big.bin");
    EXPECT_EQ(file_digest(home / "big.bin"), sent);
    EXPECT_EQ(file_digest(dir / "back.bin"), sent);
    EXPECT_EQ(std::filesystem::file_size(dir / "back.bin"), 64u << 20);
}

TEST_F(MeshSftp, ScpCopiesBothWaysAndAMissingFileIsAnError) {
    auto home = dir / "served";
    std::filesystem::create_directories(home);
    EnvGuard env;
    env.set("HOME", home.string());
    auto content = random_bytes(300000, 9);
    write_file(dir / "a.bin", content);
    auto scp = [&](std::vector<std::string> paths) {
        ProcessOptions o;
        o.args = {"-F", "/dev/null",
                  "-P", std::to_string(port),
                  "-i", client.private_path.string(),
                  "-o", "IdentitiesOnly=yes",
                  "-o", "BatchMode=yes",
                  "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                  "-o", "StrictHostKeyChecking=yes"};
        o.args.insert(o.args.end(), paths.begin(), paths.end());
        o.env = {{"HOME", (dir / "home").string()}};
        return run_process("/usr/bin/scp", o);
    };
    // scp sets the mode after an upload; attribute changes are refused, the data stays whole.
    auto up = scp({(dir / "a.bin").string(), "mesh@127.0.0.1:b.bin"});
    EXPECT_NE(up.err.find("remote fsetstat: Operation unsupported"), std::string::npos) << up.err;
    EXPECT_TRUE(read_file(home / "b.bin") == content);
    auto down = scp({"mesh@127.0.0.1:b.bin", (dir / "c.bin").string()});
    EXPECT_EQ(down.exit_code, 0) << down.err;
    EXPECT_TRUE(read_file(dir / "c.bin") == content);
    auto missing = scp({"mesh@127.0.0.1:nope.bin", (dir / "d.bin").string()});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
}

TEST_F(MeshSftp, AnUploadToAFullDiskFailsAndNeverReportsSuccess) {
    auto home = dir / "small";
    std::filesystem::create_directories(home);
    auto mounted = run_process("/bin/mount", {.args = {"-t", "tmpfs", "-o", "size=1m", "tmpfs", home.string()}});
    if (mounted.exit_code != 0) GTEST_SKIP() << "no tmpfs here: " << mounted.err;
    EnvGuard env;
    env.set("HOME", home.string());
    write_file(dir / "two.bin", random_bytes(2 * 1024 * 1024, 5));
    auto r = sftp_batch("put " + (dir / "two.bin").string() + " two.bin\n");
    run_process("/bin/umount", {.args = {home.string()}});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Failure"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orv::testing
