// Local terminals: the table of live sessions, each a shell on a pseudo terminal whose output flows to the
// front end through the terminal stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/pty.hpp"
#include "services/terminal/pty_bootstrap.hpp"
#include "services/terminal/pty_output.hpp"

namespace orv {

inline constexpr std::string_view kCommandBodyUnavailable = "COMMAND_BODY_UNAVAILABLE";

struct PtySession {
    std::optional<std::uint32_t> child_pid;
    pty::SharedWriter writer;
    std::shared_ptr<platform::PtyMaster> master;
    std::shared_ptr<platform::PtyChild> child;
};

// The arguments of `pty_spawn`; optional ones keep their absent/present distinction.
struct PtySpawnRequest {
    std::string session_id;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::optional<std::string> shell;
    std::optional<std::string> cwd;
    std::optional<std::map<std::string, std::string>> extra_env;
    std::optional<std::string> startup_command;
    std::optional<std::string> bootstrap_script;
    std::optional<std::string> bootstrap_record_id;
    std::optional<std::string> bootstrap_record_host_id;
    std::optional<std::vector<std::string>> args;
};

struct PtyTimings {
    // A silent shell gets its startup command after this long.
    std::chrono::milliseconds startup_delay{1500};
    pty::BootstrapTimings bootstrap;
    // A child that outlives its hang-up this long is killed.
    std::chrono::milliseconds reap_grace{2000};
};

class PtyService {
public:
    PtyService() : PtyService(PtyTimings{}) {}
    explicit PtyService(PtyTimings timings) : timings_(timings) {}
    ~PtyService();

    Status spawn(const pty::TerminalContext& ctx, PtySpawnRequest req);
    Status write(const std::string& session_id, std::string_view bytes);
    Status resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
    // Takes the session out of the table and ends its child in the background.
    Status kill(const std::string& session_id);
    // Starts the reaper for a record already out of the table.
    void terminate_child(PtySession session, const std::string& session_id);
    std::optional<std::uint32_t> child_pid_of(const std::string& session_id) const;
    // Takes every session out of the table and ends each child, returning once all are reaped (logout,
    // renderer reload); the number taken.
    std::size_t terminate_all();
    std::size_t session_count() const;

    // The coding-agent integration's preparation of bootstrap scripts; without one a script runs as given.
    void set_bootstrap_preparer(pty::BootstrapPreparer preparer);
    const PtyTimings& timings() const { return timings_; }

private:
    Result<PtySession> start_child(const PtySpawnRequest& req, std::unique_ptr<platform::PtyReader>& reader);
    // Stores the record, ending a live session that held the id and silencing any older output under it.
    void install(const std::string& id, PtySession session, std::shared_ptr<pty::SessionOutput> out);
    pty::BootstrapPreparer preparer() const;

    PtyTimings timings_;
    mutable std::mutex m_;
    std::map<std::string, PtySession> sessions_;
    // The output of the newest session under each id, also after its record was removed, so that a new
    // session under the same id silences an older one that is still draining.
    std::map<std::string, std::weak_ptr<pty::SessionOutput>> outputs_;
    mutable std::mutex preparer_m_;
    pty::BootstrapPreparer preparer_;
};

namespace pty_service {

// A body ready to type: CR LF and LF become CR, and it always ends in CR (the Enter key).
std::string to_terminal_line_endings(std::string_view text);
// Shells that are started without the front end's arguments.
bool is_known_shell(std::string_view shell);
// The first executable file named `program` in the directories of PATH, in order; none when nothing matches
// or PATH is unset.
std::optional<std::filesystem::path> find_in_path(std::string_view program);

}  // namespace pty_service

}  // namespace orv
