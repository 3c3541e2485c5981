#include <gtest/gtest.h>

#include "services/known_hosts/known_hosts_records.hpp"

namespace orv {
namespace {

const HostKeyRecord kOld{"ssh-ed25519", "SHA256:PuZ4gcKNXQyl/ECcHI/SEssmnmOxbk/0FwrJ0ijbYbM", 1700000000000};
const HostKeyRecord kNew{"ecdsa-sha2-nistp384", "SHA256:Msldq+ImyOhX7dO2t5DsjDBiBic1eSt0mGKBz8KL5eY", 1700000001234};

TEST(HostKeyRecords, WriteCompactInFieldOrder) {
    EXPECT_EQ(
        kOld.to_json(),
        R"({"alg":"ssh-ed25519","fingerprint":"SHA256:PuZ4gcKNXQyl/ECcHI/SEssmnmOxbk/0FwrJ0ijbYbM","first_seen_ms":1700000000000})");
    HostKeyChange plain{"h\"1", 22, std::nullopt, kOld, kNew};
    EXPECT_EQ(plain.to_json(),
              R"({"host":"h\"1","port":22,"expected":)" + kOld.to_json() + R"(,"offered":)" + kNew.to_json() + "}");
    HostKeyChange vm{"10.0.0.1", 2222, std::string("vm:\"abc"), kOld, kNew};
    EXPECT_EQ(vm.to_json(), R"({"host":"10.0.0.1","port":2222,"host_key_identity":"vm:\"abc","expected":)" +
                                kOld.to_json() + R"(,"offered":)" + kNew.to_json() + "}");
    // Round trip, both forms.
    EXPECT_EQ(HostKeyChange::parse(plain.to_json()).value(), plain);
    EXPECT_EQ(HostKeyChange::parse(vm.to_json()).value(), vm);
}

TEST(HostKeyRecords, ReadAcceptsOrderUnknownKeysNullIdentityAndArrays) {
    auto r = HostKeyRecord::parse(R"({"first_seen_ms":-5,"extra":[1],"fingerprint":"SHA256:x","alg":"a"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (HostKeyRecord{"a", "SHA256:x", -5}));
    auto arr = HostKeyRecord::parse(R"(["a","SHA256:x",7])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->first_seen_ms, 7);
    auto c = HostKeyChange::parse(
        R"({"host":"h","port":1,"host_key_identity":null,"expected":["a","f",1],"offered":{"alg":"b","fingerprint":"g","first_seen_ms":2}})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->host_key_identity);
    EXPECT_EQ(c->offered.alg, "b");
    auto ca = HostKeyChange::parse(R"(["h",1,"vm:\"x",["a","f",1],["b","g",2]])");
    ASSERT_TRUE(ca) << ca.error();
    EXPECT_EQ(ca->host_key_identity, "vm:\"x");
}

TEST(HostKeyRecords, ReadRefusesBadRecords) {
    struct Case {
        const char* text;
        const char* needle;
    };
    const Case cases[] = {
        {R"({"alg":"a","alg":"b","fingerprint":"f","first_seen_ms":1})", "duplicate field `alg`"},
        {R"({"alg":"a","fingerprint":"f"})", "missing field `first_seen_ms`"},
        {R"({"alg":"a","fingerprint":"f","first_seen_ms":1.5})", "invalid type"},
        {R"({"alg":"a","fingerprint":"f","first_seen_ms":9223372036854775808})", "invalid value"},
        {R"(["a","f"])", "invalid length"},
    };
    for (const auto& c : cases) {
        auto r = HostKeyRecord::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " -> " << r.error();
    }
    auto port = HostKeyChange::parse(R"({"host":"h","port":65536,"expected":["a","f",1],"offered":["a","f",1]})");
    ASSERT_FALSE(port);
    EXPECT_NE(port.error().find("invalid value"), std::string::npos) << port.error();
    auto missing = HostKeyChange::parse(R"({"host":"h","port":1,"offered":["a","f",1]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `expected`"), std::string::npos) << missing.error();
}

TEST(HostKeyRecords, StoreKey) {
    EXPECT_EQ(known_host_store_key("192.0.2.10", 22, std::nullopt), "192.0.2.10:22");
    EXPECT_EQ(known_host_store_key("::1", 2222, std::nullopt), "::1:2222");
    EXPECT_NE(known_host_store_key("Host", 22, std::nullopt), known_host_store_key("host", 22, std::nullopt));
    EXPECT_EQ(known_host_store_key("1.2.3.4", 22, std::string("vm:\"m1")), "vm:\"m1");
}

TEST(KnownHostsFile, SortedCompactLastDuplicateWinsUnknownKeysDropped) {
    auto store = parse_known_hosts(
        " {\n \"b:22\" : {\"alg\":\"x\",\"fingerprint\":\"f1\",\"first_seen_ms\":1,\"note\":true},"
        "\"B:22\":[\"y\",\"f2\",2], \"b:22\":{\"alg\":\"z\",\"fingerprint\":\"f3\",\"first_seen_ms\":3}} \n");
    ASSERT_TRUE(store) << store.error();
    ASSERT_EQ(store->size(), 2u);
    EXPECT_EQ(
        serialize_known_hosts(*store),
        R"({"B:22":{"alg":"y","fingerprint":"f2","first_seen_ms":2},"b:22":{"alg":"z","fingerprint":"f3","first_seen_ms":3}})");
    EXPECT_EQ(serialize_known_hosts({}), "{}");
}

TEST(KnownHostsFile, RefusesWhatIsNotAStore) {
    for (const char* text : {"", "[]", "{\"a:1\":", "{} x", "{\"a:1\":{\"alg\":\"x\"}}", "{\"a:1\":5}"}) {
        auto r = parse_known_hosts(text);
        EXPECT_FALSE(r) << "accepted: " << text;
    }
}

}  // namespace
}  // namespace orv
