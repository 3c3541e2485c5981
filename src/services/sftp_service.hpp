// SFTP sessions and transfers.
#pragma once

#include <memory>

namespace orv {

class KnownHostsService;

// Shares ownership of the known-hosts service it is given; the pointer is null until
// set_known_hosts() runs.
class SftpService {
public:
    SftpService() = default;
    void set_known_hosts(std::shared_ptr<KnownHostsService> kh) { known_hosts_ = std::move(kh); }

private:
    std::shared_ptr<KnownHostsService> known_hosts_;
};

}  // namespace orv
