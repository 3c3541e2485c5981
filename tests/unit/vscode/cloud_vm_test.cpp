// The cloud machines' replies as the program reads them (list, rename, key registration), the request
// bodies, the machines' host-key identities, the device key's label and the device key itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "services/vscode/cloud_vm_service.hpp"
#include "support/temp_dir.hpp"

using namespace orv::cloud_vm_service;
using orv::json::Value;

namespace {

CloudVmList list_of(const std::string& body) {
    return read_vm_list(body, orv::json::parse_strict(body, 128, orv::json::DuplicateKeys::LastWins).value());
}

Value parsed(const std::string& text) { return orv::json::parse_strict(text).value(); }

constexpr std::string_view kMachine = R"({"vm_name":"a","status":"running"})";

}  // namespace

TEST(CloudVmList, ReadsMachinesInOrderAndWritesEveryKeyInTheRecordsOrder) {
    auto list = list_of(
        R"({"status":"success","max_instances":2,"instances":[)"
        R"({"status":"running","vm_name":"b","vm_id":null,"public_ip":"203.0.113.5","extra":1},)"
        R"(["aws","i-1","a","Dev","eu","s","img","198.51.100.7","10.0.0.1","stopped","work","a.example","2024"]]})");
    ASSERT_EQ(list.instances.size(), 2u);
    EXPECT_EQ(list.instances[0].vm_name, "b");
    EXPECT_EQ(list.instances[1].provider, "aws");
    EXPECT_EQ(list.instances[1].status, "stopped");
    EXPECT_EQ(list.max_instances, 2);
    EXPECT_EQ(orv::json::compact(list.to_json()),
              R"({"instances":[{"provider":null,"vm_id":null,"vm_name":"b","display_name":null,"region":null,)"
              R"("size":null,"os_image":null,"public_ip":"203.0.113.5","private_ip":null,"status":"running",)"
              R"("ssh_username":null,"domain":null,"created_at":null},{"provider":"aws","vm_id":"i-1","vm_name":"a",)"
              R"("display_name":"Dev","region":"eu","size":"s","os_image":"img","public_ip":"198.51.100.7",)"
              R"("private_ip":"10.0.0.1","status":"stopped","ssh_username":"work","domain":"a.example",)"
              R"("created_at":"2024"}],"max_instances":2})");
}

TEST(CloudVmList, OneUnreadableMachineOrAnUnusableListGivesNoMachines) {
    const std::string good(kMachine);
    for (const std::string& instances : std::vector<std::string>{
             "[" + good + R"(,{"vm_name":"x"}])",                              // no status
             "[" + good + R"(,{"vm_name":"x","status":"running","size":2}])",  // a number for a text
             "[" + good + R"(,{"vm_name":"x","vm_name":"y","status":"s"}])",   // a repeated key
             R"([["p","i","n","d","r","s","o","1","2","running","u","d"]])",   // twelve values
             R"([["p","i","n","d","r","s","o","1","2","running","u","d","c","x"]])",
             R"({"vm_name":"a","status":"running"})",  // not an array
             R"("none")",
         }) {
        auto list = list_of(R"({"status":"success","max_instances":1,"instances":)" + instances + "}");
        EXPECT_TRUE(list.instances.empty()) << instances;
        EXPECT_EQ(list.max_instances, 1) << instances;
    }
    EXPECT_TRUE(list_of(R"({"status":"success"})").instances.empty());
    EXPECT_TRUE(list_of(R"([1,2])").instances.empty());
    EXPECT_EQ(list_of("[" + good + "]").max_instances, 0);
}

TEST(CloudVmList, TheQuotaIsASigned64BitIntegerOrZero) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"2", 2},
        {"-1", -1},
        {"2.5", 0},
        {"\"3\"", 0},
        {"18446744073709551615", 0},
        {"9223372036854775807", INT64_MAX},
        {"null", 0},
        {"3.0", 0},
        {"true", 0},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(list_of(R"({"max_instances":)" + text + "}").max_instances, want) << text;
}

TEST(CloudVmRename, TheNameInEffectOrTheReasonOfTheRefusal) {
    EXPECT_EQ(rename_outcome(parsed(R"({"status":"success"})"), "New"), "New");
    EXPECT_EQ(rename_outcome(parsed(R"({"status":"success","display_name":""})"), "New"), "");
    EXPECT_EQ(rename_outcome(parsed(R"({"status":"success","display_name":"Given"})"), "New"), "Given");
    EXPECT_EQ(rename_outcome(parsed(R"({"status":"success","display_name":5})"), "New"), "New");
    EXPECT_EQ(rename_outcome(parsed(R"({"status":"error","detail":"too long"})"), "New").error(), "too long");
    EXPECT_EQ(rename_outcome(parsed(R"({"status":"error","message":"m"})"), "New").error(), "unknown error");
    EXPECT_EQ(rename_outcome(parsed(R"({"status":"Success"})"), "New").error(), "unknown error");
    EXPECT_EQ(rename_body("vm-1", ""), R"({"display_name":"","vm_name":"vm-1"})");
}

TEST(CloudVmKeyRegistration, ReadsTheReplyOrItsReason) {
    auto r = parse_key_registration(parsed(R"({"status":"success","vm_name":"a","ssh_username":"",)"
                                           R"("public_ip":"203.0.113.5","fingerprint":"SHA256:x","result":7})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->vm_name, "a");
    EXPECT_EQ(r->ssh_username, "work");
    EXPECT_EQ(r->public_ip, "203.0.113.5");
    EXPECT_EQ(r->fingerprint, "SHA256:x");
    EXPECT_EQ(r->result, "");
    auto unnamed = parse_key_registration(parsed(R"({"status":"success","public_ip":"1.2.3.4","ssh_username":"ops"})"));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->vm_name, "");
    EXPECT_EQ(unnamed->ssh_username, "ops");

    const std::pair<std::string, std::string> refusals[] = {
        {R"({"status":"success","public_ip":""})", "SSH key registration returned no public_ip"},
        {R"({"status":"success"})", "SSH key registration returned no public_ip"},
        {R"({"status":"error","detail":"no such vm","message":"m"})", "SSH key registration failed: no such vm"},
        {R"({"status":"error","message":"m"})", "SSH key registration failed: m"},
        {R"({"status":"error","detail":5,"message":"m"})", "SSH key registration failed: unknown error"},
        {R"({"detail":null})", "SSH key registration failed: unknown error"},
        {R"([])", "SSH key registration failed: unknown error"},
    };
    for (const auto& [reply, want] : refusals) EXPECT_EQ(parse_key_registration(parsed(reply)).error(), want) << reply;
}

TEST(CloudVmKeyRegistration, TheBodyLeavesOutAMissingNameAndTheDetailOfAFailedReply) {
    EXPECT_EQ(register_body(std::nullopt, "OrvTerminal-h", "ssh-ed25519 AAAA c"),
              R"({"label":"OrvTerminal-h","public_key":"ssh-ed25519 AAAA c"})");
    EXPECT_EQ(register_body("vm", "l", "k"), R"({"label":"l","public_key":"k","vm_name":"vm"})");
    EXPECT_EQ(error_detail(R"({"detail":"VM is not running"})"), "VM is not running");
    for (const char* body : {R"({"detail":""})", R"({"detail":1})", R"(["detail"])", "not json", ""})
        EXPECT_EQ(error_detail(body), std::nullopt) << body;
}

TEST(CloudVmHostKeyIdentity, NameAloneOrNameAndTheDigestOfTheMachinesIdentity) {
    CloudVM m;
    m.vm_name = "abc";
    EXPECT_EQ(host_key_identity(m), R"(vm:"abc")");
    m.vm_id = "";
    m.created_at = "";
    m.provider = "aws";
    EXPECT_EQ(host_key_identity(m), R"(vm:"abc")");
    m.vm_id = "i-1";
    // SHA-256 of ["aws","i-1",null].
    EXPECT_EQ(host_key_identity(m), R"(vm:"abc"@9673cb724cd339532f2be9b765374299de87df2762da33e1799aa542363e3b42)");
    CloudVM other = m;
    other.provider.reset();
    other.vm_id.reset();
    other.created_at = "2024";
    EXPECT_NE(host_key_identity(other), host_key_identity(m));
    EXPECT_TRUE(host_key_identity(other).starts_with(R"(vm:"abc"@)"));
    CloudVM quoted;
    quoted.vm_name = "a\"b\\c\n\xc3\xa9";
    EXPECT_EQ(host_key_identity(quoted), "vm:\"a\\\"b\\\\c\\n\xc3\xa9\"");
}

TEST(CloudVmDeviceKey, TheLabelNamesTheHostAndFallsBackToThePlatform) {
    EXPECT_EQ(device_key_label_from(" build-01\t"), "OrvTerminal-build-01");
    EXPECT_EQ(device_key_label_from("   "), "OrvTerminal-linux");
    EXPECT_EQ(device_key_label_from(std::nullopt), "OrvTerminal-linux");
    EXPECT_EQ(device_key_label_from("\xff"), "OrvTerminal-linux");
    EXPECT_TRUE(device_key_label().starts_with("OrvTerminal-"));
}

TEST(CloudVmDeviceKey, IsMadeOnceAndKeptPrivate) {
    orv::testing::TempDir dir;
    const auto folder = dir.path() / "users/acct/cloud-vm-identity";
    auto first = load_device_key(folder);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(first->public_openssh.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(first->public_openssh.ends_with(" orvantix-cloud-vm"));
    auto second = load_device_key(folder);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->private_openssh, first->private_openssh);
    EXPECT_EQ(second->public_openssh, first->public_openssh);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "ssh_id_ed25519").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}
