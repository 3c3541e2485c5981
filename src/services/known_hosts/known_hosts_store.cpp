#include "services/known_hosts/known_hosts_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filelog/log.hpp"
#include "paths/paths.hpp"

namespace orv {

namespace {

constexpr std::string_view kLogTarget = "orvantix_terminal::services::known_hosts_service";

// The file's text; an empty optional when it does not exist.
Result<std::optional<std::string>> read_store_text(const std::filesystem::path& path) {
    auto failed = [](int err) { return fail(std::string("Cannot read known-hosts store: ") + os_error_text(err)); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return failed(errno);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return failed(err);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(text)};
}

Result<KnownHostsMap> load_store(const std::filesystem::path& path) {
    auto text = read_store_text(path);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return KnownHostsMap{};
    auto parsed = parse_known_hosts(**text);
    if (!parsed) return fail("Invalid known-hosts store: " + parsed.error());
    return std::move(*parsed);
}

Status write_store(const std::filesystem::path& path, const KnownHostsMap& store, const std::string& key) {
    if (path.parent_path().empty()) return fail("Invalid known-hosts path");
    if (auto written = write_private_file_atomic(path, serialize_known_hosts(store)); !written) return written;
    log::at(log::Level::Info, kLogTarget, "[KnownHosts] known_host recorded host:{} fingerprint:{}", key,
            store.at(key).fingerprint);
    return {};
}

}  // namespace

Status confirm_host_key(const KnownHostRequest& req) {
    auto store = load_store(req.store_path);
    if (!store) return fail(std::move(store.error()));
    auto key = known_host_store_key(req.host, req.port, req.host_key_identity);
    auto it = store->find(key);
    if (!req.expected) {
        if (it != store->end()) {
            if (it->second.same_key(req.offered)) return {};
            HostKeyChange change{req.host, req.port, req.host_key_identity, it->second, req.offered};
            return fail(std::string(kHostKeyChangedMarker) + change.to_json());
        }
        store->emplace(key, req.offered);
        return write_store(req.store_path, *store, key);
    }
    if (it == store->end() || !it->second.same_key(*req.expected))
        return fail(std::string(kKnownHostChangedSinceConfirmation));
    it->second = req.offered;
    return write_store(req.store_path, *store, key);
}

}  // namespace orv
