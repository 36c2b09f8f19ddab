// `wardend` run by a black-box test: `Daemon` starts it, collects what it prints, waits for its lines and stops
// it. Ownership: the object owns the process and the thread that reads its output; the destructor kills and
// reaps the process (if still running), then joins the reader, which stops once the process has exited and what
// it wrote has been read, whatever else (a process it left behind) still holds its output open.
//
// Private runtime state: as root, the leftover sweep reads the runtime's state directory and the container
// tier takes a host-wide lock under /run/wardend. A daemon started with `private_runtime_state` runs in a
// mount namespace of its own with an empty tmpfs on each (support/container.hpp, `private_runc_argv`), so it
// never sees, reports or deletes the containers of tests running beside it, nor refuses to start for their lock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/container.hpp"
#include "support/log_text.hpp"

namespace wardend::testing {

using namespace std::chrono_literals;

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The daemon id that `write_enrolled_state` records.
inline constexpr const char* enrolled_daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";

// The enrolled state written by hand into `data_dir`, so that `run` needs no enrollment.
inline void write_enrolled_state(const std::filesystem::path& data_dir, std::string_view org) {
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "state.json") << "{\n  \"daemon_id\": \"" << enrolled_daemon_id << "\",\n  \"org_id\": \""
                                         << org << "\"\n}\n";
}

struct DaemonOptions {
  // Set on top of this process's environment (after the DEAMON_ variables are dropped).
  std::map<std::string, std::string> env;
  // WARDEND_LOG for the daemon; nullopt leaves its default filter.
  std::optional<std::string> log = "info,wardend::run=debug";
  // As root: a mount namespace of its own with empty /run/runc and /run/wardend (see the top of this file).
  bool private_runtime_state = false;
  // Its standard output a pipe filled before the start and never read while it runs, as a reader that stopped
  // reading leaves it: what it prints there is not collected (standard error still is).
  bool stdout_held_full = false;
};

// One `wardend run` (or any command that execs it in the same process), its standard output and error collected
// line by line as they come. Every DEAMON_ variable of this process is dropped from its environment, colour is
// off, and `options` decides the rest. It is killed (SIGKILL) and reaped by pid when the object goes, unless a
// stop already ended it.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, DaemonOptions options = {}) {
    process::Command cmd;
    // Inside a test already re-run in a private namespace the daemon shares the test's (the test may be
    // looking at what the daemon left there).
    if (options.private_runtime_state && ::geteuid() == 0 && !in_private_runc_namespace()) {
      argv = private_runc_argv(argv);
    }
    cmd.argv = std::move(argv);
    auto e = process::Environment::inherited();
    e.remove_prefixed("DEAMON_");
    e.remove("WARDEND_LOG");
    e.set("NO_COLOR", "1");
    if (options.log) e.set("WARDEND_LOG", *options.log);
    for (const auto& [k, v] : options.env) e.set(k, v);
    cmd.env = e;
    cmd.in = process::Stdio::null;
    cmd.out = process::Stdio::pipe;
    cmd.err = process::Stdio::pipe;
    int held_write_end = -1;
    if (options.stdout_held_full) {
      held_write_end = full_pipe(held_stdout_);
      cmd.out = process::Stdio::descriptor;
      cmd.out_fd = held_write_end;
    }
    try {
      child_.emplace(process::spawn(cmd));
    } catch (...) {
      if (held_write_end >= 0) {
        ::close(held_write_end);
        ::close(held_stdout_);
      }
      throw;
    }
    if (held_write_end >= 0) ::close(held_write_end);
    reader_ = std::thread([this, out = child_->take_stdout(), err = child_->take_stderr(),
                           exited = child_->exit_descriptor()] { collect(out, err, exited); });
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (!child_->status()) {
      child_->kill(SIGKILL);
      child_->wait();
    }
    reader_.join();
    if (held_stdout_ >= 0) ::close(held_stdout_);
  }

  pid_t pid() const { return child_->pid(); }

  // The first line holding every one of `parts`, waiting up to `limit` for it; nullopt when none came (or the
  // daemon's output ended without one).
  std::optional<std::string> line(std::vector<std::string> parts, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : lines_) {
        if (holds(l, parts)) return l;
      }
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (const auto& l : lines_) {
          if (holds(l, parts)) return l;
        }
        return std::nullopt;
      }
    }
  }
  // Every line so far holding all of `parts`.
  std::vector<std::string> lines(std::vector<std::string> parts) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (holds(l, parts)) out.push_back(l);
    }
    return out;
  }
  // Waits until at least `n` lines hold all of `parts`; returns them.
  std::vector<std::string> lines(std::vector<std::string> parts, std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    eventually([&] { return (out = lines(parts)).size() >= n; }, limit);
    return out;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // The lines before "daemon starting", without their time stamps: what the start-up decided. The container
  // tier's leftover sweep, which runs between the tier choice and that line, is left out: its own tests check it.
  std::vector<std::string> start_lines() {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find("daemon starting") != std::string::npos) break;
      if (l.find("report_name=\"daemon.orphan_") != std::string::npos) continue;
      out.push_back(without_time(l));
    }
    return out;
  }

  // Whether it has exited by now (reaping it when it has).
  bool exited() { return child_->status() || child_->try_wait(); }

  // Sends `sig` and waits up to `limit` for the exit; nullopt (and the daemon killed) when it did not exit.
  std::optional<process::ExitStatus> stop(int sig = SIGTERM, std::chrono::milliseconds limit = 60s) {
    if (!child_->status()) child_->kill(sig);
    if (eventually([&] { return exited(); }, limit)) return read_to_the_end();
    child_->kill(SIGKILL);
    child_->wait();
    return std::nullopt;
  }
  // Waits up to `limit` for it to exit by itself.
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit) {
    if (eventually([&] { return exited(); }, limit)) return read_to_the_end();
    return std::nullopt;
  }

 private:
  // Once it has exited: waits for the reader to reach the end of its output, so that `output()` and `lines`
  // hold all it printed (bounded: a process it left behind may keep the output open). Returns the exit status.
  std::optional<process::ExitStatus> read_to_the_end() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return ended_; });
    return child_->status();
  }

  // A pipe with not one byte of room left: its write end, blocking, is returned and its read end kept in `read_end`.
  static int full_pipe(int& read_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '\n');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds[1], "\n", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    read_end = fds[0];
    return fds[1];
  }

  static bool holds(const std::string& line, const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
      if (line.find(p) == std::string::npos) return false;
    }
    return true;
  }

  // Reads both outputs until their ends, or, once `exited` (a pidfd of the daemon; -1 without one) turns
  // readable, until nothing more is there to read: processes the daemon left behind may hold its output open for
  // ever, and a test must not hang on them.
  void collect(int out, int err, int exited) {
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {exited, POLLIN, 0}};
    std::string pending[2];
    int open = (out >= 0 ? 1 : 0) + (err >= 0 ? 1 : 0);
    bool gone = false;           // it has exited: what it wrote is in the pipes by now
    std::size_t after_exit = 0;  // bytes read since (whoever left behind keeps writing is not waited for)
    while (open > 0) {
      const int ready = ::poll(fds, 3, gone ? 0 : -1);
      if (ready < 0) continue;
      if (fds[2].fd >= 0 && fds[2].revents != 0) {
        gone = true;
        fds[2].fd = -1;
        for (int i = 0; i < 2; ++i) {
          if (fds[i].fd >= 0) ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
        }
        continue;
      }
      if (gone && (ready == 0 || after_exit > (std::size_t{1} << 20))) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[8192];
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          if (!pending[i].empty()) pending[i] += '\n';
        } else {
          pending[i].append(buf, static_cast<std::size_t>(n));
          if (gone) after_exit += static_cast<std::size_t>(n);
        }
        std::lock_guard lock(mutex_);
        for (std::size_t pos; (pos = pending[i].find('\n')) != std::string::npos;) {
          lines_.push_back(pending[i].substr(0, pos));
          pending[i].erase(0, pos + 1);
        }
        cv_.notify_all();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0) ::close(fds[i].fd);
    }
    if (exited >= 0) ::close(exited);
    std::lock_guard lock(mutex_);
    for (auto& rest : pending) {
      if (!rest.empty()) lines_.push_back(std::move(rest));
    }
    ended_ = true;
    cv_.notify_all();
  }

  std::optional<process::Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  int held_stdout_ = -1;  // the read end of a standard output held full
};

}  // namespace wardend::testing
