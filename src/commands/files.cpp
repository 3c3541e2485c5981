// Local file commands of the front end's file browser, editor and upload preparation.
#include "commands/files.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/files/local_files.hpp"

namespace orv::commands {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::fs";
using Reply = rt::Task<Result<json::Value>>;

Reply read_text_file(App&, const Args& a) {
    ORV_CO_TRY(path, a.get<std::string>("path"));
    ORV_CO_TRY(expanded, fs::expand_prefix_only(path));
    ORV_CO_TRY(content, fs::read_text_file(expanded));
    co_return json::Value(std::move(content));
}

Reply write_text_file(App&, const Args& a) {
    ORV_CO_TRY(path, a.get<std::string>("path"));
    ORV_CO_TRY(content, a.get<std::string>("content"));
    ORV_CO_TRY(expanded, fs::expand_full(path));
    if (utf8::is_blank(expanded)) co_return fail("Empty path");
    log::at(log::Level::Info, kTarget, "[FS] fs_write_text_file path:{} bytes:{}", expanded, content.size());
    auto job = [expanded, content = std::move(content)] { return fs::write_text_file(expanded, content); };
    auto written = co_await fs::blocking(std::move(job), "Write task failed: {}");
    if (!written) co_return fail(written.error());
    co_return json::Value(nullptr);
}

Reply read_dir(App&, const Args& a) {
    ORV_CO_TRY(path, a.get<std::string>("path"));
    ORV_CO_TRY(expanded, fs::expand_full(path));
    ORV_CO_TRY(entries, fs::read_dir_entries(expanded));
    fs::sort_entries(entries);
    json::Value out = json::Value::array();
    for (const auto& e : entries) out.push_back(fs::to_json(e));
    co_return out;
}

Reply delete_path(App&, const Args& a) {
    ORV_CO_TRY(path, a.get<std::string>("path"));
    ORV_CO_TRY(expanded, fs::expand_full(path));
    auto removed = fs::delete_path(expanded);
    if (!removed) co_return fail(removed.error());
    co_return json::Value(nullptr);
}

Reply rename_path(App&, const Args& a) {
    ORV_CO_TRY(old_path, a.get<std::string>("oldPath"));
    ORV_CO_TRY(new_path, a.get<std::string>("newPath"));
    ORV_CO_TRY(old_expanded, fs::expand_full(old_path));
    ORV_CO_TRY(new_expanded, fs::expand_full(new_path));
    auto moved = fs::rename_no_replace(old_expanded, new_expanded);
    if (!moved) co_return fail(moved.error());
    co_return json::Value(nullptr);
}

Reply stage_to_tmp(App&, const Args& a) {
    ORV_CO_TRY(src, a.get<std::string>("srcPath"));
    auto tag = fs::staging_tag(fs::now_unix_nanos());
    auto job = [src, tag]() -> Result<std::string> {
        auto dir = fs::private_temp_dir();
        if (!dir) return fail(dir.error());
        return fs::stage_file(src, *dir, tag);
    };
    auto staged = co_await fs::blocking(std::move(job), "join error: {}");
    if (!staged) co_return fail(staged.error());
    log::at(log::Level::Info, kTarget, "[FS] fs_stage_to_tmp ok dest:{}", *staged);
    co_return json::Value{{"stagedPath", *staged}};
}

Reply home(App&, const Args&) {
    ORV_CO_TRY(dir, fs::home_dir());
    co_return json::Value(std::move(dir));
}

Reply drives(App&, const Args&) {
    auto job = []() -> Result<std::vector<std::string>> { return fs::drive_roots(); };
    auto roots = co_await fs::blocking(std::move(job), "Drive probe failed: {}");
    if (!roots) co_return fail(roots.error());
    co_return json::Value(*roots);
}

}  // namespace

void register_files_commands(CommandTable& t) {
    t.add_async("read_text_file", {"path"}, read_text_file);
    t.add_async("fs_write_text_file", {"path", "content"}, write_text_file);
    t.add_async("fs_read_dir", {"path"}, read_dir);
    t.add_async("fs_delete", {"path"}, delete_path);
    t.add_async("fs_rename", {"oldPath", "newPath"}, rename_path);
    t.add_async("fs_stage_to_tmp", {"srcPath"}, stage_to_tmp);
    t.add_async("fs_home", {}, home);
    t.add_async("fs_drives", {}, drives);
    register_log_commands(t);
    register_clipboard_commands(t);
    register_sftp_commands(t);
}

}  // namespace orv::commands
