// The per-workspace opt-in of the built binary against this host's own account files, with a file of the
// test's bind-mounted over "/etc/passwd" or "/etc/group" in a private mount namespace that only the daemon
// lives in. No relay is needed: the decision is logged before the first connection attempt.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/program.hpp"
#include "support/require.hpp"

namespace wardend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::Daemon;
using namespace std::chrono_literals;

const std::string bin = WARDEND_BINARY;

// A loopback port nothing listens on: the daemon's connection attempts fail and it backs off.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string host_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TierChoiceOfTheBinary, LocalAccountsInTheIdSpan) {
  if (!testing::require(testing::root)) return;
  const std::string refused =
      "WARN daemon_sandbox::oci: DEAMON_USERNS_PER_WORKSPACE was set but a local uid/gid falls inside the "
      "per-workspace id span; using the single shared base instead";
  const std::string enabled =
      "INFO daemon_sandbox::oci: per-workspace userns bases enabled; the operator asserts no directory-service "
      "uid/gid falls in the mapped host id span";
  const std::string containers =
      "INFO wardend::run: workspaces will run as containers runtime=\"runc\" limits=false disk_limited=false "
      "user_namespace=true init=true";
  struct Row {
    std::string name;
    std::string over;   // the account file replaced
    std::string extra;  // the line added to this host's own copy
    std::string line;   // what the opt-in logs
  };
  const std::vector<Row> rows = {
      {"a uid at the start of the span", "/etc/passwd", "svc:x:1000000:1000000::/nonexistent:/bin/false\n", refused},
      {"a uid and gid inside the span", "/etc/passwd", "svc:x:1000500:1000500::/nonexistent:/bin/false\n", refused},
      {"the same account commented out", "/etc/passwd", "#svc:x:1000500:1000500::/nonexistent:/bin/false\n",
       enabled},
      {"a uid just past the span", "/etc/passwd", "svc:x:17777216:17777216::/nonexistent:/bin/false\n", enabled},
      {"a group at the end of the span", "/etc/group", "big:x:17777215:\n", refused},
  };

  TempDir dir;
  // Others may pass it, as they may an operator's /var/lib: with --userns the data directory's parents must let
  // the containers' mapped roots through.
  fs::permissions(dir.path(), fs::perms(0711));
  fs::create_directories(dir / "rootfs");
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\nexit 1\n";
  fs::create_symlink("/usr/bin/unshare", dir / "bin" / "unshare");
  fs::create_symlink("/bin/true", dir / "bin" / "true");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = dir / fmt::format("data-{}", n), accounts = dir / fmt::format("accounts-{}", n);
    ++n;
    std::ofstream(accounts) << host_file(row.over) << row.extra;
    testing::write_enrolled_state(data, "org-tier");
    // unshare makes the new namespace's mounts private, so the bind stays inside it and ends with the daemon.
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c", R"(/bin/mount --bind "$1" "$2" && shift 2 && exec "$@")", "sh",
        accounts.native(), row.over, bin, "run", "--relay-url", fmt::format("ws://127.0.0.1:{}", closed_port()),
        "--data-dir", data.native(), "--workspace-command", "true", "--workspace-rootfs", (dir / "rootfs").native(),
        "--userns"};
    Daemon daemon(argv, {.env = {{"PATH", (dir / "bin").native()}, {"DEAMON_USERNS_PER_WORKSPACE", "1"}},
                         .log = std::nullopt,
                         .private_runtime_state = true});
    ASSERT_TRUE(daemon.line({"daemon starting"}, 30s)) << daemon.output();
    auto lines = daemon.start_lines();
    // The cgroup probe's own line and its answer depend on this host; its tests check them.
    // (the host probes' own lines are their tests' business)
    std::erase_if(lines, [](const std::string& l) {
      return l.find("cgroup") != std::string::npos || l.find("daemon_sandbox::diskquota") != std::string::npos ||
             l.find("daemon_sandbox::egress") != std::string::npos;
    });
    for (auto& l : lines) {
      if (auto at = l.find(" limits=true "); at != std::string::npos) l.replace(at, 13, " limits=false ");
    }
    EXPECT_THAT(lines, ::testing::ElementsAre(row.line, containers)) << daemon.output();
    EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();
  }
  // The host's own files were never touched.
  EXPECT_EQ(host_file("/etc/passwd").find("svc:x:"), std::string::npos);
}

// A stop signal while the start-up still sweeps (here: a runtime whose "list" hangs until released) ends the
// daemon cleanly with status 0, not by the signal's default action.
TEST(TierChoiceOfTheBinary, AStopDuringTheStartSweepEndsTheStartUpCleanly) {
  if (!testing::require(testing::root)) return;
  TempDir dir;
  const fs::path data = dir / "data", listing = dir / "listing", release = dir / "release";
  fs::create_directories(dir / "rootfs");
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "runc") << fmt::format(
      "#!/bin/sh\n[ \"$1\" = list ] || exit 1\n: > {}\nwhile [ ! -e {} ]; do sleep 0.05; done\nexit 1\n",
      listing.native(), release.native());
  fs::permissions(dir / "bin" / "runc", fs::perms::owner_all);
  testing::write_enrolled_state(data, "org-tier");
  std::vector<std::string> argv = {bin, "run", "--relay-url", fmt::format("ws://127.0.0.1:{}", closed_port()),
                                   "--data-dir", data.native(), "--workspace-command", "true",
                                   "--workspace-rootfs", (dir / "rootfs").native()};
  Daemon daemon(argv, {.env = {{"PATH", (dir / "bin").native() + ":/usr/bin:/bin"}},
                       .log = std::nullopt,
                       .private_runtime_state = true});
  // The stand-in's "list" ends once the test is done with the daemon, before the harness waits for its output
  // to close (the stand-in holds it too).
  struct Release {
    fs::path file;
    ~Release() { std::ofstream(file).put('x'); }
  } released{release};
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(listing); }, 30s)) << daemon.output();
  EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();
  EXPECT_TRUE(daemon.line({"stop requested during start-up"}, 30s)) << daemon.output();
  EXPECT_THAT(daemon.output(), ::testing::Not(::testing::HasSubstr("daemon starting")));
}

// Another local user: uid and gid 65534 with no supplementary groups.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> out = {testing::host_program("setpriv").native(), "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// What that user can list or read of `paths` ("lists {path}", "reads {path}"), each path marked D for a
// directory (listed) or F for anything else (opened and read).
std::string what_nobody_reaches(const std::vector<std::pair<char, fs::path>>& paths) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c",
      R"(for p; do k=${p%%:*}; f=${p#*:}; if [ "$k" = D ]; then ls -a -- "$f" >/dev/null 2>&1 && echo "lists $f"; )"
      R"(else head -c1 -- "$f" >/dev/null 2>&1 && echo "reads $f"; fi; done; exit 0)",
      "sh"};
  for (const auto& [kind, path] : paths) argv.push_back(std::string(1, kind) + ":" + path.native());
  auto r = testing::run_capture(as_nobody(argv), {}, 60s);
  return r.out + r.err;
}

// Everything below `dir` (no link followed), `dir` included, marked as what_nobody_reaches takes them.
std::vector<std::pair<char, fs::path>> tree_of(const fs::path& dir) {
  std::vector<std::pair<char, fs::path>> out = {{'D', dir}};
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const bool is_dir = it->is_directory() && !it->is_symlink();
    out.emplace_back(is_dir ? 'D' : 'F', it->path());
  }
  return out;
}

// A daemon with --userns lets the containers' mapped roots pass through its data directory, but nothing below it
// is for other local users: not the image cache (each cached tree and its configuration, environment included),
// not "bundles", not the lock files, whatever modes an earlier run left there. And no other user can take either
// lock (flock needs only a descriptor): neither keeps the next daemon from starting.
TEST(TierChoiceOfTheBinary, OtherUsersReachNothingOfADataDirectoryNorItsLocks) {
  if (!testing::require(testing::root)) return;
  if (testing::ran_in_private_runc_namespace()) return;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path data = dir / "data", tier_lock = "/run/wardend/container-tier.lock";
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\nexit 1\n";
  fs::permissions(dir / "bin" / "runc", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/unshare", dir / "bin" / "unshare");
  fs::create_symlink("/bin/true", dir / "bin" / "true");
  testing::write_enrolled_state(data, "org-tier");

  // What an earlier run left, with the modes it gave them.
  const std::string key(64, 'a');
  const auto wide_file = [](const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(0644));
  };
  const auto wide_dir = [](const fs::path& p) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(0755));
  };
  wide_dir(data / "images");
  wide_dir(data / "images" / key / "rootfs" / "etc");
  wide_file(data / "images" / key / "rootfs" / "etc" / "secret", "pulled\n");
  wide_file(data / "images" / (key + ".image-config.json"), R"({"env":["TOKEN=x"]})");
  wide_dir(data / "bundles");
  wide_file(data / "wardend.lock", "");
  wide_file(tier_lock, "");

  const std::vector<std::string> argv = {
      bin, "run", "--relay-url", fmt::format("ws://127.0.0.1:{}", closed_port()), "--data-dir", data.native(),
      "--workspace-command", "true", "--enable-image-pull", "--userns"};
  const testing::DaemonOptions options{.env = {{"PATH", (dir / "bin").native()}, {"DAEMON_PULL_FLOOR_BYTES", "0"}},
                                       .log = std::nullopt,
                                       .private_runtime_state = true};
  {
    Daemon daemon(argv, options);
    ASSERT_TRUE(daemon.line({"daemon starting"}, 60s)) << daemon.output();
    // The mapped roots may pass (never list) once the daemon serves.
    ASSERT_TRUE(testing::eventually([&] {
      struct stat st {};
      return ::stat(data.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
    }, 60s)) << daemon.output();
    auto paths = tree_of(data);
    paths.emplace_back('F', tier_lock);
    EXPECT_EQ(what_nobody_reaches(paths), "") << daemon.output();
    EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();
  }

  for (const auto& lock : {data / "wardend.lock", tier_lock}) {
    SCOPED_TRACE(lock.native());
    Daemon holder(as_nobody({"/bin/sh", "-c", R"(exec 9<"$1" && flock -n -x 9 && echo held && exec sleep 600)", "sh",
                             lock.native()}),
                  {.env = {}, .log = std::nullopt});
    EXPECT_FALSE(holder.line({"held"}, 60s)) << holder.output();
    Daemon daemon(argv, options);
    EXPECT_TRUE(daemon.line({"daemon starting"}, 60s)) << daemon.output();
    EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();
  }
}

// With --userns the containers' mapped roots, ordinary host users, walk from "/" down to their bundles: a data
// directory under one that others cannot pass (root's home, say) is refused at start, naming that directory,
// instead of failing every open later with the runtime's "permission denied".
TEST(TierChoiceOfTheBinary, UsernsUnderADirectoryOthersCannotPassIsRefusedAtStart) {
  if (!testing::require(testing::root)) return;
  struct Row {
    std::string name;
    fs::perms parent;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"a parent only its owner may pass", fs::perms(0700), true},
      {"a parent its group may pass", fs::perms(0750), true},
      {"a parent others may pass but not list", fs::perms(0711), false},
  };
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0711));
  fs::create_directories(dir / "rootfs");
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\nexit 1\n";
  fs::permissions(dir / "bin" / "runc", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/unshare", dir / "bin" / "unshare");
  fs::create_symlink("/bin/true", dir / "bin" / "true");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path parent = dir / fmt::format("home-{}", n++), data = parent / "data";
    testing::write_enrolled_state(data, "org-tier");
    fs::permissions(parent, row.parent);
    std::vector<std::string> argv = {bin, "run", "--relay-url", fmt::format("ws://127.0.0.1:{}", closed_port()),
                                     "--data-dir", data.native(), "--workspace-command", "true",
                                     "--workspace-rootfs", (dir / "rootfs").native(), "--userns"};
    Daemon daemon(argv, {.env = {{"PATH", (dir / "bin").native()}}, .log = std::nullopt, .private_runtime_state = true});
    if (row.refused) {
      EXPECT_EQ(daemon.wait_exit(60s), (process::ExitStatus{1, 0})) << daemon.output();
      EXPECT_TRUE(daemon.line({fmt::format("refusing to start with --userns: {} (mode 0{:o}) does not let other users "
                                           "pass",
                                           parent.native(), static_cast<unsigned>(row.parent)),
                               "chmod o+x " + parent.native()},
                              1s))
          << daemon.output();
    } else {
      EXPECT_TRUE(daemon.line({"daemon starting"}, 60s)) << daemon.output();
      EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();
    }
  }
}

// A daemon of another user, started with no XDG_RUNTIME_DIR (a service's environment, say) and no
// /run/user/{uid} of its own, cannot have root's /run/wardend for its host lock: it runs workspaces as
// processes and says why, instead of failing the start.
TEST(TierChoiceOfTheBinary, AnotherUserWithoutARuntimeDirectoryFallsBackToProcesses) {
  if (!testing::require(testing::root)) return;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0711));
  const fs::path data = dir / "data";
  fs::create_directories(dir / "rootfs");
  fs::create_directories(dir / "bin");
  fs::permissions(dir / "bin", fs::perms(0755));
  std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\nexit 1\n";
  fs::permissions(dir / "bin" / "runc", fs::perms(0755));
  testing::write_enrolled_state(data, "org-tier");
  for (const auto& p : tree_of(data)) ASSERT_EQ(::lchown(p.second.c_str(), 65534, 65534), 0) << p.second;
  std::vector<std::string> argv = {testing::host_program("env").native(), "-u", "XDG_RUNTIME_DIR"};
  for (auto& a : as_nobody({bin, "run", "--relay-url", fmt::format("ws://127.0.0.1:{}", closed_port()),
                            "--data-dir", data.native(), "--workspace-command", "true", "--workspace-rootfs",
                            (dir / "rootfs").native()})) {
    argv.push_back(std::move(a));
  }
  Daemon daemon(argv, {.env = {{"PATH", (dir / "bin").native()}}, .log = std::nullopt, .private_runtime_state = true});
  ASSERT_TRUE(daemon.line({"daemon starting"}, 60s)) << daemon.output();
  EXPECT_THAT(daemon.start_lines(),
              ::testing::ElementsAre(
                  "WARN wardend::run: the container tier has no place for its host lock; running workspaces as BARE "
                  "PROCESSES with no isolation. Set XDG_RUNTIME_DIR to a directory of this user's to use the container "
                  "tier. reason=\"XDG_RUNTIME_DIR is not set and /run/user/65534 is no directory of this user's\""))
      << daemon.output();
  EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();
}

// A daemon of another user, with runc on its PATH, offers only the tier it can serve. Its runtime directory is
// used only when it is absolute, its own and closed to others; in one, it finds out at start whether it can make
// a container, with the options it was given, by making one, and runs workspaces as processes when it cannot,
// saying why. `doctor`, run by the same user, says the same.
TEST(TierChoiceOfTheBinary, AnotherUserThatCannotMakeAContainerFallsBackToProcessesAndDoctorAgrees) {
  if (!testing::require(testing::root, testing::program("runc"))) return;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0711));
  fs::create_directories(dir / "rootfs");
  fs::create_directories(dir / "bin");
  fs::permissions(dir / "bin", fs::perms(0755));
  fs::create_symlink(testing::host_program("runc"), dir / "bin" / "runc");
  fs::create_symlink(testing::host_program("unshare"), dir / "bin" / "unshare");
  fs::create_symlink(testing::host_program("true"), dir / "bin" / "true");
  const fs::path runtime_dir = dir / "xdg";
  fs::create_directories(runtime_dir);
  fs::permissions(runtime_dir, fs::perms(0700));
  ASSERT_EQ(::chown(runtime_dir.c_str(), 65534, 65534), 0);
  const std::string no_lock_place =
      "WARN wardend::run: the container tier has no place for its host lock; running workspaces as BARE PROCESSES "
      "with no isolation. Set XDG_RUNTIME_DIR to a directory of this user's to use the container tier. reason=";
  const std::string no_container =
      "WARN wardend::run: cannot make a container as this user; running workspaces as BARE PROCESSES with no "
      "isolation. Run the daemon as root to use the container tier. uid=65534 ";
  const std::string rootless = "runc run failed (exit status 1): runc run failed: rootless container requires user namespaces";
  struct Row {
    std::string name;
    std::string runtime_dir;            // XDG_RUNTIME_DIR
    bool userns;
    std::vector<std::string> start;     // what the start line holds
    std::vector<std::string> doctor;    // what doctor's "would serve" line holds
  };
  const std::vector<Row> rows = {
      {"without --userns", runtime_dir.native(), false,
       {no_container + "userns=false reason=\"" + rootless + "\""},
       {"would serve:  process (no isolation — no container can be made as this user; run the daemon as root to "
        "serve containers: " + rootless + "; with --userns: ",
        "Operation not permitted"}},
      {"with --userns", runtime_dir.native(), true,
       {no_container + "userns=true reason=\"workspace process error: restricting access to ", "/bundles/.wardend-probe-",
        "Operation not permitted (os error 1)\""},
       {}},
      {"a runtime directory open to others", "/tmp", false,
       {no_lock_place + "\"XDG_RUNTIME_DIR /tmp is open to other users (mode 1777)\""},
       {"would serve:  process (no isolation — no container can be made as this user; run the daemon as root to "
        "serve containers: the container tier has no place for its host lock: XDG_RUNTIME_DIR /tmp is open to "
        "other users (mode 1777))"}},
      {"a relative runtime directory", "run/user/65534", false,
       {no_lock_place + "\"XDG_RUNTIME_DIR is not an absolute path (run/user/65534)\""},
       {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = dir / fmt::format("data-{}", n++);
    testing::write_enrolled_state(data, "org-tier");
    for (const auto& p : tree_of(data)) ASSERT_EQ(::lchown(p.second.c_str(), 65534, 65534), 0) << p.second;
    const std::map<std::string, std::string> env = {{"PATH", (dir / "bin").native()},
                                                    {"XDG_RUNTIME_DIR", row.runtime_dir}};
    std::vector<std::string> argv = {bin, "run", "--relay-url", fmt::format("ws://127.0.0.1:{}", closed_port()),
                                     "--data-dir", data.native(), "--workspace-command", "true",
                                     "--workspace-rootfs", (dir / "rootfs").native()};
    if (row.userns) argv.emplace_back("--userns");
    Daemon daemon(as_nobody(argv), {.env = env, .log = std::nullopt, .private_runtime_state = true});
    ASSERT_TRUE(daemon.line({"daemon starting"}, 60s)) << daemon.output();
    const auto lines = daemon.start_lines();
    ASSERT_EQ(lines.size(), 1u) << daemon.output();
    for (const auto& part : row.start) EXPECT_THAT(lines[0], ::testing::HasSubstr(part)) << daemon.output();
    EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();

    if (row.doctor.empty()) continue;
    std::map<std::string, std::optional<std::string>> doctor_env = {{"WARDEND_LOG", ""}};
    for (const auto& [k, v] : env) doctor_env[k] = v;
    auto doctor = testing::run_capture(as_nobody({bin, "doctor", "--data-dir", data.native()}), doctor_env, 60s);
    std::string serve;
    for (std::istringstream in(doctor.out); std::getline(in, serve);) {
      if (serve.starts_with("would serve:")) break;
    }
    for (const auto& part : row.doctor) EXPECT_THAT(serve, ::testing::HasSubstr(part)) << doctor.out << doctor.err;
  }
  // Nothing of the probe is left in the data directories.
  for (int i = 0; i < n; ++i) {
    const fs::path bundles = dir / fmt::format("data-{}", i) / "bundles";
    if (!fs::exists(bundles)) continue;
    EXPECT_TRUE(fs::is_empty(bundles)) << bundles;
  }
}

}  // namespace
}  // namespace wardend
