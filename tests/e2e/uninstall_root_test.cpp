// `wardend uninstall` through the built binary: what it says, what it removes (the data directory and
// nothing beside it, no link followed), and its refusals, before any change, while another process holds the
// data directory, when the path is not a data directory of the daemon's or when a file system is mounted where
// the removal would go. Needs root: each run
// has a network and mount namespace of its own with empty tmpfs over /run and /sys/fs/cgroup, so the sweep it
// runs before the removal sees no container, veth, nft table, netns handle or cgroup of this host.
#include <sys/stat.h>
#include <sys/xattr.h>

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
using ::testing::Not;
using testing::run_capture;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string bin = WARDEND_BINARY;

// The shell line that gives a command a mount namespace with empty tmpfs over /run and /sys/fs/cgroup, runs
// `prelude` there (mounts the case needs, seen by nobody else) and then execs the command. With `after`, the
// command is run instead, then `after` (which looks at that namespace, its output following the command's),
// and the command's status is the shell's.
std::vector<std::string> isolated(const std::string& prelude = "", const std::string& after = "") {
  const std::string run = after.empty() ? "exec \"$@\"" : "\"$@\"; status=$?; " + after + "; exit $status";
  return {"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
          "/bin/mount -t tmpfs tmpfs /run && /bin/mount -t tmpfs tmpfs /sys/fs/cgroup && " + prelude + run, "sh"};
}

testing::RunResult uninstall(const std::filesystem::path& data_dir, bool yes, const std::string& prelude = "",
                             const std::string& after = "") {
  std::vector<std::string> argv = isolated(prelude, after);
  argv.insert(argv.end(), {bin, "uninstall", "--data-dir", data_dir.string()});
  if (yes) argv.emplace_back("--yes");
  return run_capture(argv, {{"WARDEND_LOG", ""}, {"XDG_RUNTIME_DIR", std::nullopt}});
}

// A shell word.
std::string shell_word(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A tmpfs mounted at `at` in the uninstall's namespace, with a file in it; and the shell line that says
// whether it is still mounted there after the command.
std::string tmpfs_at(const std::filesystem::path& at) {
  return "/bin/mount -t tmpfs tmpfs " + shell_word(at) + " && echo theirs > " + shell_word(at / "inside") + " && ";
}
// A directory bound at `at` in the uninstall's namespace.
std::string bind_at(const std::filesystem::path& source, const std::filesystem::path& at) {
  return "/bin/mount --bind " + shell_word(source) + " " + shell_word(at) + " && ";
}
std::string still_mounted(const std::filesystem::path& at) {
  return "mountpoint -q " + shell_word(at) + " && echo still mounted";
}

// A data directory as an earlier run leaves it, with a neighbour that is not the daemon's.
std::filesystem::path seed_state(const std::filesystem::path& home) {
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
  auto data = seed_state(home.path());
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
  auto data = seed_state(home.path());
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
    std::string after;               // a shell line run in the namespace after the command; its output is expected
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
         return Setup{data, data, "", 0, removed + data.string() + "\n", "", {data}, {}, ""};
       }},
      {"daemon state among someone else's files",
       [&](const TempDir& home) {
         auto data = seed_state(home.path());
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
                      {data / "notes.txt", data / "workspaces" / "project" / "plan", home / "neighbour"}, ""};
       }},
      {"a bundle whose root filesystem is still mounted (its daemon was killed): the sweep takes it down",
       [&](const TempDir& home) {
         auto data = seed_state(home.path());
         const auto rootfs = data / "bundles" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "rootfs";
         return Setup{data, data, tmpfs_at(rootfs), 0, removed + data.string() + "\n", "", {data}, {},
                      "mountpoint -q " + shell_word(rootfs) + " 2>/dev/null && echo still mounted"};
       }},
      {"a host bind staged in a bundle (its daemon was killed): the sweep detaches it, never touching its source",
       [&](const TempDir& home) {
         auto data = seed_state(home.path());
         const auto binds = data / "bundles" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "binds";
         fs::create_directories(binds / "0");
         fs::create_directories(home / "source");
         std::ofstream(home / "source" / "precious") << "theirs";
         return Setup{data, data, bind_at(binds, binds) + bind_at(home / "source", binds / "0"), 0,
                      removed + data.string() + "\n", "", {data}, {home / "source" / "precious"},
                      "mountpoint -q " + shell_word(binds / "0") + " 2>/dev/null && echo still mounted"};
       }},
      {"a directory bound in from the same file system, under another name",
       [&](const TempDir& home) {
         auto data = seed_state(home.path());
         fs::create_directories(home / "source" / "inner");
         std::ofstream(home / "source" / "inner" / "precious") << "theirs";
         fs::create_directories(data / "mnt");
         return Setup{data, data,
                      bind_at(home / "source", data / "mnt"),
                      0,
                      removed + data.string() + "\nkept " + data.string() +
                          ": it holds files wardend did not make (mnt)\n",
                      "", {data / "identity.key", data / "images"}, {home / "source" / "inner" / "precious"}, ""};
       }},
      {"a data directory given as a symbolic link",
       [&](const TempDir& home) {
         auto target = seed_state(home.path());
         auto link = home / "link";
         fs::create_directory_symlink(target, link);
         return Setup{link, target, "", 0, removed + target.string() + "\n", "", {target}, {link}, ""};
       }},
      {"a data directory given as a symbolic link with a trailing slash",
       [&](const TempDir& home) {
         auto target = seed_state(home.path());
         auto link = home / "link";
         fs::create_directory_symlink(target, link);
         return Setup{link.string() + "/", target, "", 0, removed + target.string() + "\n", "", {target}, {link}, ""};
       }},
      {"names holding escape sequences",
       [&](const TempDir& home) {
         auto data = home / "w\x1b[31md";
         fs::rename(seed_state(home.path()), data);
         std::ofstream(data / "\x1b]0;owned\x07\x1b[2J") << "mine";
         std::ofstream(data / "plain") << "mine";
         const std::string shown = "\"" + home.path().string() + "/w\\u{1b}[31md\"";
         return Setup{data, data, "", 0,
                      removed + shown + "\nkept " + shown +
                          ": it holds files wardend did not make (\"\\u{1b}]0;owned\\u{7}\\u{1b}[2J\", plain)\n",
                      "", {data / "identity.key"}, {data / "plain"}, ""};
       }},
      {"a bundles directory that is a symbolic link, to a bundle with a mount",
       [&](const TempDir& home) {
         auto data = seed_state(home.path());
         const auto outside = home / "outside" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
         fs::create_directories(outside / "rootfs");
         std::ofstream(outside / "config.json") << "{}";
         fs::remove_all(data / "bundles");
         fs::create_directory_symlink(home / "outside", data / "bundles");
         return Setup{data, data, tmpfs_at(outside / "rootfs"), 0,
                      removed + data.string() + "\nkept " + data.string() +
                          ": it holds files wardend did not make (bundles)\nstill mounted\n",
                      "", {data / "identity.key", data / "images"},
                      {data / "bundles", outside / "config.json", outside / "rootfs"},
                      still_mounted(outside / "rootfs")};
       }},
      {"a bundle that is a symbolic link, to a directory with a mount",
       [&](const TempDir& home) {
         auto data = seed_state(home.path());
         const auto outside = home / "outside";
         fs::create_directories(outside / "rootfs");
         std::ofstream(outside / "config.json") << "{}";
         fs::create_directory_symlink(outside, data / "bundles" / "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
         return Setup{data, data, tmpfs_at(outside / "rootfs"), 0, removed + data.string() + "\nstill mounted\n", "",
                      {data}, {outside / "config.json", outside / "rootfs"}, still_mounted(outside / "rootfs")};
       }},
      {"a bundle whose rootfs is a symbolic link to a mount",
       [&](const TempDir& home) {
         auto data = seed_state(home.path());
         const auto outside = home / "outside";
         fs::create_directories(outside / "mounted");
         std::ofstream(outside / "beside") << "theirs";
         const auto bundle = data / "bundles" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
         fs::remove(bundle / "rootfs");
         fs::create_directory_symlink(outside / "mounted", bundle / "rootfs");
         return Setup{data, data, tmpfs_at(outside / "mounted"), 0, removed + data.string() + "\nstill mounted\n", "",
                      {data}, {outside / "beside", outside / "mounted"}, still_mounted(outside / "mounted")};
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
    auto r = uninstall(s.data_dir, true, s.prelude, s.after);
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
  auto data = seed_state(home.path());
  auto held = acquire_data_dir_lock(data);
  auto r = uninstall(data, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("refusing to uninstall while a wardend is running for this data dir — stop it first"));
  EXPECT_THAT(r.err, HasSubstr("another wardend is already running for"));
  EXPECT_TRUE(std::filesystem::exists(data / "identity.key"));
}

// Every file below `top` with what it is (a directory, a link and its target, a file and its text), no link
// followed: two equal snapshots mean that nothing there changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const auto status = entry.symlink_status();
    std::string what = "other";
    if (fs::is_symlink(status)) {
      what = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(status)) {
      what = "directory";
    } else if (fs::is_regular_file(status)) {
      what = "file: " + testing::file_text(entry.path());
    } else if (fs::is_fifo(status)) {
      what = "fifo";
    }
    files[fs::relative(entry.path(), top).string()] = what;
  }
  return files;
}

// What is not a data directory of the daemon's, or cannot be locked, is refused before anything changes:
// nothing under the case's directory is removed or created, not even by the sweep, and the refusal says what
// is wrong (never that a wardend runs when none does). `/` is tried as the root of a chroot.
TEST(Uninstall, RefusesBeforeChangingAnything) {
  namespace fs = std::filesystem;
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  struct Setup {
    std::string data_dir;  // given as --data-dir
    std::string err;       // a part of the expected standard error
    std::string prelude;   // shell lines run in the uninstall's namespace first
    fs::path chroot;       // where the binary runs chrooted (it is bound in as /wardend), if anywhere
  };
  struct Case {
    std::string name;
    bool yes;
    std::function<Setup(const fs::path&)> setup;  // given the directory the snapshot covers
  };
  // The user's files, some under names the daemon uses too.
  auto user_files = [&](const fs::path& dir) {
    fs::create_directories(dir / "images" / std::string(64, 'e'));
    fs::create_directories(dir / "workspaces" / id);
    fs::create_directories(dir / "bundles" / id / "rootfs");
    std::ofstream(dir / "state.json") << "{\"mine\": true}";
    std::ofstream(dir / "audit.jsonl") << "my audit\n";
    std::ofstream(dir / "images" / "staging-banner.png") << "png";
    std::ofstream(dir / "images" / std::string(64, 'e') / "photo") << "jpg";
    std::ofstream(dir / "workspaces" / id / "thesis.tex") << "\\chapter{One}";
    std::ofstream(dir / "bundles" / id / "rootfs" / "notes") << "mine";
    std::ofstream(dir / ".bashrc") << "alias l=ls";
  };
  const std::string not_data_dir = " holds neither identity.key nor wardend.lock: it is not a wardend data directory";
  const std::vector<Case> cases = {
      {"a directory whose files fit the daemon's names, without identity key or lock file", true,
       [&](const fs::path& top) {
         user_files(top / "home");
         return Setup{(top / "home").string(), (top / "home").string() + not_data_dir, "", {}};
       }},
      {"the same without --yes", false,
       [&](const fs::path& top) {
         user_files(top / "home");
         return Setup{(top / "home").string(), (top / "home").string() + not_data_dir, "", {}};
       }},
      {"the same through a symbolic link with a trailing slash", true,
       [&](const fs::path& top) {
         user_files(top / "home");
         fs::create_directory_symlink(top / "home", top / "link");
         return Setup{(top / "link").string() + "/", (top / "home").string() + not_data_dir, "", {}};
       }},
      {"a lock file that is a FIFO", true,
       [&](const fs::path& top) {
         seed_state(top);
         ::mkfifo((top / "wardend" / "wardend.lock").c_str(), 0600);
         return Setup{(top / "wardend").string(), "the lock file " + (top / "wardend" / "wardend.lock").string() +
                                                      " is a FIFO, not a regular file", "", {}};
       }},
      {"a lock file that is a symbolic link", true,
       [&](const fs::path& top) {
         seed_state(top);
         fs::create_symlink(top / "neighbour", top / "wardend" / "wardend.lock");
         return Setup{(top / "wardend").string(), "the lock file " + (top / "wardend" / "wardend.lock").string() +
                                                      " is a symbolic link, not a regular file", "", {}};
       }},
      {"a data directory that is a file", true,
       [&](const fs::path& top) {
         std::ofstream(top / "file") << "mine";
         return Setup{(top / "file").string(), (top / "file").string() + " is not a directory", "", {}};
       }},
      {"the same with a trailing slash", true,
       [&](const fs::path& top) {
         std::ofstream(top / "file") << "mine";
         return Setup{(top / "file").string() + "/", (top / "file").string() + " is not a directory", "", {}};
       }},
      {"a directory bound over images/", true,
       [&](const fs::path& top) {
         seed_state(top);
         fs::create_directories(top / "source" / std::string(64, 'a'));
         std::ofstream(top / "source" / std::string(64, 'a') / "precious") << "theirs";
         const auto at = top / "wardend" / "images";
         return Setup{(top / "wardend").string(), "a file system is mounted in the daemon's state at " + at.string(),
                      bind_at(top / "source", at), {}};
       }},
      {"a directory bound over a workspace's persistent directory", true,
       [&](const fs::path& top) {
         seed_state(top);
         fs::create_directories(top / "source" / "inner");
         std::ofstream(top / "source" / "inner" / "precious") << "theirs";
         const auto at = top / "wardend" / "workspaces" / id;
         fs::create_directories(at);
         return Setup{(top / "wardend").string(), "a file system is mounted in the daemon's state at " + at.string(),
                      bind_at(top / "source", at), {}};
       }},
      {"file systems mounted beside a bundle's root filesystem", true,
       [&](const fs::path& top) {
         seed_state(top);
         const auto bundle = top / "wardend" / "bundles" / id;
         fs::create_directories(bundle / "upper" / "x");
         fs::create_directories(bundle / "work" / "x");
         std::ofstream(bundle / "config.json") << "{}";
         return Setup{(top / "wardend").string(),
                      "a file system is mounted in the daemon's state at " + (bundle / "upper" / "x").string() + ", " +
                          (bundle / "work" / "x").string() + ": unmount it first",
                      tmpfs_at(bundle / "upper" / "x") + tmpfs_at(bundle / "work" / "x"), {}};
       }},
      {"the root directory", true,
       [&](const fs::path& top) {
         std::ofstream(top / "identity.key") << "seed";
         fs::create_directories(top / "bundles" / id / "rootfs");
         std::ofstream(top / "bundles" / id / "config.json") << "{}";
         std::ofstream(top / "wardend");  // the binary is bound over it
         return Setup{"/", "/ is the root directory",
                      bind_at(bin, top / "wardend"), top};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    Setup s = c.setup(top.path());
    const auto before = snapshot(top.path());
    std::vector<std::string> argv = isolated(s.prelude);
    if (s.chroot.empty()) {
      argv.push_back(bin);
    } else {
      argv.insert(argv.end(), {"/usr/sbin/chroot", s.chroot.string(), "/wardend"});
    }
    argv.insert(argv.end(), {"uninstall", "--data-dir", s.data_dir});
    if (c.yes) argv.emplace_back("--yes");
    auto r = run_capture(argv, {{"WARDEND_LOG", ""}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("refusing to uninstall"));
    EXPECT_THAT(r.err, HasSubstr(s.err));
    EXPECT_THAT(r.err, Not(HasSubstr("running")));
    EXPECT_EQ(snapshot(top.path()), before);
  }
}

const std::string tier_lock = "/run/wardend/container-tier.lock";

// Shell lines that take the container tier's host lock for another daemon (on fd 9, kept while the shell or
// the command it execs lives), and the line the uninstall says then.
std::string hold_container_tier() {
  return "mkdir -p /run/wardend && printf '4242\\n/srv/other data\\n' > " + tier_lock + " && exec 9<" + tier_lock +
         " && flock -n 9 && ";
}
const std::string tier_held_line =
    "leaving workspace state alone: another wardend (pid 4242, data dir /srv/other data) runs the container tier "
    "of this host (lock held on " + tier_lock + ") — stop it first\n";

// A bundle's root filesystem still mounted when no sweep took it down (another daemon runs the container tier)
// stops the removal before anything of the state goes, the mount named.
TEST(Uninstall, ABundleMountNoSweepTookDownRefusesTheRemoval) {
  TempDir home;
  auto data = seed_state(home.path());
  const auto rootfs = data / "bundles" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "rootfs";
  auto r = uninstall(data, true, tmpfs_at(rootfs) + hold_container_tier(), still_mounted(rootfs));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, tier_held_line + "still mounted\n");
  EXPECT_THAT(r.err, HasSubstr("refusing to uninstall"));
  EXPECT_THAT(r.err, HasSubstr("a file system is mounted in the daemon's state at " + rootfs.string()));
  for (const char* name : {"identity.key", "state.json", "audit.jsonl", "images/staging-x"}) {
    EXPECT_TRUE(std::filesystem::exists(data / name)) << name;
  }
}

// The sweep takes every container-tier object of the host for a leftover, whichever data directory made it:
// while another daemon holds the container tier's host lock, `uninstall --yes` still removes its own data
// directory but sweeps nothing and says why. The objects stand in for that daemon's: a veth and a netns handle
// of the daemon's naming and with its mark in the run's own namespaces (the handle made here, with its extended
// attribute, and copied there); the lock is held by the shell the binary runs under.
TEST(Uninstall, SweepsOnlyWhileNoDaemonRunsTheContainerTier) {
  struct Case {
    const char* name;
    std::string hold;  // shell lines run before the binary
    std::string first_line;
    std::string kept;  // what the script finds left after the run
  };
  const std::vector<Case> cases = {
      {"held by another daemon", hold_container_tier(), tier_held_line, "veth kept\nhandle kept\n"},
      {"free", "", "tearing down any running workspace state...\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto data = seed_state(home.path());
    const auto handle = home.path() / "tw9";
    std::filesystem::create_symlink("/proc/1/ns/net", handle);
    const std::string_view mark = "made by wardend";
    ASSERT_EQ(::lsetxattr(handle.c_str(), "trusted.wardend", mark.data(), mark.size(), 0), 0);
    const std::string script =
        "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /sys/fs/cgroup && ip link add twv9 type veth peer name "
        "twp9 && ip link set twv9 alias 'made by wardend' && mkdir -p /run/netns && cp -a " + handle.string() +
        " /run/netns/tw9 && " + c.hold +
        "{ \"$@\" 9<&-; status=$?; }; ip link show twv9 >/dev/null 2>&1 && echo veth kept; "
        "test -L /run/netns/tw9 && echo handle kept; exit $status";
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
