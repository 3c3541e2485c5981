// The install of a downloaded update: the quit steps, the package's install under a watchdog, the relaunch,
// and the reinstall of the running version.
#include "services/updater/updater.hpp"

#include <unistd.h>
#include <string_view>

#include "filelog/log.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/package_cache.hpp"
#include "services/updater/package_install.hpp"
#include "services/updater/update_version.hpp"
#include "services/updater/updater_detail.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

using namespace updater::detail;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// ---- the install ----

rt::Task<Status> UpdaterService::install_update() {
    {
        // Testing and setting happen under one lock, so a second call is refused while the first
        // install runs. The status flag and the shared atomic are raised together here and lowered
        // together in fail_install; keep the two in step.
        std::lock_guard l(status_m_);
        auto& s = status_;
        if (!s.downloaded) {
            note(log::Level::Warn, "install_update called but update not downloaded available:{} downloading:{}",
                 s.available, s.downloading);
            co_return fail(std::string("Update not downloaded yet"));
        }
        if (s.installing) {
            note(log::Level::Warn, "install_update called while already installing version:{} — ignoring",
                 shown(s.version));
            co_return fail(std::string("Install already in progress"));
        }
        s.installing = true;
        s.error.reset();
        install_in_progress_->store(true);
    }
    emit_status();

    // From here on the install is claimed, so each early exit has to pass through fail_install. A
    // plain return would leave installing set and block later installs.
    auto update = copy_of(pending_->update_object_m, pending_->update_object);
    if (!update) {
        note(log::Level::Error, "install called but Update object is missing");
        co_await fail_install("No pending update object");
        co_return fail(std::string("No pending update object"));
    }
    auto bytes = copy_of(pending_->package_bytes_m, pending_->package_bytes);
    if (!bytes) {
        note(log::Level::Error, "install called but downloaded bytes are missing");
        co_await fail_install("No downloaded bytes");
        co_return fail(std::string("No downloaded bytes"));
    }
    note(log::Level::Info, "INSTALL_STEP=schedule new_version:{} size_bytes:{}", update->version, bytes->size());
    if (host_.emit) host_.emit("update:installing", json::Value(update->version));
    // Each install takes the next generation number, by which its watchdog can tell whether it
    // still speaks for the current install. The stop flag is shared with the task, which raises it
    // once the steps before the package install are over.
    auto token = ++install_generation_;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    // Both coroutines are detached, so the success returned here means "scheduled", not
    // "installed". A later failure shows up in the status, and a failed package install also in
    // the update:installFailed event.
    rt::spawn(self->install_watchdog(token, stop));
    rt::spawn(self->install_task(std::move(*update), std::move(*bytes), stop));
    co_return Status{};
}

// The arguments are taken by value because install_update returns while this still runs. The order
// matters: network helpers stop first, then the files are replaced, then the quit steps run, and
// the relaunch comes last.
rt::Task<void> UpdaterService::install_task(updater::UpdateObject update, std::string bytes,
                                            std::shared_ptr<std::atomic<bool>> watchdog_stop) {
    auto self = shared_from_this();
    const auto start = Clock::now();
    note(log::Level::Info, "INSTALL_STEP=task_started new_version:{}", update.version);
    // The wait comes before any shutdown step, giving the update:installing event time to go out.
    co_await rt::sleep(config_.ipc_flush);
    note(log::Level::Info, "INSTALL_STEP=ipc_flush_complete elapsed_ms:{}", elapsed_ms(start));

    bool app_state = host_.has_app_state && host_.has_app_state();
    if (!app_state) {
        note(log::Level::Warn, "INSTALL_STEP=mesh_shutdown_skipped reason:no_app_state");
    } else {
        note(log::Level::Info, "INSTALL_STEP=mesh_shutdown_begin");
        auto step = Clock::now();
        auto limit_s = duration_cast<std::chrono::seconds>(config_.mesh_limit).count();
        // Without a callback the step counts as done and nothing is awaited. Running into the
        // limit is logged and the install goes on.
        bool done = !host_.shutdown_mesh || co_await rt::with_timeout(config_.mesh_limit, host_.shutdown_mesh());
        if (!done)
            note(log::Level::Error,
                 "mesh shutdown_sidecar timed out after {}s — tailscaled may still be running at process::exit",
                 limit_s);
        note(log::Level::Info, "INSTALL_STEP=mesh_shutdown_complete outcome:{} elapsed_ms:{}",
             done ? std::string("ok") : fmt::format("timeout_{}s", limit_s), elapsed_ms(step));
    }
    if (app_state) {
        note(log::Level::Info, "INSTALL_STEP=vpn_shutdown_begin");
        auto step = Clock::now();
        // There are three outcomes: no value means the limit ran out, false means the helper
        // answered but is still running, true means it is gone. Starting from true makes an absent
        // callback report "ok". None of them stops the install.
        std::optional<bool> gone = true;
        if (host_.release_tun_helper)
            gone = co_await rt::with_timeout(config_.tun_limit, host_.release_tun_helper(config_.tun_wait));
        std::string outcome = "ok";
        if (!gone) {
            outcome = fmt::format("timeout_{}s", duration_cast<std::chrono::seconds>(config_.tun_limit).count());
        } else if (!*gone) {
            note(log::Level::Error,
                 "TUN helper still running at install handoff — installer may fail on ot-tun-helper");
            outcome = "helper_still_alive";
        }
        note(log::Level::Info, "INSTALL_STEP=vpn_shutdown_complete outcome:{} elapsed_ms:{}", outcome,
             elapsed_ms(step));
    }
    note(log::Level::Info, "INSTALL_STEP=pre_install_exit total_elapsed_ms:{} platform:{}", elapsed_ms(start), "linux");
    // The watchdog guards only the steps up to this point. The flag is raised before the pause and
    // the unpacking, so an install that takes longer than the watchdog's delay is not reported as
    // stuck.
    watchdog_stop->store(true);
    co_await rt::sleep(config_.settle);

    // The package is captured by reference to avoid another copy of a large string. That holds
    // only because this coroutine awaits the call below, which keeps its frame, and so the bytes,
    // alive until the call is over.
    auto install = [dir = config_.install_dir, &bytes, limit = config_.max_unpacked_bytes] {
        try {
            return updater::install_package(bytes, dir, limit);
        } catch (const std::exception& e) {
            return Status(fail(std::string(e.what())));
        }
    };
    auto installed = co_await rt::spawn_blocking(std::move(install));
    if (!installed) {
        note(log::Level::Error, "INSTALL_STEP=install_failed error:{} elapsed_ms:{}", installed.error(),
             elapsed_ms(start));
        // The status is reset before the event goes out, so a listener that asks for the status on
        // update:installFailed no longer sees an install running.
        co_await fail_install("Install failed: " + installed.error());
        if (host_.emit) host_.emit("update:installFailed", json::Value(installed.error()));
        co_return;
    }
    note(log::Level::Info, "INSTALL_STEP=install_returned elapsed_ms:{}", elapsed_ms(start));
    note(log::Level::Info, "INSTALL_STEP=pre_app_restart elapsed_ms:{}", elapsed_ms(start));
    // The cleanup waits for a successful install; after a failed one the program keeps running,
    // with its shares and tracking untouched.
    if (app_state) co_await quit_cleanup(start);
    co_await rt::sleep(config_.settle);
    auto program = config_.install_dir / updater::kProgramName;
    note(log::Level::Info, "relaunching program:{}", program.string());
    if (!host_.restart) co_return;
    auto restarted = host_.restart(program);
    if (restarted) co_return;
    // The install folder is already swapped and the quit steps are done: going on would leave the program
    // marked installing, over a tree that is gone, and a later quit would skip its own teardown.
    auto line = fmt::format("[Updater] restart failed error:{} — ending the process", restarted.error());
    if (!host_.end_process) {
        log::at(log::Level::Error, kTarget, "{}", line);
        co_return;
    }
    host_.end_process(line);
}

rt::Task<void> UpdaterService::quit_cleanup(Clock::time_point start) {
    // The same steps, with the same routines, as the normal quit; their outcomes do not stop the restart.
    if (host_.cancel_for_quit) {
        // An exception here is dropped, since the new files are already in place and the relaunch
        // must still follow. This step gets twice the limit of each later one.
        try {
            co_await rt::with_timeout(2 * config_.quit_limit, host_.cancel_for_quit());
        } catch (const std::exception&) {}
    }
    auto tokens = host_.take_share_tokens ? host_.take_share_tokens() : std::vector<std::string>{};
    if (!tokens.empty() && host_.revoke_share) {
        note(log::Level::Info, "INSTALL_STEP=exit_cleanup_share_revoke count:{}", tokens.size());
        // Host and tokens are parameters, not captures: a coroutine keeps its parameters in its
        // own frame, whereas captures live in the lambda object and would be gone if the coroutine
        // outlasted this function.
        auto revoke_all = [](UpdaterHost host, std::vector<std::string> all) -> rt::Task<void> {
            for (auto& token : all) {
                // Each token has its own try, so one failed revocation does not keep the others
                // from being tried. The time limit covers the whole list, not each token.
                try {
                    co_await host.revoke_share(std::move(token));
                } catch (const std::exception&) {}
            }
        };
        co_await rt::with_timeout(config_.quit_limit, revoke_all(host_, std::move(tokens)));
    }
    if (host_.tracker_started && host_.tracker_started() && host_.flush_tracking) {
        try {
            co_await rt::with_timeout(config_.quit_limit, host_.flush_tracking());
        } catch (const std::exception&) {}
    }
    note(log::Level::Info, "INSTALL_STEP=exit_cleanup_complete elapsed_ms:{}", elapsed_ms(start));
    if (host_.mark_cleaned_up) host_.mark_cleaned_up();
}

// After its delay the watchdog acts only if the stop flag is down, its token is still the newest
// and installing is still set. Say install 1 failed and install 2 began: watchdog 1 wakes, finds
// generation 2 and leaves, where otherwise it would mark the newer install as failed.
rt::Task<void> UpdaterService::install_watchdog(std::uint64_t token, std::shared_ptr<std::atomic<bool>> stop) {
    auto self = shared_from_this();
    co_await rt::sleep(config_.watchdog);
    if (stop->load()) co_return;
    auto current = install_generation_.load();
    if (current != token) {
        note(log::Level::Info,
             "watchdog superseded my_token:{} current_token:{} — newer install in flight, standing down", token,
             current);
        co_return;
    }
    if (!status().installing) co_return;
    note(log::Level::Error, "INSTALL_STEP=watchdog_fired installing_flag_stuck_after:{}s token:{}",
         duration_cast<std::chrono::seconds>(config_.watchdog).count(), token);
    co_await fail_install("Install task did not finish pre-install phase (timeout or aborted)");
}

// Ends a failed install so that a new attempt starts from the download. Both downloaded and the
// cached package have to go: with the flag left set, download_update would answer true at once,
// and with the file left it could reuse the same package.
rt::Task<void> UpdaterService::fail_install(std::string message) {
    note(log::Level::Warn, "fail_install msg:{}", message);
    {
        std::lock_guard l(status_m_);
        status_.installing = false;
        install_in_progress_->store(false);
        status_.downloaded = false;
        status_.error = message;
    }
    auto remove = [dir = config_.cache_dir] {
        try {
            updater::remove_cached_package(dir);
        } catch (const std::exception&) {}
    };
    // The file is removed on the blocking pool after the status lock is released. Errors in the
    // removal are swallowed, so the changed status is still sent.
    co_await rt::spawn_blocking(std::move(remove));
    emit_status();
}

// Chains check, download and install for the running version, stopping at the first step that
// fails. The forced check has to come first, because download_update needs the pending update it
// leaves behind.
rt::Task<Status> UpdaterService::reinstall_current() {
    note(log::Level::Info, "reinstall_current requested version:{}", config_.current_version);
    auto checked = co_await check_for_updates(true);
    if (!checked) co_return fail(checked.error());
    // A skipped check is asked about first, so it gets its own message and not one about the
    // manifest or the version.
    if (checked->skipped_in_flight)
        co_return fail(std::string("Another update operation is in progress — try again in a moment."));
    if (checked->no_manifest) co_return fail(std::string("The update channel returned no usable version manifest."));
    if (!checked->available)
        co_return fail(
            fmt::format("Reinstall unavailable: the update channel serves an older version than this build ({}).",
                        config_.current_version));
    auto downloaded = co_await download_update();
    if (!downloaded) co_return fail(downloaded.error());
    if (!*downloaded) {
        // Another call owns the download, so this one waits for its result. The loop tests
        // downloaded before the deadline, so a package that arrives just in time still counts.
        // With neither flag set the other download has ended without a package, and waiting longer
        // would be pointless.
        auto deadline = Clock::now() + config_.reinstall_wait;
        for (;;) {
            auto s = status();
            if (s.downloaded) break;
            if (!s.downloading) co_return fail(std::string("Update download did not complete"));
            if (Clock::now() >= deadline)
                co_return fail(std::string("Timed out waiting for the in-flight update download"));
            co_await rt::sleep(config_.reinstall_poll);
        }
    }
    // install_update tests the flags again under the lock, so a status that changed since the loop
    // ended is refused there.
    co_return co_await install_update();
}

}  // namespace orv
