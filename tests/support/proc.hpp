// Observing other processes from tests through /proc.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace wardend::testing {

// A process is gone for good once /proc no longer lists it, or lists it as a zombie (in a container
// whose PID 1 does not reap, orphans stay zombies; they can no longer run either way).
inline bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits, up to a generous bound and never asserting on time, for a process to be dead.
inline bool becomes_dead(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (is_dead(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `body` in a forked child process and returns its exit status (-1 when it did not exit normally): for
// what must not touch the test process itself (a mount namespace, a lower descriptor limit, another user).
inline int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace wardend::testing
