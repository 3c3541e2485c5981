/*
 * Checks the service's tables of staged connections, live sessions and initial terminal sizes
 * without running an actor. The tests keep the receiving end of each command channel themselves,
 * so they can look at what an actor would have been sent, or close the channel to play one that is
 * gone. Live entries own command senders, which ties an entry's lifetime to the channel staying
 * open.
 */
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "services/ssh/ssh_service.hpp"
#include "support/log_capture.hpp"

namespace orv {
namespace {

SshConnectParams params(std::string host) {
    SshConnectParams p;
    p.host = std::move(host);
    p.username = "u";
    return p;
}

// Both ends of one session: the channel an actor would read from, and the entry to insert into the
// service. The entry holds a sender, so this object keeps the channel open as long as it keeps its
// session.
struct Actor {
    std::shared_ptr<SessionCommandChannel> channel;
    LiveSession session;
};

Actor live_session(std::string host) {
    auto [channel, sender] = make_session_commands(rt::executor());
    return Actor{channel, LiveSession{params(std::move(host)), sender, std::make_shared<ConnectionSlot>()}};
}

// What the actor would receive next, without waiting.
std::optional<SessionCommand> next_command(SessionCommandChannel& ch) {
    std::optional<SessionCommand> got;
    // The handler runs inside try_receive or not at all, so got is final when the call returns. It
    // stays empty both for an empty queue and for an error.
    ch.try_receive([&](boost::system::error_code ec, SessionCommand cmd) {
        if (!ec) got = std::move(cmd);
    });
    return got;
}

TEST(SshSessionTables, DisconnectUnknownAndStagedOnly) {
    auto ssh = std::make_shared<SshService>();
    ssh->insert_staged("s1", StagedConnection{params("h"), std::make_shared<ConnectionSlot>()});
    // A connection that is only staged has no actor to close, so it logs the same two lines as an
    // id that was never there.
    for (std::string id : {"nope", "s1"}) {
        testing::LogCapture logs;
        rt::block_on(ssh_client_disconnect(ssh, id));
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{"INFO [SSH] [" + id + "] disconnect",
                                            "DEBUG [SSH] [" + id + "] disconnect — session not found (already gone)"}));
    }
    // The staged entry is dropped all the same.
    EXPECT_FALSE(ssh->connect_params("s1"));
}

TEST(SshSessionTables, DisconnectSendsCloseAndToleratesAnEndedActor) {
    auto ssh = std::make_shared<SshService>();
    auto a = live_session("h");
    ssh->insert_live("t1", a.session);
    testing::LogCapture logs;
    rt::block_on(ssh_client_disconnect(ssh, "t1"));
    EXPECT_TRUE(logs.contains("[SSH] [t1] disconnect ok"));
    // The entry is gone as soon as the disconnect returns, before anyone has read the close
    // command.
    EXPECT_FALSE(ssh->has_live_session("t1"));
    auto cmd = next_command(*a.channel);
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(std::holds_alternative<SessionClose>(*cmd));

    auto b = live_session("h");
    ssh->insert_live("t2", b.session);
    // Now the close command cannot be delivered; the disconnect must still return and remove the
    // entry.
    b.channel->close();  // the actor is gone
    rt::block_on(ssh_client_disconnect(ssh, "t2"));
    EXPECT_FALSE(ssh->has_live_session("t2"));
}

TEST(SshSessionTables, LastSenderGoneClosesTheActorsChannel) {
    auto a = live_session("h");
    {
        SshService ssh;
        ssh.insert_live("t", a.session);
        // Gives up the test's own sender, so that the one in the table is the last. The channel
        // stays open until the service is destroyed with its table.
        a.session = LiveSession{};
        EXPECT_TRUE(a.channel->is_open());
    }
    EXPECT_FALSE(a.channel->is_open());
}

TEST(SshSessionTables, DisconnectAllEmptiesTablesAndLogsOnce) {
    SshService ssh;
    {
        // The inner scope ends this capture before the next one starts. With empty tables nothing
        // may be logged.
        testing::LogCapture logs;
        ssh.disconnect_all();
        EXPECT_TRUE(logs.lines().empty());
    }
    auto a = live_session("a");
    auto b = live_session("b");
    ssh.insert_live("l1", a.session);
    ssh.insert_live("l2", b.session);
    for (auto id : {"s1", "s2", "s3"})
        ssh.insert_staged(id, StagedConnection{params(id), std::make_shared<ConnectionSlot>()});
    // One size for a live id and one for an id that is only staged, because disconnect_all treats
    // them differently.
    ssh.set_initial_size("l1", 80, 24);
    ssh.set_initial_size("s1", 80, 24);
    testing::LogCapture logs;
    ssh.disconnect_all();
    EXPECT_EQ(logs.count("[SSH] [l1] disconnect_all"), 1u);
    EXPECT_EQ(logs.count("[SSH] [l2] disconnect_all"), 1u);
    // Live sessions are logged one by one, staged connections as a single line with their number.
    EXPECT_EQ(logs.count("[SSH] disconnect_all dropped staged:3"), 1u);
    EXPECT_EQ(ssh.connection_count(), 0u);
    for (auto id : {"l1", "l2", "s1", "s2", "s3"}) EXPECT_FALSE(ssh.connect_params(id)) << id;
    EXPECT_FALSE(ssh.initial_size_entry("l1").size);  // cleared for live ids
    EXPECT_TRUE(ssh.initial_size_entry("s1").size);   // staged-only ids keep theirs
    // Removing the entry is not enough: a command was also left for the actor to read.
    ASSERT_TRUE(next_command(*a.channel));
}

TEST(SshSessionTables, InitialSizeLastWinsAndAnEarlyNotifyIsKept) {
    SshService ssh;
    ssh.set_initial_size("t", 80, 24);
    ssh.set_initial_size("t", 120, 40);
    auto entry = ssh.initial_size_entry("t");
    EXPECT_EQ(entry.size, std::make_pair(std::uint16_t{120}, std::uint16_t{40}));
    // Two notifications while nobody waited leave one wake-up.
    auto notify = entry.notify;
    auto waited = rt::block_on(rt::with_timeout(std::chrono::milliseconds(200), notify->wait()));
    // Two results are nested: has_value tells that the wait ended before the timeout, the inner
    // value is what wait itself returned.
    ASSERT_TRUE(waited.has_value());
    EXPECT_TRUE(*waited);
    auto second = rt::block_on(rt::with_timeout(std::chrono::milliseconds(20), notify->wait()));
    // The first wait used up the single wake-up, so this one runs into its 20 ms timeout.
    EXPECT_FALSE(second.has_value());
    ssh.clear_initial_size("t");
    // Clearing an id that has no size is allowed and changes nothing for others.
    ssh.clear_initial_size("none");
    EXPECT_FALSE(ssh.initial_size_entry("t").size);
}

TEST(SshSessionTables, ConnectParamsPrefersLiveAndActorRemovesOnlyItsOwnEntry) {
    SshService ssh;
    ssh.insert_staged("t", StagedConnection{params("staged"), std::make_shared<ConnectionSlot>()});
    auto old = live_session("live-old");
    ssh.insert_live("t", old.session);
    // Both tables now hold "t", and the live entry hides the staged one without removing it.
    EXPECT_EQ(ssh.connect_params("t")->host, "live-old");
    auto fresh = live_session("live-new");
    ssh.insert_live("t", fresh.session);
    // The handle tells the two sessions under one id apart. An actor that was replaced gets false
    // here and leaves its successor's entry in place.
    EXPECT_FALSE(ssh.remove_live_if("t", old.session.handle));
    EXPECT_EQ(ssh.connect_params("t")->host, "live-new");
    EXPECT_TRUE(ssh.remove_live_if("t", fresh.session.handle));
    // With the live entry gone, the staged one shows again.
    EXPECT_EQ(ssh.connect_params("t")->host, "staged");
}

}  // namespace
}  // namespace orv
