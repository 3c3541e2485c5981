// Runs a program to its end with given input and environment, collecting its output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orv::testing {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    std::string out;
    std::string err;
    bool timed_out = false;
    int signal = 0;               // the signal that ended the program, 0 when it exited
    std::size_t input_taken = 0;  // bytes of the input written before the program stopped reading
};

struct ProcessOptions {
    std::vector<std::string> args;
    // Variables to set (a value) or remove (no value) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
    std::chrono::milliseconds timeout{30000};
};

ProcessResult run_process(const std::string& program, const ProcessOptions& opts);

// A shell command for stand-ins that are to hang: it never ends by itself and reads nothing, yet ends (within a
// tenth of a second) after this test process, so that what the code under test leaves hanging on purpose does
// not outlive the test. It works from any account on this machine (a remote command on the test sshd too).
std::string hang_while_test_runs();

// Splits text into lines without their line ends.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace orv::testing
