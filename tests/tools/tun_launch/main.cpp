// The tunnel helper's launcher on its own, run as whichever user starts it:
//
//   orv_tun_launch <data folder> <proxy address> [bypass...]
//
// starts the helper for the proxy (virtual DNS, the default session cap) and prints "started <pid>" (or
// "started none" when its ready file held no number) or "failed <error>"; then, at a line "stop" or the end of
// its input, asks the helper to stop, waits for it to be gone and prints "stopped" (or "failed <error>").
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "services/vpn/tun_manager.hpp"

namespace {

[[noreturn]] void finish(const std::string& line, int code) {
    std::cout << line << std::endl;
    // The runtime's threads are left to the process's end.
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) finish("failed usage: orv_tun_launch <data folder> <proxy address> [bypass...]", 2);
    const std::filesystem::path data = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(data / "logs", ec);
    auto tun = std::make_shared<orv::TunManager>(data);
    orv::tun_manager::TunLaunch launch{argv[2], {argv + 3, argv + argc}, "virtual", "8.8.8.8", 2000};
    auto started = orv::rt::block_on(orv::tun_manager::start_helper(std::move(launch), tun));
    if (!started) finish("failed " + started.error(), 1);
    std::cout << "started " << (*started ? std::to_string(**started) : std::string("none")) << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {}
    orv::tun_manager::stop_helper(*tun);
    auto gone = orv::rt::block_on(orv::tun_manager::wait_previous_stopped(tun));
    finish(gone ? "stopped" : "failed " + gone.error(), gone ? 0 : 1);
}
