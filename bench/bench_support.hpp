// Helpers the benches share: running a program to completion and timing one step.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace wardend::bench {

// Runs `args` (found on PATH) with this process's standard streams and waits: its exit status, 128 when it
// did not exit normally, 127 when it could not be started.
inline int run(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Seconds `step` took. A step that fails (returns false or throws) ends the bench with exit status 1.
inline double timed(const char* what, const std::function<bool()>& step) {
  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  try {
    ok = step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.what());
  }
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace wardend::bench
