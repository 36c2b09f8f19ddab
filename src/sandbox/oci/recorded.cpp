#include "sandbox/oci/recorded.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/cgroup.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/oci/teardown.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view target = targets::oci;
constexpr auto kill_wait = 10s;
constexpr auto kill_poll = 50ms;

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto end = text.find(at);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// One cgroup mount of mountinfo: its type ("cgroup" or "cgroup2"), its super options, the hierarchy path it
// shows (its root) and where.
struct CgroupMount {
  std::string type;
  std::vector<std::string_view> options;
  std::string root;
  std::filesystem::path point;
};

std::vector<CgroupMount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (auto line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    // id parent dev root point options [optional...] - type source super-options
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    std::string_view type = fields[dash + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    mounts.push_back({std::string(type), split(fields[dash + 3], ','), decode_mountinfo_field(fields[3]),
                      decode_mountinfo_field(fields[4])});
  }
  return mounts;
}

bool holds(const std::vector<std::string_view>& options, std::string_view wanted) {
  for (auto option : options) {
    if (option == wanted) return true;
  }
  return false;
}

bool is_workspace_cgroup(std::string_view path, std::string_view name) {
  auto parts = split(path, '/');
  if (parts.size() < 2 || parts.back().empty()) return false;
  return parts.back() == name || parts[parts.size() - 2] == cgroup_parent_name;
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

}  // namespace

std::vector<std::filesystem::path> container_cgroup_dirs(std::string_view proc_cgroup, std::string_view mountinfo,
                                                         std::string_view name) {
  const auto mounts = cgroup_mounts(mountinfo);
  std::vector<std::filesystem::path> dirs;
  for (auto line : split(proc_cgroup, '\n')) {
    // hierarchy-id:controllers:path
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/') || !is_workspace_cgroup(path, name)) continue;
    for (const auto& mount : mounts) {
      bool fits = controllers.empty() ? mount.type == "cgroup2" : mount.type == "cgroup";
      for (auto controller : controllers.empty() ? std::vector<std::string_view>{} : split(controllers, ',')) {
        fits = fits && holds(mount.options, controller);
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

std::optional<RecordedContainer> record_container(pid_t pid, std::string_view name) {
  RecordedContainer record;
  record.init.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!record.init) return std::nullopt;
  try {
    record.cgroups = container_cgroup_dirs(fs::read_file(fmt::format("/proc/{}/cgroup", pid)),
                                           fs::read_file("/proc/self/mountinfo"), name);
  } catch (const std::exception& e) {
    log::warn(target, "cannot read the cgroups of a container's init; only its init is recorded",
              {{"id", std::string(name)}, {"error", e.what()}});
  }
  return record;
}

asio::awaitable<std::optional<std::string>> end_recorded_container(RecordedContainer record, std::string name) {
  const int init = record.init.get();
  // An init that has ended but is not reaped yet (its parent is not the daemon) takes signals too: asked first.
  bool ran = init >= 0 && !has_exited(init) && ::syscall(SYS_pidfd_send_signal, init, SIGKILL, nullptr, 0) == 0;
  for (const auto& cgroup : record.cgroups) {
    if (!has_processes(cgroup)) continue;
    ran = true;
    kill_cgroup(cgroup);
  }
  if (ran) {
    log::warn(target,
              "the runtime deleted the container but its processes still ran (its state had vanished); killed "
              "its init and cgroups as the daemon recorded them",
              {{"report_name", "daemon.container_remains_killed"}, {"id", name}});
  }
  auto gone = [&] {
    if (init >= 0 && !has_exited(init)) return false;
    for (const auto& cgroup : record.cgroups) {
      if (has_processes(cgroup)) return false;
    }
    return true;
  };
  auto deadline = async::Clock::now() + kill_wait;
  while (!gone() && async::Clock::now() < deadline) co_await async::sleep_for(kill_poll);
  for (const auto& cgroup : record.cgroups) {
    if (::rmdir(cgroup.c_str()) != 0 && errno != ENOENT) {
      log::debug(target, "could not remove a container's cgroup",
                 {{"cgroup", cgroup}, {"error", fs::describe_os_error(errno)}});
    }
  }
  if (gone()) co_return std::nullopt;
  log::error(target, "processes of a deleted container survived SIGKILL (uninterruptible sleep?)",
             {{"report_name", "daemon.container_remains_survived"}, {"id", name}});
  co_return fmt::format("processes of container {} still run after SIGKILL", name);
}

}  // namespace wardend::sandbox::oci
