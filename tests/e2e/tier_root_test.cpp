// The per-workspace opt-in of the built binary against this host's own account files, with a file of the
// test's bind-mounted over "/etc/passwd" or "/etc/group" in a private mount namespace that only the daemon
// lives in. No relay is needed: the decision is logged before the first connection attempt.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/require.hpp"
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

}  // namespace
}  // namespace wardend
