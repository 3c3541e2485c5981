// The updater's commands: status, manual check, install now, and reinstall of the channel's current build.
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"

namespace orv::commands {

namespace {

// These handlers pass requests on to the shared updater and return its status or its error text. A
// check that finds an update replies at once and leaves the download running in the background,
// where update_get_info can follow it through the downloading and downloaded flags.
constexpr std::string_view kTarget = "orvantix_terminal::commands::update";

// The message is formatted in full and then passed as an argument, so braces inside an error text
// are not read as a format again.
template <typename... Args>
void note(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, "[UpdateCmd] {}", fmt::format(f, std::forward<Args>(args)...));
}

// The {:?} format quotes and escapes the text: a version 1.2.0 is logged as Some("1.2.0"), an
// absent one as None.
std::string shown(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

rt::Task<Result<json::Value>> get_info(App& app, const Args&) {
    auto s = app.updater->status();
    note(log::Level::Debug, "get_info available:{} downloading:{} downloaded:{} version:{}", s.available, s.downloading,
         s.downloaded, shown(s.version));
    co_return json::in_order(s.to_json());
}

// The pointer is taken by value so that the coroutine keeps its own hold on the updater after the
// check has returned. No reply is left to carry a failure, so it is only logged.
rt::Task<void> background_download(std::shared_ptr<UpdaterService> updater) {
    if (auto r = co_await updater->download_update(); !r)
        note(log::Level::Warn, "background download after manual check failed error:{}", r.error());
}

rt::Task<Result<json::Value>> check(App& app, const Args&) {
    note(log::Level::Info, "update_check invoked by frontend");
    auto result = co_await app.updater->check_for_updates(false);
    if (!result) co_return fail(std::move(result.error()));
    // Spawned, not awaited: the front end gets the check's result without waiting for the
    // download.
    if (result->available) rt::spawn(background_download(app.updater));
    co_return json::in_order(result->to_json());
}

rt::Task<Result<json::Value>> restart_and_install(App& app, const Args&) {
    note(log::Level::Info, "update_restart_and_install invoked by frontend");
    auto r = co_await app.updater->install_update();
    if (!r) co_return fail(std::move(r.error()));
    co_return json::Value(nullptr);
}

rt::Task<Result<json::Value>> reinstall_current(App& app, const Args&) {
    note(log::Level::Info, "update_reinstall_current invoked by frontend");
    auto r = co_await app.updater->reinstall_current();
    if (!r) co_return fail(std::move(r.error()));
    co_return json::Value(nullptr);
}

}  // namespace

void register_update_commands(CommandTable& t) {
    t.add_async("update_get_info", {}, get_info);
    t.add_async("update_check", {}, check);
    t.add_async("update_restart_and_install", {}, restart_and_install);
    t.add_async("update_reinstall_current", {}, reinstall_current);
}

}  // namespace orv::commands
