#include "sandbox/oci/runtime_log.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox::oci {

namespace {

constexpr std::string_view target = targets::oci;

// Reads or splices per readiness of one pipe before the others get their turn.
constexpr int turns_per_wakeup = 8;
// As much as one splice may move: more than a pipe can hold, so that one call empties it.
constexpr std::size_t splice_chunk = std::size_t{1} << 24;
// What a flooding container's pipe is widened to (the most an unprivileged process may ask for by default).
constexpr int pipe_width = 1 << 20;

std::system_error os_error(int error, const char* what) {
  return std::system_error(error, std::generic_category(), what);
}

// One container's output: its pipe and what its log still takes. Touched by the drain thread only, once added.
struct Drained {
  int fd;
  std::unique_ptr<RuntimeLog> log;
  bool splices = true;
  bool widened = false;  // false where "/dev/null" refuses splice: the rest is read and dropped instead
  ~Drained() {
    if (fd >= 0) ::close(fd);
  }
};

class Drain {
 public:
  // The process's drain, started by the first call. Throws std::system_error when it cannot be started; a
  // later call tries again.
  static Drain& instance() {
    static Drain* drain = new Drain();  // never destroyed: its thread runs until the process ends
    return *drain;
  }

  void add(int fd, std::unique_ptr<RuntimeLog> log) {
    std::unique_ptr<Drained> drained(new Drained{fd, std::move(log)});
    Drained* key = drained.get();
    std::lock_guard lock(mutex_);
    auto it = entries_.emplace(key, std::move(drained)).first;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      int error = errno;
      key->fd = -1;  // the caller closes it
      entries_.erase(it);
      throw os_error(error, "adding an output pipe to the drain");
    }
  }

 private:
  Drain() : buffer_(64 * 1024) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw os_error(errno, "creating the output drain's epoll");
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_ < 0) {
      int error = errno;
      ::close(epoll_);
      throw os_error(error, "opening /dev/null for the output drain");
    }
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::close(epoll_);
      ::close(null_);
      throw;
    }
  }

  void run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error(target, "the containers' output drain stopped; their writes will block once their pipes fill",
                   {{"error", fs::describe_os_error(errno)}});
        return;
      }
      // What `add` stored before it armed the pipe is seen here through the lock, which is all the thread
      // shares with the adders (epoll itself is no ordering a race checker knows of).
      { std::lock_guard lock(mutex_); }
      for (int i = 0; i < n; ++i) {
        auto* drained = static_cast<Drained*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (serve(*drained)) continue;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, drained->fd, nullptr);
        std::lock_guard lock(mutex_);
        entries_.erase(drained);  // closes the pipe and the log
      }
    }
  }

  // Takes what the pipe holds, a few turns at most; false once every writer has gone and it is empty (or it
  // cannot be read any more).
  bool serve(Drained& drained) {
    for (int turn = 0; turn < turns_per_wakeup; ++turn) {
      ssize_t n = 0;
      if (drained.log->ended() && drained.splices) {
        if (!drained.widened) {
          // A pipe that outgrew its log is likely flooding: a wider one is emptied in fewer, larger splices.
          drained.widened = true;
          ::fcntl(drained.fd, F_SETPIPE_SZ, pipe_width);
        }
        n = ::splice(drained.fd, nullptr, null_, nullptr, splice_chunk, SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINVAL) {
          drained.splices = false;
          continue;
        }
      } else {
        n = ::read(drained.fd, buffer_.data(), buffer_.size());
        if (n > 0) drained.log->take(buffer_.data(), static_cast<std::size_t>(n));
      }
      if (n == 0) return false;
      if (n < 0 && errno == EAGAIN) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return true;
  }

  int epoll_ = -1;
  int null_ = -1;
  std::vector<char> buffer_;  // the thread's own
  std::mutex mutex_;
  // Owned here rather than by the epoll's pointers alone, so that a leak check at exit finds them reachable.
  std::map<Drained*, std::unique_ptr<Drained>> entries_;
};

}  // namespace

void RuntimeLog::take(const char* data, std::size_t n) {
  if (fd_ < 0 || n == 0) return;
  std::size_t kept = std::min(n, cap_ - written_);
  if (!write_all(data, kept)) return;
  written_ += kept;
  if (kept == n) return;
  std::string note = fmt::format("\n[output beyond {} bytes dropped]\n", cap_);
  write_all(note.data(), note.size());
  close();
}

bool RuntimeLog::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd_, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      close();
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

void RuntimeLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void drain_output(int pipe_fd, std::unique_ptr<RuntimeLog> log) {
  try {
    int flags = ::fcntl(pipe_fd, F_GETFL);
    if (flags < 0 || ::fcntl(pipe_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      throw os_error(errno, "making an output pipe non-blocking");
    }
    Drain::instance().add(pipe_fd, std::move(log));
  } catch (...) {
    ::close(pipe_fd);
    throw;
  }
}

}  // namespace wardend::sandbox::oci
