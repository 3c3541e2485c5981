// The feedback archive: which log files and which crash report go in, under which names, the caps on the
// report, that a memory image never goes in, and that the archive is made only in the private temporary folder.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "services/diagnostics/crash_reports.hpp"
#include "services/telemetry/feedback_bundle.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;
using namespace feedback_service;
constexpr std::uint64_t MiB = 1024 * 1024;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file of `size` bytes that takes no disk (a hole).
void sparse_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// A crash report as the handler writes it, padded (as a hole) to `size`.
void report(const fs::path& p, std::uint64_t size = 0, std::string_view body = "signal: 11 (SIGSEGV)\n") {
    write_file(p, std::string(wer_setup::kReportHeader) + std::string(body));
    if (size) fs::resize_file(p, size);
}

void age(const fs::path& p, int minutes) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::string content;
};

std::uint32_t le(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// The archive's entries in order: from the central directory the name, method and DOS time and date; the
// contents through libarchive's reader.
std::vector<Entry> read_zip(const fs::path& zip) {
    std::ifstream in(zip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Entry> out;
    auto eocd = bytes.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) {
        ADD_FAILURE() << "no end of central directory in " << zip;
        return out;
    }
    std::uint64_t at = le(bytes, eocd + 16, 4);
    if (at == 0xFFFFFFFFu) {  // zip64: the locator just before points at the zip64 end record
        auto record = le(bytes, eocd - 20 + 8, 4);
        at = le(bytes, record + 48, 4) | (std::uint64_t{le(bytes, record + 52, 4)} << 32);
    }
    while (at + 46 <= bytes.size() && le(bytes, at, 4) == 0x02014b50) {
        Entry e;
        e.method = static_cast<std::uint16_t>(le(bytes, at + 10, 2));
        e.dos_time = static_cast<std::uint16_t>(le(bytes, at + 12, 2));
        e.dos_date = static_cast<std::uint16_t>(le(bytes, at + 14, 2));
        auto name_len = le(bytes, at + 28, 2);
        e.name = bytes.substr(at + 46, name_len);
        out.push_back(e);
        at += 46 + name_len + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
    }
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 65536), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    std::map<std::string, std::string> contents;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string data;
        char buf[65536];
        for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
            data.append(buf, static_cast<std::size_t>(n));
        contents[archive_entry_pathname(entry)] = data;
    }
    archive_read_free(a);
    for (auto& e : out) e.content = contents[e.name];
    return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

TEST(FeedbackLogNames, TheSuffixAndRotationRulesAreCaseSensitive) {
    const std::pair<std::string_view, bool> cases[] = {
        {"app.log", true}, {"app.log.2025030405", true}, {"native.log.1", true}, {"notes.txt", true},
        {"x.log", true},   {"app.log.", true},           {"readme.md", false},   {"APP.LOG", false},
        {"app.lo", false}, {"native.lo", false},         {"app.LOG.1", false},   {"data.db", false},
    };
    for (auto [name, taken] : cases) EXPECT_EQ(is_log_file_name(name), taken) << name;
}

TEST(FeedbackLogNames, ListingKeepsRegularFilesThroughLinksAndReportsAnUnreadableFolder) {
    TempDir dir;
    for (auto name : {"app.log", "app.log.2025030405", "native.log.1", "notes.txt", "readme.md", "APP.LOG"})
        write_file(dir / name, "line\n");
    fs::create_directory(dir / "old.log");
    write_file(dir / "elsewhere" / "target", "x");
    fs::create_symlink(dir / "elsewhere" / "target", dir / "linked.log");
    auto listed = list_log_files(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> got;
    for (const auto& p : *listed) got.push_back(p.filename().string());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"app.log", "app.log.2025030405", "linked.log", "native.log.1", "notes.txt"}));

    auto missing = list_log_files(dir / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("read_dir failed: ")) << missing.error();
}

TEST(FeedbackSystemInfo, EightLinesThenTheTrimmedDescription) {
    auto text = system_info_text("  It froze \n\n\n");
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 11u) << text;
    EXPECT_EQ(lines[0], "=== System Information ===");
    EXPECT_TRUE(lines[1].starts_with("Timestamp: 20")) << lines[1];
    EXPECT_EQ(lines[1][lines[1].size() - 3], ':') << "offset as +HH:MM: " << lines[1];
    EXPECT_EQ(lines[2], "App Version: " ORV_VERSION);
    EXPECT_EQ(lines[3], "Platform: linux");
    EXPECT_TRUE(lines[4].starts_with("Architecture: ")) << lines[4];
    EXPECT_TRUE(lines[5] == "Channel: auto" || lines[5] == "Channel: stable" || lines[5] == "Channel: beta")
        << lines[5];
    EXPECT_EQ(lines[6].size(), std::string("App ID: ").size() + 38) << lines[6];
    EXPECT_EQ(lines[7], std::string(25, '='));
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "# user description");
    EXPECT_EQ(lines[10], "It froze");
    EXPECT_TRUE(text.ends_with("It froze\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(system_info_text("   ").find("# user description"), std::string::npos);
}

class FeedbackBundle : public ::testing::Test {
protected:
    TempDir data;
    TempDir temp;
    LogCapture logs;

    fs::path logs_dir() const { return data / "logs"; }
    fs::path reports() const { return wer_setup::report_folder(data.path()); }

    Result<BundleResult> build(const std::vector<fs::path>& log_files) {
        return feedback_build_bundle(log_files, reports(), "It froze", temp.path());
    }
};

TEST_F(FeedbackBundle, LogsSystemInformationAndTheNewestTextReportUnderTheirNames) {
    write_file(logs_dir() / "app.log", "today\n");
    write_file(logs_dir() / "app.log.2025030405", "yesterday\n");
    report(reports() / "crash-100-1.txt", 0, "old report\n");
    age(reports() / "crash-100-1.txt", 10);
    report(reports() / "CRASH-200-2.TXT", 0, "new report\n");
    age(reports() / "CRASH-200-2.TXT", 5);
    // Never taken: memory images and whatever only borrows a report's name.
    sparse_file(reports() / "core", MiB);
    sparse_file(reports() / "orvantix-terminal.exe.7.dmp", MiB);
    write_file(reports() / "crash-300-3.txt", std::string("\x7f"
                                                          "ELF\0\0binary",
                                                          11));

    auto built = build({logs_dir() / "app.log", logs_dir() / "app.log.2025030405"});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->log_file_count, 2u);
    EXPECT_EQ(built->dump_count, 1u);
    EXPECT_EQ(built->zip_path.parent_path(), temp.path());
    auto file = built->zip_path.filename().string();
    // orvantix-terminal-logs-<YYYY-MM-DDTHH-MM-SS>-<8 hex>.zip
    ASSERT_EQ(file.size(), kArchivePrefix.size() + 19 + 1 + 8 + 4) << file;
    EXPECT_TRUE(file.starts_with(kArchivePrefix) && file.ends_with(".zip")) << file;
    EXPECT_EQ(file[kArchivePrefix.size() + 10], 'T') << file;

    auto entries = read_zip(built->zip_path);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"logs/app.log", "logs/app.log.2025030405", "system-info.txt",
                                                        "dumps/CRASH-200-2.TXT"}));
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, 8) << e.name << ": Deflate";
        EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1) << e.name << ": 1980-01-01";
        EXPECT_EQ(e.dos_time, 0) << e.name << ": 00:00:00";
    }
    EXPECT_EQ(entries[0].content, "today\n");
    EXPECT_TRUE(entries[2].content.ends_with("# user description\nIt froze\n")) << entries[2].content;
    EXPECT_EQ(entries[3].content, std::string(wer_setup::kReportHeader) + "new report\n");
    EXPECT_TRUE(logs.contains("WARN [Feedback] skipping minidump path:" + (reports() / "crash-300-3.txt").string() +
                              " not a text report"));
    EXPECT_TRUE(logs.contains("INFO [Feedback] included minidump name:CRASH-200-2.TXT size:"));
}

struct CapCase {
    const char* what;
    std::uint64_t log_bytes;
    std::vector<std::pair<std::string, std::uint64_t>> reports;  // newest first
    std::optional<std::string> taken;
    std::string warning;
};

TEST_F(FeedbackBundle, TheReportCapsSkipToTheNextCandidateAndStopAfterOne) {
    const CapCase cases[] = {
        {"too large alone",
         0,
         {{"crash-3-1.txt", 300 * MiB}, {"crash-2-1.txt", 5 * MiB}},
         "crash-2-1.txt",
         "WARN [Feedback] skipping minidump path:{dir}/crash-3-1.txt size:314572800 cap:209715200"},
        {"over the total with the logs",
         240 * MiB,
         {{"crash-3-2.txt", 20 * MiB}},
         std::nullopt,
         "WARN [Feedback] skipping minidump path:{dir}/crash-3-2.txt would_exceed_total_cap:262144000 used:251658240 "
         "size:20971520"},
        {"only the newest of three",
         0,
         {{"crash-3-3.txt", 0}, {"crash-2-3.txt", 0}, {"crash-1-3.txt", 0}},
         "crash-3-3.txt",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(reports());
        fs::remove_all(logs_dir());
        std::vector<fs::path> log_files;
        if (c.log_bytes) {
            sparse_file(logs_dir() / "app.log", c.log_bytes);
            log_files.push_back(logs_dir() / "app.log");
        }
        int minutes = 1;
        for (const auto& [name, size] : c.reports) {
            report(reports() / name, size);
            age(reports() / name, minutes++);
        }
        auto built = build(log_files);
        ASSERT_TRUE(built) << built.error();
        auto entries = names(read_zip(built->zip_path));
        EXPECT_EQ(built->dump_count, c.taken ? 1u : 0u);
        std::vector<std::string> want;
        if (c.log_bytes) want.push_back("logs/app.log");
        want.push_back("system-info.txt");
        if (c.taken) want.push_back("dumps/" + *c.taken);
        EXPECT_EQ(entries, want);
        if (!c.warning.empty()) {
            auto line = c.warning;
            line.replace(line.find("{dir}"), 5, reports().string());
            EXPECT_TRUE(logs.contains(line)) << line;
        }
        fs::remove(built->zip_path);
    }
}

TEST_F(FeedbackBundle, NothingToSendDeletesTheArchive) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", temp.path().string());
    auto gathered = gather_bundle(data.path(), "It froze");
    ASSERT_FALSE(gathered);
    EXPECT_EQ(gathered.error(), "No log files or crash dumps found");
    EXPECT_TRUE(logs.contains("WARN [Feedback] log dir missing path:" + logs_dir().string()));
    EXPECT_TRUE(files_in(temp / "orvantix-terminal").empty());

    // A report alone is enough.
    report(reports() / "crash-1-1.txt");
    bool told = false;
    gathered = gather_bundle(data.path(), "It froze", [&] { told = true; });
    ASSERT_TRUE(gathered) << gathered.error();
    EXPECT_TRUE(told);
    EXPECT_EQ(gathered->log_file_count, 0u);
    EXPECT_EQ(gathered->dump_count, 1u);
    EXPECT_EQ(names(read_zip(gathered->zip_path)),
              (std::vector<std::string>{"system-info.txt", "dumps/crash-1-1.txt"}));
}

TEST_F(FeedbackBundle, TheArchiveIsMadeOnlyInThePrivateTemporaryFolder) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", temp.path().string());
    write_file(logs_dir() / "app.log", "line\n");
    auto gathered = gather_bundle(data.path(), "It froze");
    ASSERT_TRUE(gathered) << gathered.error();
    const auto folder = temp / "orvantix-terminal";
    EXPECT_EQ(gathered->zip_path.parent_path(), folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(gathered->zip_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names(read_zip(gathered->zip_path)), (std::vector<std::string>{"logs/app.log", "system-info.txt"}));

    // A folder of that name that is a link (planted by someone else) is not written through.
    TempDir other;
    fs::remove_all(folder);
    fs::create_directory_symlink(other.path(), folder);
    auto refused = gather_bundle(data.path(), "It froze");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Compress failed: ")) << refused.error();
    EXPECT_TRUE(files_in(other.path()).empty());
}

// A listed log file that cannot be opened (here: rotated away in between) fails the whole archive, even though
// the others could be read.
TEST_F(FeedbackBundle, ALogFileThatCannotBeOpenedFailsTheWholeArchive) {
    write_file(logs_dir() / "app.log", "line\n");
    auto built = build({logs_dir() / "app.log", logs_dir() / "app.log.2025030405"});
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find("app.log.2025030405"), std::string::npos) << built.error();
}

}  // namespace
}  // namespace orv::testing
