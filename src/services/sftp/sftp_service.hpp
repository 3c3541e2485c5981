// SFTP sessions and transfers: the table of open SFTP sessions by sftpId (each on an SSH connection of its
// own or on a new channel of a terminal's connection), the remote browsing and file changes of the file
// panel, and single-file transfers with progress events and cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/sftp/sftp_client.hpp"
#include "services/sftp/sftp_stream.hpp"

namespace orv {

class KnownHostsService;
struct HostKeyCheckContext;
class SshChannel;
class SshConnection;
struct SshConnectParams;

struct SftpSessionEntry {
    std::shared_ptr<SftpClient> sftp_session;
    // The connection this service dialled for the entry; none for a session on a terminal's connection.
    std::shared_ptr<SshConnection> ssh_handle;
};

// Time limits and sizes; tests shorten the limits.
struct SftpTimings {
    rt::Duration connect_limit = std::chrono::seconds(30);
    rt::Duration probe_limit = std::chrono::seconds(5);
    rt::Duration root_listing_limit = std::chrono::seconds(8);
    rt::Duration drive_probe_limit = std::chrono::seconds(5);
    rt::Duration request_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds progress_interval{100};
    std::size_t chunk_size = 262144;
    // The most requests of one transfer in flight, and the largest size of each (the session may ask for less:
    // `SftpClient::read_size`, `write_size`); on a slower link the transfer keeps fewer and smaller ones in
    // flight, about what the link moves in a second (`TransferWindow`).
    std::size_t window = 32;
    std::uint32_t block = 262144;
    std::size_t write_window = 64;
    std::uint32_t write_block = 262144;
};

struct SftpFileEntry {
    std::string filename;
    sftp::Attrs attrs;
    bool is_directory = false, is_file = false, is_symlink = false;
};
json::Value to_json(const SftpFileEntry& e);

class SftpService : public std::enable_shared_from_this<SftpService> {
public:
    explicit SftpService(SftpTimings timings = {}) : timings_(timings) {}
    void set_known_hosts(std::shared_ptr<KnownHostsService> kh) { known_hosts_ = std::move(kh); }
    const SftpTimings& timings() const { return timings_; }

    // Connects: an own SSH connection (direct or through SOCKS5), or the "sftp" subsystem on a channel the
    // caller opened on a terminal's connection.
    rt::Task<Status> connect_with_host(std::string sftp_id, SshConnectParams params);
    rt::Task<Status> connect_multiplexed(std::string sftp_id, std::shared_ptr<SshChannel> channel);
    // Starts the client on any byte stream and files it under `sftp_id` (replacing an entry), unless `stop` has
    // fired by then ("SFTP connection cancelled").
    rt::Task<Status> connect_stream(std::string sftp_id, std::shared_ptr<ByteStream> stream,
                                    std::shared_ptr<SshConnection> own_connection = {},
                                    std::optional<rt::CancelToken> stop = {});

    rt::Task<Result<std::shared_ptr<SftpClient>>> get_session(std::string sftp_id);
    rt::Task<bool> has_session(std::string sftp_id);
    rt::Task<void> insert(std::string sftp_id, SftpSessionEntry entry);
    // Removes the session, and stops the dials of own connections still running for `sftp_id`: each ends where
    // it waits, its socket closed and its thread back, and its connect fails with "SFTP connection cancelled".
    rt::Task<void> disconnect(std::string sftp_id);
    // Closes every session and stops every such dial; the number of sessions closed.
    rt::Task<std::size_t> disconnect_all();

    rt::Task<Result<std::vector<SftpFileEntry>>> list_dir(std::string sftp_id, std::string path);
    rt::Task<Result<std::string>> home(std::string sftp_id);
    rt::Task<Status> probe(std::string sftp_id);
    rt::Task<Result<std::vector<std::string>>> drives(std::string sftp_id);
    rt::Task<Status> mkdir(std::string sftp_id, std::string path);
    rt::Task<Status> remove(std::string sftp_id, std::string path);
    rt::Task<Status> rename(std::string sftp_id, std::string old_path, std::string new_path);

    rt::Task<std::shared_ptr<std::atomic<bool>>> register_transfer(std::string task_id);
    rt::Task<void> unregister_transfer(std::string task_id);
    rt::Task<void> cancel_transfer(std::string task_id);
    rt::Task<Status> upload(std::shared_ptr<EventEmitter> events, std::string sftp_id, std::string task_id,
                            std::string local_path, std::string remote_path);
    // `replace` false: a local file of the target's name, also one that appeared while the download ran, is kept
    // and the download fails with "Local file already exists: {}".
    rt::Task<Status> download(std::shared_ptr<EventEmitter> events, std::string sftp_id, std::string task_id,
                              std::string remote_path, std::string local_path, bool replace = true);

private:
    friend struct SftpServiceAccess;
    static rt::Task<Status> connect_stream_impl(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                std::shared_ptr<ByteStream> stream,
                                                std::shared_ptr<SshConnection> own_connection,
                                                std::optional<rt::CancelToken> stop);
    // The running dials of own connections, under `table_m_`, so that a stop and the dial's filing of its
    // session come one after the other: a stopped dial never files one.
    struct RunningDial {
        std::string sftp_id;
        rt::CancelToken stop;
    };
    static rt::Task<std::uint64_t> track_dial(std::shared_ptr<SftpService> self, std::string sftp_id,
                                              rt::CancelToken stop);
    static rt::Task<void> untrack_dial(std::shared_ptr<SftpService> self, std::uint64_t dial);
    static rt::Task<bool> insert_unless_stopped(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                SftpSessionEntry entry, std::optional<rt::CancelToken> stop);
    static rt::Task<Status> connect_multiplexed_impl(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                     std::shared_ptr<SshChannel> channel);
    static rt::Task<Status> connect_with_host_impl(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                   SshConnectParams params);
    // The steps of an own connection after its preconditions, each ended where it waits by `stop`.
    static rt::Task<Status> own_connection_steps(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                 SshConnectParams params, HostKeyCheckContext ctx,
                                                 rt::CancelToken stop);
    static rt::Task<Result<std::shared_ptr<SftpClient>>> get_session_impl(std::shared_ptr<SftpService> self,
                                                                          std::string sftp_id);
    static rt::Task<bool> has_session_impl(std::shared_ptr<SftpService> self, std::string sftp_id);
    static rt::Task<void> insert_impl(std::shared_ptr<SftpService> self, std::string sftp_id, SftpSessionEntry entry);
    static rt::Task<void> disconnect_impl(std::shared_ptr<SftpService> self, std::string sftp_id);
    static rt::Task<std::size_t> disconnect_all_impl(std::shared_ptr<SftpService> self);
    static rt::Task<Result<std::vector<SftpFileEntry>>> list_dir_impl(std::shared_ptr<SftpService> self,
                                                                      std::string sftp_id, std::string path);
    static rt::Task<Result<std::string>> home_impl(std::shared_ptr<SftpService> self, std::string sftp_id);
    static rt::Task<Status> probe_impl(std::shared_ptr<SftpService> self, std::string sftp_id);
    static rt::Task<Result<std::vector<std::string>>> drives_impl(std::shared_ptr<SftpService> self,
                                                                  std::string sftp_id);
    static rt::Task<Status> mkdir_impl(std::shared_ptr<SftpService> self, std::string sftp_id, std::string path);
    static rt::Task<Status> remove_impl(std::shared_ptr<SftpService> self, std::string sftp_id, std::string path);
    static rt::Task<Status> rename_impl(std::shared_ptr<SftpService> self, std::string sftp_id, std::string old_path,
                                        std::string new_path);
    static rt::Task<std::shared_ptr<std::atomic<bool>>> register_transfer_impl(std::shared_ptr<SftpService> self,
                                                                               std::string task_id);
    static rt::Task<void> unregister_transfer_impl(std::shared_ptr<SftpService> self, std::string task_id);
    static rt::Task<void> cancel_transfer_impl(std::shared_ptr<SftpService> self, std::string task_id);
    static rt::Task<Status> upload_impl(std::shared_ptr<SftpService> self, std::shared_ptr<EventEmitter> events,
                                        std::string sftp_id, std::string task_id, std::string local_path,
                                        std::string remote_path);
    static rt::Task<Status> download_impl(std::shared_ptr<SftpService> self, std::shared_ptr<EventEmitter> events,
                                          std::string sftp_id, std::string task_id, std::string remote_path,
                                          std::string local_path, bool replace);
    static rt::Task<Status> upload_steps_impl(std::shared_ptr<SftpService> self, std::shared_ptr<EventEmitter> events,
                                              std::string sftp_id, std::string task_id, std::string local_path,
                                              std::string remote_path, std::shared_ptr<std::atomic<bool>> cancel);
    static rt::Task<Status> download_steps_impl(std::shared_ptr<SftpService> self, std::shared_ptr<EventEmitter> events,
                                                std::string sftp_id, std::string task_id, std::string remote_path,
                                                std::string local_path, bool replace,
                                                std::shared_ptr<std::atomic<bool>> cancel);
    rt::Task<Status> upload_steps(std::shared_ptr<EventEmitter> events, std::string sftp_id, std::string task_id,
                                  std::string local_path, std::string remote_path,
                                  std::shared_ptr<std::atomic<bool>> cancel);
    rt::Task<Status> download_steps(std::shared_ptr<EventEmitter> events, std::string sftp_id, std::string task_id,
                                    std::string remote_path, std::string local_path, bool replace,
                                    std::shared_ptr<std::atomic<bool>> cancel);

    SftpTimings timings_;
    rt::AsyncMutex table_m_;
    std::map<std::string, SftpSessionEntry> session_table_;
    std::map<std::uint64_t, RunningDial> dials_;
    std::uint64_t next_dial_ = 0;
    rt::AsyncMutex transfers_m_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> transfers_;
    std::shared_ptr<KnownHostsService> known_hosts_;
};

namespace sftp_service {
// $HOME, else $USERPROFILE, else "Cannot determine home directory".
Result<std::string> home_dir();
// "~" and "~/..." under the home directory; every other path (and every path without a home) unchanged.
std::string expand_local_path(const std::string& path);
void emit_transfer_progress(const std::shared_ptr<EventEmitter>& events, const std::string& task_id,
                            const std::string& operation, std::uint64_t transferred, std::uint64_t total);
// One directory entry as the front end receives it.
SftpFileEntry file_entry(const sftp::NameEntry& e);
// Directories first, then by name in byte order; stable.
void sort_entries(std::vector<SftpFileEntry>& entries);
// The connect texts of an own connection from the SSH service's texts of the same steps.
std::string connect_error_text(const std::string& ssh_text, const SshConnectParams& params);
// Small request packets leave at once instead of waiting for the acknowledgement of earlier ones: a window of
// pipelined requests otherwise stalls on the peer's delayed acknowledgements.
rt::Task<void> disable_nagle(std::shared_ptr<SshConnection> connection);
// A byte stream over an SSH channel (keeping `keep_alive` open as long as the stream lives).
std::shared_ptr<ByteStream> channel_stream(std::shared_ptr<SshChannel> channel,
                                           std::shared_ptr<SshConnection> keep_alive = {});
}  // namespace sftp_service

}  // namespace orv
