// The readers of the preparation and stop scripts' marker lines, and the output summary in their errors.
#include <gtest/gtest.h>

#include "services/vscode/remote_scripts.hpp"

using namespace orv::vscode_service;
using orv::vscode::output_summary;

TEST(PrepareOutput, ReadsEveryMarkerAndKeepsTheLastValidOne) {
    auto info = parse_prepare_output(
        "motd text\r\n"
        "OT_VSCODE_USER:ann\n"
        "  OT_VSCODE_USER:bob \r\n"
        "OT_VSCODE_USER:\n"
        "OT_VSCODE_HOME:/home/bob\n"
        "OT_VSCODE_SSHD:10.0.0.5 51234 10.0.0.9 22\n"
        "OT_VSCODE_SSHD:fe80::1%eth0 1 fe80::1%eth0 22\n"
        "OT_VSCODE_OS:Linux\n"
        "OT_VSCODE_OS:unknown\n"
        "OT_VSCODE_MEM_KB:+2048\n"
        "OT_VSCODE_MEM_KB:0\n"
        "OT_VSCODE_PREPARED:1");
    EXPECT_EQ(info.user, "bob");
    EXPECT_EQ(info.home, "/home/bob");
    EXPECT_EQ(info.sshd_addr, "10.0.0.9");
    EXPECT_EQ(info.sshd_port, 22);
    EXPECT_EQ(info.os_name, "Linux");
    EXPECT_EQ(info.mem_total_kb, 2048u);
    EXPECT_TRUE(info.prepared);
    EXPECT_EQ(orv::json::compact(info.to_json()),
              R"({"user":"bob","home":"/home/bob","memTotalKb":2048,"sshdAddr":"10.0.0.9","sshdPort":22,)"
              R"("osName":"Linux","prepared":true})");
}

TEST(PrepareOutput, RefusedValuesLeaveNulls) {
    for (const char* sshd : {"OT_VSCODE_SSHD:", "OT_VSCODE_SSHD:1.2.3.4 1 fe80::1%eth0 22",
                             "OT_VSCODE_SSHD:1.2.3.4 1 10.0.0.9 0", "OT_VSCODE_SSHD:1.2.3.4 1 10.0.0.9 70000",
                             "OT_VSCODE_SSHD:1.2.3.4 1 10.0.0.9", "OT_VSCODE_SSHD:a b c 22 e"}) {
        auto info = parse_prepare_output(std::string(sshd) + "\nOT_VSCODE_OS:" + std::string(33, 'x') +
                                         "\nOT_VSCODE_MEM_KB:99999999999999999999\nOT_VSCODE_PREPARED:1 \n");
        EXPECT_EQ(info.sshd_addr, std::nullopt) << sshd;
        EXPECT_EQ(info.sshd_port, std::nullopt) << sshd;
        EXPECT_EQ(info.os_name, std::nullopt);
        EXPECT_EQ(info.mem_total_kb, std::nullopt);
        EXPECT_TRUE(info.prepared);  // trimmed, so the trailing blank does not count against it
        EXPECT_EQ(info.to_json()["user"], nullptr);
    }
    EXPECT_FALSE(parse_prepare_output("OT_VSCODE_PREPARED:10\nOT_VSCODE_PREPARED:0").prepared);
    EXPECT_FALSE(parse_prepare_output("").prepared);
}

TEST(KilledCount, FirstValidLineCounts) {
    EXPECT_EQ(parse_killed_count("OT_VSCODE_KILLED:+3\n"), 3u);
    EXPECT_EQ(parse_killed_count("OT_VSCODE_KILLED:-1\nOT_VSCODE_KILLED:2\n"), 2u);
    EXPECT_EQ(parse_killed_count("OT_VSCODE_KILLED:\nOT_VSCODE_KILLED:x"), std::nullopt);
    EXPECT_EQ(parse_killed_count("  OT_VSCODE_KILLED:0\r\n"), 0u);
    EXPECT_EQ(parse_killed_count("OT_VSCODE_KILLED:4294967296"), std::nullopt);
    EXPECT_EQ(parse_killed_count("sh: pgrep: not found"), std::nullopt);
}

TEST(OutputSummary, CollapsesWhiteSpaceAndCutsAtACharacter) {
    EXPECT_EQ(output_summary("  a \t b\r\n\nc  "), "a b c");
    std::string e;
    for (int i = 0; i < 500; ++i) e += "\xC3\xA9";
    EXPECT_EQ(output_summary(e).size(), 400u);
    EXPECT_EQ(output_summary(std::string(401, 'a')), std::string(400, 'a'));
    std::string odd = "a" + e;  // the cut at byte 400 would split a character
    EXPECT_EQ(output_summary(odd).size(), 399u);
}

TEST(Scripts, CarryTheCheckedKeyAndTheirMarkers) {
    auto script = prepare_script("ssh-ed25519 AAAAC3Nza orvterminal-vscode");
    ASSERT_TRUE(script);
    EXPECT_NE(script->find("OT_PUBKEY='ssh-ed25519 AAAAC3Nza orvterminal-vscode'"), std::string::npos);
    EXPECT_NE(script->find("echo \"OT_VSCODE_PREPARED:1\""), std::string::npos);
    EXPECT_EQ(prepare_script("ssh-ed25519 AAAA'; rm -rf ~; '").error(),
              "generated public key has unexpected characters");
    EXPECT_NE(stop_script().find("echo \"OT_VSCODE_KILLED:${ot_n:-0}\""), std::string::npos);
}
