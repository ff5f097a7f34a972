#pragma once
// Runs a check in a forked child of the test process.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace dodidod::test_support {

// The exit status of `child` run in a forked child: 0 when it returned true,
// 1 when false. The child has ten seconds; one that hangs ends by its alarm
// (128 plus the signal's number).
inline int in_forked_child(const std::function<bool()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::_exit(child() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace dodidod::test_support
