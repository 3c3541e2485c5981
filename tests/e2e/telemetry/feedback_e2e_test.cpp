// Feedback through orvterm_invoke against the stand-in service: the archive that reaches blob storage (read
// back with Python's zipfile), the record the service stores, the stages the page sees, and what a failed
// upload or a bad answer leaves in the result.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/diagnostics/crash_reports.hpp"
#include "support/dev_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Both paths have to match what the service logs character for character, because bodies()
// compares with == and "/inject" is given the path whose answer it replaces. In the table test
// below the path also decides whether a log is attached.
constexpr const char* kUploadUrlPath = "/api/voice-realtime/feedback/get-upload-url";
constexpr const char* kSubmitPath = "/api/voice-realtime/feedback/submit";

// A signed-in harness whose private temporary folder is a test folder.
struct Feedback {
    // The order of these members matters. They are built from top to bottom: the service needs
    // dir, env() reads runtime and svc, and the sign-in needs a running harness. They are
    // destroyed in reverse, so the harness goes before the service and before the folders it uses.
    TempDir dir;
    TempDir home;
    TempDir runtime;
    DevService svc{dir};
    InvokeDriver harness{home, env()};
    std::optional<Value> account = sign_in(harness, svc);

    // Called from harness's initializer, while the object is still half built, so it may use only
    // members declared above harness. The mode is narrowed to 0700 because an XDG runtime
    // directory must be accessible to its owner alone.
    InvokeDriver::Env env() {
        ::chmod(runtime.path().c_str(), 0700);
        auto e = svc.env();
        e["XDG_RUNTIME_DIR"] = runtime.path().string();
        return e;
    }
    fs::path data_dir() const { return home.path() / ".local/share/orvantix-terminal"; }
    // Follows from the XDG_RUNTIME_DIR set in env(); if that setting changes, archives_left()
    // would look in the wrong place.
    fs::path temp_folder() const { return runtime / "orvantix-terminal"; }

    // Returns the command's "ok" value. When there is none the failure is recorded and a null
    // value returned, since ASSERT macros cannot be used in a function that returns something.
    Value submit(const std::string& description, bool attach_log) {
        auto answer =
            harness.call("feedback_submit", {{"request", {{"description", description}, {"attach_log", attach_log}}}},
                         std::chrono::seconds(60));
        EXPECT_TRUE(answer.contains("ok")) << answer;
        return answer.value("ok", Value());
    }
    // Flattens each progress event into one string, so that a whole run compares as a list: type
    // "uploading" with percent 0 becomes "uploading 0", and an event without a percent is its type
    // alone.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& p : harness.events("feedback:upload-progress"))
            out.push_back(p["type"].get<std::string>() + (p.contains("percent") ? " " + p["percent"].dump() : ""));
        return out;
    }
    // The raw bodies the service received at `path`, in order.
    std::vector<std::string> bodies(const std::string& path) {
        std::vector<std::string> out;
        // The bodies stay unparsed, because a check on the order of the keys needs the text as it
        // was sent.
        for (const auto& r : svc.control_get("/requests"))
            if (r["path"] == path) out.push_back(r["body"].get<std::string>());
        return out;
    }
    std::vector<fs::path> archives_left() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code overload a folder that does not exist gives an empty list instead of
        // an exception, so a run that never made the folder counts as having left no archive.
        for (const auto& e : fs::directory_iterator(temp_folder(), ec))
            if (e.path().extension() == ".zip") out.push_back(e.path());
        return out;
    }
};

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the caller starts a command that reads it.
    std::ofstream(p, std::ios::binary) << text;
}

// What Python's zipfile reads in the archive: one line per entry, "name method date_time".
std::vector<std::string> zipfile_entries(const fs::path& zip) {
    // testzip() checks every entry's CRC and returns the first bad name, so a damaged archive
    // fails the assert and shows up as a non-zero exit code. A line reads like "logs/app.log 8
    // 1980-01-01 00:00:00", where 8 is zipfile's number for deflate.
    const char* script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, i.compress_type, '%d-%02d-%02d %02d:%02d:%02d' % i.date_time)\n";
    // With -c Python puts "-c" itself in sys.argv[0], so the archive's path is sys.argv[1].
    auto r = run_process("/usr/bin/python3", {.args = {"-c", script, zip.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return split_lines(r.out);
}

// The entry has to be UTF-8 text for decode() to succeed. A name that is not in the archive raises
// KeyError, which the exit code check reports.
std::string zipfile_read(const fs::path& zip, const std::string& name) {
    auto r = run_process("/usr/bin/python3",
                         {.args = {"-c",
                                   "import sys, zipfile\n"
                                   "sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())\n",
                                   zip.string(), name}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(FeedbackSubmit, TheArchiveReachesBlobStorageAndTheRecordPointsAtIt) {
    Feedback f;
    ASSERT_TRUE(f.account);
    const auto reports = wer_setup::report_folder(f.data_dir());
    // Of the three files only this one may be packed. The core file and the .dmp beside it are
    // decoys, which the dump_count of 1 and the loop over the entries expect to be left out.
    write_file(reports / "crash-1700000000-42.txt", std::string(wer_setup::kReportHeader) + "signal: 11 (SIGSEGV)\n");
    write_file(reports / "core", std::string(4096, '\0'));
    write_file(reports / "orvantix-terminal.exe.42.dmp", "MDMP");
    // The fixture has already signed in, so the log of requests is emptied to leave only what this
    // submission sends.
    f.svc.control("/requests/clear");

    // The spaces and line breaks around the text are there to be trimmed: both the record and
    // system-info.txt are expected to hold "The tab froze after resume" without them.
    auto result = f.submit("  The tab froze after resume\n\n", true);
    EXPECT_EQ(result["success"], true) << result;
    EXPECT_TRUE(result["feedback_id"].get<std::string>().starts_with("fb_")) << result;
    // The two error fields differ on success: "error" is present and null, while
    // "log_upload_error" is left out altogether.
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_FALSE(result.contains("log_upload_error")) << result;
    EXPECT_EQ(result["dump_count"], 1);
    EXPECT_EQ(f.stages(),
              (std::vector<std::string>{"preparing", "findingFiles", "compressing", "uploading 0", "uploading 100"}));
    EXPECT_TRUE(f.archives_left().empty()) << "the uploaded archive is deleted";

    auto seen = f.svc.control_get("/feedback");
    ASSERT_EQ(seen["blob_puts"].size(), 1u) << seen;
    const auto& put = seen["blob_puts"][0];
    EXPECT_EQ(put["headers"].value("x-ms-blob-type", ""), "BlockBlob");
    EXPECT_EQ(put["headers"].value("content-type", ""), "application/zip");
    // The upload goes to blob storage and not to the account's own service, so neither the session
    // cookie nor the app's id header may travel with it.
    EXPECT_FALSE(put["headers"].contains("cookie")) << put;
    EXPECT_FALSE(put["headers"].contains("ov-appid")) << put;

    ASSERT_EQ(seen["records"].size(), 1u) << seen;
    const auto& record = seen["records"][0];
    EXPECT_EQ(record["account"], "acct-1001");
    const auto& body = record["body"];
    auto blob_path = body["blob_path"].get<std::string>();
    // The archive is fetched by the path in the stored record, not by the one in the upload, which
    // proves that the record points at the bytes that were sent.
    auto [status, zip_bytes] = f.svc.control_exchange("GET", "/feedback/blob?path=" + blob_path, "");
    ASSERT_EQ(status, 200);
    TempDir out;
    const auto zip = out / "feedback.zip";
    std::ofstream(zip, std::ios::binary) << zip_bytes;

    auto entries = zipfile_entries(zip);
    // At least one log, the system information and one crash report. The assert also keeps the
    // size() - 2 and back() below within bounds.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "logs/app.log 8 1980-01-01 00:00:00"), entries.end());
    // The order is fixed: logs first, then system-info.txt, then the reports. With a single report
    // the system information is therefore second from the end.
    EXPECT_EQ(entries[entries.size() - 2], "system-info.txt 8 1980-01-01 00:00:00");
    EXPECT_EQ(entries.back(), "dumps/crash-1700000000-42.txt 8 1980-01-01 00:00:00");
    for (const auto& e : entries) {
        EXPECT_TRUE(e.starts_with("logs/") || e.starts_with("system-info.txt ") || e.starts_with("dumps/crash-")) << e;
        EXPECT_EQ(e.find("core"), std::string::npos) << e;
        EXPECT_EQ(e.find(".dmp"), std::string::npos) << e;
    }
    auto info = zipfile_read(zip, "system-info.txt");
    EXPECT_TRUE(info.starts_with("=== System Information ===\n")) << info;
    EXPECT_TRUE(info.ends_with("\n# user description\nThe tab froze after resume\n")) << info;
    EXPECT_NE(zipfile_read(zip, "logs/app.log").find("auth_login_start"), std::string::npos);

    // The record as sent: its keys in order, the session only in the cookie, never in the body.
    EXPECT_EQ(body["description"], "The tab froze after resume");
    EXPECT_EQ(body["crash_count"], 1);
    // Everything except system-info.txt and the one report is a log, so an archive of five entries
    // must be recorded as three log files.
    EXPECT_EQ(body["log_file_count"], static_cast<int>(entries.size()) - 2);
    auto sent = f.bodies(kSubmitPath);
    ASSERT_EQ(sent.size(), 1u);
    // Read from the raw body, as a tree that lists its members one after another, so the
    // comparison covers the order of the keys as well as their names.
    auto tree = json::parse_tree(sent[0]).value();
    std::vector<std::string> keys;
    for (const auto& m : tree.members) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"feedback_type", "session_id", "description", "blob_path", "file_format",
                                              "app_id", "client_id", "app_version", "platform", "created_at",
                                              "crash_count", "log_file_count"}));
    EXPECT_EQ(body["feedback_type"], "debug_log");
    EXPECT_EQ(body["file_format"], "zip");
    EXPECT_EQ(body["client_id"], "acct-1001");
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["app_id"].get<std::string>().size(), 38u);
    const auto cookie = record["headers"].value("cookie", "");
    // Must be an assert: "session_id=" is 11 characters long, and substr(11) below throws on a
    // shorter cookie. What remains after the cut is the bare session id.
    ASSERT_TRUE(cookie.starts_with("session_id=")) << record;
    EXPECT_EQ(sent[0].find(cookie.substr(11)), std::string::npos) << "the live session id stays out of the record";
    EXPECT_EQ(record["headers"].value("ov-channel", ""), "auto");
    EXPECT_FALSE(record["headers"].contains("ov-client-id")) << record;
}

TEST(FeedbackSubmit, AFailedUploadRemovesTheArchiveAndStillSendsTheText) {
    Feedback f;
    ASSERT_TRUE(f.account);
    f.svc.control("/feedback/upload_fail", R"({"status":403})");
    auto result = f.submit("Upload me", true);
    // The log is optional to the submission: a failed upload is reported in its own field, and the
    // text still counts as sent.
    EXPECT_EQ(result["success"], true) << result;
    EXPECT_EQ(result["log_upload_error"], "Azure upload HTTP 403 body:non_json") << result;
    EXPECT_EQ(result["dump_count"], 0);
    // "uploading 100" is missing because it is reported only for an upload that went through.
    EXPECT_EQ(f.stages(), (std::vector<std::string>{"preparing", "findingFiles", "compressing", "uploading 0"}));
    EXPECT_TRUE(f.archives_left().empty()) << "a failed upload leaves no copy of the logs behind";

    auto seen = f.svc.control_get("/feedback");
    ASSERT_EQ(seen["blob_puts"].size(), 1u) << "an answer is not tried again";
    const auto& body = seen["records"][0]["body"];
    // The keys must be absent, not null, when there is no archive to point at, and both counts
    // fall to zero even though files had been collected.
    EXPECT_FALSE(body.contains("blob_path")) << body;
    EXPECT_FALSE(body.contains("file_format")) << body;
    EXPECT_EQ(body["crash_count"], 0);
    EXPECT_EQ(body["log_file_count"], 0);
}

// An upload URL that would carry the logs in the clear to another machine is refused before anything is
// sent; every failed upload, of whatever kind, removes its archive.
TEST(FeedbackSubmit, LogsGoOnlyOverHttpsAndNoFailedUploadLeavesAnArchive) {
    Feedback f;
    ASSERT_TRUE(f.account);
    f.svc.control("/feedback/upload_origin", R"({"origin":"http://blob.example.net"})");
    auto refused = f.submit("Plain upload", true);
    EXPECT_EQ(refused["success"], true) << refused;
    EXPECT_EQ(refused["log_upload_error"], "Azure upload refused: the upload URL is not https") << refused;
    // No upload request arrived at all, so the refusal came from the program before any log data
    // left it.
    EXPECT_TRUE(f.svc.control_get("/feedback")["blob_puts"].empty());
    f.svc.control("/feedback/upload_origin", R"({"origin":""})");
    // The failure is set again before every submission. Nothing is cleaned up between them, so an
    // archive left by any of the seven failed submissions in this test would still be there for
    // the check at the end.
    for (int i = 0; i < 5; ++i) {
        f.svc.control("/feedback/upload_fail", R"({"status":500})");
        EXPECT_TRUE(f.submit("Failing upload", true).contains("log_upload_error"));
    }
    // The HTTP status is 200 and only the body's own status reports the failure. No upload can
    // start without a URL, yet the archive has already been built and must go too.
    f.svc.control("/inject", Value{{"path", kUploadUrlPath}, {"status", 200}, {"body", R"({"status":7})"}}.dump());
    EXPECT_TRUE(f.submit("No upload URL", true).contains("log_upload_error"));
    EXPECT_TRUE(f.archives_left().empty()) << f.archives_left().size();
}

TEST(FeedbackSubmit, TheServicesAnswersAreReadStrictly) {
    Feedback f;
    ASSERT_TRUE(f.account);
    // An empty upload_error means the result must not have that key; an empty error means the key
    // is there and null.
    struct Case {
        const char* path;
        const char* reply;
        const char* content_type;
        bool success;
        std::optional<std::string> upload_error;
        std::optional<std::string> error;
    };
    // The category tells the bad answers apart: Eof for an empty body, Syntax for text that is not
    // JSON, Data for valid JSON of the wrong form, which includes a missing or repeated "status".
    // Rows for the upload URL still succeed, because the text is sent without the log.
    const Case cases[] = {
        {kUploadUrlPath, R"({"status":0,"message":"ok"})", "application/json", true, "get-upload-url missing data", {}},
        {kUploadUrlPath,
         R"({"message":"ok"})",
         "application/json",
         true,
         "parse get-upload-url response failed category:Data shape:json_object",
         {}},
        {kUploadUrlPath,
         R"({"status":0,"status":0})",
         "application/json",
         true,
         "parse get-upload-url response failed category:Data shape:json_object",
         {}},
        {kUploadUrlPath,
         "<html><body>Service busy</body></html>",
         "text/html",
         true,
         "parse get-upload-url response failed category:Syntax shape:non_json",
         {}},
        {kUploadUrlPath,
         "",
         "application/json",
         true,
         "parse get-upload-url response failed category:Eof shape:non_json",
         {}},
        {kUploadUrlPath,
         R"({"status":7,"message":"busy"})",
         "application/json",
         true,
         "get-upload-url returned status:7 message:busy",
         {}},
        {kSubmitPath,
         R"({"status":1001,"message":"bad"})",
         "application/json",
         false,
         {},
         "submit returned status:1001 message:bad"},
        {kSubmitPath, R"({"status":0})", "application/json", true, {}, {}},
        {kSubmitPath,
         "[1]",
         "application/json",
         false,
         {},
         "parse submit response failed category:Data shape:json_array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.reply);
        f.svc.control(
            "/inject",
            Value{{"path", c.path}, {"status", 200}, {"body", c.reply}, {"content_type", c.content_type}}.dump());
        // A log is attached only in the rows that test the upload URL, so the submit rows never
        // ask for one and can expect no upload error.
        auto result = f.submit("Bad answers", std::string(c.path) == kUploadUrlPath);
        EXPECT_EQ(result["success"], c.success) << result;
        EXPECT_EQ(result.contains("log_upload_error") ? std::optional(result["log_upload_error"].get<std::string>())
                                                      : std::nullopt,
                  c.upload_error)
            << result;
        EXPECT_EQ(result["error"].is_null() ? std::nullopt : std::optional(result["error"].get<std::string>()), c.error)
            << result;
        // The service accepted the record but its answer names no id, which leaves feedback_id
        // null without turning success into a failure.
        if (c.success && !c.error && std::string(c.path) == kSubmitPath) {
            EXPECT_TRUE(result["feedback_id"].is_null()) << result;
        }
    }
}

TEST(FeedbackSubmit, SignedOutTheArchiveStopsAtTheUploadAndTheTextIsRefused) {
    // Set up by hand because the Feedback fixture signs in as it is built.
    TempDir dir, home, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    DevService svc{dir};
    auto env = svc.env();
    env["XDG_RUNTIME_DIR"] = runtime.path().string();
    InvokeDriver h{home, env};

    auto empty = h.call("feedback_submit", {{"request", {{"description", " \n "}, {"attach_log", true}}}});
    // Comparing the whole object also proves that no "log_upload_error" was added: the blank text
    // is refused before the attached log is looked at, hence no progress events either.
    EXPECT_EQ(
        empty["ok"],
        (Value{{"success", false}, {"feedback_id", nullptr}, {"error", "Description is required"}, {"dump_count", 0}}));
    EXPECT_TRUE(h.events("feedback:upload-progress").empty());
    // One character over the limit of 5000.
    auto long_text =
        h.call("feedback_submit", {{"request", {{"description", std::string(5001, 'x')}, {"attach_log", false}}}});
    EXPECT_EQ(long_text["ok"]["error"], "Description too long (max 5000 chars)");
    // A request without its flag is refused by the command layer.
    EXPECT_TRUE(h.call("feedback_submit", {{"request", {{"description", "x"}}}}).contains("err"));

    auto answer = h.call("feedback_submit", {{"request", {{"description", "Signed out"}, {"attach_log", true}}}},
                         std::chrono::seconds(60));
    // Both errors are set because the upload and the submission each need a session, and each
    // reports its lack separately.
    EXPECT_EQ(answer["ok"], (Value{{"success", false},
                                   {"feedback_id", nullptr},
                                   {"error", "Not authenticated"},
                                   {"log_upload_error", "Not authenticated"},
                                   {"dump_count", 0}}));
    std::vector<std::string> stages;
    for (const auto& p : h.events("feedback:upload-progress"))
        stages.push_back(p["type"].get<std::string>() + (p.contains("percent") ? " " + p["percent"].dump() : ""));
    // The exact list also shows that the over-long text and the request without its flag, both
    // refused above, reported no stage.
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "findingFiles", "compressing", "uploading 0"}));
    // No feedback request was made, so "Not authenticated" is the program's own answer and not the
    // service's.
    for (const auto& r : svc.control_get("/requests"))
        EXPECT_FALSE(r["path"].get<std::string>().starts_with("/api/voice-realtime/feedback/")) << r;
}

}  // namespace
}  // namespace orv::testing
