// The leftover sweep against real kernel objects: a runc container, a cgroup with a live process, a mounted
// bundle, veths, nft tables and netns handles, each beside look-alikes (by name, or without the daemon's mark)
// that must stay. Needs root. The test runs in a private mount namespace (its own /run/runc, see
// support/container.hpp) and on a thread with a network namespace of its own, so the veths and nft tables it
// makes and sweeps are nobody else's; its cgroups, netns handles and saved forwarding settings live in places of
// its own naming.
#include "sandbox/oci/sweep.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const std::string ours = "tw-7c1d9e2a-64b3-4f0e-9a1c-5e8d2b7f3a10";
const std::string look_alike = "tw-keep";
const std::string bundle_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

process::Output run(std::vector<std::string> argv) {
  process::Command command;
  command.argv = std::move(argv);
  command.search_path = testing::host_search_path();
  return process::output(command);
}

void must(std::vector<std::string> argv) {
  std::string shown;
  for (const auto& a : argv) shown += a + " ";
  auto out = run(std::move(argv));
  ASSERT_TRUE(out.status.success()) << shown << ": " << out.err;
}

std::set<std::string> link_names() {
  std::set<std::string> names;
  std::istringstream lines(run({"ip", "-o", "link"}).out);
  for (std::string line; std::getline(lines, line);) {
    auto first = line.find(": ");
    if (first == std::string::npos) continue;
    auto name = line.substr(first + 2);
    name = name.substr(0, name.find_first_of("@:"));
    names.insert(name);
  }
  return names;
}

std::set<std::string> nft_tables() {
  std::set<std::string> tables;
  std::istringstream lines(run({"nft", "list", "tables"}).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("table ")) tables.insert(line.substr(6));
  }
  return tables;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::set<std::string> subdirectories(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory()) names.insert(e.path().filename().string());
  }
  return names;
}

// A runtime command whose output is not read: a created container keeps the standard streams it was given,
// so a captured pipe would never reach its end.
bool run_detached(std::vector<std::string> argv) {
  process::Command command;
  command.argv = std::move(argv);
  command.search_path = testing::host_search_path();
  command.in = process::Stdio::null;
  command.out = process::Stdio::null;
  command.err = process::Stdio::null;
  return process::spawn(command).wait().success();
}

bool runc_knows(const std::string& name) { return run({"runc", "state", name}).status.success(); }

// The cgroup v2 hierarchy: /sys/fs/cgroup itself, or its "unified" part on a hybrid host.
fs::path cgroup2_mount() {
  const fs::path unified = "/sys/fs/cgroup/unified";
  if (fs::exists(unified / "cgroup.procs")) return unified;
  return "/sys/fs/cgroup";
}

// Whatever the test made, removed by the names it gave, however the test ends.
struct Cleanup {
  SweepPlaces places;
  ~Cleanup() {
    for (const auto& name : {ours, look_alike}) run_detached({"runc", "delete", "--force", name});
    std::error_code ignored;
    for (const char* leaf : {"busy", "empty"}) fs::remove(places.workspace_cgroups / leaf, ignored);
    fs::remove(places.workspace_cgroups, ignored);
  }
};

void sweep_body() {
  TempDir dir;
  ScopedEnv env({{"PATH", testing::host_search_path()}, {"XDG_RUNTIME_DIR", std::nullopt}});
  Cleanup cleanup;
  SweepPlaces& places = cleanup.places;
  places.workspace_cgroups = cgroup2_mount() / ("wardend-sweep-test-" + std::to_string(::getpid()));
  places.netns_dir = dir / "netns";

  // Containers: one of ours and a look-alike, both running.
  for (const auto& name : {ours, look_alike}) {
    auto bundle = testing::make_minimal_bundle(dir / ("ctr-" + name), {"sleep", "1000"});
    ASSERT_TRUE(run_detached({"runc", "create", "--bundle", bundle.string(), name})) << name;
    ASSERT_TRUE(run_detached({"runc", "start", name})) << name;
  }

  // Workspace cgroups: one holding a live process, one empty.
  fs::create_directories(places.workspace_cgroups / "busy");
  fs::create_directories(places.workspace_cgroups / "empty");
  process::Command sleeper;
  sleeper.argv = {"sleep", "1000"};
  sleeper.search_path = testing::host_search_path();
  auto child = process::spawn(sleeper);
  std::ofstream(places.workspace_cgroups / "busy" / "cgroup.procs") << child.pid() << std::flush;
  ASSERT_TRUE(cgroup_is_populated(places.workspace_cgroups / "busy"));

  // Bundles: one named by a workspace id with a mounted "rootfs", and look-alikes.
  const fs::path bundles = dir / "bundles";
  fs::create_directories(bundles / bundle_id / "rootfs");
  ASSERT_EQ(::mount("tmpfs", (bundles / bundle_id / "rootfs").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  std::ofstream(bundles / bundle_id / "rootfs" / "file") << "x";
  fs::create_directories(bundles / "not-a-uuid");
  std::ofstream(bundles / "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e") << "a file, not a bundle";

  // Veths and other links: the daemon's carry its mark as their alias; look-alikes by name do not.
  must({"ip", "link", "add", "twv5", "type", "veth", "peer", "name", "twp5"});
  for (const char* end : {"twv5", "twp5"}) must({"ip", "link", "set", end, "alias", "made by wardend"});
  must({"ip", "link", "add", "twv6", "type", "veth", "peer", "name", "twp6"});
  must({"ip", "link", "set", "twv6", "alias", "made by someone else"});
  must({"ip", "link", "add", "twv", "type", "veth", "peer", "name", "twva1"});
  must({"ip", "link", "add", "xtwv7", "type", "veth", "peer", "name", "twvx"});

  // nft tables: the daemon's carry its mark as their comment.
  auto marked_table = [](const std::string& family, const std::string& name) {
    must({"nft", "create", "table", family, name, "{ comment \"made by wardend\"; }"});
  };
  marked_table("inet", "twws5");
  marked_table("ip", "twws5");
  must({"nft", "add", "table", "inet", "twws6"});
  must({"nft", "add", "table", "inet", "twws"});
  must({"nft", "add", "table", "inet", "tw"});
  must({"nft", "add", "table", "inet", "twa"});
  must({"nft", "add", "table", "inet", "twws5x"});
  // The forwarding guard a run keeps while it has forwarding switched on (the kill came before its stop), with
  // the settings that run found saved; and a look-alike of another family. Forwarding as that run left it, and
  // conf/all/accept_redirects as the switch left it, opposite to forwarding.
  marked_table("ip", "twfwd");
  must({"nft", "add", "table", "inet", "twfwd"});
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1" << std::flush;
  places.forwarding_snapshot = dir / "run" / "ipv4-forwarding";
  fs::create_directories(places.forwarding_snapshot.parent_path());
  std::ofstream(places.forwarding_snapshot) << "ip_forward 0\nconf/all/accept_redirects 0\ndone\n";

  // Netns handles: the daemon's carry its mark as an extended attribute.
  fs::create_directories(places.netns_dir);
  for (const char* name : {"tw7", "tw8"}) fs::create_symlink("/proc/1/ns/net", places.netns_dir / name);
  const std::string_view mark = "made by wardend";
  ASSERT_EQ(::lsetxattr((places.netns_dir / "tw7").c_str(), "trusted.wardend", mark.data(), mark.size(), 0), 0);
  for (const char* name : {"tw", "twa", "tw7a", "xtw7"}) std::ofstream(places.netns_dir / name) << "";

  testing::LogCapture logs("debug");
  {
    async::Runtime rt(1);
    testing::run(rt, reap_orphans_in(places, bundles, RuntimeKind::runc));
  }

  EXPECT_FALSE(runc_knows(ours));
  EXPECT_TRUE(runc_knows(look_alike));

  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_EQ(subdirectories(places.workspace_cgroups), std::set<std::string>{});
  EXPECT_EQ(logs.matching({"WARN", "still holds live processes", "daemon.orphan_workspace_processes_killed", "busy"}).size(), 1u);
  EXPECT_EQ(logs.matching({"INFO", "reaped an orphaned workspace cgroup"}).size(), 2u);

  EXPECT_EQ(entries(bundles), (std::set<std::string>{"not-a-uuid", "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e"}));
  EXPECT_EQ(logs.matching({"INFO", "reaping an orphaned workspace bundle", bundle_id}).size(), 1u);

  auto links = link_names();
  for (const char* gone : {"twv5", "twp5"}) EXPECT_FALSE(links.contains(gone)) << gone;
  for (const char* kept : {"twv6", "twp6", "twv", "twva1", "xtwv7", "twvx"}) EXPECT_TRUE(links.contains(kept)) << kept;
  // Both ends were listed; the second delete finds its end already gone with the first.
  EXPECT_EQ(logs.matching({"INFO", "reaping an orphaned workspace veth"}).size(), 2u);

  EXPECT_EQ(nft_tables(), (std::set<std::string>{"ip twws5", "inet twws6", "inet twws", "inet tw", "inet twa",
                                                 "inet twws5x", "inet twfwd"}));
  EXPECT_EQ(logs.matching({"INFO", "reaping an orphaned workspace nft table", "twws5"}).size(), 1u);
  EXPECT_EQ(testing::file_text("/proc/sys/net/ipv4/ip_forward"), "0\n");
  EXPECT_EQ(testing::file_text("/proc/sys/net/ipv4/conf/all/accept_redirects"), "0\n");
  EXPECT_FALSE(fs::exists(places.forwarding_snapshot));
  EXPECT_EQ(logs.matching({"INFO", "an earlier run switched ipv4 forwarding on"}).size(), 1u);

  EXPECT_EQ(entries(places.netns_dir), (std::set<std::string>{"tw8", "tw", "twa", "tw7a", "xtw7"}));
  EXPECT_EQ(logs.matching({"INFO", "reaping an orphaned netns handle", "tw7"}).size(), 1u);

  // A guard of someone else's, with forwarding on: neither is the daemon's, and both stay as they are.
  must({"nft", "add", "table", "ip", "twfwd"});
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1" << std::flush;
  {
    async::Runtime rt(1);
    testing::run(rt, reap_orphans_in(places, bundles, std::nullopt));
  }
  EXPECT_EQ(testing::file_text("/proc/sys/net/ipv4/ip_forward"), "1\n");
  EXPECT_TRUE(nft_tables().contains("ip twfwd"));
}

TEST(LeftoverSweep, RemovesExactlyWhatCarriesItsNamesAndMark) {
  if (testing::ran_in_private_runc_namespace()) return;
  std::thread thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    sweep_body();
  });
  thread.join();
}

}  // namespace
}  // namespace wardend::sandbox::oci
