// The stand-in's update channel as the tests feed it: a signing key made with Debian's minisign in a temp
// folder, install trees holding a small program that records its version and arguments when started, and
// their packages (.tar.gz) signed and published on the stand-in. Header only, like dev_service.hpp.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/dev_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class UpdateChannel {
public:
    // `work` holds the keys, the trees and the packages; the install folder starts with version 0.0.1.
    UpdateChannel(DevService& svc, const TempDir& work) : svc_(svc), work_(work.path()) {
        std::filesystem::create_directories(key_home());
        make_key("upd");
        write_program(install(), "0.0.1");
    }

    std::filesystem::path install() const { return work_ / "install"; }
    // Written by the program when it starts: its version and its arguments.
    std::filesystem::path marker() const { return work_ / "relaunched"; }

    void make_key(const std::string& name) {
        minisign(
            {"-G", "-W", "-f", "-p", (work_ / (name + ".pub")).string(), "-s", (work_ / (name + ".key")).string()});
    }
    // Base64 of the public key file, as the program's configuration holds it.
    std::string public_key(const std::string& name = "upd") const { return base64(read_file(work_ / (name + ".pub"))); }

    // The interpreter named in the program of the packages built from here on; one that does not exist makes a
    // program the relaunch cannot start.
    std::string interpreter = "/bin/sh";

    void write_program(const std::filesystem::path& tree, const std::string& version) const {
        std::filesystem::create_directories(tree);
        write_file(tree / "orvantix_terminal",
                   "#!" + interpreter + "\necho \"" + version + " $*\" > \"$UPDATE_TEST_MARKER\"\n");
        std::filesystem::permissions(tree / "orvantix_terminal", std::filesystem::perms::owner_all);
    }

    // A .tar.gz of an install tree: the program of that version (unless left out) and incompressible filler,
    // so that the download arrives in many pieces.
    std::string package(const std::string& version, bool with_program = true) {
        auto tree = work_ / ("tree-" + version + (with_program ? "" : "-empty"));
        if (with_program)
            write_program(tree, version);
        else
            std::filesystem::create_directories(tree);
        write_file(tree / "filler.bin", random_bytes(256 * 1024, 7));
        auto out = work_ / ("pkg-" + version + ".tar.gz");
        run("/bin/tar", {"-czf", out.string(), "-C", tree.string(), "."}, {});
        return read_file(out);
    }

    // Base64 of the package's minisign signature file.
    std::string sign(const std::string& bytes, const std::string& key = "upd") {
        auto file = work_ / "to-sign.tar.gz";
        write_file(file, bytes);
        auto sig = work_ / "to-sign.minisig";
        minisign({"-S", "-s", (work_ / (key + ".key")).string(), "-m", file.string(), "-x", sig.string(), "-t",
                  "test package"});
        return base64(read_file(sig));
    }

    // Builds, signs and serves `version`; `extra` adds channel switches (see the stand-in's POST /updates).
    std::string publish(const std::string& version, json::Value extra = json::Value::object(),
                        bool with_program = true) {
        auto bytes = package(version, with_program);
        json::Value body{{"version", version}, {"package", base64(bytes)}, {"signature", sign(bytes)}};
        body.update(extra);
        auto answer = svc_.control("/updates", body.dump());
        EXPECT_FALSE(answer.contains("error")) << answer;
        return bytes;
    }

    // The program's environment for this channel: the test key, the install folder, the marker, and with
    // `scheduled` a first check after 200 ms.
    InvokeDriver::Env env(bool scheduled, const std::string& key = "upd") const {
        auto e = svc_.env();
        e["ORVTERMINAL_TEST_UPDATER_PUBKEY"] = public_key(key);
        e["ORVTERMINAL_TEST_INSTALL_DIR"] = install().string();
        e["UPDATE_TEST_MARKER"] = marker().string();
        if (scheduled) e["ORVTERMINAL_TEST_UPDATE_SCHEDULE_MS"] = "200,600000";
        return e;
    }

private:
    std::filesystem::path key_home() const { return work_ / "mshome"; }

    void minisign(std::vector<std::string> args) {
        run("/usr/bin/minisign", std::move(args), {{"HOME", key_home().string()}});
    }

    static void run(const std::string& program, std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env) {
        ProcessOptions o;
        o.args = std::move(args);
        o.env = std::move(env);
        auto r = run_process(program, o);
        EXPECT_EQ(r.exit_code, 0) << program << ": " << r.err << r.out;
    }

    DevService& svc_;
    std::filesystem::path work_;
};

}  // namespace orv::testing
