// The host name the mesh registers, against the table of cases the sanitiser must give.
#include <gtest/gtest.h>

#include "services/mesh_daemon/mesh_hostname.hpp"

namespace orv::mesh_hostname {
namespace {

TEST(MeshHostname, RawNamesBecomeOneDnsLabel) {
    // Suffix order matters: .local goes first and then one .lan, so box.lan.local becomes box but
    // box.local.lan keeps box-local. The cut to 63 comes before the last hyphen trim: 62 letters
    // plus "-abc" is cut to 62 letters and a hyphen, then to 62 letters. Results under two
    // characters, and the label "invalid" alone or before a hyphen, give the fallback. The last
    // two rows lower-case Unicode letters before non-ASCII is replaced.
    const std::pair<std::string, std::string> cases[] = {
        {"DESKTOP-AB12CD3", "desktop-ab12cd3"},
        {"  Office Laptop  ", "office-laptop"},
        {"host.local", "host"},
        {"HOST.LOCAL", "host"},
        {"pc.localdomain", "pc"},
        {"box.lan.local", "box"},
        {"box.localdomain.local", "box"},
        {"box.local.lan", "box-local"},
        {"box.lan.lan", "box-lan"},
        {"host.local.", "host-local"},
        {"a.b_c", "a-b-c"},
        {"--x--y--", "x-y"},
        {"Caf\xc3\xa9", "caf"},
        {"\xc3\x9c"
         "n\xc3\xaf"
         "code-PC",
         "n-code-pc"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "orvterminal"},
        {"", "orvterminal"},
        {" \t\xe3\x80\x80", "orvterminal"},
        {"x", "orvterminal"},
        {"x.local", "orvterminal"},
        {".local", "orvterminal"},
        {"local", "local"},
        {"ab", "ab"},
        {"INVALID", "orvterminal"},
        {"Invalid-", "orvterminal"},
        {"invalid-pc", "orvterminal"},
        {"invalid.local", "orvterminal"},
        {"invalidpc", "invalidpc"},
        {"my-invalid", "my-invalid"},
        {std::string(70, 'a'), std::string(63, 'a')},
        {std::string(62, 'a') + "-abc", std::string(62, 'a')},
        {"\xe2\x84\xaax", "kx"},
        {"\xc4\xb0x", "i-x"},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(sanitize(raw), want) << raw;
    // The fallback is returned as given, without being sanitised, so a caller must pass a usable
    // one.
    EXPECT_EQ(sanitize("", "Keep AS is"), "Keep AS is");
}

}  // namespace
}  // namespace orv::mesh_hostname
