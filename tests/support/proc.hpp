// Observing other processes from tests through /proc.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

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

// In a process started by rerun_in_child: the argument it was given. Nothing in any other process.
inline std::optional<std::string> rerun_argument() {
  const char* value = std::getenv("WARDEND_TEST_RERUN");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs the running test again in a new process of this test binary (this one test alone), with `argument` for
// rerun_argument there, and returns its exit status (-1 when it did not exit normally). The test begins by
// asking rerun_argument whether it is that child, and then does the child's part and _exits with its status.
// Unlike in_child, the child starts afresh: a fork copies this process's memory but only the calling thread,
// so whatever waits on another thread (the blocking pool's workers, which name lookups use) waits forever there.
inline int rerun_in_child(const std::string& argument) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
  std::string program = "/proc/self/exe";
  std::vector<char*> argv{program.data(), filter.data(), nullptr};
  std::string rerun = "WARDEND_TEST_RERUN=" + argument;
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("WARDEND_TEST_RERUN=")) envp.push_back(*entry);
  }
  envp.push_back(rerun.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace wardend::testing
