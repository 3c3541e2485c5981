// The outbox scan waits for every shared hold of the enrolment lock (a cancellation being written) and then
// takes what was written; a scan of a missing folder is an empty list.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/runtime.hpp"
#include "services/mesh/enrollment_lock.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

using mesh_ssh::Cancellation;
namespace outbox = mesh_ssh::enrollment_outbox;

TEST(EnrollmentOutboxScan, WaitsForAWriterHoldingTheLockSharedAndThenSeesItsCancellation) {
    testing::TempDir dir;
    const auto folder = dir.path() / "mesh-cancellations";
    auto writer = rt::block_on(mesh_service::enrollment_lock().read());
    // A second writer may hold it at the same time.
    auto second = rt::block_on(mesh_service::enrollment_lock().read());
    ASSERT_TRUE(writer && second);

    std::atomic<bool> scanned{false};
    auto scan = std::async(std::launch::async, [&] {
        auto r = rt::block_on(outbox::run_blocking(folder, "https://default.example"));
        scanned = true;
        return r;
    });
    {
        auto queued = outbox::enqueue(folder, Cancellation{std::string(40, 'c'), "acct", "sig", "https://o"});
        ASSERT_TRUE(queued) << queued.error();
    }  // the writer's file lock goes with its handle
    EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(scanned);
    second = {};
    EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    writer = {};
    auto taken = scan.get();
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ((*taken)[0].cancellation().origin, "https://o");

    auto empty = rt::block_on(outbox::run_blocking(dir.path() / "missing", "https://default.example"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orv
