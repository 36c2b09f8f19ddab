// The container tier's `wardend run` fixture: the run fixture (and its `testing::Daemon`) with a busybox root
// filesystem serving a page over httpd under the daemon as PID 1, and a PATH holding runc and the host's tools
// but no crun. Its tests re-run themselves in a private mount namespace (`testing::ran_in_private_runc_namespace`),
// which the daemons they start share.
#pragma once

#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "e2e/run_fixture.hpp"
#include "support/container.hpp"
#include "support/proc.hpp"

namespace wardend {
namespace {

class ContainerRunE2e : public RunE2e {
 protected:
  // A failed test leaves no container behind, whatever line it failed on: after the daemon's own stop, every
  // container the runtime still lists in this test's private /run/runc is deleted, and every container the
  // test declared with `own_container` (one whose runtime state it may remove) has its init killed through the
  // pidfd taken while it was surely that init, and its cgroups, named after it, removed.
  void TearDown() override {
    RunE2e::TearDown();
    // Only in the child that ran the body: the test binary ctest started sees the host's /run/runc.
    if (!testing::in_private_runc_namespace()) return;
    for (const auto& name : runc_list()) {
      testing::run_capture({testing::host_program("runc").native(), "delete", "--force", name});
    }
    for (auto& owned : owned_) {
      if (owned.pidfd >= 0) {
        kill_owned(owned);
        ::close(owned.pidfd);
      }
      remove_cgroups_named(owned.name);
    }
    owned_.clear();
  }

  // Declares the container `name` whose init is `init` this test's, for TearDown to end however the test ends.
  void own_container(const std::string& name, pid_t init) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, init, 0));
    owned_.push_back({name, init, pidfd});
  }

  // Opens `ws` through the relay, waits for its ok and owns its container's init (own_container): the init's pid,
  // or 0 with the failure recorded.
  pid_t open_owned(const Uuid& ws) {
    open_workspace(*relay_, ws);
    EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
    const std::string name = "tw-" + ws.to_string();
    const pid_t init = init_pid_of(name);
    if (init <= 0) {
      ADD_FAILURE() << "no init for " << name << "\n" << daemon_->output();
      return 0;
    }
    own_container(name, init);
    return init;
  }

  // Ends the init of a container declared with `own_container` now, as TearDown would: whether it is dead.
  bool end_owned_init(const std::string& name) {
    for (const auto& owned : owned_) {
      if (owned.name == name && owned.pidfd >= 0) return kill_owned(owned);
    }
    return false;
  }

  // The cgroup directories named after a container, in every hierarchy mounted under /sys/fs/cgroup.
  static std::vector<fs::path> cgroups_named(const std::string& name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink()) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().filename() == name) found.push_back(it->path());
    }
    return found;
  }

  // Removes a dead container's cgroups (child cgroups first): only directories, never a file, as rmdir does.
  static void remove_cgroups_named(const std::string& name) {
    for (const auto& dir : cgroups_named(name)) {
      std::vector<fs::path> inner;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) inner.push_back(it->path());
      }
      std::sort(inner.begin(), inner.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
      for (const auto& d : inner) ::rmdir(d.c_str());
      ::rmdir(dir.c_str());
    }
  }

  // The daemon's options for the container tier, with a PATH that holds runc and the host's tools but no crun.
  std::vector<std::string> container_args() {
    rootfs_ = dir_ / "rootfs";
    testing::make_busybox_rootfs(rootfs_);
    fs::create_directories(rootfs_ / "www");
    std::ofstream(rootfs_ / "www" / "index.html") << "served from the container\n";
    return {"--workspace-rootfs", rootfs_.native(), "--workspace-command", "httpd -f -p 8080 -h /www",
            "--heartbeat-secs", "1"};
  }

  // The workspace command replaced by `command`.
  std::vector<std::string> container_args_running(const std::string& command) {
    auto args = container_args();
    auto it = std::find(args.begin(), args.end(), "--workspace-command");
    *(it + 1) = command;
    return args;
  }

  // A program the test put into the tool directory (a stand-in runtime, say) stays; the others are linked.
  std::map<std::string, std::string> container_env(std::map<std::string, std::string> more = {}) {
    for (const char* name : {"runc", "mount", "umount", "unshare", "ip", "nft"}) {
      // A stand-in the test put there first stays.
      if (testing::installed(name) && !fs::exists(fs::symlink_status(tools_.path() / name))) tools_.link(name);
    }
    more["PATH"] = tools_.path().native() + ":/usr/bin:/bin";
    return more;
  }

  // A duration figure since `start`, in microseconds: recorded as a test property and printed (the test runs in a
  // child whose XML report nobody keeps).
  static void figure(const std::string& name, std::chrono::steady_clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    RecordProperty(name, std::to_string(us));
    std::printf("figure %s %lld us\n", name.c_str(), static_cast<long long>(us));
  }

  // A runtime in front of runc whose every create hangs, its pid noted in `control`/hung, until `control`/pass
  // exists; a create hung so goes through once `control`/release exists.
  void hang_creates(const fs::path& control) {
    fs::create_directories(control);
    tools_.add_script("runc", fmt::format(R"(C='{}'
if [ "$1" = create ] && [ ! -e "$C/pass" ]; then
  echo $$ >> "$C/hung"
  while [ ! -e "$C/release" ]; do sleep 0.1; done
fi
exec '{}' "$@")",
                                          control.native(), testing::host_program("runc").native()));
  }

  // The daemon started in front of a runtime whose creates hang (`hang_creates`), its control stream up, on which
  // opens are sent; false when it did not start (as `start` says).
  bool start_with_hung_creates(const fs::path& control) {
    hang_creates(control);
    if (!start(container_args(), container_env())) return false;
    relay_->expect("session 1", 20s);
    relay_->expect("stream-in 1", 20s);
    return true;
  }

  // Overlay mounts held by the stand-in `mount` of hold_overlay_mounts, let go by `release` or at the latest
  // when the hold goes (a failed test leaves no mount waiting).
  class MountHold {
   public:
    explicit MountHold(fs::path control) : control_(std::move(control)) {}
    MountHold(const MountHold&) = delete;
    MountHold& operator=(const MountHold&) = delete;
    ~MountHold() { release(); }
    void release() const { std::ofstream(control_ / "pass").flush(); }
    // How many overlay mounts have begun.
    std::size_t mounts() const { return testing::read_lines((control_ / "held").native()).size(); }

   private:
    fs::path control_;
  };

  // A `mount` in front of the host's whose overlay mounts (a container's root filesystem, which an open assembles
  // before it creates the container) each wait until the hold is released: an open held under way for as long as
  // the test likes, with no deadline of the daemon's running. `name` names the hold within the test.
  std::unique_ptr<MountHold> hold_overlay_mounts(const std::string& name) {
    const fs::path control = dir_ / name;
    fs::create_directories(control);
    tools_.add_script("mount", fmt::format(R"(C='{}'
if [ "$1" = -t ] && [ "$2" = overlay ]; then
  echo $$ >> "$C/held"
  while [ ! -e "$C/pass" ]; do sleep 0.05; done
fi
exec '{}' "$@")",
                                           control.native(), testing::host_program("mount").native()));
    return std::make_unique<MountHold>(control);
  }

  // Starts the daemon with `args` (container_args, made once per test) and a relay that has seen no session yet,
  // opens a new workspace through it and waits until its mount is held: the workspace, or nothing (with the
  // failure reported) when that did not happen.
  std::optional<Uuid> start_with_open_held(const MountHold& hold, const std::vector<std::string>& args) {
    if (!start(args, container_env())) return std::nullopt;
    relay_->expect("session 1", 20s);
    next_heartbeat(*relay_);
    Uuid ws = Uuid::random_v4();
    open_workspace(*relay_, ws);
    if (!eventually([&] { return hold.mounts() == 1; }, 60s)) {
      ADD_FAILURE() << "the open's mount was not held\n" << daemon_->output();
      return std::nullopt;
    }
    return ws;
  }

  // The init's pid as the runtime's state gives it; 0 when the runtime has no such container.
  pid_t init_pid_of(const std::string& name) {
    auto state = testing::run_capture({testing::host_program("runc").native(), "state", name});
    if (state.status != 0) return 0;
    const json::Value doc = json::parse(state.out);
    const json::Value* pid = doc.find("pid");
    return pid != nullptr ? static_cast<pid_t>(pid->as_unsigned()) : 0;
  }

  // Whether the audit log holds a record of `action` for `ws`.
  bool audited(std::string_view action, const Uuid& ws) {
    for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
      if (line.find(fmt::format(R"("action":"{}")", action)) != std::string::npos &&
          line.find(ws.to_string()) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> runc_list() {
    auto r = testing::run_capture({testing::host_program("runc").native(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }

  // Opens `ids` at most eight at a time (the daemon refuses more opens in flight) and waits for each answer.
  void open_all(const std::vector<Uuid>& ids) {
    for (std::size_t first = 0; first < ids.size(); first += 8) {
      std::size_t end = std::min(ids.size(), first + 8);
      for (std::size_t i = first; i < end; ++i) open_workspace(*relay_, ids[i]);
      for (std::size_t i = first; i < end; ++i) {
        ASSERT_EQ(opened_reply(*relay_, ids[i], 120s), ok_reply(ids[i])) << daemon_->output();
      }
    }
  }

  fs::path rootfs_;
  testing::ToolDir tools_;

 private:
  struct Owned {
    std::string name;
    pid_t init;
    int pidfd;
  };
  // SIGKILL through the pidfd, then a wait for the init to be dead.
  static bool kill_owned(const Owned& owned) {
    ::syscall(SYS_pidfd_send_signal, owned.pidfd, SIGKILL, nullptr, 0);
    return testing::becomes_dead(owned.init);
  }
  std::vector<Owned> owned_;
};

}  // namespace
}  // namespace wardend
