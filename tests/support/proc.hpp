// Observing other processes from tests through /proc.
#pragma once

#include <spawn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace wardend::testing {

// Whether a process still runs: whether one of its threads does. Its main thread may have ended while another
// runs on, and reads as a zombie meanwhile; a process that is gone, or a zombie waiting for its reaper, does not
// run.
inline bool runs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X') {
      return true;
    }
  }
  return false;
}

// A process is gone for good once no thread of it runs: /proc no longer lists it, or lists it as a zombie (in a
// container whose PID 1 does not reap, orphans stay zombies; they can no longer run either way).
inline bool is_dead(pid_t pid) { return !runs(pid); }

// A process held by a pidfd, taken while the caller knows the pid to be that process's (it was just recorded, and
// the process runs): a signal sent through it reaches that process or nothing, however its pid is reused. Move-only.
class Pidfd {
 public:
  Pidfd() = default;
  explicit Pidfd(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  Pidfd(Pidfd&& other) noexcept : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}
  Pidfd& operator=(Pidfd&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(fd_, other.fd_);
    return *this;
  }
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  ~Pidfd() {
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  // Whether the process was there to hold when the pidfd was taken.
  bool held() const { return fd_ >= 0; }
  // False once the process has ended (or was never held).
  bool signal(int sig) const { return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

// The processes a test started, each held from the moment it was recorded; those still running are killed when
// it goes (or at `kill_all`), and nothing else is.
class StartedProcesses {
 public:
  StartedProcesses() = default;
  StartedProcesses(const StartedProcesses&) = delete;
  StartedProcesses& operator=(const StartedProcesses&) = delete;
  ~StartedProcesses() { kill_all(); }

  // Holds `pid`, which the caller has just learnt is a process it started and that runs.
  void hold(pid_t pid) {
    Pidfd process(pid);
    if (process.held()) held_.push_back(std::move(process));
  }
  // Holds `pid` only when `ours` (asked while it is held) says it is one the test started, by what it carries:
  // for a pid recorded long ago, which may name another process by now.
  template <class Ours>
  void hold_if(pid_t pid, Ours ours) {
    Pidfd process(pid);
    // Still running after the look: the look was of the process the pidfd holds.
    if (process.held() && ours(pid) && process.signal(0)) held_.push_back(std::move(process));
  }
  void kill_all() {
    for (const auto& process : held_) process.signal(SIGKILL);
  }

 private:
  std::vector<Pidfd> held_;
};

// Whether `pid` has `entry` ("NAME=value") among its environment's entries, by what /proc shows of it now.
inline bool carries(pid_t pid, std::string_view entry) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string item; std::getline(file, item, '\0');) {
    if (item == entry) return true;
  }
  return false;
}

// The values of `name` in the environments of the processes that now carry `entry` ("NAME=value"), by what
// /proc shows of them, each value once.
inline std::vector<std::string> values_among_carriers(std::string_view entry, std::string_view name) {
  std::vector<std::string> values;
  const std::string prefix = std::string(name) + "=";
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(proc.path() / "environ", std::ios::binary);
    std::vector<std::string> items;
    for (std::string item; std::getline(file, item, '\0');) items.push_back(std::move(item));
    if (std::find(items.begin(), items.end(), entry) == items.end()) continue;
    for (const auto& item : items) {
      if (!item.starts_with(prefix)) continue;
      auto value = item.substr(prefix.size());
      if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(std::move(value));
    }
  }
  std::sort(values.begin(), values.end());
  return values;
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
