// Logins that come and go give back what they took: descriptors, threads and memory.
#include <unistd.h>

#include "mesh_ssh_fixture.hpp"
#include "support/process_resources.hpp"

namespace orv::testing {
namespace {

class MeshSshCycle : public MeshSshFixture {};

TEST_F(MeshSshCycle, TwoHundredLoginsReturnDescriptorsThreadsAndMemoryToTheirBaseline) {
    auto settings = quick_settings();
    settings.rejection_delay = 0ms;
    start_server(settings);
    auto login = [this](int i) {
        auto r = ssh(i % 2 ? std::vector<std::string>{"-tt"} : std::vector<std::string>{}, "echo ok");
        EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    // Warm up: the first logins load what stays for the life of the process.
    for (int i = 0; i < 10; ++i) login(i);
    ASSERT_TRUE(server->wait_connections_ended(10s));
    auto fds = open_fd_count(::getpid());
    auto threads = thread_count(::getpid());
    auto rss = resident_kib(::getpid());
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> batch;
        for (int i = 0; i < 4; ++i) batch.emplace_back(login, i);
        for (auto& t : batch) t.join();
    }
    ASSERT_TRUE(server->wait_connections_ended(10s));
    EXPECT_EQ(server->connection_count(), 0u);
    EXPECT_EQ(open_fd_count(::getpid()), fds);
    EXPECT_EQ(thread_count(::getpid()), threads);
    EXPECT_LT(resident_kib(::getpid()), rss + 8 * 1024) << "from " << rss << " KiB";
}

}  // namespace
}  // namespace orv::testing
