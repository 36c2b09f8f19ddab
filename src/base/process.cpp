#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"
#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

extern char** environ;

namespace wardend::process {

namespace asio = boost::asio;

namespace {

// glibc 2.36 declares the pidfd wrappers without C linkage, so they are called as plain syscalls.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The step that failed is the caller's context to add; the error itself is the plain OsError.
[[noreturn]] void throw_errno(int error, const char* /*step*/) { throw fs::OsError(error); }

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Every child this process spawned and has not reaped yet. A subreaper is also handed processes it never
// started (see `unspawned_children`); this is how the two are told apart. A pid may stand twice for a moment:
// reaped and spawned again before its first entry went.
struct Spawned {
  std::mutex mutex;
  std::multiset<pid_t> pids;
  // Unspawned children held as `Adopted`, each with how many hold it, whose reaps are their holders' own:
  // `reap_unwaited_children` leaves them alone. `releases` moves whenever a holder lets one go (once it has
  // reaped it or let it go), so that a reaping pass that looked before then looks again.
  std::map<pid_t, int> held;
  std::atomic<std::uint64_t> releases{0};
  // Whoever sorts this process's children never makes a spawn or a reap wait: it looks again when one of them
  // overlapped its look. `changes` moves at every note and every unnote; `in_flight` counts the spawns between
  // their start and their note, whose child may already be listed while it is not noted yet.
  std::atomic<std::uint64_t> changes{0};
  std::atomic<int> in_flight{0};
};

Spawned& spawned() {
  static Spawned instance;
  return instance;
}

void note_spawned(pid_t pid) {
  auto& s = spawned();
  std::lock_guard lock(s.mutex);
  s.pids.insert(pid);
  s.changes.fetch_add(1);
}

void forget_spawned(pid_t pid) {
  auto& s = spawned();
  std::lock_guard lock(s.mutex);
  if (auto it = s.pids.find(pid); it != s.pids.end()) s.pids.erase(it);
  s.changes.fetch_add(1);
}

bool was_spawned(pid_t pid) {
  auto& s = spawned();
  std::lock_guard lock(s.mutex);
  return s.pids.contains(pid);
}

// A spawn under way, from before its child exists until the child is noted (or the spawn failed).
class SpawnInFlight {
 public:
  SpawnInFlight() { spawned().in_flight.fetch_add(1); }
  ~SpawnInFlight() { spawned().in_flight.fetch_sub(1); }
  SpawnInFlight(const SpawnInFlight&) = delete;
  SpawnInFlight& operator=(const SpawnInFlight&) = delete;
};

// One non-blocking or blocking reap of a child. Absent: it has not exited yet.
std::optional<ExitStatus> reap(pid_t pid, int pidfd, bool block) {
  siginfo_t info{};
  auto wait = [&](int flags) {
    for (;;) {
      int rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags)
                          : ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
      if (rc == 0 || errno != EINTR) return rc;
    }
  };
  if (block && wait(WEXITED | WNOWAIT) != 0) {
    if (errno == ECHILD) forget_spawned(pid);
    throw_errno(errno, "waiting for a child process");
  }
  // Reaped here and unnoted only after: whoever sorts the children in between still finds it noted.
  if (wait(WEXITED | WNOHANG) != 0) {
    if (errno == EAGAIN) return std::nullopt;  // a non-blocking pidfd whose child still runs
    if (errno == ECHILD) forget_spawned(pid);
    throw_errno(errno, "waiting for a child process");
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  forget_spawned(pid);
  return status_from(info);
}

// Children killed by a dropped handle that had not exited by the time the handle went: reaped at the
// next spawn or drop so that they do not stay zombies for long, without ever blocking a thread.
struct Orphans {
  std::mutex mutex;
  std::vector<std::pair<pid_t, int>> children;  // pid, pidfd (-1 when none)
};

Orphans& orphans() {
  static Orphans instance;
  return instance;
}

void reap_orphans() {
  auto& o = orphans();
  std::lock_guard lock(o.mutex);
  std::erase_if(o.children, [](std::pair<pid_t, int>& child) {
    std::optional<ExitStatus> done;
    try {
      done = reap(child.first, child.second, false);
    } catch (const fs::OsError&) {
      done = ExitStatus{};  // ECHILD: gone already
    }
    if (!done) return false;
    close_fd(child.second);
    return true;
  });
}

void adopt_orphan(pid_t pid, int pidfd) {
  auto& o = orphans();
  std::lock_guard lock(o.mutex);
  o.children.emplace_back(pid, pidfd);
}

// ---- The keeper: a process of its own, entered before main, never returning into the program ----

constexpr const char* keeper_name = "wardend-keeper";  // also its process name, which ps and top show
// Where the keeper finds its two pipes: the lifeline's read end, and the write end on which the keeper or the
// command reports a failure to start the command (four bytes, the errno; nothing when the command started).
constexpr int keeper_lifeline_fd = 3;
constexpr int keeper_report_fd = 4;
// One byte written here as the keeper ends on its own terms; a keeper killed from outside writes nothing.
constexpr int keeper_farewell_fd = 5;

[[noreturn]] void keeper_fails(int error) {
  while (::write(keeper_report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The fields of a stat file (/proc/<pid>/stat, or a thread's) from the state (field 3) on, or nothing once the
// process is gone (or its pid is reaped). "pid (comm) state ...": the name may hold anything, so the fields are
// taken after its last ')'.
std::optional<std::string> stat_fields(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buf, static_cast<std::size_t>(n));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(close + 1));
}

// What /proc/<pid>/stat says of a process, or nothing once it is gone (or its pid is reaped).
std::optional<ProcessStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  auto fields = stat_fields(path);
  if (!fields) return std::nullopt;
  ProcessStat stat;
  long ppid = 0;
  unsigned long long start = 0;
  if (std::sscanf(fields->c_str(), " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &stat.state, &ppid, &start) != 3) {
    return std::nullopt;
  }
  stat.parent = static_cast<pid_t>(ppid);
  stat.start = start;
  return stat;
}

// What is left to read from `fd`, which it closes.
std::string read_to_end(int fd) {
  std::string text;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// What a /proc file (`name` under `dir`) holds, read to its end; empty when it cannot be opened.
std::string read_whole(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  return fd < 0 ? std::string() : read_to_end(fd);
}

// The numbers of a file such as /proc/self/task/<tid>/children ("12 34 ").
void read_pids(int dir, const char* name, std::vector<pid_t>& out) {
  const std::string text = read_whole(dir, name);
  const char* p = text.c_str();
  for (char* end = nullptr;; p = end) {
    long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
}

// This process's children. Each thread's own list (/proc/self/task/<tid>/children) where the kernel keeps
// one: a subreaper is handed orphans by whichever of its threads is alive, so every thread's list counts.
// Elsewhere the parent field of every /proc/<pid>/stat, which costs as much as the host has processes.
std::vector<pid_t> own_children() {
  static const bool lists_kept = ::access("/proc/thread-self/children", R_OK) == 0;
  std::vector<pid_t> out;
  if (lists_kept) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string name = std::string(entry->d_name) + "/children";
      read_pids(::dirfd(tasks), name.c_str(), out);
    }
    ::closedir(tasks);
    return out;
  }
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto stat = read_stat(static_cast<pid_t>(pid));
    if (stat && stat->parent == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// Reaps every child that has ended, noting the command's status. False once the keeper has no child left.
bool reap_ended(pid_t command, std::optional<int>& command_status) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == command) command_status = status;
      continue;
    }
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;  // ECHILD: nothing is left below the keeper
  }
}

// Kills everything below the keeper, round after round until nothing is left. Every child of the keeper is below
// it, so each round kills all of them; one that dies has what it held handed to the keeper before its end is
// reported, and the round that end starts kills those. The command's group is killed whole, whatever depth its
// members are at, whenever its id is sure to name that group: while the leader is unreaped, and once it is
// reaped, while an ended member lies unreaped among the keeper's children (a zombie keeps its group's id from
// being taken), so each end is looked at before it is reaped. A tree that stayed in the group thus ends in a
// round or two, however deep; what left the group ends a level a round, each round as soon as an end comes.
void end_everything_below(pid_t command, std::optional<int>& command_status, int child_exits) {
  if (!command_status) ::kill(-command, SIGKILL);
  for (;;) {
    for (pid_t child : own_children()) ::kill(child, SIGKILL);
    bool group_killed = false;
    for (;;) {
      siginfo_t ended{};
      if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: nothing is left below the keeper
      }
      if (ended.si_pid == 0) break;  // nothing more has ended yet
      // Its group is the tree's own unless the tree joined another group of its session on purpose; the kill
      // runs with the command's credentials, so it reaches nothing the tree could not signal itself.
      if (!group_killed && ::getpgid(ended.si_pid) == command) {
        ::kill(-command, SIGKILL);
        group_killed = true;
      }
      int status = 0;
      while (::waitpid(ended.si_pid, &status, WNOHANG) < 0 && errno == EINTR) {
      }
      if (ended.si_pid == command) command_status = status;
    }
    // Each round's kills bring an end; the timeout only guards against waiting for ever on one that never came.
    pollfd exits{child_exits, POLLIN, 0};
    if (::poll(&exits, 1, 100) > 0) {
      signalfd_siginfo info;
      while (::read(child_exits, &info, sizeof info) < 0 && errno == EINTR) {
      }
    }
  }
}

// Ends the keeper as its command ended: the same exit code, or the same signal.
[[noreturn]] void end_as(int status) {
  while (::write(keeper_farewell_fd, "x", 1) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the command's crash is the command's; the keeper leaves no core
  ::signal(sig, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// The soft RLIMIT_NOFILE this process had before raise_open_file_limit raised it; 0 while it has not.
std::atomic<std::uint64_t> started_open_file_limit{0};

// argv: the keeper's name, the soft RLIMIT_NOFILE to give the command ("-": the one the keeper has), the
// program's path, then the command's own argv. The environment is the command's.
[[noreturn]] void run_keeper(char** argv) {
  // Named after what it is rather than after the path it was started by ("exe").
  ::prctl(PR_SET_NAME, keeper_name, 0, 0, 0);
  if (std::strcmp(argv[1], "-") != 0) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) keeper_fails(errno);
    files.rlim_cur = std::min<rlim_t>(std::strtoull(argv[1], nullptr, 10), files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) keeper_fails(errno);
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) keeper_fails(errno);
  // Every signal is blocked and read from a descriptor: the keeper must not die of one sent to its group, and
  // it passes them on to the command.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  int signals = ::signalfd(-1, &all, SFD_CLOEXEC);
  if (signals < 0) keeper_fails(errno);
  // The command's own report descriptor closes when its exec succeeds.
  ::fcntl(keeper_report_fd, F_SETFD, FD_CLOEXEC);

  pid_t command = ::fork();
  if (command == 0) {
    ::close(keeper_lifeline_fd);
    ::close(keeper_farewell_fd);
    ::setpgid(0, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[2], argv + 3, environ);
    keeper_fails(errno);
  }
  if (command < 0) keeper_fails(errno);
  ::setpgid(command, command);  // also here: the group exists before the keeper may signal it
  ::close(keeper_report_fd);
  // The standard streams are the command's: a pipe read to its end ends with the command's tree, not with
  // the keeper.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }

  std::optional<int> command_status;
  for (;;) {
    if (!reap_ended(command, command_status)) end_as(command_status.value_or(0));
    pollfd watched[2] = {{keeper_lifeline_fd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents != 0) {
      // The lifeline closed (or was never there): whoever started the command is gone or let it go.
      end_everything_below(command, command_status, signals);
      end_as(command_status.value_or(W_EXITCODE(0, SIGKILL)));
    }
    if (watched[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo != SIGCHLD &&
          !command_status) {
        ::kill(-command, static_cast<int>(info.ssi_signo));
      }
    }
  }
}

// glibc hands the program's arguments to the functions it runs before main. A keeper is this executable run
// under the keeper's name; it never returns into the program.
[[gnu::constructor]] void enter_keeper_when_asked(int argc, char** argv, char** /*envp*/) {
  if (argc >= 4 && argv != nullptr && std::strcmp(argv[0], keeper_name) == 0) run_keeper(argv);
}

// Moves a descriptor to 6 or above (close-on-exec), out of the way of the keeper's fixed numbers; the one
// given is closed either way.
int above_keeper_fds(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, keeper_farewell_fd + 1);
  int error = errno;
  ::close(fd);
  if (moved < 0) throw_errno(error, "fcntl");
  return moved;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  std::array<int, 6> pipes{-1, -1, -1, -1, -1, -1};  // read/write ends for stdin, stdout, stderr
  std::array<int, 6> keeper{-1, -1, -1, -1, -1, -1};  // lifeline read/write, report read/write, farewell read/write

  SpawnResources() {
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) throw_errno(rc, "posix_spawn_file_actions_init");
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw_errno(rc, "posix_spawnattr_init");
    }
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int& fd : pipes) close_fd(fd);
    for (int& fd : keeper) close_fd(fd);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
};

void check(int rc, const char* what) {
  if (rc != 0) throw_errno(rc, what);
}

// Wires descriptor `target` (0, 1 or 2) of the child as asked.
void plan_stdio(SpawnResources& r, Stdio mode, int fd, int target) {
  if (mode == Stdio::descriptor) {
    // 0, 1 and 2 are the daemon's own streams, which Stdio::inherit passes on; taking them here would let one
    // wiring step overwrite what another still has to copy.
    if (fd < 3) throw_errno(EBADF, "wiring a child's standard stream");
    check(posix_spawn_file_actions_adddup2(&r.actions, fd, target), "posix_spawn_file_actions_adddup2");
  } else if (mode == Stdio::null) {
    check(posix_spawn_file_actions_addopen(&r.actions, target, "/dev/null", O_RDWR, 0), "posix_spawn_file_actions_addopen");
  } else if (mode == Stdio::pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    r.pipes[static_cast<std::size_t>(target) * 2] = fds[0];
    r.pipes[static_cast<std::size_t>(target) * 2 + 1] = fds[1];
    int child_end = target == 0 ? fds[0] : fds[1];
    check(posix_spawn_file_actions_adddup2(&r.actions, child_end, target), "posix_spawn_file_actions_adddup2");
  }
}

}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.signal != 0) return fmt::format("killed by signal {}", status.signal);
  return fmt::format("exit status {}", status.code);
}

Environment Environment::inherited() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.entries_.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void Environment::set(std::string name, std::string value) { entries_.insert_or_assign(std::move(name), std::move(value)); }

void Environment::remove(std::string_view name) {
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

void Environment::remove_prefixed(std::string_view prefix) {
  std::erase_if(entries_, [prefix](const auto& entry) { return entry.first.starts_with(prefix); });
}

const std::string* Environment::get(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Environment::to_strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, value] : entries_) out.push_back(name + "=" + value);
  return out;
}

std::string current_search_path() {
  if (const char* path = ::getenv("PATH")) return path;
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  std::string path(n, '\0');
  if (n > 0) ::confstr(_CS_PATH, path.data(), n);
  while (!path.empty() && path.back() == '\0') path.pop_back();
  return path;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = search_path.find(':', start);
    std::string_view dir = search_path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // Empty and relative entries would make what runs depend on the working directory: skipped.
    if (dir.starts_with('/')) {
      std::string candidate = fmt::format("{}/{}", dir, name);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return std::filesystem::path(candidate);
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

Child spawn(const Command& command) {
  reap_orphans();
  if (command.argv.empty()) throw_errno(EINVAL, "spawning a child with no program");
  auto program = find_program(command.argv[0], command.search_path ? *command.search_path : current_search_path());
  if (!program) throw_errno(ENOENT, "finding the program");

  SpawnResources r;
  plan_stdio(r, command.in, command.in_fd, 0);
  plan_stdio(r, command.out, command.out_fd, 1);
  plan_stdio(r, command.err, command.err_fd, 2);
  int first_closed = 3;
  if (command.under_keeper) {
    for (std::size_t i : {0u, 2u, 4u}) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
      r.keeper[i] = fds[0];
      r.keeper[i + 1] = fds[1];
    }
    r.keeper[0] = above_keeper_fds(std::exchange(r.keeper[0], -1));  // the keeper's ends
    r.keeper[3] = above_keeper_fds(std::exchange(r.keeper[3], -1));
    r.keeper[5] = above_keeper_fds(std::exchange(r.keeper[5], -1));
    check(posix_spawn_file_actions_adddup2(&r.actions, r.keeper[0], keeper_lifeline_fd), "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(&r.actions, r.keeper[3], keeper_report_fd), "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(&r.actions, r.keeper[5], keeper_farewell_fd), "posix_spawn_file_actions_adddup2");
    first_closed = keeper_farewell_fd + 1;
  }
  // Everything but 0, 1 and 2 (and the keeper's pipes) goes, whatever the daemon forgot to mark close-on-exec.
  check(posix_spawn_file_actions_addclosefrom_np(&r.actions, first_closed), "posix_spawn_file_actions_addclosefrom_np");
  if (command.cwd) {
    check(posix_spawn_file_actions_addchdir_np(&r.actions, command.cwd->c_str()), "posix_spawn_file_actions_addchdir_np");
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&r.attr, &empty), "posix_spawnattr_setsigmask");
  check(posix_spawnattr_setsigdefault(&r.attr, &all), "posix_spawnattr_setsigdefault");
  // A keeper takes a group of its own, so that no signal meant for this process's group reaches it.
  if (command.new_process_group || command.under_keeper) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&r.attr, 0), "posix_spawnattr_setpgroup");
  }
  check(posix_spawnattr_setflags(&r.attr, flags), "posix_spawnattr_setflags");

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 4);
  std::string keeper_program = "/proc/self/exe";
  std::string keeper_arg0 = keeper_name;
  // A workspace gets the descriptor limit the daemon was given, not the one it raised for itself: programs that
  // walk every possible descriptor, or use select, break on a limit in the hundreds of thousands.
  const std::uint64_t started_limit = started_open_file_limit.load();
  std::string keeper_limit = started_limit == 0 ? std::string("-") : std::to_string(started_limit);
  std::string program_path = program->native();
  if (command.under_keeper) {
    argv.push_back(keeper_arg0.data());
    argv.push_back(keeper_limit.data());
    argv.push_back(program_path.data());
  }
  for (const auto& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* started = command.under_keeper ? keeper_program.c_str() : program->c_str();

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (command.env) {
    env_strings = command.env->to_strings();
    envp.reserve(env_strings.size() + 1);
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  {
    SpawnInFlight in_flight;
    if (int rc = ::posix_spawn(&pid, started, &r.actions, &r.attr, argv.data(), env); rc != 0) {
      throw_errno(rc, "posix_spawn");
    }
    note_spawned(pid);
  }

  if (command.under_keeper) {
    close_fd(r.keeper[0]);
    close_fd(r.keeper[3]);
    close_fd(r.keeper[5]);
    // The report closes with nothing in it once the command has started; else it carries the errno.
    int error = 0;
    ssize_t n;
    do {
      n = ::read(r.keeper[2], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
      close_fd(r.keeper[1]);
      siginfo_t info{};
      // The keeper reports, then ends at once.
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
      }
      forget_spawned(pid);
      throw_errno(error, "starting the command under its keeper");
    }
  }

  Child child;
  child.pid_ = pid;
  child.kept_ = command.under_keeper;
  child.lifeline_ = std::exchange(r.keeper[1], -1);
  child.farewell_ = std::exchange(r.keeper[4], -1);
  if (child.farewell_ >= 0) ::fcntl(child.farewell_, F_SETFL, O_NONBLOCK);
  child.leads_group_ = command.new_process_group && !command.under_keeper;
  child.kill_on_drop_ = command.kill_on_drop || command.under_keeper;
  // The child cannot be reaped by anyone but us in between, so the pid still names it here.
  child.pidfd_ = open_pidfd(pid);
  // The child's ends close here (they belong to the child now); ours move into the handle.
  close_fd(r.pipes[0 * 2 + 0]);
  close_fd(r.pipes[1 * 2 + 1]);
  close_fd(r.pipes[2 * 2 + 1]);
  child.stdin_ = std::exchange(r.pipes[0 * 2 + 1], -1);
  child.stdout_ = std::exchange(r.pipes[1 * 2 + 0], -1);
  child.stderr_ = std::exchange(r.pipes[2 * 2 + 0], -1);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      leads_group_(other.leads_group_),
      kill_on_drop_(other.kill_on_drop_),
      kept_(other.kept_),
      lifeline_(std::exchange(other.lifeline_, -1)),
      farewell_(std::exchange(other.farewell_, -1)),
      keeper_killed_(other.keeper_killed_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    leads_group_ = other.leads_group_;
    kill_on_drop_ = other.kill_on_drop_;
    kept_ = other.kept_;
    lifeline_ = std::exchange(other.lifeline_, -1);
    farewell_ = std::exchange(other.farewell_, -1);
    keeper_killed_ = other.keeper_killed_;
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  close_fd(lifeline_);  // a keeper ends its whole tree now, and then itself
  close_fd(farewell_);
  if (pid_ > 0 && !status_) {
    if (kill_on_drop_ && !kept_) {
      try {
        kill_group(SIGKILL);
      } catch (const fs::OsError&) {
        // Nothing more a destructor can do; the reap below still runs.
      }
    }
    std::optional<ExitStatus> done;
    try {
      done = reap(pid_, pidfd_, false);
    } catch (const fs::OsError&) {
      done = ExitStatus{};
    }
    if (!done) {
      adopt_orphan(pid_, std::exchange(pidfd_, -1));
    }
  }
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
  reap_orphans();
}

void Child::kill(int sig) {
  if (pid_ <= 0 || status_) return;
  if (kept_ && sig == SIGKILL) {
    // Not the keeper itself: killed, it could no longer end what the command left behind.
    close_fd(lifeline_);
    return;
  }
  int rc = pidfd_ >= 0 ? send_pidfd_signal(pidfd_, sig) : ::kill(pid_, sig);
  if (rc != 0 && errno != ESRCH) throw_errno(errno, "signalling a child process");
}

void Child::kill_group(int sig) {
  if (pid_ <= 0 || status_) return;
  if (!leads_group_) {  // a keeper passes what it gets on to the command's group
    kill(sig);
    return;
  }
  // The leader is not reaped yet, so its pid, which is the group's id, cannot have been reused.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) throw_errno(errno, "signalling a child's process group");
}

void Child::kill_keeper() {
  if (pid_ <= 0 || status_ || !kept_) return;
  int rc = pidfd_ >= 0 ? send_pidfd_signal(pidfd_, SIGKILL) : ::kill(pid_, SIGKILL);
  if (rc != 0 && errno != ESRCH) throw_errno(errno, "killing a keeper");
}

int Child::exit_descriptor() const {
  if (pid_ <= 0 || status_) return -1;
  return open_pidfd(pid_);  // not reaped yet, so the pid still names it
}

std::optional<bool> Child::keeper_killed() {
  if (keeper_killed_ || farewell_ < 0) return keeper_killed_;
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(farewell_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;  // still running
  keeper_killed_ = n == 0;  // gone without its farewell
  close_fd(farewell_);
  return keeper_killed_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  status_ = reap(pid_, pidfd_, false);
  return status_;
}

ExitStatus Child::wait() {
  if (!status_) {
    if (pid_ <= 0) throw_errno(ECHILD, "waiting for a child process");
    status_ = reap(pid_, pidfd_, true);
  }
  return *status_;
}

asio::awaitable<ExitStatus> Child::async_wait() {
  if (status_) co_return *status_;
  if (pid_ <= 0) throw_errno(ECHILD, "waiting for a child process");
  auto executor = co_await asio::this_coro::executor;
  if (pidfd_ >= 0) {
    // A pidfd of its own: the runtime makes it non-blocking, which must not leak into our `wait`
    // (a dup would share that flag). The child is not reaped yet, so its pid still names it.
    int fd = open_pidfd(pid_);
    if (fd < 0) throw_errno(errno, "opening a pidfd");
    asio::posix::stream_descriptor readable(executor, fd);
    while (!try_wait()) {
      co_await readable.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  } else {
    // Kernels without pidfds: look again now and then.
    asio::steady_timer timer(executor);
    auto pause = std::chrono::milliseconds(10);
    while (!try_wait()) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
  }
  co_return *status_;
}

int Child::take_stdin() { return std::exchange(stdin_, -1); }
int Child::take_stdout() { return std::exchange(stdout_, -1); }
int Child::take_stderr() { return std::exchange(stderr_, -1); }

namespace {

Command collecting(Command command) {
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  command.kill_on_drop = true;
  return command;
}

void keep(std::string& sink, const char* data, std::size_t n, std::size_t cap) {
  if (sink.size() < cap) sink.append(data, std::min(n, cap - sink.size()));
}

using boost::system::error_code;

// Reads `pipe` to its end, keeping up to `cap` bytes: the error that ended it early, or none.
asio::awaitable<error_code> drain(asio::posix::stream_descriptor& pipe, std::string& sink, std::size_t cap) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    keep(sink, buffer.data(), n, cap);
    if (ec == asio::error::eof) co_return error_code{};
    if (ec) co_return ec;
  }
}

// Writes all of `bytes` and closes `pipe` (a program reading to the end of its input waits for that): the error
// that stopped the write, or none. Nothing to do without a pipe.
asio::awaitable<error_code> feed(std::optional<asio::posix::stream_descriptor>& pipe, const std::string& bytes) {
  if (!pipe) co_return error_code{};
  auto [ec, n] = co_await asio::async_write(*pipe, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  pipe->close();
  co_return ec;
}

// Both outputs of `child` read to their ends; the first read error is thrown.
asio::awaitable<void> drain_both(Child& child, Output& output, std::size_t cap) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.take_stdout());
  asio::posix::stream_descriptor err(executor, child.take_stderr());
  using namespace asio::experimental::awaitable_operators;
  std::tuple<error_code, error_code> ends = co_await (drain(out, output.out, cap) && drain(err, output.err, cap));
  const error_code failed = std::get<0>(ends) ? std::get<0>(ends) : std::get<1>(ends);
  if (failed) throw std::system_error(failed);
}

// "Broken pipe (os error 32)" for an operating-system error, the category's own text for any other.
std::string describe(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? fs::describe_os_error(ec.value()) : ec.message();
}

}  // namespace

asio::awaitable<Output> async_output(Command command, std::size_t cap) {
  Child child = spawn(collecting(std::move(command)));
  Output result;
  co_await drain_both(child, result, cap);
  result.status = co_await child.async_wait();
  co_return result;
}

std::string RunResult::detail() const {
  if (!output) return failure;
  return std::string(text::trim_unicode_space(text::lossy_utf8(output->err)));
}

asio::awaitable<RunResult> run(Invocation invocation) {
  RunResult result;
  Command command;
  command.argv = std::move(invocation.argv);
  command = collecting(std::move(command));
  if (invocation.input) command.in = Stdio::pipe;
  std::optional<Child> child;
  std::exception_ptr error;
  try {
    child.emplace(spawn(command));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    result.failure = error_message(error);
    co_return result;
  }

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child->take_stdout());
  asio::posix::stream_descriptor err(executor, child->take_stderr());
  std::optional<asio::posix::stream_descriptor> in;
  if (invocation.input) in.emplace(executor, child->take_stdin());
  const std::string input = std::move(invocation.input).value_or(std::string());
  Output output;
  using namespace asio::experimental::awaitable_operators;
  std::tuple<error_code, error_code, error_code> ends =
      co_await (feed(in, input) && drain(out, output.out, invocation.cap) && drain(err, output.err, invocation.cap));
  const error_code write_error = std::get<0>(ends);
  const error_code read_error = std::get<1>(ends) ? std::get<1>(ends) : std::get<2>(ends);
  // Cancelled with the caller: the dropped handle kills the program.
  if (async::is_cancellation(write_error) || async::is_cancellation(read_error)) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (write_error || read_error) {
    result.failed_step = write_error ? RunStep::write : RunStep::read;
    result.failure = describe(write_error ? write_error : read_error);
    co_return result;
  }

  auto ended = co_await async::attempt(child->async_wait());
  if (ended.failed()) {
    result.failed_step = RunStep::wait;
    result.failure = error_message(ended.error);
    co_return result;
  }
  output.status = *ended.value;
  result.output = std::move(output);
  co_return result;
}

struct BackgroundOutput::Result {
  std::mutex mutex;
  bool finished = false;
  Output output;
  std::exception_ptr error;
};

namespace {

// Stores a BackgroundOutput's result once. Should the collecting task be destroyed before the child ended (its
// io_context going away), the result says so, so that nobody waits on a run that can no longer finish.
class ResultPublisher {
 public:
  explicit ResultPublisher(std::shared_ptr<BackgroundOutput::Result> result) : result_(std::move(result)) {}
  ResultPublisher(const ResultPublisher&) = delete;
  ResultPublisher& operator=(const ResultPublisher&) = delete;
  ~ResultPublisher() {
    if (result_) {
      publish({}, std::make_exception_ptr(Error("the task collecting a child's output was stopped before the child ended")));
    }
  }

  void publish(Output output, std::exception_ptr error) {
    // Taken out first: this may be the last reference, and the lock must end before the result does.
    auto result = std::move(result_);
    result_.reset();
    std::lock_guard lock(result->mutex);
    result->finished = true;
    result->output = std::move(output);
    result->error = std::move(error);
  }

 private:
  std::shared_ptr<BackgroundOutput::Result> result_;
};

// The collecting task of a BackgroundOutput: the only owner of the child. The permit goes back once the
// result is stored, which is what the waiters wait for; as a parameter it outlives the publisher, so a task
// destroyed unfinished also stores its result first.
asio::awaitable<void> collect_in_background(Child child, std::shared_ptr<BackgroundOutput::Result> result,
                                            async::Semaphore::Permit done, std::size_t cap) {
  ResultPublisher publisher(std::move(result));
  Output output;
  std::exception_ptr error;
  try {
    co_await drain_both(child, output, cap);
    output.status = co_await child.async_wait();
  } catch (...) {
    error = std::current_exception();
  }
  publisher.publish(std::move(output), error);
  done.release();
}

}  // namespace

std::shared_ptr<BackgroundOutput> BackgroundOutput::start(const asio::any_io_executor& executor, Command command,
                                                          std::size_t cap) {
  command = collecting(std::move(command));
  command.kill_on_drop = false;  // outliving its waiters is the point; see the class comment
  Child child = spawn(command);
  std::shared_ptr<BackgroundOutput> run(new BackgroundOutput());
  run->pid_ = child.pid();
  run->result_ = std::make_shared<Result>();
  auto permit = run->gate_.try_acquire();  // the gate starts with its one permit free
  // Owned by nobody: it ends when the child does, and its body catches every failure.
  async::Task::spawn(executor, collect_in_background(std::move(child), run->result_, std::move(*permit), cap))
      .detach();
  return run;
}

bool BackgroundOutput::finished() const {
  std::lock_guard lock(result_->mutex);
  return result_->finished;
}

asio::awaitable<std::optional<Output>> BackgroundOutput::wait_until(std::shared_ptr<BackgroundOutput> run,
                                                                   std::chrono::steady_clock::time_point deadline) {
  auto passed = co_await async::within_until(deadline, run->gate_.acquire());
  if (!passed) co_return std::nullopt;
  passed->release();  // the next waiter passes the gate too
  std::exception_ptr error;
  Output output;
  {
    std::lock_guard lock(run->result_->mutex);
    error = run->result_->error;
    output = run->result_->output;
  }
  if (error) std::rethrow_exception(error);
  co_return output;
}

Output output(Command command, std::size_t cap) {
  Child child = spawn(collecting(std::move(command)));
  std::array<int, 2> fds{child.take_stdout(), child.take_stderr()};
  Output result;
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 4096> buffer;
  while (fds[0] >= 0 || fds[1] >= 0) {
    std::array<pollfd, 2> polls{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0}};
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      for (int& fd : fds) close_fd(fd);
      throw_errno(error, "poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || polls[i].revents == 0) continue;
      ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      if (n > 0) {
        keep(*sinks[i], buffer.data(), static_cast<std::size_t>(n), cap);
      } else if (n == 0 || errno != EINTR) {
        close_fd(fds[i]);
      }
    }
  }
  result.status = child.wait();
  return result;
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      std::uint64_t unset = 0;
      started_open_file_limit.compare_exchange_strong(unset, static_cast<std::uint64_t>(limit.rlim_cur));
      limit = raised;
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::optional<ProcessStat> stat_of(pid_t pid) { return read_stat(pid); }

namespace {

// This process's unspawned children, and the count of held pids released before the list was taken.
std::pair<std::vector<pid_t>, std::uint64_t> unspawned_children_seen() {
  auto& s = spawned();
  for (;;) {
    if (s.in_flight.load() != 0) {
      ::sched_yield();
      continue;
    }
    const std::uint64_t before = s.changes.load();
    const std::uint64_t released = s.releases.load();
    std::vector<pid_t> out = own_children();
    std::erase_if(out, was_spawned);
    // No spawn began or noted its child, and no reap unnoted one, while the list was taken and sorted.
    if (s.in_flight.load() == 0 && s.changes.load() == before) return {std::move(out), released};
  }
}

// What the stat file at `path` (/proc/<pid>/stat, or a thread's /proc/<pid>/task/<tid>/stat) says of the
// environment: its state letter (field 3) and where its environment starts and ends in its memory (fields 50 and
// 51). Both read 0 while the task has no memory of its own (it is ending) or has not set its new program's
// environment up yet (it is replacing its program); absent once it is gone.
struct EnvironmentArea {
  char state = 0;
  unsigned long long start = 0;
  unsigned long long end = 0;
};
std::optional<EnvironmentArea> environment_area(const std::string& path) {
  auto fields = stat_fields(path.c_str());
  if (!fields) return std::nullopt;
  const char* p = fields->c_str();
  EnvironmentArea area;
  for (int field = 3; field <= 51; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return std::nullopt;
    if (field == 3) {
      area.state = *p++;
      continue;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    p = end;
    if (field == 50) area.start = value;
    if (field == 51) area.end = value;
  }
  return area;
}

// Whether one of `entries` is a whole NUL-separated entry of `text`: its index.
std::optional<std::size_t> entry_in(std::string_view text, const std::vector<std::string>& entries) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    const auto item = text.substr(at, end - at);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (item == entries[i]) return i;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The strings in `task`'s memory from `address` up to the end of the mapping that holds it (an exec copies the
// new program's arguments and environment to the top of its stack), at most `cap` bytes: absent when that memory
// cannot be read (not ours to read, or no memory left).
std::optional<std::string> memory_from(const std::string& task, unsigned long long address, std::size_t cap) {
  int fd = ::open((task + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  while (out.size() < cap) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(address + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the mapping (EIO), or of the memory
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

// The most an exec copies of arguments and environment (a quarter of the largest stack limit the kernel honours
// for it, 6 MiB), and then some.
constexpr std::size_t exec_strings_cap = std::size_t{8} << 20;

// Whether the environment that `task` (/proc/<pid> or /proc/<pid>/task/<tid>) shows holds one of `entries` as one
// of its NUL-separated entries (its index in `which`); nothing when the task has ended (or is ending) and has no
// environment left. An `empty` look leaves the address in `empty_at`.
std::optional<Adopted::Look> look_at_task(const std::string& task, const std::vector<std::string>& entries,
                                          unsigned long long* empty_at, std::size_t* which) {
  const std::string stat = task + "/stat";
  const auto before = environment_area(stat);
  int fd = ::open((task + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  // EACCES: not this process's to read (a process that made itself non-dumpable, under another user).
  if (fd < 0) return errno == EACCES ? std::optional(Adopted::Look::lacks) : std::nullopt;
  const std::string text = read_to_end(fd);
  if (auto found = entry_in(text, entries)) {
    if (which) *which = *found;
    return Adopted::Look::carries;
  }
  const auto after = environment_area(stat);
  // What was read is the whole of one environment only if that environment stood set up at one place from
  // before the read to after it. Otherwise the task replaced its program meanwhile, perhaps more than once (a
  // new program's environment is laid out elsewhere, and reads 0 to 0 until it is), and what was read may be a
  // part of either environment.
  const bool stood = before && after && after->start != 0 && before->start == after->start &&
                     before->end == after->end;
  if (!text.empty()) return stood ? Adopted::Look::lacks : Adopted::Look::unsure;
  // Nothing read: an ended task, one whose environment is empty, or one caught between two programs (the read
  // may have been of the memory it left) or on its way out, whose next look decides.
  if (!after || after->state == 'Z' || after->state == 'X') return std::nullopt;
  if (!stood || after->start != after->end) return Adopted::Look::unsure;
  // Start and end at one address: an empty environment, or an exec laying the new one out, which sets both to
  // where the environment's strings already lie and then moves the end past them. A second look at the same
  // address cannot tell the two apart when the program is laid out at the same addresses each time
  // (address-space randomisation off), the strings can: what lies there is an entry looked for, or not.
  const auto strings = memory_from(task, after->start, exec_strings_cap);
  if (!strings) return Adopted::Look::unsure;
  if (auto found = entry_in(*strings, entries)) {
    if (which) *which = *found;
    return Adopted::Look::carries;
  }
  if (empty_at) *empty_at = after->start;
  return Adopted::Look::empty;
}

// Whether the process `pid` holds one of `entries` in its environment (see `Adopted::Look`). A process runs as
// long as one of its threads does: when its main thread has ended (it reads as a zombie, with no memory of its
// own to read), the environment is read through a thread that still runs, and a signal to the process still
// reaches the whole thread group.
Adopted::Look look_at_environment(pid_t pid, const std::vector<std::string>& entries, unsigned long long* empty_at,
                                  std::size_t* which) {
  const std::string process = "/proc/" + std::to_string(pid);
  auto look = look_at_task(process, entries, empty_at, which);
  if (!look) {
    if (DIR* tasks = ::opendir((process + "/task").c_str())) {
      while (dirent* thread = ::readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(thread->d_name, &end, 10);
        if (tid <= 0 || *end != '\0' || tid == pid) continue;
        if ((look = look_at_task(process + "/task/" + thread->d_name, entries, empty_at, which))) break;
      }
      ::closedir(tasks);
    }
  }
  return look.value_or(Adopted::Look::lacks);  // every thread has ended
}

void release_held(pid_t pid) {
  auto& s = spawned();
  std::lock_guard lock(s.mutex);
  auto it = s.held.find(pid);
  if (it == s.held.end()) return;
  if (--it->second == 0) s.held.erase(it);
  s.releases.fetch_add(1);
}

}  // namespace

std::vector<pid_t> unspawned_children() { return unspawned_children_seen().first; }

std::vector<pid_t> unspawned_tree() {
  const pid_t self = ::getpid();
  std::map<pid_t, pid_t> parent_of;  // every process the walk found, zombies included
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == self) continue;
      if (auto stat = read_stat(static_cast<pid_t>(pid))) parent_of.emplace(static_cast<pid_t>(pid), stat->parent);
    }
    ::closedir(proc);
  }
  // One whose parent ended during the walk, before the walk reached it, was handed to a reaper since: asked again.
  for (auto& [pid, parent] : parent_of) {
    if (parent == self || parent_of.contains(parent)) continue;
    if (auto stat = read_stat(pid)) parent = stat->parent;
  }
  // Whether each process lies below an unspawned child of ours, settled along its line of parents.
  std::map<pid_t, bool> below;
  std::vector<pid_t> line;
  for (const auto& [pid, parent] : parent_of) {
    line.clear();
    bool in = false;
    for (pid_t at = pid;;) {
      if (auto known = below.find(at); known != below.end()) {
        in = known->second;
        break;
      }
      line.push_back(at);
      auto up = parent_of.find(at);
      if (up == parent_of.end()) break;
      if (up->second == self) {
        in = !was_spawned(at);
        break;
      }
      if (line.size() > parent_of.size()) break;  // a loop that pids reused during the walk made
      at = up->second;
    }
    for (pid_t at : line) below[at] = in;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, in] : below) {
    if (in) out.push_back(pid);
  }
  return out;
}

std::size_t reap_unwaited_children() {
  reap_orphans();  // spawned children whose handles went before they ended
  auto& s = spawned();
  static std::mutex passes;  // one pass at a time: a pid one pass reaps is never another's to look at
  std::lock_guard pass(passes);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto [children, released] = unspawned_children_seen();
    std::vector<pid_t> ended;
    for (pid_t pid : children) {
      auto stat = read_stat(pid);
      if (stat && stat->state == 'Z') ended.push_back(pid);
    }
    if (ended.empty()) return 0;
    std::lock_guard lock(s.mutex);
    // A held pid released since the list was taken may have been reaped by its holder and given to a new
    // child: look again.
    if (s.releases.load() != released) continue;
    std::size_t reaped = 0;
    for (pid_t pid : ended) {
      if (s.held.contains(pid)) continue;
      siginfo_t info{};
      int rc;
      do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0 && info.si_pid == pid) ++reaped;
    }
    return reaped;
  }
  return 0;
}

void block_child_signals() {
  // An ignored SIGCHLD inherited from whoever started this process would make the kernel reap children behind
  // the pidfd waits' backs.
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t child;
  ::sigemptyset(&child);
  ::sigaddset(&child, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &child, nullptr);
}

asio::awaitable<void> reap_children_as_they_end() {
  sigset_t child;
  ::sigemptyset(&child);
  ::sigaddset(&child, SIGCHLD);
  int fd = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) throw_errno(errno, "signalfd");
  asio::posix::stream_descriptor ends(co_await asio::this_coro::executor, fd);
  for (;;) {
    // Drained before the pass: an end that comes during the pass is seen by the next one.
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) > 0) {
    }
    reap_unwaited_children();
    co_await ends.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
}

std::pair<Adopted::Look, std::optional<Adopted>> Adopted::take(pid_t pid, std::string_view environment_entry,
                                                               unsigned long long* empty_at) {
  const std::vector<std::string> entries{std::string(environment_entry)};
  return take(pid, entries, empty_at, nullptr);
}

std::pair<Adopted::Look, std::optional<Adopted>> Adopted::take(pid_t pid,
                                                               const std::vector<std::string>& environment_entries,
                                                               unsigned long long* empty_at, std::size_t* which) {
  auto& s = spawned();
  {
    std::lock_guard lock(s.mutex);
    if (s.pids.contains(pid)) return {Look::lacks, std::nullopt};  // a handle's
    // From here on no reaping pass of ours takes it, so while it is our child its pid names it. Whoever else
    // holds it (another teardown looking at it for its own entry) holds it beside us.
    ++s.held[pid];
  }
  Adopted adopted;
  adopted.pid_ = pid;  // released with the handle
  adopted.child_ = true;
  adopted.pidfd_ = open_pidfd(pid);
  if (adopted.pidfd_ < 0) return {Look::lacks, std::nullopt};
  if (auto stat = read_stat(pid); stat && stat->parent != ::getpid()) {
    // Below one of our children: its parent reaps it, so no hold of ours keeps its pid, and the reads below are
    // its own only while the pidfd's process has not been reaped, which the signal checks after them.
    release_held(pid);
    adopted.child_ = false;
  }
  const Look look = look_at_environment(pid, environment_entries, empty_at, which);
  if (look != Look::carries) return {look, std::nullopt};
  if (adopted.child_) {
    // Still an unreaped child of ours after the read, so it was of the process the pidfd holds.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(adopted.pidfd_), &info,
                    WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {Look::lacks, std::nullopt};
  } else if (send_pidfd_signal(adopted.pidfd_, 0) != 0) {
    return {Look::lacks, std::nullopt};  // reaped: the read may have been of a process that took its pid since
  }
  return {Look::carries, std::move(adopted)};
}

Adopted::Adopted(Adopted&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), child_(other.child_) {}

Adopted& Adopted::operator=(Adopted&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    child_ = other.child_;
  }
  return *this;
}

Adopted::~Adopted() { release(); }

void Adopted::release() noexcept {
  close_fd(pidfd_);
  const pid_t pid = std::exchange(pid_, -1);
  if (pid > 0 && child_) release_held(pid);
}

void Adopted::kill() {
  if (pidfd_ >= 0) send_pidfd_signal(pidfd_, SIGKILL);
}

bool Adopted::ended() {
  if (pidfd_ < 0) return true;
  if (!child_) {
    pollfd exited{pidfd_, POLLIN, 0};
    while (::poll(&exited, 1, 0) < 0 && errno == EINTR) {
    }
    if ((exited.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;  // still running
    close_fd(pidfd_);
    pid_ = -1;
    return true;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return false;  // still running
  // Reaped, or no longer a child of ours to reap; released only now, so no other reap can have come first.
  release();
  return true;
}

}  // namespace wardend::process
