// The download of a found update: the package and its signature, checked and kept in the package cache.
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

// ---- the download ----

rt::Task<Result<bool>> UpdaterService::download_update() {
    {
        // The flags are tested and downloading is set under one hold of the lock, so of two calls
        // arriving together only one goes on and the other leaves by a check below. The scope
        // closes before the first co_await, so the mutex is not held while the coroutine is
        // suspended.
        std::lock_guard l(status_m_);
        auto& s = status_;
        if (!s.available) {
            note(log::Level::Warn, "download_update called but no update available");
            co_return fail(std::string("No update available"));
        }
        if (s.downloaded) {
            note(log::Level::Info, "update already downloaded skipping");
            co_return true;
        }
        // False means that no package is ready and this call started nothing, while true means the
        // package can be installed. reinstall_current depends on the difference: on false it polls
        // the status instead of installing.
        if (s.downloading) {
            note(log::Level::Info, "download already in progress skipping");
            co_return false;
        }
        if (s.installing) {
            note(log::Level::Info, "install in progress skipping download");
            co_return false;
        }
        s.downloading = true;
        s.progress = 0;
    }
    emit_status();

    std::optional<updater::UpdateObject> update;
    {
        // The copy keeps the rest of the coroutine on one update, whatever happens to the shared
        // slot during the awaits. Leaving early has to clear downloading again, or each later call
        // would stop at the "already in progress" check.
        std::lock_guard l(pending_->update_object_m);
        update = pending_->update_object;
        if (!update) {
            note(log::Level::Error, "no pending Update object check_for_updates must be called first");
            set_status([](UpdateStatus& s) { s.downloading = false; });
            emit_status();
            co_return fail(std::string("No pending update to download"));
        }
    }

    auto key = config_.public_key;
    auto signature = update->signature;
    // The recorded size and digest sit beside the package in a folder the user can write: the signature of
    // the update found is checked again before the cached bytes are trusted.
    auto look_up = [dir = config_.cache_dir, version = update->version, key, signature] {
        // This check refers to the key and signature that look_up owns by value, since look_up
        // itself runs on the blocking pool. It is used only within the call below, so the
        // references stay valid.
        updater::PackageCheck signed_by_key = [&](std::string_view bytes) {
            return updater::minisign_verify(key, signature, bytes);
        };
        try {
            return updater::verify_cached_package(dir, version, signed_by_key);
        } catch (const std::exception&) {
            // An exception while reading the cache counts as an empty cache: the cost is a new
            // download, not a failed update.
            return std::optional<std::string>{};
        }
    };
    auto cached = co_await rt::spawn_blocking(std::move(look_up));

    // The bytes and their version are stored before downloaded is set, because install_update
    // tests that flag first and then expects to find the bytes. The size is read before the move
    // empties the string, and is returned for the log line.
    auto ready = [&](std::string bytes) {
        auto size = bytes.size();
        {
            std::lock_guard l(pending_->package_bytes_m);
            pending_->package_bytes = std::move(bytes);
            pending_->package_version = update->version;
        }
        set_status([](UpdateStatus& s) {
            s.downloading = false;
            s.downloaded = true;
            s.progress = 100;
        });
        emit_status();
        return size;
    };
    auto announce = [&] {
        if (host_.remove_notification) host_.remove_notification("updater.new_version");
        if (host_.add_notification)
            host_.add_notification("updater.ready_to_install", 1, "点击升级", "新版本已下载完成");
    };

    if (cached) {
        auto size = ready(std::move(*cached));
        note(log::Level::Info, "reusing cached download version:{} size_bytes:{} size_mb:{:.1f}", update->version, size,
             size_mb(size));
        announce();
        co_return true;
    }

    note(log::Level::Info, "starting download new_version:{}", update->version);
    auto http = client();
    // If no client could be made, its error is placed in the same result that the fetch would
    // fill, so the single failure branch below serves both cases.
    Result<std::string> bytes = http ? Result<std::string>{} : fail(http.error());
    if (http) {
        updater::DownloadRequest req{*update, config_.base_url, key, {}};
        req.into = config_.cache_dir / updater::kDownloadFile;
        req.max_bytes = config_.max_package_bytes;
        // The progress callback runs on the blocking pool and owns a reference to the service,
        // which therefore lives as long as the callback does.
        auto self = shared_from_this();
        req.on_chunk = [self](std::uint64_t received, std::optional<std::uint64_t> total) {
            // A missing or zero total gives 0, which avoids a division by zero. With 512 of 2048
            // bytes received the result is 25.
            double percent =
                total && *total != 0 ? static_cast<double>(received) / static_cast<double>(*total) * 100 : 0.0;
            self->push_progress(percent);
        };
        auto fetch = [client = *http, req = std::move(req)] { return updater::download_package(*client, req); };
        bytes = co_await rt::spawn_blocking(std::move(fetch));
    }
    if (!bytes) {
        note(log::Level::Error, "download failed error:{}", bytes.error());
        // Clearing downloading while downloaded stays false lets the next call try again.
        set_status([&](UpdateStatus& s) {
            s.downloading = false;
            s.error = bytes.error();
        });
        emit_status();
        co_return fail(bytes.error());
    }

    // The write works on its own copy because the original bytes still go to the pending slot
    // afterwards. A failed write is only logged: the update can be installed from memory, and just
    // the reuse by a later download is lost.
    auto write = [dir = config_.cache_dir, version = update->version, copy = *bytes] {
        try {
            return updater::write_cached_package(dir, version, copy);
        } catch (const std::exception& e) {
            return Status(fail(std::string(e.what())));
        }
    };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (written)
        note(log::Level::Info, "cached download to disk version:{}", update->version);
    else
        note(log::Level::Warn, "failed to cache download err:{}", written.error());
    auto size = ready(std::move(*bytes));
    note(log::Level::Info, "download complete size_bytes:{} size_mb:{:.1f}", size, size_mb(size));
    announce();
    co_return true;
}

}  // namespace orv
