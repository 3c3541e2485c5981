// The third task of an SSH exit: listens for the machine's resume from sleep and turns every one into a
// recovery of the exit (behind the resume debounce), so that a transport that died during sleep is rebuilt at
// once instead of after the keep-alive gives up. Without the notification the probe's wall-clock gap covers
// sleep alone.
#pragma once

#include <memory>

#include "core/runtime.hpp"

namespace orv {

class SshEgress;

namespace resume_worker {
// Runs until the exit's cancellation; unsubscribes on the blocking pool.
rt::Task<void> worker(std::shared_ptr<SshEgress> egress);
}  // namespace resume_worker

}  // namespace orv
