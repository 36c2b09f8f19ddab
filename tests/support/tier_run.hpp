// `wardend run` started for a look at its tier choice: an enrolled data directory written by hand, the Go relay
// peer to heartbeat to, a PATH of the test's choosing, and the daemon's output collected in a file. As root it
// runs in a mount namespace of its own with an empty runtime state directory. The daemon is stopped with
// SIGTERM and reaped by pid when the object goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wardend::testing {

class TierRun {
 public:
  static constexpr const char* daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
  static constexpr const char* org = "org-tier";

  // Writes the enrolled state into `data_dir` so that `run` needs no enrollment.
  static void enroll(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "state.json") << "{\n  \"daemon_id\": \"" << daemon_id << "\",\n  \"org_id\": \"" << org
                                           << "\"\n}\n";
  }

  // Runs `argv` (the binary first, or a wrapper that execs it in the same process); every DEAMON_ variable of
  // this process is dropped, and `env` is set on top.
  TierRun(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& output)
      : output_(output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || null < 0) ::_exit(126);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // As root the daemon's leftover sweep reads the runtime's state directory: a private, empty one keeps it
      // from seeing, reporting or deleting the containers of tests running beside it.
      if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          ::_exit(125);
        }
        ::mkdir("/run/runc", 0700);
        if (::mount("tmpfs", "/run/runc", "tmpfs", 0, "mode=0700") != 0) ::_exit(125);
        // And the container tier's host lock: one per daemon here, so that tests beside it never refuse it.
        ::mkdir("/run/wardend", 0755);
        if (::mount("tmpfs", "/run/wardend", "tmpfs", 0, "mode=0755") != 0) ::_exit(125);
      }
      std::vector<std::string> drop;
      for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        if (entry.starts_with("DEAMON_")) drop.emplace_back(entry.substr(0, entry.find('=')));
      }
      for (const auto& name : drop) ::unsetenv(name.c_str());
      ::unsetenv("WARDEND_LOG");
      ::setenv("NO_COLOR", "1", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  TierRun(const TierRun&) = delete;
  TierRun& operator=(const TierRun&) = delete;
  ~TierRun() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The log lines before "daemon starting" without their time stamps: what the start-up decided.
  // The lines of the start-up before "daemon starting", less those of the container tier's leftover sweep,
  // which runs between the tier choice and that line (a stand-in runtime cannot list its containers) and is
  // checked by its own tests.
  std::vector<std::string> start_lines() const {
    std::vector<std::string> out;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) {
      if (line.find("daemon starting") != std::string::npos) break;
      if (line.find("report_name=\"daemon.orphan_") != std::string::npos) continue;
      auto text = line.substr(line.find(' ') + 1);
      auto first = text.find_first_not_of(' ');
      out.push_back(first == std::string::npos ? text : text.substr(first));
    }
    return out;
  }

  std::string output() const {
    std::ifstream in(output_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Waits until the output holds `text` (true) or the daemon has exited or `limit` passed (false).
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (exited() || std::chrono::steady_clock::now() > deadline) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // SIGTERM, then the exit status (128 + signal for a signal), or nullopt when it did not exit in time.
  std::optional<int> stop(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!status_) ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }

 private:
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace wardend::testing
