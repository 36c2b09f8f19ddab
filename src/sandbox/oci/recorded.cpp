#include "sandbox/oci/recorded.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/cgroup.hpp"
#include "sandbox/oci/mountinfo.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/oci/teardown.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view target = targets::oci;
constexpr auto kill_wait = 10s;
constexpr auto kill_poll = 50ms;
// Beside the runtime's "init.pid" in the bundle: "<pid> <start ticks> <boot id>", then a line a cgroup directory.
constexpr std::string_view kept_init_file = "init.identity";
// Room for the cgroup directories of every hierarchy a host mounts.
constexpr std::size_t kept_init_cap = 64 * 1024;

using text::split;

// One cgroup mount of mountinfo: its type ("cgroup" or "cgroup2"), its super options, the hierarchy path it
// shows (its root) and where.
struct CgroupMount {
  std::string type;
  std::string super_options;
  std::string root;
  std::filesystem::path point;
};

std::vector<CgroupMount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (auto& entry : parse_mountinfo(mountinfo)) {
    if (entry.type != "cgroup" && entry.type != "cgroup2") continue;
    mounts.push_back({std::move(entry.type), std::move(entry.super_options), std::move(entry.root), entry.point});
  }
  return mounts;
}

bool holds(const std::vector<std::string_view>& options, std::string_view wanted) {
  for (auto option : options) {
    if (option == wanted) return true;
  }
  return false;
}

bool is_workspace_cgroup(std::string_view path, std::string_view name, const std::optional<std::string>& asked) {
  auto parts = split(path, '/');
  if (parts.size() < 2 || parts.back().empty()) return false;
  return parts.back() == name || (asked && path == *asked);
}

bool has_processes(const std::filesystem::path& cgroup) {
  try {
    auto procs = fs::read_file(cgroup / "cgroup.procs");
    return procs.find_first_not_of(" \t\r\n") != std::string::npos;
  } catch (const std::exception&) {
    return false;  // gone, or never there
  }
}

bool has_exited(int pidfd) {
  pollfd exit{pidfd, POLLIN, 0};
  return ::poll(&exit, 1, 0) > 0;
}

fs::UniqueFd open_pidfd(pid_t pid) { return fs::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

std::string current_boot_id() {
  try {
    auto text = fs::read_file("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

// The identity of the process behind `pidfd` (whose pid is `pid`): read from /proc, and only trusted while
// the pidfd's process still runs afterwards (a pid given to another process means the pidfd's ended first).
std::optional<ProcessIdentity> identity_of(int pidfd, pid_t pid) {
  std::optional<std::uint64_t> start;
  try {
    start = start_ticks_of(fs::read_file(fmt::format("/proc/{}/stat", pid)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto boot = current_boot_id();
  if (!start || boot.empty() || has_exited(pidfd)) return std::nullopt;
  return ProcessIdentity{pid, *start, std::move(boot)};
}

// Whether the root directory of process `pid` is the directory `rootfs`.
bool has_root(pid_t pid, const std::filesystem::path& rootfs) {
  struct stat root {}, wanted {};
  if (::stat(fmt::format("/proc/{}/root/", pid).c_str(), &root) != 0) return false;
  if (::stat(rootfs.c_str(), &wanted) != 0) return false;
  return root.st_dev == wanted.st_dev && root.st_ino == wanted.st_ino;
}

std::string read_or_empty(const std::string& path) {
  try {
    return fs::read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

// The two halves of ending what a record names, the teardown's and the start sweep's alike. SIGKILL to the init
// and to every process of its cgroups: whether anything still ran.
bool kill_recorded(const RecordedContainer& record) {
  const int init = record.init.get();
  // An init that has ended but is not reaped yet (its parent is not the daemon) takes signals too: asked first.
  bool ran = init >= 0 && !has_exited(init) && ::syscall(SYS_pidfd_send_signal, init, SIGKILL, nullptr, 0) == 0;
  for (const auto& cgroup : record.cgroups) {
    if (!has_processes(cgroup)) continue;
    ran = true;
    kill_cgroup(cgroup);
  }
  return ran;
}

// Its interface files cannot be unlinked, so a cgroup goes by rmdir alone, which the kernel refuses while the
// cgroup holds a process or a child cgroup: one that is not empty stays.
void remove_cgroups(const std::vector<std::filesystem::path>& cgroups) {
  for (const auto& cgroup : cgroups) {
    if (::rmdir(cgroup.c_str()) != 0 && errno != ENOENT) {
      log::debug(target, "could not remove a container's cgroup",
                 {{"cgroup", cgroup}, {"error", fs::describe_os_error(errno)}});
    }
  }
}

// A bounded wait for what `kill_recorded` killed to go, then the emptied cgroup directories removed; ERROR
// "daemon.container_remains_survived" and the failure text when something still runs.
asio::awaitable<std::optional<std::string>> await_recorded_end(RecordedContainer record, std::string name) {
  const int init = record.init.get();
  auto gone = [&] {
    if (init >= 0 && !has_exited(init)) return false;
    for (const auto& cgroup : record.cgroups) {
      if (has_processes(cgroup)) return false;
    }
    return true;
  };
  auto deadline = async::Clock::now() + kill_wait;
  while (!gone() && async::Clock::now() < deadline) co_await async::sleep_for(kill_poll);
  remove_cgroups(record.cgroups);
  if (gone()) co_return std::nullopt;
  log::error(target, "processes of a deleted container survived SIGKILL (uninterruptible sleep?)",
             {{"report_name", "daemon.container_remains_survived"}, {"id", name}});
  co_return fmt::format("processes of container {} still run after SIGKILL", name);
}

// What an earlier run kept in a bundle: the init's identity and the cgroup directories named after the
// container `name` (a shared one, which other workspaces' processes may be in, is not the sweep's to remove).
struct KeptInit {
  ProcessIdentity identity;
  std::vector<std::filesystem::path> cgroups;
};

std::optional<KeptInit> parse_kept_init(std::string_view text, std::string_view name) {
  auto lines = split(text, '\n');
  auto fields = split(lines.front(), ' ');
  KeptInit kept;
  if (fields.size() != 3 ||
      std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), kept.identity.pid).ec != std::errc() ||
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), kept.identity.start_ticks).ec !=
          std::errc() ||
      kept.identity.pid <= 0) {
    return std::nullopt;
  }
  kept.identity.boot_id = std::string(fields[2]);
  // The last piece follows the final line feed: a line cut short by the read's cap is not taken.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::filesystem::path dir(lines[i]);
    if (dir.is_absolute() && dir.filename() == name) kept.cgroups.push_back(std::move(dir));
  }
  return kept;
}

// The kept init as a record to end, its cgroups as the teardown would have found them: when it still runs and is
// that very process (same boot, same start), else nothing.
std::optional<RecordedContainer> still_running(const ProcessIdentity& kept, std::string_view name) {
  RecordedContainer record;
  record.init = open_pidfd(kept.pid);
  if (!record.init) return std::nullopt;  // no such process: ended
  // Read while it runs: the identity below, read after them, shows they were its own.
  record.cgroups = container_cgroup_dirs(read_or_empty(fmt::format("/proc/{}/cgroup", kept.pid)),
                                         read_or_empty("/proc/self/mountinfo"), name, std::nullopt);
  auto now = identity_of(record.init.get(), kept.pid);
  if (!now || now->start_ticks != kept.start_ticks || now->boot_id != kept.boot_id) return std::nullopt;
  record.identity = std::move(*now);
  return record;
}

}  // namespace

std::vector<std::filesystem::path> container_cgroup_dirs(std::string_view proc_cgroup, std::string_view mountinfo,
                                                         std::string_view name,
                                                         const std::optional<std::string>& cgroups_path) {
  const auto mounts = cgroup_mounts(mountinfo);
  std::vector<std::filesystem::path> dirs;
  for (auto line : split(proc_cgroup, '\n')) {
    // hierarchy-id:controllers:path
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/') || !is_workspace_cgroup(path, name, cgroups_path)) continue;
    for (const auto& mount : mounts) {
      bool fits = controllers.empty() ? mount.type == "cgroup2" : mount.type == "cgroup";
      for (auto controller : controllers.empty() ? std::vector<std::string_view>{} : split(controllers, ',')) {
        fits = fits && holds(split(mount.super_options, ','), controller);
      }
      if (!fits) continue;
      std::string_view root = mount.root;
      if (root == "/") root = "";
      if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) continue;
      std::string rest(path.substr(root.size()));
      std::filesystem::path dir = mount.point / std::filesystem::path(rest).relative_path();
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
  }
  return dirs;
}

bool is_init_of_inner_pid_namespace(std::string_view proc_status) {
  for (auto line : split(proc_status, '\n')) {
    if (!line.starts_with("NSpid:")) continue;
    std::vector<std::string_view> pids;
    for (auto piece : split(line.substr(6), '\t')) {
      for (auto word : split(piece, ' ')) {
        if (!word.empty()) pids.push_back(word);
      }
    }
    return pids.size() >= 2 && pids.back() == "1";
  }
  return false;
}

std::optional<std::uint64_t> start_ticks_of(std::string_view proc_stat) {
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so fields count from the last ')'.
  auto close = proc_stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = split(proc_stat.substr(close + 1), ' ');
  // fields[0] is the empty piece before the state (field 3); the start time is field 22.
  constexpr std::size_t start_field = 22 - 3 + 1;
  if (fields.size() <= start_field) return std::nullopt;
  auto text = fields[start_field];
  std::uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ticks;
}

bool cgroups_show_container(std::string_view proc_cgroup, std::string_view mountinfo, std::string_view name,
                            const std::optional<AskedCgroup>& asked) {
  std::optional<std::string> alone;
  if (asked && !asked->shared) alone = asked->path;
  return !container_cgroup_dirs(proc_cgroup, mountinfo, name, alone).empty();
}

std::optional<RecordedContainer> record_container(pid_t pid, std::string_view name,
                                                  const std::optional<AskedCgroup>& asked,
                                                  const std::filesystem::path& rootfs) {
  RecordedContainer record;
  record.init = open_pidfd(pid);
  if (record.init) {
    const std::string proc_cgroup = read_or_empty(fmt::format("/proc/{}/cgroup", pid));
    const std::string mountinfo = read_or_empty("/proc/self/mountinfo");
    std::optional<std::string> asked_path;
    if (asked) asked_path = asked->path;
    record.cgroups = container_cgroup_dirs(proc_cgroup, mountinfo, name, asked_path);
    const bool shown = cgroups_show_container(proc_cgroup, mountinfo, name, asked) ||
                       (is_init_of_inner_pid_namespace(read_or_empty(fmt::format("/proc/{}/status", pid))) &&
                        has_root(pid, rootfs));
    // Read after the proof: a process still running then is the one the reads above were of.
    auto identity = shown ? identity_of(record.init.get(), pid) : std::nullopt;
    if (identity) {
      record.identity = std::move(*identity);
      return record;
    }
  }
  log::warn(target,
            "the pid the runtime gave for the container's init is not shown to be the container's (it ended, or "
            "its pid was given to another process); nothing of it is recorded, and a teardown after the runtime "
            "lost the container cannot end it",
            {{"id", std::string(name)}, {"pid", pid}});
  return std::nullopt;
}

void keep_init_record(const std::filesystem::path& bundle, const RecordedContainer& record) {
  const auto& identity = record.identity;
  auto text = fmt::format("{} {} {}\n", identity.pid, identity.start_ticks, identity.boot_id);
  for (const auto& cgroup : record.cgroups) {
    if (cgroup.native().find('\n') == std::string::npos) text += cgroup.native() + '\n';
  }
  try {
    fs::AtomicWriteOptions options;
    options.mode = 0600;
    options.exact_mode = true;
    fs::write_file_atomic(bundle / kept_init_file, std::as_bytes(std::span(text.data(), text.size())), options);
  } catch (const std::exception& e) {
    log::warn(target, "could not keep the container's init identity in its bundle; only this run can end it",
              {{"bundle", bundle}, {"error", e.what()}});
  }
}

std::string_view own_leftover_text(OwnLeftover leftover) {
  switch (leftover) {
    case OwnLeftover::wedged: return "this run left wedged";
    case OwnLeftover::unfinished_open: return "whose open this run left unfinished";
    case OwnLeftover::unfinished_teardown: return "whose teardown this run left unfinished";
  }
  return "this run left wedged";
}

asio::awaitable<void> end_kept_init(std::filesystem::path bundle, std::string name, std::optional<OwnLeftover> own,
                                    bool runtime_refused) {
  std::string text;
  try {
    text = fs::read_file_prefix(bundle / kept_init_file, kept_init_cap, O_NOFOLLOW);
  } catch (const std::exception&) {
    co_return;  // none kept
  }
  auto kept = parse_kept_init(text, name);
  if (!kept) {
    log::debug(target, "an unreadable init identity in a leftover bundle; ignored", {{"bundle", bundle}});
    co_return;
  }
  auto record = still_running(kept->identity, name);
  if (record && kill_recorded(*record)) {
    const std::string whose =
        own ? fmt::format("a container {}", own_leftover_text(*own)) : std::string("a container of an earlier run");
    log::warn(target,
              fmt::format("{} still ran {}; killed its init as {}", whose,
                          runtime_refused ? "and its runtime would not delete it" : "though its runtime had lost it",
                          own ? "recorded" : "that run recorded it"),
              {{"report_name", "daemon.orphan_container_init_killed"},
               {"bundle", bundle},
               {"pid", kept->identity.pid}});
    RecordedContainer killed = std::move(*record);  // named: rule 3 of base/async/README.md
    std::string killed_name = name;
    co_await await_recorded_end(std::move(killed), std::move(killed_name));
  }
  // An init that ended while no daemon ran left its cgroups empty, and nothing but this record names them.
  remove_cgroups(kept->cgroups);
}

asio::awaitable<std::optional<std::string>> end_recorded_container(RecordedContainer record, std::string name) {
  if (kill_recorded(record)) {
    log::warn(target,
              "the runtime deleted the container but its processes still ran (its state had vanished); killed "
              "its init and cgroups as the daemon recorded them",
              {{"report_name", "daemon.container_remains_killed"}, {"id", name}});
  }
  auto ended = co_await await_recorded_end(std::move(record), std::move(name));
  co_return ended;
}

}  // namespace wardend::sandbox::oci
