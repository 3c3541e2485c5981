// The store of trusted SSH host keys. Its worker, which owns the known-hosts file, arrives with SSH sessions.
#pragma once

#include <memory>

#include "core/once_cell.hpp"
#include "paths.hpp"

namespace orv {

class KnownHostsWorker;

class KnownHostsService {
public:
    explicit KnownHostsService(std::shared_ptr<Paths> paths) : paths_(std::move(paths)) {}
    const std::shared_ptr<Paths>& paths() const { return paths_; }
    OnceCell<KnownHostsWorker>& worker() { return worker_; }

private:
    std::shared_ptr<Paths> paths_;
    OnceCell<KnownHostsWorker> worker_;
};

}  // namespace orv
