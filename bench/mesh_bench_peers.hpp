// The two servers the mesh benchmarks compare: OpenSSH's sshd (as root, logging in the test account) and the
// mesh SSH server in this process, both taking one client key, with a sparse payload file of the given size.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/mesh_ssh/host_key.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

struct BenchTarget {
    std::uint16_t port = 0;
    std::string user;
    std::string key;
    std::string known_hosts;
};

// The client options both benchmarks give OpenSSH's tools (the port flag differs: -p for ssh, -P for sftp).
inline std::vector<std::string> client_options(const BenchTarget& t, const std::string& port_flag) {
    return {"-F",      "/dev/null",
            port_flag, std::to_string(t.port),
            "-i",      t.key,
            "-o",      "IdentitiesOnly=yes",
            "-o",      "IdentityAgent=none",
            "-o",      "BatchMode=yes",
            "-o",      "UserKnownHostsFile=" + t.known_hosts,
            "-o",      "StrictHostKeyChecking=yes",
            "-o",      "Ciphers=chacha20-poly1305@openssh.com"};
}

class MeshBenchPeers {
public:
    // Why the servers could not start, or none. The benchmarks measure the transfer; the mesh server runs
    // without its rejection delay here, which a login with the right key does not wait for anyway.
    std::optional<std::string> start(std::uint64_t payload_mib, mesh_ssh::MeshSshSettings settings = no_delay()) {
        if (auto why = SshdServer::unavailable()) return "sshd unavailable: " + *why;
        std::filesystem::create_directories(dir / "home");
        ::chmod(dir.path().c_str(), 0777);
        payload = (dir / "payload").string();
        // Sparse: the disk does not limit reading it.
        int fd = ::open(payload.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(payload_mib << 20)) != 0) return "payload file";
        // Read once before any round: the first reading of a sparse file fills the page cache with its zero
        // pages, which costs more than a whole transfer (seconds a GiB), and would fall on whichever server
        // goes first.
        std::vector<char> block(1 << 20);
        while (::read(fd, block.data(), block.size()) > 0) {}
        ::close(fd);
        client = make_key_pair(dir.path(), "client", "ed25519");
        if (auto err = sshd.start()) return "sshd: " + *err;
        sshd.set_authorized_keys({client.public_line});
        write_file(dir / "kh_sshd", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");
        auto host = mesh_ssh::generate_private_key(mesh_ssh::KeyAlgorithm::Ed25519);
        if (!host) return host.error();
        mesh = std::make_unique<mesh_ssh::MeshSshServer>(settings);
        mesh_ssh::MeshSshServerConfig config;
        config.host_key = host->private_text;
        auto bound = mesh->start(config);
        if (!bound) return bound.error().text();
        mesh->set_authorized_pubkeys({client.public_line});
        write_file(dir / "kh_mesh", "[127.0.0.1]:" + std::to_string(bound->port) + " " + host->public_line + "\n");
        to_sshd = {sshd.port(), sshd.user().name, client.private_path.string(), (dir / "kh_sshd").string()};
        to_mesh = {bound->port, "mesh", client.private_path.string(), (dir / "kh_mesh").string()};
        return std::nullopt;
    }

    static mesh_ssh::MeshSshSettings no_delay() {
        mesh_ssh::MeshSshSettings s;
        s.rejection_delay = std::chrono::milliseconds(0);
        return s;
    }

    std::string home() const { return (dir / "home").string(); }

    TempDir dir;
    std::string payload;
    TestKeyPair client;
    SshdServer sshd;
    std::unique_ptr<mesh_ssh::MeshSshServer> mesh;
    BenchTarget to_sshd, to_mesh;
};

}  // namespace orv::testing
