// Logins that come and go give back what they took: descriptors, threads and memory.
#include <unistd.h>

#include "mesh_ssh_fixture.hpp"
#include "support/answers.hpp"
#include "support/process_resources.hpp"

namespace orv::testing {
namespace {

class MeshSshCycle : public MeshSshFixture {};

TEST_F(MeshSshCycle, TwoHundredLoginsReturnDescriptorsThreadsAndMemoryToTheirBaseline) {
    auto settings = quick_settings();
    settings.rejection_delay = 0ms;
    start_server(settings);
    const auto idle_threads = thread_count(::getpid());
    // A connection's thread says it is done just before it leaves the process: counts settle a moment later.
    auto threads_settled = [](std::size_t want) {
        return eventually([want] { return thread_count(::getpid()) == want; }, 5s);
    };
    auto login = [this](int i) {
        auto r = ssh(i % 2 ? std::vector<std::string>{"-tt"} : std::vector<std::string>{}, "echo ok");
        EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    // Warm up: the first logins load what stays for the life of the process.
    for (int i = 0; i < 10; ++i) login(i);
    ASSERT_TRUE(server->wait_connections_ended(10s));
    threads_settled(idle_threads);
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
    EXPECT_TRUE(threads_settled(threads)) << thread_count(::getpid()) << " threads, from " << threads;
    EXPECT_LT(resident_kib(::getpid()), rss + 8 * 1024) << "from " << rss << " KiB";
}

}  // namespace
}  // namespace orv::testing
