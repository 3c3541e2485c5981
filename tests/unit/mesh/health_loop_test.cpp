// One pass of the health loop over a real database: the account's mesh hosts become the SSH server's
// authorized keys and their mirror, the local opt-out keeps platform keys out, another account's hosts and a
// row being deleted give no key, and a signed-out pass empties the list.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_health_loop.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "services/store/database.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "support/mesh_host_record.hpp"
#include "support/temp_dir.hpp"

namespace orv::mesh_service {
namespace {

WireHost mesh_host(const std::string& id, const std::string& owner, const std::string& key,
                   const std::string& type = "orvantix-mesh") {
    return testing::mesh_host_record(id, owner, key, type);
}

TEST(MeshHealthLoop, APassTakesTheAccountsMeshKeysWritesTheirMirrorAndHonoursTheOptOut) {
    testing::TempDir dir;
    auto paths = std::make_shared<Paths>(dir.path());
    paths->set_user("acct", "acct");
    auto db = init_open((dir.path() / "data.db").string()).value();
    auto mesh = std::make_shared<MeshService>(paths, nullptr, db);
    const auto folder = mesh_state_dir(*paths);
    const auto self_id = mesh_ssh::identity::load_or_create_host_id(folder).value();
    ASSERT_TRUE(db->upsert_synced_host(mesh_host(self_id, "acct", "ssh-ed25519 SELF self")));
    ASSERT_TRUE(db->upsert_synced_host(mesh_host("peer", "acct", "ssh-ed25519 PEER peer")));
    ASSERT_TRUE(db->upsert_synced_host(mesh_host("other", "acct-2", "ssh-ed25519 OTHER other")));
    ASSERT_TRUE(db->upsert_synced_host(mesh_host("platform", "acct", "ssh-ed25519 PLAT p", "orvantix-platform")));

    HealthLoopState state;
    state.host_id = self_id;
    ASSERT_TRUE(mesh_ssh::identity::write_platform_opt_out(folder, false));
    rt::block_on(health_pass(mesh, state));
    auto keys = mesh->ssh_server()->authorized_pubkeys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"ssh-ed25519 PEER peer", "ssh-ed25519 PLAT p", "ssh-ed25519 SELF self"}));
    auto mirror = mesh_ssh::identity::read_authorized_pubkeys_mirror(folder, "acct");
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->size(), 3u);
    EXPECT_FALSE(state.serving_from_fallback);

    // Opted out: the platform's key goes; the peer being deleted goes too.
    ASSERT_TRUE(mesh_ssh::identity::write_platform_opt_out(folder, true));
    ASSERT_TRUE(db->soft_delete_host("peer"));
    rt::block_on(health_pass(mesh, state));
    EXPECT_EQ(mesh->ssh_server()->authorized_pubkeys(), std::vector<std::string>{"ssh-ed25519 SELF self"});

    paths->clear_user();
    rt::block_on(health_pass(mesh, state));
    EXPECT_TRUE(mesh->ssh_server()->authorized_pubkeys().empty());
}

}  // namespace
}  // namespace orv::mesh_service
