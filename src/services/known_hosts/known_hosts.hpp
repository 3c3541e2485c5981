// The store of trusted SSH host keys. Every read and write of an account's known-hosts file goes through one
// worker, created on first use, that handles one request at a time on the blocking pool, so that concurrent
// connections never lose each other's updates.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/once_cell.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/known_hosts/known_hosts_store.hpp"

namespace orv {

inline constexpr std::string_view kKnownHostsWorkerUnavailable = "Known-hosts worker unavailable";

// The signed-in account's store file; none while nobody is signed in.
std::optional<std::filesystem::path> known_hosts_store_path(const Paths& paths);

// Owns the request queue. Requests run strictly one after another, in the order they were queued.
class KnownHostsWorker : public std::enable_shared_from_this<KnownHostsWorker> {
public:
    // Receives the verdict, or nothing when the request was dropped unanswered.
    using Reply = std::function<void(std::optional<Status>)>;
    using Operation = std::function<Status(const KnownHostRequest&)>;

    explicit KnownHostsWorker(Operation op = &confirm_host_key) : op_(std::move(op)) {}

    // False when the worker has stopped for good.
    bool submit(KnownHostRequest req, Reply reply);
    // Refuses every later request (the runtime is going away); queued requests are dropped unanswered.
    void close();

private:
    struct Job {
        KnownHostRequest req;
        Reply reply;
    };
    void drain();

    Operation op_;
    std::mutex m_;
    std::deque<Job> queue_;
    bool running_ = false;
    bool closed_ = false;
};

class KnownHostsService {
public:
    explicit KnownHostsService(std::shared_ptr<Paths> paths) : paths_(std::move(paths)) {}
    const std::shared_ptr<Paths>& paths() const { return paths_; }
    OnceCell<KnownHostsWorker>& worker() { return worker_; }

    // The verdict of one request: success, a store verdict, or "Known-hosts worker unavailable". A caller
    // that stops waiting does not withdraw the request.
    rt::Task<Status> request(KnownHostRequest req);

private:
    std::shared_ptr<KnownHostsWorker> ensure_worker();

    std::shared_ptr<Paths> paths_;
    OnceCell<KnownHostsWorker> worker_;
};

}  // namespace orv
