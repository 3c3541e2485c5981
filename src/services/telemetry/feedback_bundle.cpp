/*
 * Packs log files, a text of system details and at most one crash report into a single zip on
 * disk. gather_bundle lists the logs, feedback_build_bundle creates the file, and write_bundle
 * streams the entries one after another into its descriptor. An I/O failure while an entry is
 * written ends the build and the unfinished file is deleted, whereas a crash report that is too
 * large, cannot be opened or has the wrong header is passed over. A finished zip is left to the
 * caller, who has to delete it.
 */
#include "services/telemetry/feedback_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>

#include "core/utf8.hpp"
#include "env/env.hpp"
#include "filelog/log.hpp"
#include "services/diagnostics/crash_reports.hpp"
#include "services/files/local_files.hpp"
#include "utils/web_service_request.hpp"

namespace orv::feedback_service {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::feedback_service";
constexpr std::size_t kLogCopyBuffer = 65'536;
constexpr std::size_t kReportCopyBuffer = 8'192;

// Compares before adding, so the sum cannot wrap. A total that would overflow stays at the
// maximum, which is above kTotalCap, so the cap check refuses it; a wrapped sum would look small
// and pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Local time as "%Y-%m-%dT%H-%M-%S", or RFC 3339 with its UTC offset as +HH:MM.
std::string local_time(std::time_t t, bool rfc3339) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::array<char, 64> buf{};
    // The file-name form puts hyphens between hours, minutes and seconds, so the archive's name
    // has no colons.
    std::strftime(buf.data(), buf.size(), rfc3339 ? "%Y-%m-%dT%H:%M:%S%z" : "%Y-%m-%dT%H-%M-%S", &tm);
    std::string out(buf.data());
    // strftime writes %z without a colon, so one goes in before the last two digits: "+0530"
    // becomes "+05:30". The size check keeps the subtraction from going below zero when the text
    // is empty or very short.
    if (rfc3339 && out.size() >= 5) out.insert(out.size() - 2, ":");
    return out;
}

std::string short_id() {
    // One generator per thread, so concurrent callers share no state and need no lock.
    thread_local boost::uuids::random_generator gen;
    // The first 8 characters of a UUID's text are the hex digits before its first hyphen. So short
    // an id can repeat; the O_EXCL open in feedback_build_bundle turns a clash into an error.
    return boost::uuids::to_string(gen()).substr(0, 8);
}

// The earliest time a zip entry can carry, 1980-01-01 00:00:00 in local time (zip times have no zone).
std::time_t zip_epoch() {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 80 and 0 mean January 1980.
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    // -1 lets mktime work out whether daylight saving time applied; a fixed value could move the
    // result by an hour.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Frees the writer on error paths too. It drops the result of the call, which is why write_bundle
// closes the archive itself and checks that.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveDeleter>;

struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and the second close could hit a file opened in between. A negative value from a failed
// open is left alone.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// libarchive may have no text for an error, and building a string from null is undefined. The text
// is copied because the archive that holds it may be freed as the caller returns.
std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? std::string(text) : std::string("archive error");
}

// Every entry is Deflate at level 9: the writer takes its level once, before the archive opens.
Result<Archive> open_archive(int fd) {
    Archive a(archive_write_new());
    if (!a) return fail(std::string("could not create the zip writer"));
    // The format comes first because the zip options need it, and both must be set before the
    // open. A last block of 1 byte turns off padding, so the file ends where the zip data ends. A
    // mere warning also counts as failure here.
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "zip:compression=deflate,zip:compression-level=9") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
        return fail(archive_error(a.get()));
    return a;
}

// Begins an entry; bytes passed to write_bytes afterwards belong to it until the next header or
// the close.
Status start_entry(archive* a, std::string_view name) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    if (!e) return fail(std::string("could not create a zip entry"));
    // The copy supplies the terminating null that a string_view does not promise.
    archive_entry_set_pathname_utf8(e.get(), std::string(name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // Entries get this fixed time, not the source file's own, so the archive does not show when a
    // log was last written.
    archive_entry_set_mtime(e.get(), zip_epoch(), 0);
    // The size stays open: a log file may grow while it is copied.
    archive_entry_unset_size(e.get());
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail(archive_error(a));
    return {};
}

// libarchive may take fewer bytes than offered, so the loop moves on by what was accepted: if 40
// of 100 go in, the next call offers the remaining 60. A return of 0 counts as an error, since the
// loop would otherwise never end.
Status write_bytes(archive* a, const char* data, std::size_t n) {
    while (n > 0) {
        auto w = archive_write_data(a, data, n);
        if (w <= 0) return fail(archive_error(a));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Copies an open file into the current entry until its end.
Status copy_into(archive* a, int fd, std::size_t buffer_size) {
    // The size must be above zero: a read into an empty buffer returns 0, which would look like
    // the end of the file.
    std::vector<char> buf(buffer_size);
    for (;;) {
        auto r = ::read(fd, buf.data(), buf.size());
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is repeated.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(last_os_error());
        if (r == 0) return {};
        if (auto ok = write_bytes(a, buf.data(), static_cast<std::size_t>(r)); !ok) return ok;
    }
}

// Adds one log file; its size (after the copy) is added to `log_bytes` when it can be read.
Status add_log_file(archive* a, const stdfs::path& path, std::uint64_t& log_bytes) {
    // Only the base name goes into the archive, not the folder the log came from. A failure in
    // this function, a log that cannot be opened included, ends the whole bundle.
    if (auto ok = start_entry(a, std::string(kLogEntryFolder) + path.filename().string()); !ok) return ok;
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return fail(fmt::format("{}: {}", path.string(), last_os_error()));
    if (auto ok = copy_into(a, f.fd, kLogCopyBuffer); !ok) return ok;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0) log_bytes = saturating_add(log_bytes, static_cast<std::uint64_t>(st.st_size));
    return {};
}

// What the folder listing saw. The file can change before it is opened, so the size serves the
// caps and the log lines, not the copy.
struct ReportCandidate {
    stdfs::path path;
    stdfs::file_time_type written;
    std::uint64_t size = 0;
};

std::vector<ReportCandidate> report_candidates(const stdfs::path& dir) {
    std::vector<ReportCandidate> out;
    std::error_code ec;
    // A folder that is missing or cannot be read gives an empty list, and an error midway keeps
    // what was found so far. Faults of a single file go to `one`, so they skip that file without
    // ending the loop.
    for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::error_code one;
        auto name = it->path().filename().string();
        if (!utf8::is_valid(name) || !wer_setup::is_report_name(name) || !it->is_regular_file(one) || one) continue;
        auto written = it->last_write_time(one);
        // file_size clears the error code when it succeeds, so it is not called after a failed
        // last_write_time; the first error would be lost.
        auto size = one ? 0 : it->file_size(one);
        if (one) continue;
        out.push_back({it->path(), written, size});
    }
    // Newest first; the stable sort leaves files with equal times in listing order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.written > b.written; });
    return out;
}

// A report of ours begins with the handler's header; whatever else carries the name is not taken.
bool starts_with_report_header(int fd) {
    std::string head(wer_setup::kReportHeader.size(), '\0');
    // pread leaves the file offset at 0, so copy_into still copies the report from its first byte.
    // A failed read or a file shorter than the header gives false.
    auto r = ::pread(fd, head.data(), head.size(), 0);
    return r == static_cast<ssize_t>(head.size()) && head == wer_setup::kReportHeader;
}

// Takes the newest report that passes the caps, opens and is a text report; true when one went in.
Result<bool> add_newest_report(archive* a, const stdfs::path& dir, std::uint64_t log_bytes) {
    // Never grows in the loop, because the first report that goes in ends it.
    std::uint64_t used = log_bytes;
    for (const auto& c : report_candidates(dir)) {
        if (c.size > kLargestReport) {
            log::at(log::Level::Warn, kTarget, "[Feedback] skipping minidump path:{} size:{} cap:{}", c.path.string(),
                    c.size, kLargestReport);
            continue;
        }
        // With 100,000,000 bytes of logs, a report of 200,000,000 passes the first cap but makes
        // 300,000,000, above 262,144,000, and is skipped; an older one of 50,000,000 still fits.
        // Sizes are those before compression, and a sum equal to the cap passes.
        if (saturating_add(used, c.size) > kTotalCap) {
            log::at(log::Level::Warn, kTarget,
                    "[Feedback] skipping minidump path:{} would_exceed_total_cap:{} used:{} size:{}", c.path.string(),
                    kTotalCap, used, c.size);
            continue;
        }
        // The listing's regular-file check follows links; O_NOFOLLOW refuses a report whose last
        // path component is one.
        Fd f(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (f.fd < 0) {
            log::at(log::Level::Warn, kTarget, "[Feedback] open minidump failed path:{} error:{}", c.path.string(),
                    last_os_error());
            continue;
        }
        if (!starts_with_report_header(f.fd)) {
            log::at(log::Level::Warn, kTarget, "[Feedback] skipping minidump path:{} not a text report",
                    c.path.string());
            continue;
        }
        auto name = c.path.filename().string();
        // From here a failure ends the build instead of trying the next candidate, because an
        // entry that has been started cannot be taken back. The checks that may skip a report
        // therefore come before this call.
        if (auto ok = start_entry(a, std::string(kReportEntryFolder) + name); !ok) return fail(std::move(ok.error()));
        if (auto ok = copy_into(a, f.fd, kReportCopyBuffer); !ok) return fail(std::move(ok.error()));
        log::at(log::Level::Info, kTarget, "[Feedback] included minidump name:{} size:{}", name, c.size);
        return true;
    }
    return false;
}

}  // namespace

bool is_log_file_name(std::string_view name) {
    // The trailing dot in the prefixes catches rotations such as "app.log.1", while "app.log"
    // itself matches by its ending; "app.logs" matches neither.
    return name.ends_with(".log") || name.ends_with(".txt") || name.starts_with("app.log.") ||
           name.starts_with("native.log.");
}

Result<std::vector<stdfs::path>> list_log_files(const stdfs::path& log_dir) {
    std::error_code ec;
    auto it = stdfs::directory_iterator(log_dir, ec);
    // Only a failure to open the folder is an error. One that comes up later, while stepping
    // through it, ends the loop and the names found so far are returned.
    if (ec) return fail("read_dir failed: " + os_error_text(ec.value()));
    std::vector<stdfs::path> out;
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::error_code one;
        auto name = it->path().filename().string();
        if (!utf8::is_valid(name) || !is_log_file_name(name)) continue;
        if (stdfs::is_regular_file(it->path(), one) && !one) out.push_back(it->path());
    }
    return out;
}

std::string system_info_text(const std::optional<std::string>& description) {
    auto text = fmt::format(
        "=== System Information ===\nTimestamp: {}\nApp Version: {}\nPlatform: linux\nArchitecture: {}\nChannel: "
        "{}\nApp ID: {}\n=========================\n",
        local_time(std::time(nullptr), true), ORV_VERSION, env::kArch, env::current_update_channel(),
        qj_http_client::kAppId);
    // A description that trims to nothing adds no heading.
    if (description) {
        auto trimmed = utf8::trim(*description);
        if (!trimmed.empty()) text += fmt::format("\n# user description\n{}\n", trimmed);
    }
    return text;
}

namespace {

// Writes the archive's entries to the open file; counts go into `result`.
Status write_bundle(int fd, const std::vector<stdfs::path>& log_files, const std::optional<stdfs::path>& report_dir,
                    const std::optional<std::string>& description, BundleResult& result) {
    auto opened = open_archive(fd);
    if (!opened) return fail(std::move(opened.error()));
    // Borrowed pointer; `opened` keeps ownership and frees the archive when the function returns.
    archive* a = opened->get();

    std::uint64_t log_bytes = 0;
    for (const auto& path : log_files) {
        if (auto ok = add_log_file(a, path, log_bytes); !ok) return fail(std::move(ok.error()));
        ++result.log_file_count;
    }
    if (auto ok = start_entry(a, kSystemInfoEntry); !ok) return fail(std::move(ok.error()));
    auto info = system_info_text(description);
    if (auto ok = write_bytes(a, info.data(), info.size()); !ok) return fail(std::move(ok.error()));
    if (report_dir) {
        // Comes after the logs because the total cap needs their final byte count.
        auto taken = add_newest_report(a, *report_dir, log_bytes);
        if (!taken) return fail(std::move(taken.error()));
        result.dump_count = *taken ? 1 : 0;
    }
    // Closing writes the zip's central directory, without which the file is no readable archive,
    // so a full disk can still show up here.
    if (archive_write_close(a) != ARCHIVE_OK) return fail(archive_error(a));
    return {};
}

}  // namespace

Result<BundleResult> feedback_build_bundle(const std::vector<stdfs::path>& log_files,
                                           const std::optional<stdfs::path>& report_dir,
                                           const std::optional<std::string>& description, const stdfs::path& temp_dir) {
    BundleResult result;
    result.zip_path =
        temp_dir / fmt::format("{}{}-{}.zip", kArchivePrefix, local_time(std::time(nullptr), false), short_id());
    // A new private file: never one that is already there, never through a link.
    Fd out(::open(result.zip_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Nothing is removed on this path: if the name was taken, the file there is not ours.
    if (out.fd < 0) return fail(fmt::format("{}: {}", result.zip_path.string(), last_os_error()));
    if (auto written = write_bundle(out.fd, log_files, report_dir, description, result); !written) {
        // A part-written archive is of no use and holds the user's logs.
        std::error_code ec;
        // Linux lets the name go while `out` still holds the file open. A failed removal is
        // ignored so that the caller gets the error that stopped the build.
        stdfs::remove(result.zip_path, ec);
        return fail(std::move(written.error()));
    }
    return result;
}

Result<BundleResult> gather_bundle(const stdfs::path& data_dir, const std::string& description,
                                   const std::function<void()>& before_build) {
    const auto log_dir = data_dir / "logs";
    std::vector<stdfs::path> logs;
    std::error_code ec;
    // A missing folder is only logged, since a crash report may still be found; a folder that
    // exists but cannot be listed ends the gathering.
    if (!stdfs::exists(log_dir, ec)) {
        log::at(log::Level::Warn, kTarget, "[Feedback] log dir missing path:{}", log_dir.string());
    } else {
        auto listed = list_log_files(log_dir);
        if (!listed) return fail(std::move(listed.error()));
        logs = std::move(*listed);
    }
    std::optional<stdfs::path> report_dir;
    if (!data_dir.empty()) report_dir = wer_setup::report_folder(data_dir);
    log::at(log::Level::Info, kTarget, "[Feedback] log_dir:{} file_count:{} dumps_dir_set:{}", log_dir.string(),
            logs.size(), report_dir.has_value());

    // Runs after the logs are listed and before the archive is created, so a failed listing
    // returns without the call.
    if (before_build) before_build();
    auto temp_dir = fs::private_temp_dir();
    if (!temp_dir) return fail("Compress failed: " + temp_dir.error());
    auto built = feedback_build_bundle(logs, report_dir, description, *temp_dir);
    if (!built) return fail("Compress failed: " + built.error());
    // The archive has its system information even when nothing else was found, so the counts
    // decide, not the file's size. That text alone is not worth sending, and the zip is deleted
    // here because the caller gets no path to it.
    if (logs.empty() && built->dump_count == 0) {
        stdfs::remove(built->zip_path, ec);
        return fail(std::string("No log files or crash dumps found"));
    }
    // Needed for the log line only; if the size cannot be read, 0 is logged and the bundle still
    // counts as built.
    auto size = stdfs::file_size(built->zip_path, ec);
    log::at(log::Level::Info, kTarget, "[Feedback] zip_path:{} zip_size:{} dump_count:{}", built->zip_path.string(),
            ec ? 0 : size, built->dump_count);
    return built;
}

}  // namespace orv::feedback_service
