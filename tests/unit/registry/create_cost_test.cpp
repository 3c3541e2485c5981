// What one host create costs as the registry grows: the create reads no stored host but its own, and its push
// reads of the service's answers no more than it needs, so that the last creates of a long run take as long as
// the first.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "services/auth/auth_service.hpp"
#include "support/dev_service.hpp"
#include "support/log_capture.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {
namespace {

json::Value host_arg(const std::string& id) {
    return json::Value{{"id", id},
                       {"label", "web"},
                       {"address", "10.0.0.1"},
                       {"port", 22},
                       {"createdAt", 100},
                       {"updatedAt", 200},
                       {"sshConfig", json::Value{{"port", 22}, {"username", "root"}}}};
}

class HostCreateReads : public RegistryApp {};

// A stored row that no read can map is logged each time a read meets it: edits of other hosts never do.
TEST_F(HostCreateReads, EditsOfOneHostReadNoOtherRow) {
    ASSERT_TRUE(call("hosts_create", {{"host", host_arg("h1")}}).has_value());
    pushes_done();
    exec_sql(db(), "UPDATE hosts SET port='twenty-two' WHERE id='h1'");
    LogCapture logs;
    ASSERT_TRUE(call("hosts_create", {{"host", host_arg("h2")}}).has_value());
    auto edited = host_arg("h2");
    edited["label"] = "web-2";
    ASSERT_TRUE(call("hosts_update", {{"id", "h2"}, {"host", edited}}).has_value());
    ASSERT_TRUE(call("hosts_delete", {{"id", "h2"}}).has_value());
    pushes_done();
    EXPECT_EQ(logs.count("skipped unreadable host row"), 0u);
    EXPECT_EQ(sql("SELECT label || ':' || sync_status FROM hosts WHERE id='h2'"), "web-2:2");
    // The list still meets the row, and says so.
    ASSERT_TRUE(call("hosts_get_all").has_value());
    EXPECT_TRUE(logs.contains("WARN [DB] skipped unreadable host row"));
}

// An update reconciles its command bodies with the stored row of its own id that the host list shows (not one
// pending delete or held back with its delete): a locked body the window shows as a placeholder keeps its sealed
// text, and with no such row the placeholder is refused.
TEST_F(HostCreateReads, UpdateReconcilesWithItsOwnListedRow) {
    const auto sealed = seal(v2_key(7), "top", "hosts", "h1", startup_path());
    struct Case {
        int sync_status;
        bool listed;
    };
    for (const auto& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false}}) {
        SCOPED_TRACE(c.sync_status);
        exec_sql(db(), "DELETE FROM hosts");
        auto stored = make_host("h1");
        stored.startup_command = sealed;
        ASSERT_TRUE(db().insert_host(stored).has_value());
        ASSERT_TRUE(db().insert_host(make_host("h2")).has_value());
        exec_sql(db(), fmt::format("UPDATE hosts SET sync_status={} WHERE id='h1'", c.sync_status));
        auto shown = host_arg("h1");
        shown["label"] = "renamed";
        shown["startupCommand"] = "vault:unavailable";
        auto updated = call("hosts_update", {{"id", "h1"}, {"host", shown}});
        pushes_done();
        if (c.listed) {
            ASSERT_TRUE(updated.has_value()) << updated.error();
            EXPECT_EQ(sql("SELECT startup_command FROM hosts WHERE id='h1'"), sealed);
        } else {
            EXPECT_EQ(updated.error(), "COMMAND_BODY_UNAVAILABLE");
        }
    }
}

// 2,000 creates one after another: the last 200 within 1.5 times the first 200, signed out and signed in with
// each create's push going to the stand-in service (the push first asks the service for the account's vault
// generation, and that answer carries every host pushed before). The process's CPU time is what is compared (a
// create's wall time is mostly the commits' writes to disk, which the machine's other work sways); the wall
// times are printed beside it. Timed, so it runs alone.
class HostCreateCost : public RegistryApp {
protected:
    static constexpr int kCreates = 2000;

    void TearDown() override {
        RegistryApp::TearDown();
        if (service_) set_transport_overrides({});
    }

    // Signs the core in to the stand-in's default account, with a vault, so that every create is pushed.
    void sign_in_to_service() {
        service_.emplace(service_dir_);
        auto http = auth_service::build_http_client(std::chrono::seconds(30));
        ASSERT_TRUE(http.has_value()) << http.error();
        auto& s = *app_.state;
        s.sync = std::make_shared<SyncService>(service_->origin(), *http, s.db, s.vault, s.auth, "device");
        s.auth->set_session(service_->new_session(), std::nullopt);
        s.auth->set_tarsel_id(kAccount);
        auto vault = s.vault->create("correct horse battery staple", 15);
        ASSERT_TRUE(vault.has_value()) << vault.error();
    }

    // Creates the hosts one by one and compares what the first and the last 200 cost.
    void expect_flat_cost() {
        constexpr int kSpan = 200;
        using Clock = std::chrono::steady_clock;
        struct Span {
            std::chrono::nanoseconds cpu{};
            Clock::duration wall{};
        } first, last;
        for (int i = 0; i < kCreates; ++i) {
            const auto cpu = process_cpu();
            const auto wall = Clock::now();
            ASSERT_TRUE(call("hosts_create", {{"host", host_arg(fmt::format("host-{:05}", i))}}).has_value());
            // The push each create leaves behind counts with it.
            pushes_done();
            Span* span = i < kSpan ? &first : i >= kCreates - kSpan ? &last : nullptr;
            if (span == nullptr) continue;
            span->cpu += process_cpu() - cpu;
            span->wall += Clock::now() - wall;
        }
        const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::printf("first %d creates: %.1f ms CPU, %.1f ms wall; last %d: %.1f ms CPU, %.1f ms wall (%.2fx, %.2fx)\n",
                    kSpan, ms(first.cpu), ms(first.wall), kSpan, ms(last.cpu), ms(last.wall),
                    ms(last.cpu) / ms(first.cpu), ms(last.wall) / ms(first.wall));
        EXPECT_LE(ms(last.cpu), ms(first.cpu) * 1.5);
        EXPECT_EQ(sql("SELECT COUNT(*) FROM hosts"), std::to_string(kCreates));
    }

    static constexpr const char* kAccount = "acct-1001";
    TempDir service_dir_;
    std::optional<DevService> service_;

private:
    static std::chrono::nanoseconds process_cpu() {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
};

TEST_F(HostCreateCost, LastCreatesCostAsMuchAsTheFirst) { expect_flat_cost(); }

TEST_F(HostCreateCost, SignedInLastCreatesCostAsMuchAsTheFirst) {
    ASSERT_NO_FATAL_FAILURE(sign_in_to_service());
    expect_flat_cost();
    // Every create was pushed: the service holds each host and every local row has settled.
    EXPECT_EQ(service_->control_get(std::string("/state?account=") + kAccount)["records"]["hosts"].size(),
              static_cast<std::size_t>(kCreates));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM hosts WHERE sync_status=0"), std::to_string(kCreates));
}

}  // namespace
}  // namespace orv::testing
