// `wardend uninstall` through the built binary: what it says, what it removes (the data directory and
// nothing beside it), and its refusal while another process holds the data directory. Needs root: each run
// has a network and mount namespace of its own with empty tmpfs over /run and /sys/fs/cgroup, so the sweep it
// runs before the removal sees no container, veth, nft table, netns handle or cgroup of this host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/daemon.hpp"
#include "wardend/lock.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;
using testing::run_capture;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string bin = WARDEND_BINARY;

// The shell line that gives a command a mount namespace with empty tmpfs over /run and /sys/fs/cgroup, runs
// `prelude` there (mounts the case needs, seen by nobody else) and then execs the command.
std::vector<std::string> isolated(const std::string& prelude = "") {
  return {"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
          "/bin/mount -t tmpfs tmpfs /run && /bin/mount -t tmpfs tmpfs /sys/fs/cgroup && " + prelude +
              "exec \"$@\"",
          "sh"};
}

testing::RunResult uninstall(const std::filesystem::path& data_dir, bool yes, const std::string& prelude = "") {
  std::vector<std::string> argv = isolated(prelude);
  argv.insert(argv.end(), {bin, "uninstall", "--data-dir", data_dir.string()});
  if (yes) argv.emplace_back("--yes");
  return run_capture(argv, {{"WARDEND_LOG", ""}, {"XDG_RUNTIME_DIR", std::nullopt}});
}

// A data directory as an earlier run leaves it, with a neighbour that is not the daemon's.
std::filesystem::path seed_state(const TempDir& home) {
  auto data = home / "wardend";
  std::filesystem::create_directories(data / "bundles" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "rootfs");
  std::filesystem::create_directories(data / "images" / "staging-x");
  std::ofstream(data / "identity.key") << "seed";
  std::ofstream(data / "state.json") << "{}";
  std::ofstream(data / "audit.jsonl") << "{}\n";
  std::ofstream(home / "neighbour") << "not the daemon's";
  return data;
}

TEST(Uninstall, MissingDataDirIsNothingToRemove) {
  TempDir home;
  auto data = home / "absent";
  auto r = uninstall(data, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to remove: " + data.string() + " does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Uninstall, WithoutYesOnlyTells) {
  TempDir home;
  auto data = seed_state(home);
  auto r = uninstall(data, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would remove all daemon state under " + data.string() +
                       "\nalso tears down any running workspace containers, veths and cgroups\n"
                       "re-run with --yes to actually delete it\n");
  EXPECT_TRUE(std::filesystem::exists(data / "identity.key"));
  EXPECT_FALSE(std::filesystem::exists(data / "wardend.lock"));  // nothing was locked
}

TEST(Uninstall, WithYesRemovesTheDataDirAndNothingElse) {
  TempDir home;
  auto data = seed_state(home);
  auto r = uninstall(data, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tearing down any running workspace state...\nremoved all daemon state under " + data.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_TRUE(std::filesystem::exists(home / "neighbour"));
}

// A data directory as `wardend run` makes it, killed (so its socket stays), with what a crash in the middle of
// the daemon's work leaves beside: half-written state, a bundle, a persistent directory, image pulls.
void run_daemon_in(const TempDir& home, const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  fs::create_directories(home / "bin");
  std::ofstream(home / "bin" / "runc") << "#!/bin/sh\nexit 1\n";
  fs::permissions(home / "bin" / "runc", fs::perms::owner_all);
  testing::write_enrolled_state(data, "org-tier");
  std::vector<std::string> argv = isolated();
  argv.insert(argv.end(), {bin, "run", "--relay-url", "ws://127.0.0.1:9", "--data-dir", data.native(),
                           "--workspace-command", "true", "--enable-image-pull"});
  {
    testing::Daemon daemon(argv, {.env = {{"PATH", (home / "bin").native()}},
                                  .log = std::nullopt,
                                  .private_runtime_state = true});
    ASSERT_TRUE(daemon.line({"serving the data plane on the local socket"}, 30s)) << daemon.output();
  }  // killed
  ASSERT_TRUE(fs::exists(data / "wardend.sock"));
  ASSERT_TRUE(fs::exists(data / "images" / "default-empty"));
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string key(64, 'e');
  fs::create_directories(data / "bundles" / id / "rootfs" / "etc");
  std::ofstream(data / "bundles" / id / "config.json") << "{}";
  fs::create_directories(data / "workspaces" / id / "src");
  std::ofstream(data / "workspaces" / id / "src" / "main.c") << "int main;";
  fs::create_directories(data / "images" / ("staging-" + id) / "layer");
  fs::create_directories(data / "images" / key / "bin");
  std::ofstream(data / "images" / (key + ".image-config.json")) << "{}";
  std::ofstream(data / "images" / (key + ".image-config.json.tmp-" + id)) << "{";
  std::ofstream(data / "state.json.tmp") << "{";
  std::ofstream(data / "identity.key.4242.tmp") << "seed";
  std::ofstream(data / "audit.jsonl.1") << "{}\n";
}

// What `uninstall --yes` removes and what it keeps: the daemon's own state, never another's files, never through
// a mount or a link.
TEST(Uninstall, WithYesRemovesOnlyWhatTheDaemonMade) {
  namespace fs = std::filesystem;
  struct Setup {
    fs::path data_dir;               // given as --data-dir
    fs::path shown;                  // the directory the output names
    std::string prelude;             // mounts, in the uninstall's own namespace
    int status = 0;
    std::string last_lines;          // expected standard output after the teardown line
    std::string err;                 // a part of the expected standard error
    std::vector<fs::path> gone;      // absent afterwards
    std::vector<fs::path> kept;      // present afterwards, content unchanged
  };
  struct Case {
    std::string name;
    std::function<Setup(const TempDir&)> setup;
  };
  const std::string removed = "removed all daemon state under ";
  const std::vector<Case> cases = {
      {"a real daemon's data directory",
       [&](const TempDir& home) {
         auto data = home / "wardend";
         run_daemon_in(home, data);
         return Setup{data, data, "", 0, removed + data.string() + "\n", "", {data}, {}};
       }},
      {"a directory holding nothing of the daemon",
       [&](const TempDir& home) {
         auto data = home / "user";
         fs::create_directories(data / "Documents");
         std::ofstream(data / "Documents" / "thesis.txt") << "chapter one";
         std::ofstream(data / ".bashrc") << "alias l=ls";
         return Setup{data, data, "", 0,
                      removed + data.string() + "\nkept " + data.string() +
                          ": it holds files wardend did not make (.bashrc, Documents)\n",
                      "", {data / "wardend.lock"}, {data / "Documents" / "thesis.txt", data / ".bashrc"}};
       }},
      {"daemon state among someone else's files",
       [&](const TempDir& home) {
         auto data = seed_state(home);
         std::ofstream(data / "notes.txt") << "mine";
         fs::create_directories(data / "workspaces" / "project");
         std::ofstream(data / "workspaces" / "project" / "plan") << "mine";
         fs::create_symlink(home / "neighbour", data / "images" / "link");
         return Setup{data, data, "", 0,
                      removed + data.string() + "\nkept " + data.string() +
                          ": it holds files wardend did not make (images/link, notes.txt, workspaces/project)\n",
                      "",
                      {data / "identity.key", data / "state.json", data / "audit.jsonl", data / "bundles",
                       data / "images" / "staging-x", data / "wardend.lock"},
                      {data / "notes.txt", data / "workspaces" / "project" / "plan", home / "neighbour"}};
       }},
      {"a directory bound in from the same file system, under a name of the daemon's",
       [&](const TempDir& home) {
         auto data = seed_state(home);
         fs::create_directories(home / "source" / "inner");
         std::ofstream(home / "source" / "inner" / "precious") << "theirs";
         auto at = data / "workspaces" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
         fs::create_directories(at);
         return Setup{data, data, "/bin/mount --bind '" + (home / "source").string() + "' '" + at.string() + "' && ",
                      1, "", "failed to remove " + data.string(), {data / "identity.key", data / "bundles"},
                      {home / "source" / "inner" / "precious", at}};
       }},
      {"a directory bound in from the same file system, under another name",
       [&](const TempDir& home) {
         auto data = seed_state(home);
         fs::create_directories(home / "source" / "inner");
         std::ofstream(home / "source" / "inner" / "precious") << "theirs";
         fs::create_directories(data / "mnt");
         return Setup{data, data,
                      "/bin/mount --bind '" + (home / "source").string() + "' '" + (data / "mnt").string() + "' && ",
                      0,
                      removed + data.string() + "\nkept " + data.string() +
                          ": it holds files wardend did not make (mnt)\n",
                      "", {data / "identity.key", data / "images"}, {home / "source" / "inner" / "precious"}};
       }},
      {"a data directory given as a symbolic link",
       [&](const TempDir& home) {
         auto target = seed_state(home);
         auto link = home / "link";
         fs::create_directory_symlink(target, link);
         return Setup{link, target, "", 0, removed + target.string() + "\n", "", {target}, {link}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Setup s = c.setup(home);
    if (::testing::Test::HasFatalFailure()) return;
    std::map<fs::path, std::string> before;
    for (const auto& p : s.kept) {
      if (fs::is_regular_file(fs::symlink_status(p))) before[p] = testing::file_text(p);
    }
    auto r = uninstall(s.data_dir, true, s.prelude);
    EXPECT_EQ(r.status, s.status) << r.err;
    const std::string teardown = "tearing down any running workspace state...\n";
    EXPECT_EQ(r.out, teardown + s.last_lines);
    EXPECT_THAT(r.err, HasSubstr(s.err));
    for (const auto& p : s.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : s.kept) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
      if (before.contains(p)) {
        EXPECT_EQ(testing::file_text(p), before[p]) << p;
      }
    }
  }
}

TEST(Uninstall, RefusedWhileTheDataDirIsHeld) {
  TempDir home;
  auto data = seed_state(home);
  auto held = acquire_data_dir_lock(data);
  auto r = uninstall(data, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("refusing to uninstall while a wardend is running for this data dir — stop it first"));
  EXPECT_THAT(r.err, HasSubstr("another wardend is already running for"));
  EXPECT_TRUE(std::filesystem::exists(data / "identity.key"));
}

// The sweep takes every container-tier object of the host for a leftover, whichever data directory made it:
// while another daemon holds the container tier's host lock, `uninstall --yes` still removes its own data
// directory but sweeps nothing and says why. The objects stand in for that daemon's: a veth and a netns handle
// of the daemon's naming in the run's own namespaces; the lock is held by the shell the binary runs under.
TEST(Uninstall, SweepsOnlyWhileNoDaemonRunsTheContainerTier) {
  struct Case {
    const char* name;
    std::string hold;  // shell lines run before the binary
    std::string first_line;
    std::string kept;  // what the script finds left after the run
  };
  const std::string lock = "/run/wardend/container-tier.lock";
  const std::vector<Case> cases = {
      {"held by another daemon",
       "mkdir -p /run/wardend && printf '4242\\n/srv/other data\\n' > " + lock + " && exec 9<" + lock +
           " && flock -n 9 && ",
       "leaving workspace state alone: another wardend (pid 4242, data dir /srv/other data) runs the container tier "
       "of this host (lock held on " + lock + ") — stop it first\n",
       "veth kept\nhandle kept\n"},
      {"free", "", "tearing down any running workspace state...\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto data = seed_state(home);
    const std::string script =
        "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /sys/fs/cgroup && ip link add twv9 type veth peer name "
        "twp9 && mkdir -p /run/netns && touch /run/netns/tw9 && " + c.hold +
        "{ \"$@\" 9<&-; status=$?; }; ip link show twv9 >/dev/null 2>&1 && echo veth kept; "
        "test -e /run/netns/tw9 && echo handle kept; exit $status";
    auto r = run_capture({"unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                          bin, "uninstall", "--data-dir", data.string(), "--yes"},
                         {{"WARDEND_LOG", ""}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.first_line + "removed all daemon state under " + data.string() + "\n" + c.kept) << r.err;
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

}  // namespace
}  // namespace wardend
