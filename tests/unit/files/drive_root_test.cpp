#include <gtest/gtest.h>

#include <optional>

#include "commands/files.hpp"
#include "services/files/drive_roots.hpp"

using orv::sftp_service::drive_root;

TEST(DriveRoot, AcceptedSpellingsGiveTheUpperCaseRoot) {
    struct Case {
        std::string in;
        std::string root;
    };
    for (const auto& c : std::vector<Case>{{"c:", "C:\\"},
                                           {"C:", "C:\\"},
                                           {"c:\\", "C:\\"},
                                           {"C:\\", "C:\\"},
                                           {"z:", "Z:\\"},
                                           {"a:\\", "A:\\"},
                                           {" c:\r\n", "C:\\"},
                                           {"c:\\\xc2\xa0", "C:\\"},
                                           {"\xe3\x80\x80"
                                            "c:\\",
                                            "C:\\"},
                                           {"\xe2\x80\xa8"
                                            "D:\xe2\x80\x8a",
                                            "D:\\"}})
        EXPECT_EQ(drive_root(c.in), std::optional<std::string>(c.root)) << c.in;
}

TEST(DriveRoot, EveryOtherShapeGivesNone) {
    for (std::string in : {"c: \\", "c:/", "c:\\\\", "c:\\Users", "cd:", "1:", ":", "c", "c;", "", "   ",
                           "\xc3\xa9:", "\xef\xbc\xa3:", "c\xef\xbc\x9a",
                           "\xe2\x80\x8b"
                           "c:",
                           "c:\\\xff", "Users"})
        EXPECT_EQ(drive_root(in), std::nullopt) << in;
}

TEST(FrontendLogLevel, OnlyTheExactNamesMapAwayFromInfo) {
    using orv::log::Level;
    EXPECT_EQ(orv::commands::frontend_log_level("error"), Level::Error);
    EXPECT_EQ(orv::commands::frontend_log_level("warn"), Level::Warn);
    EXPECT_EQ(orv::commands::frontend_log_level("debug"), Level::Debug);
    for (auto s : {"info", "WARN", "warning", "", "trace", "Error"})
        EXPECT_EQ(orv::commands::frontend_log_level(s), Level::Info) << s;
}
