// The steps a child of ours takes between fork and exec, and the parent's read of how the exec went. The
// parent has threads, so the child side makes only async-signal-safe calls.
#pragma once

#include <sys/types.h>

namespace orv::platform {

// Clears the signal mask and every handler, arms SIGKILL for the parent's death (and ends the child at once
// when `parent`, the pid from before fork, has died already), and marks every descriptor above 2 close-on-exec.
void reset_forked_child(pid_t parent) noexcept;

// Runs the program; a failed exec writes its errno to `err_fd` and ends the child with 127.
[[noreturn]] void exec_or_report(const char* path, char* const argv[], char* const envp[], int err_fd) noexcept;

// In the parent, once its copy of the pipe's write end is closed: the errno the child wrote, 0 when the exec
// went through (the pipe closed on exec without a word).
int read_child_errno(int read_fd) noexcept;

}  // namespace orv::platform
