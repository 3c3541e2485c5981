// The writers of a restore's staged files.
#include "services/agents/opencode_workspace_writers.hpp"

#include <system_error>

#include "core/fd_io.hpp"

namespace orv::opencode_workspace_service {

StagedWriters::StagedWriters(unsigned threads) {
    threads_.reserve(threads);
    // Fewer when the system gives no more (none: `write` writes on the caller's thread).
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

StagedWriters::~StagedWriters() {
    {
        std::lock_guard lock(m_);
        closing_ = true;
        jobs_.clear();
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

WorkspaceResult<void> StagedWriters::run(const Job& job) {
    auto out = RestoreStage::create_in(job.folder->get(), *job.file);
    if (!out) return std::unexpected(out.error());
    if (auto w = write_all(out->get(), job.bytes); !w)
        return std::unexpected(WorkspaceError::io(job.file->name + ": " + w.error()));
    return {};
}

void StagedWriters::fail(WorkspaceError e) {
    std::lock_guard lock(m_);
    if (!failed_) failed_ = std::move(e);
    jobs_.clear();
    held_ = 0;
    room_.notify_all();
}

bool StagedWriters::write(std::shared_ptr<const Fd> folder, RestorePlan::File& f, std::string bytes) {
    Job job{std::move(folder), &f, std::move(bytes)};
    if (threads_.empty()) {
        if (auto ok = run(job); !ok) fail(ok.error());
        std::lock_guard lock(m_);
        return !failed_;
    }
    std::unique_lock lock(m_);
    // One file at a time is let through whatever its size, so that a file near the bound never waits for ever.
    room_.wait(lock, [&] { return failed_ || held_ == 0 || held_ + job.bytes.size() <= kHeldBytes; });
    if (failed_) return false;
    held_ += job.bytes.size();
    jobs_.push_back(std::move(job));
    lock.unlock();
    work_.notify_one();
    return true;
}

void StagedWriters::serve() {
    std::unique_lock lock(m_);
    for (;;) {
        work_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        lock.unlock();
        auto ok = run(job);
        const auto size = job.bytes.size();
        job = Job{};  // the folder and the bytes are given back before the next file
        lock.lock();
        --busy_;
        if (!ok && !failed_) {
            failed_ = ok.error();
            jobs_.clear();
            held_ = 0;
        } else if (!failed_) {
            held_ -= size;
        }
        room_.notify_all();
    }
}

WorkspaceResult<void> StagedWriters::finish() {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return failed_ || (jobs_.empty() && busy_ == 0); });
    // After a failure the files still being written end before the answer: the stage is removed after it.
    room_.wait(lock, [&] { return busy_ == 0; });
    if (failed_) return std::unexpected(*failed_);
    return {};
}

}  // namespace orv::opencode_workspace_service
