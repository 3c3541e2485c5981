// The writers of a restore's staged files: a few threads that create, write and close the small files the
// restore's own thread hands them whole, while that thread goes on reading and decompressing the archive
// one entry after another. The creations and writes of many small files are most of such a restore, and
// files in the staging folder do not wait for each other. Bounded: a few threads, and files of no more than
// `kHeldBytes` waiting at once whatever the archive holds; the threads end with the writers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/agents/opencode_workspace_staging.hpp"

namespace orv::opencode_workspace_service {

class StagedWriters {
public:
    // The most that files waiting for a writer hold at once; a file larger than this is written by the
    // restore's own thread.
    static constexpr std::size_t kHeldBytes = 1U << 20;

    // Starts `threads` writers (none for 0: `write` then writes on the caller's thread).
    explicit StagedWriters(unsigned threads);
    // Drops the files not begun (after `finish` there are none), waits for those being written, then ends the
    // threads.
    ~StagedWriters();
    StagedWriters(const StagedWriters&) = delete;
    StagedWriters& operator=(const StagedWriters&) = delete;

    // Hands one file of the plan over: created in `folder` (held open until it is written) and given `bytes`;
    // its staged inode is noted in `f`, which must stay where it is until `finish`. Waits while the files
    // waiting hold too much. False once a file failed: nothing more is taken, and `finish` gives the failure.
    bool write(std::shared_ptr<const Fd> folder, RestorePlan::File& f, std::string bytes);
    // Waits for every file handed over; the first failure.
    WorkspaceResult<void> finish();

private:
    struct Job {
        std::shared_ptr<const Fd> folder;
        RestorePlan::File* file;
        std::string bytes;
    };
    static WorkspaceResult<void> run(const Job& job);
    void serve();
    void fail(WorkspaceError e);

    std::mutex m_;
    std::condition_variable work_, room_;
    std::deque<Job> jobs_;
    std::size_t held_ = 0;  // the bytes of the files waiting or being written
    std::size_t busy_ = 0;  // the files being written
    bool closing_ = false;
    std::optional<WorkspaceError> failed_;
    std::vector<std::thread> threads_;
};

}  // namespace orv::opencode_workspace_service
